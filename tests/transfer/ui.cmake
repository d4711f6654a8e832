# transfer_ui_tests: the device-task manager, the transfer list's widgets and the task and
# conflict windows, against boxsim (every .cpp file below tests/transfer/ui/).
file(GLOB VB_TRANSFER_UI_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/ui/*.cpp)
list(SORT VB_TRANSFER_UI_TEST_SOURCES)
vb_add_gtest(transfer_ui_tests
  SOURCES ${VB_TRANSFER_UI_TEST_SOURCES}
          ${CMAKE_CURRENT_LIST_DIR}/support/TransferFixture.cpp
          ${CMAKE_SOURCE_DIR}/tests/session/support/BoxRecorder.cpp
  LIBS vb_transfer vb_transfer_ui boxsim_lib vb::httplib OpenSSL::Crypto Qt6::Test
  LABELS transfer ui
  TIMEOUT 600)
# The list, the task window and the same-name window on a private Xvfb (real X server), read
# back from the screen into <build>/artifacts/xvfb_*.png; skipped when Xvfb is not installed.
vb_add_gtest(transfer_xvfb_screens_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ui/xvfb/XvfbScreensTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/ui/TaskFixture.cpp
          ${CMAKE_CURRENT_LIST_DIR}/support/TransferFixture.cpp
          ${CMAKE_SOURCE_DIR}/tests/session/support/BoxRecorder.cpp
  LIBS vb_transfer vb_transfer_ui boxsim_lib vb::httplib OpenSSL::Crypto vb_test_xvfb_screen
       Qt6::Test
  LABELS transfer ui)
vb_xvfb_test(transfer_xvfb_screens_tests)
