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
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/atspi/run.py slow)
  set_tests_properties(e2e_atspi_tests_slow PROPERTIES
    LABELS "e2e;slow" TIMEOUT 1500 ENVIRONMENT "${_vb_e2e_env}" RUN_SERIAL TRUE)
endif()
