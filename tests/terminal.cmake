# The programs in a real terminal (tmux): Ctrl-C and Ctrl-D typed at the
# keyboard, prompts on the screen before each wait, and the pairs as
# tools/pair.sh shows them. They use the fixed names and port 6440. What
# they test lies in the terminal, not in memory: the sanitizer builds
# leave them out.
if(NOT SUITE_PROGRAM_FLAGS MATCHES "sanitize")
  suite_test(terminal_test SOURCES terminal_test.cpp LABELS terminal LOCK ipc_names chat_port)
endif()
