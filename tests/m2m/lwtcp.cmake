# Tests of the user-space TCP engine (in-memory link on virtual time) and of LWTCPClient (two
# clients over loopback UDP through the impairment relay), and the tcp_input fuzzer.
set(_lwtcp_tests ${CMAKE_CURRENT_LIST_DIR}/lwtcp)

vb_add_gtest(lwtcp_engine_test
  SOURCES ${_lwtcp_tests}/SimLink.cpp ${_lwtcp_tests}/Segments.cpp
          ${_lwtcp_tests}/EngineTest.cpp ${_lwtcp_tests}/TransferTest.cpp
  LIBS m2m_lwip OpenSSL::Crypto
  LABELS m2m)

vb_add_fuzzer(lwtcp_tcp_input_fuzz
  SOURCES ${_lwtcp_tests}/TcpInputFuzz.cpp ${_lwtcp_tests}/Segments.cpp
  LIBS m2m_lwip
  SECONDS 60
  CORPUS ${_lwtcp_tests}/fuzz-corpus)

if(NOT VB_FUZZ)
  # The impairment relay: a small program the client tests start between two clients.
  add_executable(lwtcp_udp_relay ${_lwtcp_tests}/UdpRelay.cpp)

  vb_add_gtest(lwtcp_client_test
    SOURCES ${_lwtcp_tests}/ClientTest.cpp ${_lwtcp_tests}/RelayProcess.cpp
            ${_lwtcp_tests}/Segments.cpp
    LIBS m2m_lwtcp m2m_runtime
    LABELS m2m)
  target_compile_definitions(lwtcp_client_test
    PRIVATE LWTCP_RELAY_PATH="$<TARGET_FILE:lwtcp_udp_relay>")
  add_dependencies(lwtcp_client_test lwtcp_udp_relay)
endif()
