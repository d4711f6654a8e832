# RDX: the reliable, ordered byte stream over one NETC session channel. The protocol core does no
# I/O; the API layer runs it on the NETC session lock with one "rdx_send" thread per channel.
# netc_rdx calls the NETC session API (NETC_Session_Write, the session lock, channels, callbacks)
# without linking it: an executable links either the real session library or netc_fake.
set(_netc_rdx ${CMAKE_CURRENT_LIST_DIR}/Src/RDX)
add_library(netc_rdx STATIC
  ${_netc_rdx}/RdxAckQueue.cpp
  ${_netc_rdx}/RdxApi.cpp
  ${_netc_rdx}/RdxChannel.cpp
  ${_netc_rdx}/RdxClock.cpp
  ${_netc_rdx}/RdxChannelCore.cpp
  ${_netc_rdx}/RdxCubicWindow.cpp
  ${_netc_rdx}/RdxLog.cpp
  ${_netc_rdx}/RdxPacket.cpp
  ${_netc_rdx}/RdxPathWindow.cpp
  ${_netc_rdx}/RdxReceiveList.cpp
  ${_netc_rdx}/RdxRttEstimator.cpp
  ${_netc_rdx}/RdxSendList.cpp
  ${_netc_rdx}/RdxSeq.cpp
)
target_include_directories(netc_rdx PUBLIC ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_LIST_DIR}/Include)
target_link_libraries(netc_rdx PUBLIC netc_platform Threads::Threads)
target_link_libraries(netc INTERFACE netc_rdx)

# Test stand-in for the NETC session layer (see netc/fake/NetcFake.h). Never part of netc.
add_library(netc_fake STATIC ${CMAKE_CURRENT_LIST_DIR}/fake/NetcFake.cpp)
target_include_directories(netc_fake PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(netc_fake PUBLIC Threads::Threads)
