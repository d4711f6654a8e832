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
if(NOT VB_FUZZ)
  # The agent (or a plain TCP service) as a program of its own, spoken to in lines: for tests and
  # benchmarks that need it in another process or network namespace.
  add_executable(netc_tunnel_tool ${_netc_tnlt}/TunnelToolMain.cpp)
  target_link_libraries(netc_tunnel_tool PRIVATE netc_tunnel)
  target_include_directories(netc_tunnel_tool PRIVATE ${PROJECT_SOURCE_DIR})
  vb_add_gtest(netc_tunnel_e2e_tests
    SOURCES
      ${_netc_tnlt}/TunnelFixture.cpp
      ${_netc_tnlt}/TunnelTest.cpp
      ${_netc_tnlt}/TunnelLanTest.cpp
      ${_netc_tnlt}/TunnelProcessTest.cpp
      ${PROJECT_SOURCE_DIR}/tools/boxsim/BoxNetcDevice.cpp
      ${PROJECT_SOURCE_DIR}/tests/platform/net/NetTestSupport.cpp
    LIBS netc_tunnel cloudsim_lib vb_platform_net boxsim_lib OpenSSL::Crypto
    TIMEOUT 900)
  add_dependencies(netc_tunnel_e2e_tests boxsim netc_tunnel_tool)
  target_compile_definitions(netc_tunnel_e2e_tests PRIVATE BOXSIM_PATH="$<TARGET_FILE:boxsim>"
    NETC_TUNNEL_TOOL_PATH="$<TARGET_FILE:netc_tunnel_tool>")
endif()
