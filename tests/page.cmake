# The page of diagrams that the trace writes (build/trace/index.html),
# drawn in headless Chromium: the trace of every scene on this build's
# programs (it uses the fixed names "/vaxo", "/vaxosem" and port 6440), and
# a page made by the test of texts that Mermaid reads as syntax. Only where
# the trace means something: the x86_64 build.
if(SUITE_PROGRAM_FLAGS STREQUAL "")
  add_test(NAME page_tour COMMAND ${SUITE_ROOM} /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/page_test.py
    ${CMAKE_SOURCE_DIR} ${SUITE_BIN_DIR} tour)
  suite_room_lock(lock ipc_names port_6440)
  set_tests_properties(page_tour PROPERTIES LABELS "page" RESOURCE_LOCK "${lock}")
  add_test(NAME page_labels COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/page_test.py
    ${CMAKE_SOURCE_DIR} ${SUITE_BIN_DIR} labels)
  set_tests_properties(page_labels PROPERTIES LABELS "page")
endif()
