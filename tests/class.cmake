# A class signs in through JupyterHub (tools/class.sh): the sign-in of a
# student's server decision by decision (show/live/hub.py, the hub
# stubbed), what holds each student's server to its limits on made-up
# hosts (show/classroom/limits.py), the tool's refusals, and a hub with
# three accounts of the test's own signing in through headless Chromium,
# each student's server the live server of an installed copy (as root;
# skipped otherwise). The accounts and their group have fixed names, hence the
# lock. Only the x86_64 build: nothing of it depends on the build.
if(SUITE_PROGRAM_FLAGS STREQUAL "")
  suite_python_test(class_hub_auth hub_auth_test.py LABELS class)
  suite_python_test(class_limits class_limits_test.py LABELS class)
  suite_python_test(class_refusals class_test.py ClassTest.test_refusals LABELS class)
  suite_python_test(class_hub class_test.py ClassTest.test_class LABELS class)
  set_tests_properties(class_hub PROPERTIES RESOURCE_LOCK class_accounts)
endif()
