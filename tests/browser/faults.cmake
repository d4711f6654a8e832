# browser_box_fault_tests: one table of the ways a real box (or the gateway before it) may answer
# that boxsim offers as switches, each row with what the client must still do: log in, keep and
# resume uploads, search over its route, clean up on the right box, follow device-side tasks.
vb_add_gtest(browser_box_fault_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/BoxFaultTableTest.cpp
          ${CMAKE_SOURCE_DIR}/tests/connect/support/LoginWorld.cpp
  LIBS vb_browser_model vb_transfer vb_connect_login vb_connect_activation vb_connect_heartbeat
       boxsim_lib
       cloudsim_lib
  LABELS browser
  TIMEOUT 600)
