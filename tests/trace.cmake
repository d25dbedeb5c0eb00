# The trace (tools/trace.sh): the tour's scenes with each program's system
# calls. Tested where it means something: the x86_64 build, traced by
# strace with a source line for every call, also without stacks
# (--calls-only), from another clone's show layer and without debug
# information; and the i386 build, traced from the emulator's own log
# where it runs emulated, by strace without stacks where it runs natively
# (strace records no stack for a 32-bit process). One test per group of
# programs; those that use the fixed names ("/vaxo", "/vaxosem", port 6440)
# run in a room of their own, or, where there are no rooms, never at the
# same time as the other tests that use them.
if(NOT SUITE_PROGRAM_FLAGS MATCHES "sanitize")
  # Lists the kernel objects under the fixed names (built natively).
  add_executable(trace_leftovers trace_leftovers.cpp)
  target_include_directories(trace_leftovers PRIVATE ${CMAKE_BINARY_DIR}/generated)

  # suite_trace_test(CASE [LOCK ...]): trace_CASE runs the test
  # TraceTest.test_CASE (a - in CASE is a _ in its name).
  function(suite_trace_test case)
    string(REPLACE "-" "_" test ${case})
    suite_python_test(trace_${case} trace_test.py TraceTest.test_${test} LABELS trace ${ARGN}
      ENVIRONMENT SUITE_TRACE_LEFTOVERS=$<TARGET_FILE:trace_leftovers>)
  endfunction()

  if(SUITE_PROGRAM_FLAGS STREQUAL "")
    suite_trace_test(console)
    suite_trace_test(alarm)
    suite_trace_test(ipc LOCK ipc_names)
    suite_trace_test(chat LOCK chat_port)
    suite_trace_test(proc)
    suite_trace_test(rowlinks LOCK ipc_names chat_port)
    suite_trace_test(no-strace)
    suite_trace_test(calls-only)
    suite_trace_test(elsewhere)
  elseif(SUITE_PROGRAM_FLAGS MATCHES "-m32")
    # One cheap case: fork, vfork and exec, in the i386 forms.
    suite_trace_test(proc)
  endif()
endif()
