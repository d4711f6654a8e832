# shell/ui: the application delegate (launch, window switching, dock menu, quitting), the main
# window (title-bar strip, menus, ways back to the login window) and its content (side bar),
# and the one place where other pieces' views and windows are plugged in (VBM5ViewFactory).
add_library(vb_shell_ui STATIC
  ${CMAKE_CURRENT_LIST_DIR}/ui/AppDelegate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ui/VBM5AllFileViewController.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ui/VBM5AllFileWindowController.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ui/VBM5ViewFactory.cpp)
target_include_directories(vb_shell_ui PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vb_shell_ui PUBLIC vb_shell vb_connect_ui vb_platform_ui vb_platform_media
                                   vb_transfer_engine vb_transfer_ui vb_browser_ui
                                   vb_shell_ui_settings vb_backup_ui)
