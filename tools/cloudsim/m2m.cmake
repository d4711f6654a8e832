# The "m2m" role: the M2M kit's HTTPS rendezvous, TaT control server (with the direct path's
# address registry) and relay (tools/cloudsim/m2m/).
target_sources(cloudsim_lib PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/m2m/M2MCloud.cpp
  ${CMAKE_CURRENT_LIST_DIR}/m2m/M2MRole.cpp)
target_link_libraries(cloudsim_lib PUBLIC vb::jsoncpp PRIVATE vb::httplib OpenSSL::SSL OpenSSL::Crypto)
# The M2M kit's TCP and UDP NAT-probe and shunt servers (StunTcpCloud, StunUdpCloud) and
# their "stun" role.
target_sources(cloudsim_lib PRIVATE ${CMAKE_CURRENT_LIST_DIR}/m2m/StunTcpCloud.cpp
                                    ${CMAKE_CURRENT_LIST_DIR}/m2m/StunUdpCloud.cpp
                                    ${CMAKE_CURRENT_LIST_DIR}/m2m/StunRole.cpp)
