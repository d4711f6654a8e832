# The REST proxy server role: forwards "/rest/..." to the boxsim named by PROXY_TARGET.
target_sources(cloudsim_lib PRIVATE ${CMAKE_CURRENT_LIST_DIR}/ProxyRole.cpp)
target_link_libraries(cloudsim_lib PUBLIC boxsim_lib PRIVATE vb::httplib OpenSSL::SSL)
