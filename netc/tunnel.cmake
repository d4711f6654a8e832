# PeerTunnel: the port-mapping tunnel agent and the device role, on top of RDX and the NETC layer.
set(_netc_tnl ${CMAKE_CURRENT_LIST_DIR}/Src/PeerTunnel)
add_library(netc_tunnel STATIC
  ${_netc_tnl}/TunnelMessage.cpp
  ${_netc_tnl}/tunnel_agent.cpp
  ${_netc_tnl}/tunnel_device.cpp
  ${_netc_tnl}/tunnel_dispatch.cpp
  ${_netc_tnl}/tunnel_lanproxy.cpp
  ${_netc_tnl}/tunnel_module.cpp
  ${_netc_tnl}/tunnel_reader.cpp
  ${_netc_tnl}/tunnel_send.cpp
  ${_netc_tnl}/tunnel_session.cpp
)
target_include_directories(netc_tunnel PUBLIC ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_LIST_DIR}/Include)
target_link_libraries(netc_tunnel PUBLIC netc_rdx netc_core netc_platform Threads::Threads)
target_link_libraries(netc INTERFACE netc_tunnel)
