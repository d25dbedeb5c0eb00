# chat_server and chat_client talk over the fixed TCP port 6440: their
# tests never run at the same time as each other.
suite_test(chat_test SOURCES chat_test.cpp LABELS chat LOCK port_6440)

# The label and the lock once more, set on the discovered tests after their
# discovery: suite_test()'s list-valued ENVIRONMENT shifts the properties
# that follow it, so LABELS and RESOURCE_LOCK do not reach the tests.
set(chat_props ${CMAKE_CURRENT_BINARY_DIR}/chat_test_props.cmake)
file(WRITE ${chat_props}
  "if(chat_test_TESTS)\n"
  "  set_tests_properties(\${chat_test_TESTS} PROPERTIES LABELS chat RESOURCE_LOCK port_6440)\n"
  "endif()\n")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${chat_props})
