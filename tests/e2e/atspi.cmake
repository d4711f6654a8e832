# The whole-system rows: the real velbox started by scripts/launch, driven through the desktop
# accessibility bus (AT-SPI) on a private display and session bus (tests/e2e/atspi/vbe2e.py says
# how to add a row). Debian's python3 runs them: it has the accessibility bindings.
if(NOT VB_FUZZ AND NOT VB_TSAN)
  set(_vb_e2e_env
    "VB_BUILD_DIR=${CMAKE_BINARY_DIR}"
    "VB_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
    "VB_ARTIFACTS_DIR=${CMAKE_BINARY_DIR}/artifacts")
  add_test(NAME e2e_atspi_tests
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/atspi/run.py quick)
  set_tests_properties(e2e_atspi_tests PROPERTIES
    LABELS "e2e" TIMEOUT 300 ENVIRONMENT "${_vb_e2e_env}" RUN_SERIAL TRUE)
  add_test(NAME e2e_atspi_tests_slow
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/atspi/run.py slow -SessionCycleSlow
            -SessionCycleValgrindSlow)
  set_tests_properties(e2e_atspi_tests_slow PROPERTIES
    LABELS "e2e;slow" TIMEOUT 1500 ENVIRONMENT "${_vb_e2e_env}" RUN_SERIAL TRUE)
  # Leaving the main window and logging in again, five rounds; and one round under valgrind's
  # memcheck, which only a build without sanitizers runs (the row skips itself otherwise).
  add_test(NAME e2e_atspi_session_cycle
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/atspi/run.py slow SessionCycleSlow)
  set_tests_properties(e2e_atspi_session_cycle PROPERTIES
    LABELS "e2e;slow" TIMEOUT 900 ENVIRONMENT "${_vb_e2e_env}" RUN_SERIAL TRUE)
  add_test(NAME e2e_atspi_memcheck
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/atspi/run.py slow SessionCycleValgrindSlow)
  set_tests_properties(e2e_atspi_memcheck PROPERTIES
    LABELS "e2e;slow" TIMEOUT 1200 ENVIRONMENT "${_vb_e2e_env}" RUN_SERIAL TRUE)
endif()
