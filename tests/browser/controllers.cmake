# browser_controller_tests: my space and share space without their widgets, against boxsim
# through the REST and streaming clients; their windows are recorded.
vb_add_gtest(browser_controller_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/BrowserControllerTest.cpp
          ${CMAKE_SOURCE_DIR}/tests/session/support/BoxRecorder.cpp
          ${CMAKE_SOURCE_DIR}/tests/session/support/RestFixture.cpp
  LIBS vb_browser_controllers boxsim_lib vb::httplib
  LABELS browser
  TIMEOUT 120)
