# rt_chardev, with the preloadable stand-in for the driver of /dev/myChar
# that the top CMakeLists.txt builds with the programs, into lib/.

# Two threads: the tsan preset runs these too.
suite_test(rt_test SOURCES rt_test.cpp LABELS threads)
target_compile_definitions(rt_test PRIVATE RT_SOURCE="${CMAKE_SOURCE_DIR}/rt/rt_chardev.cpp")
add_dependencies(rt_test rt_standin)
if(SUITE_PROGRAM_FLAGS MATCHES "sanitize=thread")
  target_compile_definitions(rt_test PRIVATE RT_TSAN_BUILD)
endif()
