# The live page (tools/live.sh) in headless Chromium: dialogues typed key
# by key into its terminals, the diagram drawn as the calls come, two pages
# at once, and every refusal. Each page's programs run in a room of its
# own; where rooms are refused they use the machine's fixed names, hence
# the locks. Only where the trace means something: the x86_64 build.
if(SUITE_PROGRAM_FLAGS STREQUAL "")
  foreach(case queue chat alarm_thread two_pages refusals)
    add_test(NAME live_${case} COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/live_test.py
      ${CMAKE_SOURCE_DIR} ${SUITE_BIN_DIR} ${case})
    set_tests_properties(live_${case} PROPERTIES LABELS "live" RESOURCE_LOCK "ipc_names;port_6440")
  endforeach()
endif()
