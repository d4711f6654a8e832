# NAT traversal and LAN discovery of the M2M kit's sessions, built into m2m_session (the
# facade and the path factory use them): the LAN discovery container, message logic, host and
# client (UDP port 5004 unless set).
target_sources(m2m_session PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/UdpPacket.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/Bonjour.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/LanHost.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/LanClient.cpp
)
# The STUN-over-TCP path (type bit 2) with its NAT probe and shunt clients.
target_sources(m2m_session PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/StunTcpRecords.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/StunTcpClients.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/STUNTCPEx.cpp
)
# The STUN-over-UDP path (type bit 4) with its NAT probe and shunt clients, over the kit's TCP
# over UDP.
target_sources(m2m_session PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/StunUdpRecords.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/STUNUDP.cpp
)
target_link_libraries(m2m_session PUBLIC m2m_lwtcp)
