# duoline, duolinev and pipeps.
suite_test(proc_test SOURCES proc_test.cpp)

# A preloadable library that makes a line buffer's allocation fail, built
# like this build's programs. Not in the sanitizer builds, whose runtimes
# bring their own allocator.
if(NOT SUITE_PROGRAM_FLAGS MATCHES "sanitize")
  suite_test_helper(proc_nomem SHARED SOURCES proc_nomem.cpp)
  add_dependencies(proc_test proc_nomem)
endif()
