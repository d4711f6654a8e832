# The NETC route over the SDK's tunnel agent (as installed at start-up), against the simulated
# NETC cloud and a boxsim program as the device, inside a network namespace (root only).
if(NOT VB_FUZZ)
  vb_add_gtest(connect_netc_sdk_route_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/NetcRouteSdkTest.cpp
    LIBS vb_connect_routes boxsim_lib cloudsim_lib
    LABELS connect namespace)
  add_dependencies(connect_netc_sdk_route_tests boxsim)
  target_compile_definitions(connect_netc_sdk_route_tests PRIVATE
    BOXSIM_PATH="$<TARGET_FILE:boxsim>")
endif()
