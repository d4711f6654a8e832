# The M2M kit's tunnel: establishment (the path race and the key exchange), the encrypted
# tunnel framing, the port-mapping proxy and its proxied connections.
add_library(m2m_tunnel STATIC
  ${CMAKE_CURRENT_LIST_DIR}/src/P2PProxyInstanceParam.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/ReqInfoHeader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/ConnTunnelCodec.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/ConnTunnelWrite.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/ConnTunnelBase.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/ConnTunnelServer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/ConnTunnelClient.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/ConnTunnel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/ReqInfo.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/P2PProxy.cpp
)
target_include_directories(m2m_tunnel PUBLIC ${CMAKE_CURRENT_LIST_DIR}/src)
target_link_libraries(m2m_tunnel PUBLIC m2m_runtime OpenSSL::Crypto)
target_link_libraries(m2m_core INTERFACE m2m_tunnel)
