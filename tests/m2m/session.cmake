# Tests of the M2M kit's sessions (m2m/session.cmake): the facade, client and host sessions
# against the simulated M2M cloud (cloudsim's m2m role) in-process on loopback.
set(_vb_session_test_dir ${CMAKE_CURRENT_LIST_DIR}/session)

vb_add_gtest(m2m_session_test
  SOURCES
    ${_vb_session_test_dir}/SessionTest.cpp
    ${_vb_session_test_dir}/CloudRelayTest.cpp
    ${_vb_session_test_dir}/DirectPathTest.cpp
    ${_vb_session_test_dir}/RecordsTest.cpp
    ${_vb_session_test_dir}/RelayPathTest.cpp
  LIBS m2m_session m2m_tunnel_testkit cloudsim_lib
  LABELS m2m
  TIMEOUT 900)

vb_add_fuzzer(m2m_control_records_fuzz
  SOURCES ${_vb_session_test_dir}/FuzzControlRecords.cpp
  LIBS m2m_session
  SECONDS 60
  CORPUS ${_vb_session_test_dir}/corpus)
