# The live page (tools/live.sh) in headless Chromium: dialogues typed key
# by key into its terminals, the diagram drawn as the calls come, two pages
# at once, every refusal, a page whose connection closes, coming back
# within 2 s or not, and a page that ends with a program stopped. Each
# page's programs run in a room of its own; where rooms are refused they
# use the machine's fixed names, hence the locks. Only where the trace means something: the x86_64 build.
if(SUITE_PROGRAM_FLAGS STREQUAL "")
  foreach(case queue chat alarm_thread two_pages refusals come_back gone idle unsent stopped)
    suite_python_test(live_${case} live_test.py LiveTest.test_${case} LABELS live LOCK ipc_names port_6440)
  endforeach()
endif()
