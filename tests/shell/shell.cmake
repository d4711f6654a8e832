vb_add_gtest(shell_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/AppDelegateLaunchTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/AppDelegateWindowsTest.cpp
  LIBS vb_shell vb_shell_ui Qt6::Test
  LABELS shell ui)
