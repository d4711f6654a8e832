# Tests of RDX: the protocol core on virtual time, the RDX API over netc_fake (linked session
# pairs with impairments), and a libFuzzer target for the receive path.
set(_netc_rdxt ${CMAKE_CURRENT_LIST_DIR}/rdx)
vb_add_gtest(netc_rdx_tests
  SOURCES
    ${_netc_rdxt}/RdxApiFixture.cpp
    ${_netc_rdxt}/RdxApiTest.cpp
    ${_netc_rdxt}/RdxCoreTest.cpp
    ${_netc_rdxt}/RdxPathTest.cpp
    ${_netc_rdxt}/RdxVirtualLink.cpp
  LIBS netc_rdx netc_fake vb_test_support
  TIMEOUT 900)
vb_add_fuzzer(netc_rdx_receive_fuzz
  SOURCES ${_netc_rdxt}/RdxReceiveFuzz.cpp
  LIBS netc_rdx
  SECONDS 60
  CORPUS ${_netc_rdxt}/fuzz-corpus)
