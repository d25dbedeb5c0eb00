suite_test(bits_test SOURCES bits_test.cpp)
suite_test(strings_test SOURCES strings_test.cpp)
