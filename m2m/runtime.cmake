# The M2M kit's runtime: log, clocks, addresses, libuv glue, timers, the TCP and UDP endpoints,
# packet framing, configuration, the AES cipher, the key-exchange arithmetic and the rendezvous
# HTTP client. Uses nothing of the application.
add_library(m2m_runtime STATIC
  ${CMAKE_CURRENT_LIST_DIR}/src/WriteLog.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/Clock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/SecureRandom.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/InetAddress.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/NetworkUtil.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/Utils.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/UVUtils.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/Timer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/BasePacket.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/BaseReliableClient.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/StreamWatermark.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/TCPClient.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/TCPListener.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/UDPClient.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/AESCipher.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/DrmCrypto.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/JsonText.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/Config.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/P2PResultValue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/ConnUtils.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/cURL.cpp
)
target_include_directories(m2m_runtime PUBLIC ${CMAKE_CURRENT_LIST_DIR}/src)
target_link_libraries(m2m_runtime PUBLIC vb::uv vb::jsoncpp CURL::libcurl OpenSSL::Crypto
                                         Threads::Threads)
target_link_libraries(m2m_core INTERFACE m2m_runtime)
