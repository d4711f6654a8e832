# browser_clipboard_tests: cut, copy and paste of the browsers as device-task batches against
# boxsim over a mapped tunnel route, with the real task manager and the real conflict window
# (offscreen; keeps a picture of it under <build>/artifacts).
vb_add_gtest(browser_clipboard_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ClipboardTest.cpp
          ${CMAKE_SOURCE_DIR}/tests/session/support/BoxRecorder.cpp
  LIBS vb_browser_clipboard vb_transfer_ui boxsim_lib vb::httplib OpenSSL::Crypto Qt6::Test
  LABELS browser ui
  TIMEOUT 300)
