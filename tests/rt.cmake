# rt_chardev, with a preloadable stand-in for the driver of /dev/myChar,
# built like this build's programs (-m32 in the i386 build) so that it
# can be loaded into them.
suite_test_helper(rt_standin SHARED SOURCES rt_standin.cpp)

# Two threads: the tsan preset runs these too.
suite_test(rt_test SOURCES rt_test.cpp LABELS threads)
target_compile_definitions(rt_test PRIVATE RT_SOURCE="${CMAKE_SOURCE_DIR}/rt/rt_chardev.cpp")
add_dependencies(rt_test rt_standin)
if(SUITE_PROGRAM_FLAGS MATCHES "sanitize=thread")
  target_compile_definitions(rt_test PRIVATE RT_TSAN_BUILD)
endif()
