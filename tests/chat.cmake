# chat_server and chat_client talk over the fixed TCP port 6440: their
# tests never run at the same time as each other.
suite_test(chat_test SOURCES chat_test.cpp LABELS chat LOCK chat_port)
