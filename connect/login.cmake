# The login chain (window and automatic login, reconnect) and the QR codes of the box.
add_library(vb_connect_login STATIC
  ${CMAKE_CURRENT_LIST_DIR}/VBLoginChain.cpp)
target_include_directories(vb_connect_login PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vb_connect_login PUBLIC vb_session)
target_link_libraries(vb_connect INTERFACE vb_connect_login)
