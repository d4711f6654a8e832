# shell/ui_settings: the windows the main window's menus open besides the browsers: device
# information with the disk format, the password change, the feedback form, the login and basic
# settings and about.
add_library(vb_shell_ui_settings STATIC
  ${CMAKE_CURRENT_LIST_DIR}/ui/VBImageCollectionViewItem.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ui/VBM5AboutViewController.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ui/VBM5BasicSetViewController.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ui/VBM5DeviceInfoViewController.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ui/VBM5DeviceInfoWindowController.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ui/VBM5ModifySecretViewController.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ui/VBM5OpinionFeedbackViewController.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ui/VBM5OpinionFeedbackWindowController.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ui/VBM5ParamSetViewController.cpp)
target_include_directories(vb_shell_ui_settings PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vb_shell_ui_settings PUBLIC vb_shell_feedback vb_connect_ui vb_session_ui
                                                  vb_platform_ui vb_platform_media vb_transfer_engine)
