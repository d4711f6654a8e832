# The session heartbeat and the backup folder against boxsim, on the virtual clock.
vb_add_gtest(connect_heartbeat_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/HeartbeatTest.cpp
          ${CMAKE_SOURCE_DIR}/tests/session/support/BoxRecorder.cpp
          ${CMAKE_SOURCE_DIR}/tests/session/support/RestFixture.cpp
  LIBS vb_connect_heartbeat boxsim_lib vb::httplib
  LABELS connect)
