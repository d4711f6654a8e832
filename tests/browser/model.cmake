# browser_model_tests: the browsers' rows and list model.
vb_add_gtest(browser_model_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/SpaceControlModelTest.cpp
  LIBS vb_browser_model
  LABELS browser
  TIMEOUT 120)
