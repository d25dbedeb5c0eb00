# The shared-memory pairs and the message-queue chat. They use the fixed
# names "/vaxo" and "/vaxosem": each test runs in a room of its own where
# the machine allows it, and the ipc_names lock keeps them apart where it
# does not.

# The tests' hand on the semaphore; built like the programs, since a
# semaphore made by an i386 program has the 32-bit layout.
suite_test_helper(shm_sem_value EXECUTABLE SOURCES shm_sem_value.cpp)

suite_test(shm_test SOURCES shm_test.cpp LABELS ipc shm LOCK ipc_names)
add_dependencies(shm_test shm_sem_value)

suite_test(mq_test SOURCES mq_test.cpp LABELS ipc mq LOCK ipc_names)

