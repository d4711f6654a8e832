# scripts/launch end to end: the simulated box and cloud, then velbox on a private Xvfb
# display; the test looks at the screen and checks that nothing is left behind.
if(NOT VB_FUZZ)
  pkg_check_modules(VB_E2E_XCB REQUIRED IMPORTED_TARGET xcb)
endif()
vb_add_gtest(e2e_launch_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/LaunchTest.cpp
  LIBS vb_platform_ui vb_test_support Qt6::Gui PkgConfig::VB_E2E_XCB
  LABELS e2e
  TIMEOUT 300)
if(TARGET e2e_launch_tests)
  add_dependencies(e2e_launch_tests velbox boxsim cloudsim)
  target_compile_definitions(e2e_launch_tests PRIVATE
    VB_SOURCE_DIR="${CMAKE_SOURCE_DIR}" VB_BUILD_DIR="${CMAKE_BINARY_DIR}")
endif()
