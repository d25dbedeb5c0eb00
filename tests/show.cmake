# The tour (tools/tour.sh) as a learner runs it, on this build's programs.
# It uses the fixed names ("/vaxo", "/vaxosem", port 6440).
if(NOT SUITE_PROGRAM_FLAGS MATCHES "sanitize")
  suite_python_test(tour tour_test.py LABELS show LOCK ipc_names chat_port)
  # The pairs' transcripts in causal order and the same in 8 runs, half of
  # them with one core busy.
  suite_python_test(tour_order order_test.py LABELS show LOCK ipc_names chat_port)
endif()

# The screen the tour draws each terminal on (the same in every build).
if(SUITE_PROGRAM_FLAGS STREQUAL "")
  suite_python_test(screen screen_test.py LABELS show)
  # The scenes' key notes (show/notes.tsv): each row against the source
  # line it names and against the scenes' words.
  suite_python_test(notes notes_test.py LABELS show)
  # The rooms themselves (tools/room.sh, show/play/room.py), as root and as a
  # normal user; skipped where rooms do not work.
  suite_python_test(rooms room_test.py LABELS show)
  # How show/runner.py reads binfmt_misc: a host that runs i386 programs
  # through a registered emulator counts as emulated.
  suite_python_test(runner_binfmt runner_binfmt_test.py LABELS show)
  # Two accounts play the pairs at the same moment, each in a room (as root;
  # skipped otherwise).
  suite_python_test(rooms_accounts rooms_accounts_test.py LABELS show)
endif()

# What make tour, trace and pair print of the build they start (a
# stand-in answers for cmake: nothing is built).
if(SUITE_PROGRAM_FLAGS STREQUAL "")
  suite_python_test(make_build make_test.py LABELS show)
endif()

# The records of a trace: strace's lines fed one at a time give what the
# whole log gives, and the one rule for calls alike.
if(SUITE_PROGRAM_FLAGS STREQUAL "")
  suite_python_test(records records_test.py LABELS show)
endif()

# The table of each program's call sites, as the build wrote it and as the
# show layer makes it again: calls placed at their source lines. Only the
# builds traced with stacks have tables.
if(SUITE_PROGRAM_FLAGS STREQUAL "")
  suite_python_test(records_sites sites_test.py LABELS show)
endif()

# The order of a scene's events by their causes, from records whose times
# lie as a loaded machine's tracers stamp them.
if(SUITE_PROGRAM_FLAGS STREQUAL "")
  suite_python_test(causes causes_test.py LABELS show)
endif()

# The one table of the waiting system calls, as the show layer reads it and
# as the build wrote it for the C++ driver.
if(SUITE_PROGRAM_FLAGS STREQUAL "")
  suite_python_test(waiting_calls waiting_calls_test.py LABELS show
    ENVIRONMENT SUITE_WAITING_CALLS_HEADER=${CMAKE_CURRENT_BINARY_DIR}/generated/waiting_calls.h)
endif()

# When a program waits for its user: not while its terminal holds a line
# it has not read or an end of input it has not taken, nor while a tracer
# holds it where its read returns (rev_words stopped with SIGSTOP, alone
# and under strace -f); and a server asleep in accept has not settled
# while a connection waits for it (chat_server, on the chat's port).
if(SUITE_PROGRAM_FLAGS STREQUAL "")
  suite_python_test(waits waits_test.py LABELS show LOCK chat_port)
endif()
