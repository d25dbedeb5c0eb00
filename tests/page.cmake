# The page of diagrams that the trace writes (build/trace/index.html),
# drawn in headless Chromium: the trace of every scene on this build's
# programs (it uses the fixed names "/vaxo", "/vaxosem" and port 6440), the
# queue pair's page stepped through by its player (the same names), and a
# page made by the test of texts that Mermaid reads as syntax. Only where
# the trace means something: the x86_64 build. The pictures of the page at
# a projector's and a screen's size go to shots/ in this directory.
if(SUITE_PROGRAM_FLAGS STREQUAL "")
  suite_python_test(page_tour page_test.py PageTest.test_tour LABELS page LOCK ipc_names chat_port)
  suite_python_test(page_player page_test.py PageTest.test_player LABELS page LOCK ipc_names chat_port
                    ENVIRONMENT SUITE_SHOTS=${CMAKE_CURRENT_BINARY_DIR}/shots)
  suite_python_test(page_labels page_test.py PageTest.test_labels LABELS page)
endif()
