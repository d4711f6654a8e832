# The box time fields and the application's time-zone list.
vb_add_gtest(connect_time_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/TimeModelTest.cpp
  LIBS vb_connect_time
  LABELS connect)
