# The link emulator: a program joining two network namespaces through TUN devices with delay, a
# rate limit and its queue, loss and reordering (vb_link_emulator), the class that starts it and
# the topology of every tunnel path across it (vb_link_emulator_support, for the suites and
# benchmarks that need a wide-area link), and its own test.
add_executable(vb_link_emulator ${CMAKE_CURRENT_LIST_DIR}/LinkEmulatorMain.cpp)
target_link_libraries(vb_link_emulator PRIVATE Threads::Threads)

add_library(vb_link_emulator_support STATIC ${CMAKE_CURRENT_LIST_DIR}/LinkEmulator.cpp
                                            ${CMAKE_CURRENT_LIST_DIR}/WanTunnels.cpp)
target_link_libraries(vb_link_emulator_support PUBLIC vb_test_support)
target_compile_definitions(vb_link_emulator_support
  PRIVATE VB_LINK_EMULATOR_PATH="$<TARGET_FILE:vb_link_emulator>")
add_dependencies(vb_link_emulator_support vb_link_emulator)

vb_add_gtest(link_emulator_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/LinkEmulatorTest.cpp
  LIBS vb_link_emulator_support
  TIMEOUT 300)
