# The login chain (window and automatic login, reconnect) and the texts of the reply codes.
add_library(vb_connect_login STATIC
  ${CMAKE_CURRENT_LIST_DIR}/VBAutoLogin.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VBLoginChain.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VBLoginServices.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VBReplyCodes.cpp)
target_include_directories(vb_connect_login PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vb_connect_login PUBLIC vb_session vb_connect_discovery vb_connect_proxy
                                              vb_connect_time vb_connect_routes
                                              vb_connect_bridge)
target_link_libraries(vb_connect INTERFACE vb_connect_login)
