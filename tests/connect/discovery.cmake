# LAN discovery against simulated boxes on 127.0.0.2-4 (inquiry to 127.255.255.255), the found-box
# readers, and Bonjour through a private Avahi daemon in a network namespace (root only).
vb_add_gtest(connect_discovery_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/DiscoveryTest.cpp
  LIBS vb_connect_discovery boxsim_lib
  LABELS connect)
