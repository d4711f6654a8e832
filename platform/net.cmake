# platform/net: the IO loop (libuv on its own thread), HTTP over libcurl's multi interface,
# asynchronous TCP sockets and folder watchers.
add_library(vb_platform_net STATIC
  ${CMAKE_CURRENT_LIST_DIR}/net/AsyncSocket.cpp
  ${CMAKE_CURRENT_LIST_DIR}/net/FileWatcher.cpp
  ${CMAKE_CURRENT_LIST_DIR}/net/HttpSession.cpp
  ${CMAKE_CURRENT_LIST_DIR}/net/IoLoop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/net/PercentEncoding.cpp
  ${CMAKE_CURRENT_LIST_DIR}/net/detail/CurlMulti.cpp
  ${CMAKE_CURRENT_LIST_DIR}/net/detail/HttpTransfer.cpp)
target_include_directories(vb_platform_net PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vb_platform_net
  PUBLIC vb_platform_foundation vb::uv
  PRIVATE CURL::libcurl)
target_link_libraries(vb_platform INTERFACE vb_platform_net)
