# boxsim through plain HTTP (cpp-httplib's client and raw sockets).
vb_add_gtest(boxsim_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/boxsim/BoxClient.cpp
    ${CMAKE_CURRENT_LIST_DIR}/boxsim/BoxSimDiskTableTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/boxsim/BoxSimFilesTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/boxsim/BoxSimLoginTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/boxsim/BoxSimRangeTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/boxsim/BoxSimRawUploadTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/boxsim/BoxSimTransferTest.cpp
  LIBS boxsim_lib vb_platform_net vb::httplib vb::jsoncpp OpenSSL::Crypto
  TIMEOUT 300)
