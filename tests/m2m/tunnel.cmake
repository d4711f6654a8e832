# Tests of the M2M kit's tunnel (m2m/tunnel.cmake): the packet codec, establishment and the key
# exchange over test paths, and the port-mapping proxy end to end, two kit endpoints on two
# loop threads joined by real loopback TCP connections. A 64 MiB echo runs by default; the
# 1 GiB echo is in the Slow suite (about 25 s under ASan, more on two cores).
set(_vb_tunnel_test_dir ${CMAKE_CURRENT_LIST_DIR}/tunnel)

# Test paths, loop threads and local applications; also used by bench/m2m_tunnel.
if(NOT VB_FUZZ)
  add_library(m2m_tunnel_testkit STATIC
    ${_vb_tunnel_test_dir}/LoopThread.cpp
    ${_vb_tunnel_test_dir}/TestPaths.cpp
    ${_vb_tunnel_test_dir}/TunnelPair.cpp
    ${_vb_tunnel_test_dir}/LocalServices.cpp
  )
  target_include_directories(m2m_tunnel_testkit PUBLIC ${_vb_tunnel_test_dir})
  target_link_libraries(m2m_tunnel_testkit PUBLIC m2m_tunnel vb_test_support OpenSSL::Crypto
                                                   Threads::Threads)
endif()

vb_add_gtest(m2m_tunnel_test
  SOURCES
    ${_vb_tunnel_test_dir}/CodecTest.cpp
    ${_vb_tunnel_test_dir}/EstablishmentTest.cpp
    ${_vb_tunnel_test_dir}/ProxyTest.cpp
  LIBS m2m_tunnel_testkit vb::httplib vb::jsoncpp
  LABELS m2m
  TIMEOUT 900)

vb_add_fuzzer(m2m_tunnel_packet_fuzz
  SOURCES ${_vb_tunnel_test_dir}/FuzzTunnelPacket.cpp
  LIBS m2m_tunnel
  SECONDS 60
  CORPUS ${_vb_tunnel_test_dir}/corpus)
