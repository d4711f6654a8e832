# The "netc" role: the NETC SDK's masters and relays (one server per address, UDP and TCP on one
# port). It speaks the SDK's message format through the message codec.
target_sources(cloudsim_lib PRIVATE ${CMAKE_CURRENT_LIST_DIR}/NetcCloud.cpp)
target_link_libraries(cloudsim_lib PUBLIC netc_message)
