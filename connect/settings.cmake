# The connection layer's settings from the environment (the inquiry's port and broadcast
# address, the box's LAN ports), applied by the composition root.
add_library(vb_connect_settings STATIC ${CMAKE_CURRENT_LIST_DIR}/VBConnectEnvironment.cpp)
target_include_directories(vb_connect_settings PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vb_connect_settings PUBLIC vb_session vb_platform_discovery)
target_link_libraries(vb_connect INTERFACE vb_connect_settings)
