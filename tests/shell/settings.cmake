# The windows of the main window's menus (device information and disk format, password,
# feedback, login and basic settings, about) against boxsim behind a recording relay and
# cloudsim's log service.
vb_add_gtest(shell_settings_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/SettingsWindowsTest.cpp
    ${CMAKE_SOURCE_DIR}/tests/session/support/BoxRecorder.cpp
    ${CMAKE_SOURCE_DIR}/tests/session/support/CloudFixture.cpp
    ${CMAKE_SOURCE_DIR}/tests/session/support/RestFixture.cpp
  LIBS vb_shell_ui_settings vb_transfer_session_hooks cloudsim_lib boxsim_lib vb::httplib
       vb::minizip Qt6::Test
  LABELS shell ui)
# The same windows on a private Xvfb (real X server), read back from the screen into
# <build>/artifacts/xvfb_*.png; skipped when Xvfb is not installed.
vb_add_gtest(shell_settings_xvfb_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/SettingsXvfbScreensTest.cpp
    ${CMAKE_SOURCE_DIR}/tests/session/support/BoxRecorder.cpp
    ${CMAKE_SOURCE_DIR}/tests/session/support/CloudFixture.cpp
    ${CMAKE_SOURCE_DIR}/tests/session/support/RestFixture.cpp
  LIBS vb_shell_ui_settings vb_transfer_session_hooks cloudsim_lib boxsim_lib vb::httplib
       vb::minizip vb_test_xvfb_screen Qt6::Test
  LABELS shell ui)
vb_xvfb_test(shell_settings_xvfb_tests)
