# The "gateway" role: the cloud gateway "/gateway/api" and the log service "/log/upload".
target_sources(cloudsim_lib PRIVATE ${CMAKE_CURRENT_LIST_DIR}/CloudGateway.cpp)
target_link_libraries(cloudsim_lib PUBLIC boxsim_lib vb::jsoncpp
                                   PRIVATE vb::httplib vb::minizip OpenSSL::SSL OpenSSL::Crypto)
