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
