# shell/assembly: the composition root (AppAssembly), which joins the layers' seams at start-up.
add_library(vb_shell_assembly STATIC ${CMAKE_CURRENT_LIST_DIR}/AppAssembly.cpp)
target_include_directories(vb_shell_assembly PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vb_shell_assembly PUBLIC vb_shell_feedback vb_transfer_session_hooks
                                               vb_connect_bridge vb_connect_login
                                               vb_connect_heartbeat vb_connect_m2mkit
                                               vb_connect_routes vb_session vb_platform_system
                                               vb_platform_workspace)
target_link_libraries(vb_shell INTERFACE vb_shell_assembly)
