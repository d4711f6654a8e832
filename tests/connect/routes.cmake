# The M2M route over the fake M2M connection manager, and the NETC route over the fake tunnel
# agent inside a network namespace of its own (root only; skipped otherwise) with boxsim behind
# the mapped ports.
vb_add_gtest(connect_m2m_route_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/M2MRouteTest.cpp
  LIBS vb_connect_routes vb_connect_fakes
  LABELS connect)
vb_add_gtest(connect_netc_route_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/NetcRouteTest.cpp
  LIBS vb_connect_routes vb_connect_fakes boxsim_lib
  LABELS connect namespace)
