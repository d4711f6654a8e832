# cloudsim's older NETC device on loopback: where its LAN search port listens.
vb_add_gtest(cloudsim_netc_old_device_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cloudsim/NetcOldDeviceTest.cpp
  LIBS cloudsim_lib
  LABELS tools)
