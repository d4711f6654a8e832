# Tests of the user-space TCP engine (in-memory link on virtual time) and of LWTCPClient (two
# clients over loopback UDP through the impairment relay), and the tcp_input fuzzer.
set(_lwtcp_tests ${CMAKE_CURRENT_LIST_DIR}/lwtcp)

vb_add_gtest(lwtcp_engine_test
  SOURCES ${_lwtcp_tests}/SimLink.cpp ${_lwtcp_tests}/Segments.cpp
          ${_lwtcp_tests}/EngineTest.cpp ${_lwtcp_tests}/TransferTest.cpp
          ${_lwtcp_tests}/TunedTest.cpp
  LIBS m2m_lwip vb_test_support
  LABELS m2m)

vb_add_fuzzer(lwtcp_tcp_input_fuzz
  SOURCES ${_lwtcp_tests}/TcpInputFuzz.cpp ${_lwtcp_tests}/Segments.cpp
  LIBS m2m_lwip
  SECONDS 60
  CORPUS ${_lwtcp_tests}/fuzz-corpus)

if(NOT VB_FUZZ)
  vb_add_gtest(lwtcp_client_test
    SOURCES ${_lwtcp_tests}/ClientTest.cpp ${_lwtcp_tests}/Segments.cpp
    LIBS m2m_lwtcp m2m_runtime vb_test_support
    LABELS m2m)
endif()

# LWTCPClient across the emulated wide-area link (root: namespaces and TUN; slow suite).
if(NOT VB_FUZZ)
  vb_add_gtest(lwtcp_wan_test
    SOURCES ${_lwtcp_tests}/WanLinkTest.cpp
    LIBS m2m_lwtcp m2m_runtime vb_link_emulator_support
    LABELS m2m namespace
    TIMEOUT 600)
endif()
