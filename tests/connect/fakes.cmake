# Scripted stand-ins for the two tunnel kits (the M2M kit's connection manager and the NETC
# SDK's tunnel agent), installed by the route tests into their context; the program links none.
add_library(vb_connect_fakes STATIC
  ${CMAKE_CURRENT_LIST_DIR}/fakes/FakeNXM2MConnectionManager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fakes/FakePeerTunnel.cpp)
target_include_directories(vb_connect_fakes PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vb_connect_fakes PUBLIC vb_connect_routes vb_platform_foundation
                                              Threads::Threads)
