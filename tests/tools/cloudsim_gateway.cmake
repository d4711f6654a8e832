# cloudsim's gateway role (gateway and log service) through cpp-httplib's HTTPS client.
vb_add_gtest(cloudsim_gateway_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cloudsim/CloudGatewayTest.cpp
  LIBS cloudsim_lib vb::httplib vb::jsoncpp vb::minizip OpenSSL::SSL OpenSSL::Crypto
  LABELS tools)
