# duoline, duolinev and pipeps.
suite_test(proc_test SOURCES proc_test.cpp)
