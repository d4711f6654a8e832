# A user's first days with a box: LAN scan, activation, first login, automatic login, restart
# of the box and the reconnect; the whole client (application delegate, windows, heartbeat)
# against boxsim on its LAN address.
vb_add_gtest(e2e_login_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/LoginE2ETest.cpp
  LIBS vb_shell vb_shell_ui vb_connect_ui vb_connect_login boxsim_lib Qt6::Test
  LABELS e2e ui)
