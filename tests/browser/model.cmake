# browser_model_tests: the browsers' rows and list model, and the disk list against boxsim
# through the REST client (the session tests' fixtures).
vb_add_gtest(browser_model_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/SpaceControlModelTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/BrowserNavigationTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/DeleteBatchTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/DiskListTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/DiskPathMappingTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/FileSearchTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/FolderListingTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/NewFolderTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/RenameTest.cpp
          ${CMAKE_SOURCE_DIR}/tests/session/support/BoxRecorder.cpp
          ${CMAKE_SOURCE_DIR}/tests/session/support/RestFixture.cpp
  LIBS vb_browser_model boxsim_lib vb::httplib
  LABELS browser
  TIMEOUT 120)
