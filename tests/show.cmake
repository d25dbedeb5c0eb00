# The tour (tools/tour.sh) as a learner runs it, on this build's programs.
# It uses the fixed names ("/vaxo", "/vaxosem", port 6440).
if(NOT SUITE_PROGRAM_FLAGS MATCHES "sanitize")
  add_test(NAME tour COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/tour_test.py
    ${CMAKE_SOURCE_DIR} ${SUITE_BIN_DIR})
  set_tests_properties(tour PROPERTIES LABELS "show" RESOURCE_LOCK "ipc_names;port_6440")
  # The pairs' transcripts in causal order and the same in 8 runs, half of
  # them with one core busy.
  add_test(NAME tour_order COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/order_test.py
    ${CMAKE_SOURCE_DIR} ${SUITE_BIN_DIR})
  set_tests_properties(tour_order PROPERTIES LABELS "show" RESOURCE_LOCK "ipc_names;port_6440")
endif()

# The screen the tour draws each terminal on (the same in every build).
if(SUITE_PROGRAM_FLAGS STREQUAL "")
  add_test(NAME screen COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/screen_test.py)
  set_tests_properties(screen PROPERTIES LABELS "show")
endif()

# What make tour, trace and pair print of the build they start (a
# stand-in answers for cmake: nothing is built).
if(SUITE_PROGRAM_FLAGS STREQUAL "")
  add_test(NAME make_build COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/make_test.py ${CMAKE_SOURCE_DIR})
  set_tests_properties(make_build PROPERTIES LABELS "show")
endif()
