# The driver's own judgement of where a program stands, tried on a program
# of this build: when it waits for its user on a pipe.
suite_test(driver_waits_test SOURCES driver_waits_test.cpp LABELS driver)
