# browser_thumbnail_tests: thumbnails of box files against boxsim over HTTPS.
vb_add_gtest(browser_thumbnail_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ThumbnailLoaderTest.cpp
          ${CMAKE_SOURCE_DIR}/tests/session/support/BoxRecorder.cpp
          ${CMAKE_SOURCE_DIR}/tests/session/support/RestFixture.cpp
  LIBS vb_browser_thumbnails boxsim_lib vb::httplib Qt6::Gui
  LABELS browser
  TIMEOUT 120)
