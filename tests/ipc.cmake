# The shared-memory pairs and the message-queue chat. They use the fixed
# names "/vaxo" and "/vaxosem": each test enters private name spaces where
# the machine allows it, and the lock keeps them apart where it does not.

# Reads the semaphore's value; built like the programs, since a semaphore
# made by an i386 program has the 32-bit layout.
add_executable(shm_sem_value shm_sem_value.cpp)
target_compile_options(shm_sem_value PRIVATE ${SUITE_PROGRAM_FLAGS_LIST})
target_link_options(shm_sem_value PRIVATE ${SUITE_PROGRAM_FLAGS_LIST})

suite_test(shm_test SOURCES shm_test.cpp LABELS ipc shm LOCK ipc_names)
target_compile_definitions(shm_test PRIVATE SHM_SEM_VALUE="$<TARGET_FILE:shm_sem_value>")
add_dependencies(shm_test shm_sem_value)

suite_test(mq_test SOURCES mq_test.cpp LABELS ipc mq LOCK ipc_names)
