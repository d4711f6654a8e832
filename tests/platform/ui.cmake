vb_add_gtest(platform_ui_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ui/DialogRunnerTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ui/KeyEventTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ui/BaseControllerTest.cpp
  LIBS vb_platform_ui Qt6::Test
  LABELS platform ui)
