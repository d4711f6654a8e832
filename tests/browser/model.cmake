# browser_model_tests: the browsers' rows and list model, and the disk list against boxsim
# through the REST client (the session tests' fixtures).
vb_add_gtest(browser_model_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/SpaceControlModelTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/DiskListTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/DiskPathMappingTest.cpp
          ${CMAKE_SOURCE_DIR}/tests/session/support/BoxRecorder.cpp
          ${CMAKE_SOURCE_DIR}/tests/session/support/RestFixture.cpp
  LIBS vb_browser_model boxsim_lib vb::httplib
  LABELS browser
  TIMEOUT 120)
