# Tests of the NETC SDK's foundation: platform layer, connection manager, task manager, socket
# buffer and message codec. The fuzz target drives the UDP and TCP receive paths.
set(_netc_ft ${CMAKE_CURRENT_LIST_DIR}/foundation)
vb_add_gtest(netc_foundation_tests
  SOURCES
    ${_netc_ft}/AddressTest.cpp
    ${_netc_ft}/ConnManagerTest.cpp
    ${_netc_ft}/HeaderCheck.c
    ${_netc_ft}/MessageTest.cpp
    ${_netc_ft}/NetcTestUtil.cpp
    ${_netc_ft}/PlatformTest.cpp
    ${_netc_ft}/ScrambleTest.cpp
    ${_netc_ft}/TaskManagerTest.cpp
  LIBS netc_core netc_message netc_platform
  TIMEOUT 600)

vb_add_fuzzer(netc_receive_fuzz
  SOURCES ${_netc_ft}/ReceiveFuzz.cpp
  LIBS netc_message netc_platform
  SECONDS 60
  CORPUS ${_netc_ft}/fuzz_corpus)
