# Connect by UID, device login and the LAN search against the simulated NETC cloud (cloudsim's
# "netc" role, in-process on 127.0.0.x) with netc_session_peer as the device process.
set(_netc_ct ${CMAKE_CURRENT_LIST_DIR}/connect)
vb_add_gtest(netc_connect_tests
  SOURCES
    ${_netc_ct}/ConnectFixture.cpp
    ${_netc_ct}/ConnectTest.cpp
    ${_netc_ct}/DeviceLoginTest.cpp
    ${_netc_ct}/LanSearchTest.cpp
    ${_netc_ct}/OlderFormsTest.cpp
    ${_netc_ct}/PunchToTest.cpp
    ${_netc_ct}/ServerDispatchTest.cpp
    ${_netc_ct}/UploadTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/session/RdxStream.cpp
    ${CMAKE_CURRENT_LIST_DIR}/session/SessionTestUtil.cpp
  LIBS netc_rdx netc_core cloudsim_lib vb_test_support
  TIMEOUT 600)
if(NOT VB_FUZZ)
  add_dependencies(netc_connect_tests netc_session_peer)
  target_compile_definitions(netc_connect_tests PRIVATE
    NETC_SESSION_PEER_PATH="$<TARGET_FILE:netc_session_peer>")
endif()

# Paths between processes in network namespaces the tests make (root only, else skipped).
vb_add_gtest(netc_topology_tests
  SOURCES
    ${_netc_ct}/DeviceFallbackTest.cpp
    ${_netc_ct}/TopologyTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/session/SessionTestUtil.cpp
  LIBS netc_rdx netc_core cloudsim_lib
  LABELS netns
  TIMEOUT 900)
if(NOT VB_FUZZ)
  add_dependencies(netc_topology_tests netc_session_peer)
  target_compile_definitions(netc_topology_tests PRIVATE
    NETC_SESSION_PEER_PATH="$<TARGET_FILE:netc_session_peer>")
endif()
