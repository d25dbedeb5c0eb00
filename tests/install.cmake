# make install, and its copy as a student uses it (tests/install_test.py):
# installed from this checkout's i386 and x86_64 builds into a temporary
# staging tree, played from the copy alone by the account nobody (by the
# user itself where the tests do not run as root): a pair in tmux, the
# live page, a trace; then removed. In the i386 build, which make check
# tests after it has built the x86_64 one. Its pair and its page use the
# fixed names where rooms are refused, hence the locks.
if(SUITE_PROGRAM_FLAGS STREQUAL "-m32")
  suite_python_test(make_install install_test.py LABELS install LOCK ipc_names chat_port)
endif()
