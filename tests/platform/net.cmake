# platform/net: the IO loop, HttpSession against boxsim (HTTP and HTTPS, 1 GiB each way included:
# about 15 s each under ASan on two cores), AsyncSocket and FileWatcher.
vb_add_gtest(platform_net_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/net/AsyncSocketTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/net/FileWatcherTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/net/HttpSessionFailureTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/net/HttpSessionLargeTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/net/HttpSessionTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/net/IoLoopTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/net/NetTestSupport.cpp
  LIBS vb_platform_net boxsim_lib vb::httplib OpenSSL::Crypto vb_test_support
  LABELS platform
  TIMEOUT 900)
