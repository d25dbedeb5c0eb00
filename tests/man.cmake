# The manual pages (man/): every program has one and every page names a
# program; each page passes mandoc's lint and renders with man; the
# EXAMPLES of each page are replayed against the program; and an install
# into a temporary DESTDIR holds exactly the programs and their pages.
# All carry the label man, and their names start with Man.
#
# The pages are the sources in man/, the same for every build: their
# checks run in the x86_64 build only, and the install test in the i386
# build (the suite's declared target, which doc/install.md installs). The
# examples run against the programs of the x86_64 and i386 builds, not
# under the sanitizers.
get_property(man_programs GLOBAL PROPERTY SUITE_PROGRAMS)
get_property(man_names GLOBAL PROPERTY SUITE_MAN_PAGES)
set(man_dir ${CMAKE_SOURCE_DIR}/man)
set(man_env "SUITE_BIN=${SUITE_BIN_DIR};SUITE_SOURCE_DIR=${CMAKE_SOURCE_DIR};SUITE_RUNNER=${SUITE_RUNNER}")

if(SUITE_PROGRAM_FLAGS STREQUAL "")
  add_test(NAME ManPages COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/man_pages.sh ${man_dir} ${man_programs})
  set_tests_properties(ManPages PROPERTIES LABELS man)
endif()

if(NOT SUITE_PROGRAM_FLAGS MATCHES "sanitize")
  add_executable(man_example_test man_example_test.cpp)
  target_link_libraries(man_example_test PRIVATE driver)
  # One test per page. An example whose program uses fixed names (names.ini:
  # the folders of each use) runs in a room of its own, or, where there are
  # no rooms, takes the lock of those names, so that it never runs at the
  # same time as the other tests that use them.
  foreach(name ${man_names})
    set(lock "")
    if(TARGET ${name})
      get_target_property(folder ${name} SUITE_FOLDER)
      suite_folder_locks(lock ${folder})
    endif()
    set(room "")
    if(lock AND SUITE_ROOM)
      set(room ${SUITE_ROOM})
    endif()
    suite_room_lock(room_lock ${lock})
    add_test(NAME ManExample.${name}
      COMMAND ${room} $<TARGET_FILE:man_example_test> ${man_dir} ${name} ${lock})
    set_tests_properties(ManExample.${name} PROPERTIES
      ENVIRONMENT "${man_env}" LABELS man RESOURCE_LOCK "${room_lock}")
  endforeach()
endif()

if(SUITE_PROGRAM_FLAGS STREQUAL "-m32")
  add_executable(man_install_test man_install_test.cpp)
  target_link_libraries(man_install_test PRIVATE driver GTest::gtest_main)
  string(REPLACE ";" "," man_program_list "${man_programs}")
  target_compile_definitions(man_install_test PRIVATE
    SUITE_BUILD_DIR="${CMAKE_BINARY_DIR}" SUITE_CMAKE="${CMAKE_COMMAND}" SUITE_PROGRAM_LIST="${man_program_list}")
  add_test(NAME ManInstall COMMAND man_install_test)
  set_tests_properties(ManInstall PROPERTIES ENVIRONMENT "${man_env}" LABELS man)
endif()
