# The session's heartbeat and backup-folder request (fills the session's heartbeat hook).
add_library(vb_connect_heartbeat STATIC ${CMAKE_CURRENT_LIST_DIR}/VBHeartbeat.cpp)
target_include_directories(vb_connect_heartbeat PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vb_connect_heartbeat PUBLIC vb_session vb_connect_proxy vb::jsoncpp)
target_link_libraries(vb_connect INTERFACE vb_connect_heartbeat)
