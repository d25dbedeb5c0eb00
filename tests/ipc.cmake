# The shared-memory pairs and the message-queue chat. They use the fixed
# names "/vaxo" and "/vaxosem": each test enters private name spaces where
# the machine allows it, and the ipc_names lock keeps them apart where it
# does not.

# The tests' hand on the semaphore; built like the programs, since a
# semaphore made by an i386 program has the 32-bit layout.
add_executable(shm_sem_value shm_sem_value.cpp)
target_compile_options(shm_sem_value PRIVATE ${SUITE_PROGRAM_FLAGS_LIST})
target_link_options(shm_sem_value PRIVATE ${SUITE_PROGRAM_FLAGS_LIST})

suite_test(shm_test SOURCES shm_test.cpp LABELS ipc shm LOCK ipc_names)
target_compile_definitions(shm_test PRIVATE SHM_SEM_VALUE="$<TARGET_FILE:shm_sem_value>")
add_dependencies(shm_test shm_sem_value)

suite_test(mq_test SOURCES mq_test.cpp LABELS ipc mq LOCK ipc_names)

# The labels and the lock once more, set on the discovered tests after
# their discovery: suite_test()'s list-valued ENVIRONMENT shifts the
# properties that follow it, so LABELS and RESOURCE_LOCK do not reach the
# tests.
set(ipc_props ${CMAKE_CURRENT_BINARY_DIR}/ipc_test_props.cmake)
file(WRITE ${ipc_props}
  "if(shm_test_TESTS)\n"
  "  set_tests_properties(\${shm_test_TESTS} PROPERTIES LABELS \"ipc;shm\" RESOURCE_LOCK ipc_names)\n"
  "endif()\n"
  "if(mq_test_TESTS)\n"
  "  set_tests_properties(\${mq_test_TESTS} PROPERTIES LABELS \"ipc;mq\" RESOURCE_LOCK ipc_names)\n"
  "endif()\n")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${ipc_props})
