# The driver's own judgement of where a program stands, tried on programs
# of this build: when one waits for its user on a pipe, and when a server
# asleep in accept has settled (on the chat's port: hence the lock).
suite_test(driver_waits_test SOURCES driver_waits_test.cpp LABELS driver LOCK chat_port)
