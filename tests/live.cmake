# The live page (tools/live.sh) in headless Chromium: dialogues typed key
# by key into its terminals, the diagram drawn as the calls come, two pages
# at once, every refusal, a page whose connection closes, coming back
# within 2 s or not, and Ctrl-Z, which stops nothing. And its server under attack (live_attack_test.py): a
# table of probes (the token, traversal, the Origin and the Host, messages
# that are none of the page's, a flood of connections, --open, SIGKILL,
# IPv6, a program stopped by Ctrl-Z or a signal), each with the refusal it
# must meet (label attack: the unprivileged pass runs these as a normal
# user too). Each page's programs run in a room of its own; where rooms
# are refused they use the machine's fixed names, hence the locks. Only
# where the trace means something: the x86_64 build. The pictures of the
# page at a projector's and a screen's size go to shots/ in this directory.
if(SUITE_PROGRAM_FLAGS STREQUAL "")
  foreach(case queue chat alarm_thread two_pages refusals come_back gone idle unsent stopped)
    suite_python_test(live_${case} live_test.py LiveTest.test_${case} LABELS live LOCK ipc_names chat_port
                      ENVIRONMENT SUITE_SHOTS=${CMAKE_CURRENT_BINARY_DIR}/shots)
  endforeach()
  foreach(case requests messages flood open killed ipv6 stopped)
    suite_python_test(live_attack_${case} live_attack_test.py LiveAttackTest.test_${case}
                      LABELS "live;attack" LOCK ipc_names chat_port)
  endforeach()
endif()
