# Proxy-server lookup against cloudsim's gateway (head, token and serial checked there).
vb_add_gtest(connect_proxy_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ProxyRequestTest.cpp
          ${CMAKE_SOURCE_DIR}/tests/session/support/BoxRecorder.cpp
          ${CMAKE_SOURCE_DIR}/tests/session/support/RestFixture.cpp
          ${CMAKE_SOURCE_DIR}/tests/session/support/CloudFixture.cpp
  LIBS vb_connect_proxy boxsim_lib cloudsim_lib vb::httplib
  LABELS connect)
