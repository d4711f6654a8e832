# Proxy-server lookup through the maker's cloud gateway (message type 111).
# Whether the session rests on the proxy server alone (read by the heartbeat).
add_library(vb_connect_proxy STATIC ${CMAKE_CURRENT_LIST_DIR}/VBProxyRequest.cpp
                                    ${CMAKE_CURRENT_LIST_DIR}/VBProxyRoute.cpp)
target_include_directories(vb_connect_proxy PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vb_connect_proxy PUBLIC vb_session vb::jsoncpp)
target_link_libraries(vb_connect INTERFACE vb_connect_proxy)
