# The user-space TCP engine (m2m_lwip) and TCP over UDP (m2m_lwtcp, LWTCPClient).
#
# The engine takes only packet buffers, checksums and byte order from Debian's lwIP; lwIP's
# include folder (headers named like system ones) stays private to m2m_lwip. The engine lives in
# namespace lwtcp, so nothing clashes with lwIP's own tcp_* symbols.
set(_lwtcp_core ${CMAKE_CURRENT_LIST_DIR}/src/lwip/src/core)
add_library(m2m_lwip STATIC
  ${_lwtcp_core}/tcp.cpp
  ${_lwtcp_core}/tcp_in.cpp
  ${_lwtcp_core}/tcp_out.cpp
  ${_lwtcp_core}/tcp_wan.cpp)
target_include_directories(m2m_lwip PUBLIC ${CMAKE_CURRENT_LIST_DIR}/src)
target_link_libraries(m2m_lwip PRIVATE vb::lwip)
target_link_libraries(m2m_core INTERFACE m2m_lwip)

add_library(m2m_lwtcp STATIC ${CMAKE_CURRENT_LIST_DIR}/src/LWTCPClient.cpp)
target_include_directories(m2m_lwtcp PUBLIC ${CMAKE_CURRENT_LIST_DIR}/src)
target_link_libraries(m2m_lwtcp PUBLIC m2m_runtime m2m_lwip)
target_link_libraries(m2m_core INTERFACE m2m_lwtcp)
