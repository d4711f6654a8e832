# The NETC layer proper: lifecycle and options, master servers, sessions and channels, reliable
# messages, keep-alive and the receive dispatcher of peer and LAN messages. Links the message
# codec and the platform layer; RDX runs on top of it (an executable links netc_core, or
# netc_fake in RDX's own tests).
set(_netc_core ${CMAKE_CURRENT_LIST_DIR}/Src/NETC)
add_library(netc_core STATIC
  ${_netc_core}/NetcMessage.cpp
  ${_netc_core}/NetcWire.cpp
  ${_netc_core}/netc_connect.cpp
  ${_netc_core}/netc_connect_support.cpp
  ${_netc_core}/netc_connect_tasks.cpp
  ${_netc_core}/netc_device_login.cpp
  ${_netc_core}/netc_dispatch.cpp
  ${_netc_core}/netc_keepalive.cpp
  ${_netc_core}/netc_lan_dispatch.cpp
  ${_netc_core}/netc_lan_search.cpp
  ${_netc_core}/netc_lan_send.cpp
  ${_netc_core}/netc_lifecycle.cpp
  ${_netc_core}/netc_listen.cpp
  ${_netc_core}/netc_local_network.cpp
  ${_netc_core}/netc_main_udp.cpp
  ${_netc_core}/netc_master.cpp
  ${_netc_core}/netc_options.cpp
  ${_netc_core}/netc_peer_dispatch.cpp
  ${_netc_core}/netc_punch_to.cpp
  ${_netc_core}/netc_reliable.cpp
  ${_netc_core}/netc_runtime.cpp
  ${_netc_core}/netc_server_dispatch.cpp
  ${_netc_core}/netc_session.cpp
  ${_netc_core}/netc_session_api.cpp
  ${_netc_core}/netc_session_close.cpp
  ${_netc_core}/netc_session_tasks.cpp
  ${_netc_core}/netc_tables.cpp
  ${_netc_core}/netc_test_hooks.cpp
)
target_include_directories(netc_core PUBLIC ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_LIST_DIR}/Include)
target_link_libraries(netc_core PUBLIC netc_message netc_platform Threads::Threads)
target_link_libraries(netc INTERFACE netc_core)
