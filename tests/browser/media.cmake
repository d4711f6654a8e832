# browser_media_tests: opening files from the browsers, the player window streaming films and
# music (made by Qt in the test) from boxsim through libvlc, the picture window and the picture
# viewer; keeps pictures of the windows under <build>/artifacts.
vb_add_gtest(browser_media_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/media/FileWindowsTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/media/PicturePreviewTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/ui/BrowserUiFixture.cpp
          ${CMAKE_SOURCE_DIR}/tests/session/support/BoxRecorder.cpp
          ${CMAKE_SOURCE_DIR}/tests/session/support/RestFixture.cpp
  LIBS vb_browser_ui vb_transfer vb_test_media boxsim_lib vb::httplib OpenSSL::Crypto Qt6::Test
  LABELS browser ui
  TIMEOUT 300)
# The same windows on a private Xvfb (real X server), read back from the screen into
# <build>/artifacts/xvfb_*.png; skipped when Xvfb is not installed.
vb_add_gtest(browser_media_xvfb_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/media/FileWindowsXvfbTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/ui/BrowserUiFixture.cpp
          ${CMAKE_SOURCE_DIR}/tests/session/support/BoxRecorder.cpp
          ${CMAKE_SOURCE_DIR}/tests/session/support/RestFixture.cpp
  LIBS vb_browser_ui vb_transfer vb_test_media vb_test_xvfb_screen boxsim_lib vb::httplib
       OpenSSL::Crypto Qt6::Test
  LABELS browser ui
  TIMEOUT 300)
vb_xvfb_test(browser_media_xvfb_tests)
