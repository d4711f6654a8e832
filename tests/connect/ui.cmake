# The login window, its status sheet, the LAN scan window and the QR window, offscreen, against
# boxsim and the route fakes; each keeps its pictures under <build>/artifacts.
vb_add_gtest(connect_ui_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/LoginWindowTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/ScanWindowTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/support/LoginWorld.cpp
  LIBS vb_connect_ui vb_connect_login boxsim_lib cloudsim_lib Qt6::Test
  LABELS connect ui)
# The same windows on a private Xvfb (real X server), read back from the screen into
# <build>/artifacts/xvfb_*.png; skipped when Xvfb is not installed.
vb_add_gtest(connect_xvfb_screens_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/XvfbScreensTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/support/LoginWorld.cpp
  LIBS vb_connect_ui vb_connect_login boxsim_lib cloudsim_lib vb_test_support Qt6::Test
  LABELS connect ui)
if(TARGET connect_xvfb_screens_tests)
  # libxkbcommon-x11 (the X keyboard map Qt reads at connection) hands strndup a length past
  # its buffer's end though the text ends earlier; strict string checks would stop there.
  get_test_property(connect_xvfb_screens_tests ENVIRONMENT _vb_xvfb_env)
  list(TRANSFORM _vb_xvfb_env REPLACE "strict_string_checks=1:" "")
  set_tests_properties(connect_xvfb_screens_tests PROPERTIES ENVIRONMENT "${_vb_xvfb_env}")
endif()
