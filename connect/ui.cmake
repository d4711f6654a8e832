# connect/ui: the windows and views of the connection layer (login window...).
add_library(vb_connect_ui STATIC
  ${CMAKE_CURRENT_LIST_DIR}/ui/VBIPLoginWindowController.cpp)
target_include_directories(vb_connect_ui PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vb_connect_ui PUBLIC vb_connect vb_platform_ui)
