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
  LIBS vb_connect_ui vb_connect_login boxsim_lib cloudsim_lib vb_test_xvfb_screen Qt6::Test
  LABELS connect ui)
vb_xvfb_test(connect_xvfb_screens_tests)
