# bell_loop and alarm_thread, driven as a user would. Many cases sleep for
# a second or more, so each runs as a test of its own and they run side by
# side. All carry the label alarm; alarm_thread's also the label threads
# (the ThreadSanitizer build runs those).
suite_test(alarm_bell_test SOURCES alarm_bell_test.cpp LABELS alarm)
suite_test(alarm_thread_test SOURCES alarm_thread_test.cpp LABELS alarm threads)

# A fault injector preloaded into alarm_thread to make its thread calls and
# its allocation fail. Built like the programs (-m32 in the i386 build). The
# sanitizer runtimes intercept the same calls and refuse to come second,
# so their builds skip these cases.
if(NOT SUITE_PROGRAM_FLAGS MATCHES "sanitize")
  suite_test_helper(alarm_fault SHARED SOURCES alarm_fault.cpp)
  add_dependencies(alarm_thread_test alarm_fault)
endif()
