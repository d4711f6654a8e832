# transfer/ui: the transfer list's widgets and the windows of device-side copies and moves.
add_library(vb_transfer_ui STATIC
  ${CMAKE_CURRENT_LIST_DIR}/ui/VBM5TransmitHeader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ui/VBM5TransmitSubHeader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ui/VBM5TransmitView.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ui/VBM5TransmitViewController.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ui/VBRepeatFileWarnWindowController.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ui/VBTaskProcessCell.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ui/VBTaskProcessWindowController.cpp)
target_include_directories(vb_transfer_ui PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vb_transfer_ui PUBLIC vb_transfer_tasks vb_transfer_queue vb_session_ui
                                            vb_platform_ui vb_platform_workspace)
