# The NETC message codec: header, catalogue, fixed-key scrambling, netc_SendMessage and the UDP
# and TCP receive paths.
set(_netc_msg ${CMAKE_CURRENT_LIST_DIR}/Src/NETC)
add_library(netc_message STATIC
  ${_netc_msg}/netc_message.cpp
  ${_netc_msg}/netc_scramble.cpp
  ${_netc_msg}/NetcTcpFramer.cpp
)
target_include_directories(netc_message PUBLIC ${PROJECT_SOURCE_DIR}
                                               ${CMAKE_CURRENT_LIST_DIR}/Include)
target_link_libraries(netc_message PUBLIC netc_platform)
target_link_libraries(netc INTERFACE netc_message)
