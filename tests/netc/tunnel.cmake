# The PeerTunnel agent and device role: the message codec and the dispatcher over a scripted
# channel (in-process), and whole tunnels between this process's agent, a boxsim playing the
# device and the simulated NETC cloud on loopback. A libFuzzer target for the dispatcher.
set(_netc_tnlt ${CMAKE_CURRENT_LIST_DIR}/tunnel)
vb_add_gtest(netc_tunnel_tests
  SOURCES
    ${_netc_tnlt}/DispatchTest.cpp
    ${_netc_tnlt}/ScriptedChannel.cpp
  LIBS netc_tunnel
  TIMEOUT 300)
vb_add_fuzzer(netc_tunnel_dispatch_fuzz
  SOURCES ${_netc_tnlt}/TunnelDispatchFuzz.cpp
  LIBS netc_tunnel
  SECONDS 60)
