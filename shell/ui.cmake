# shell/ui: the application delegate (launch, window switching, dock menu) and the main window.
add_library(vb_shell_ui STATIC
  ${CMAKE_CURRENT_LIST_DIR}/ui/AppDelegate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ui/VBM5AllFileWindowController.cpp)
target_include_directories(vb_shell_ui PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vb_shell_ui PUBLIC vb_shell vb_connect_ui vb_platform_ui vb_platform_media
                                   vb_transfer_engine)
