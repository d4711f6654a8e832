# connect/bridge: where the shell and the connection layer meet (the delegate state the login
# paths use and the entry points the composition root fills, shell/AppAssembly).
add_library(vb_connect_bridge STATIC ${CMAKE_CURRENT_LIST_DIR}/VBAppDelegateBridge.cpp)
target_include_directories(vb_connect_bridge PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vb_connect_bridge PUBLIC vb_session)
target_link_libraries(vb_connect INTERFACE vb_connect_bridge)
