# Tests of the NETC layer proper: lifecycle, masters, sessions and channels, reliable messages,
# keep-alive and the peer dispatcher. The two-process tests run netc_session_peer as the far end
# of a pinned session, optionally through the impairment relay of tests/support; RDX runs
# over those real sessions too (64 MiB soaks in the slow suite).
set(_netc_st ${CMAKE_CURRENT_LIST_DIR}/session)
if(NOT VB_FUZZ)
  add_executable(netc_session_peer ${_netc_st}/SessionPeerMain.cpp ${_netc_st}/RdxStream.cpp)
  target_link_libraries(netc_session_peer PRIVATE netc_rdx netc_core vb_test_support)
  target_include_directories(netc_session_peer PRIVATE ${CMAKE_SOURCE_DIR})
endif()
vb_add_gtest(netc_session_tests
  SOURCES
    ${_netc_st}/DispatchTest.cpp
    ${_netc_st}/LifecycleTest.cpp
    ${_netc_st}/MasterTest.cpp
    ${_netc_st}/RdxOverSessionTest.cpp
    ${_netc_st}/RdxStream.cpp
    ${_netc_st}/SessionApiTest.cpp
    ${_netc_st}/SessionTestUtil.cpp
    ${_netc_st}/TwoProcessFixture.cpp
    ${_netc_st}/TwoProcessTest.cpp
    ${_netc_st}/WireReadTest.cpp
    ${_netc_st}/WireTest.cpp
  LIBS netc_rdx netc_core vb_test_support
  TIMEOUT 900)
if(NOT VB_FUZZ)
  add_dependencies(netc_session_tests netc_session_peer)
  target_compile_definitions(netc_session_tests PRIVATE
    NETC_SESSION_PEER_PATH="$<TARGET_FILE:netc_session_peer>")
endif()

vb_add_fuzzer(netc_dispatch_fuzz
  SOURCES ${_netc_st}/DispatchFuzz.cpp
  LIBS netc_core
  SECONDS 60
  CORPUS ${_netc_st}/fuzz-corpus)

# Every reader of received bodies on arbitrary bytes.
vb_add_fuzzer(netc_wire_read_fuzz
  SOURCES ${_netc_st}/WireReadFuzz.cpp
  LIBS netc_core
  SECONDS 60)
