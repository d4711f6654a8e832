# An older NETC device on the LAN (NetcOldDevice): older LAN search answers and short-form probe
# answers, for the tests of the forms the SDK still reads.
target_sources(cloudsim_lib PRIVATE ${CMAKE_CURRENT_LIST_DIR}/NetcOldDevice.cpp)
