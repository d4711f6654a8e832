# The activation of a box found on the LAN and its first login, without the window
# (VBActivationFlow), and the shared texts of the box's reply codes.
add_library(vb_connect_activation STATIC ${CMAKE_CURRENT_LIST_DIR}/VBActivationFlow.cpp)
target_include_directories(vb_connect_activation PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vb_connect_activation PUBLIC vb_connect_login vb_connect_discovery
                                                   vb_connect_time vb_session)
target_link_libraries(vb_connect INTERFACE vb_connect_activation)
