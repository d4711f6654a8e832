# The two tunnel routes to a box outside the LAN: the NETC route (VBRadoManager) over the NETC
# SDK's tunnel agent and the M2M route (VBNxManager) over the M2M kit's connection manager. The
# kits are seams of the application context that the composition root fills (shell/AppAssembly);
# tests install scripted fakes (tests/connect/fakes) instead.
add_library(vb_connect_routes STATIC
  ${CMAKE_CURRENT_LIST_DIR}/VBM2MKit.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VBNxManager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VBRadoManager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VBTunnelSdk.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VBTunnelSdkAgent.cpp)
target_include_directories(vb_connect_routes PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vb_connect_routes PUBLIC vb_session netc_tunnel)
target_link_libraries(vb_connect INTERFACE vb_connect_routes)
