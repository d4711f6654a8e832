# Tests of the M2M kit's NAT traversal and LAN discovery (m2m/traversal.cmake): the LAN
# container's byte layout, host and client on loopback, and two hosts and a client on a bridge
# between network namespaces (root only; skipped otherwise).
set(_vb_traversal_test_dir ${CMAKE_CURRENT_LIST_DIR}/traversal)

vb_add_gtest(m2m_traversal_test
  SOURCES
    ${_vb_traversal_test_dir}/LanTest.cpp
    ${_vb_traversal_test_dir}/StunTcpTest.cpp
    ${_vb_traversal_test_dir}/StunUdpTest.cpp
    ${_vb_traversal_test_dir}/NatTableTest.cpp
    ${_vb_traversal_test_dir}/SessionPathsTest.cpp
  LIBS m2m_session m2m_tunnel_testkit cloudsim_lib
  LABELS m2m
  TIMEOUT 300)
target_include_directories(m2m_traversal_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/runtime)

vb_add_fuzzer(m2m_traversal_records_fuzz
  SOURCES ${_vb_traversal_test_dir}/FuzzTraversalRecords.cpp
  LIBS m2m_session
  SECONDS 60)

# Whole sessions across two NATs with boxsim as the M2M host (root only; slow suites).
if(NOT VB_FUZZ AND TARGET boxsim)
  vb_add_gtest(m2m_nat_session_test
    SOURCES ${_vb_traversal_test_dir}/SessionNatTableTest.cpp
    LIBS m2m_session m2m_tunnel_testkit cloudsim_lib OpenSSL::Crypto
    LABELS m2m namespace
    TIMEOUT 600)
  target_compile_definitions(m2m_nat_session_test PRIVATE VB_BOXSIM_PATH="$<TARGET_FILE:boxsim>")
  add_dependencies(m2m_nat_session_test boxsim)
endif()
