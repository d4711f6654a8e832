# cloudsim's NETC servers over TCP on loopback: what they send goes to the connection it was
# meant for.
vb_add_gtest(cloudsim_netc_tcp_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cloudsim/NetcCloudTcpTest.cpp
  LIBS cloudsim_lib
  LABELS tools)
