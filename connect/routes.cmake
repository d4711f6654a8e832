# The two tunnel routes to a box outside the LAN: the NETC route (VBRadoManager) over the NETC
# SDK's tunnel agent (installed at start-up) and the M2M route (VBNxManager) over the M2M kit's
# connection manager. Without start-up they run over the fakes of connect/fakes, which tests also
# use for faults on demand.
add_library(vb_connect_fakes STATIC
  ${CMAKE_CURRENT_LIST_DIR}/fakes/FakeNXM2MConnectionManager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fakes/FakePeerTunnel.cpp)
target_include_directories(vb_connect_fakes PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vb_connect_fakes PUBLIC vb_platform_foundation Threads::Threads)

add_library(vb_connect_routes STATIC
  ${CMAKE_CURRENT_LIST_DIR}/VBM2MKit.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VBNxManager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VBRadoManager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VBTunnelSdk.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VBTunnelSdkAgent.cpp)
target_include_directories(vb_connect_routes PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vb_connect_routes PUBLIC vb_session vb_connect_fakes netc_tunnel)
target_link_libraries(vb_connect INTERFACE vb_connect_routes)
# Start-up fills the shell's entry points with the M2M route and installs the heartbeat.
target_link_libraries(vb_connect_bridge PUBLIC vb_connect_routes vb_connect_heartbeat)
