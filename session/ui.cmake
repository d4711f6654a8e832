# session/ui: the shared views of the whole client: the progress HUD with its spinner and ring,
# the alert tool, the pop-up content, the centred text field and the aspect-fill image view.
add_library(vb_session_ui STATIC
  ${CMAKE_CURRENT_LIST_DIR}/ui/KKActivityIndicator.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ui/KKBezierPath.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ui/KKProgressHUD.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ui/KKProgressIndicator.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ui/VBAlertShowTool.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ui/VBM5PopViewController.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ui/VBScaleToFillImageView.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ui/VBVCenterTextFieldCell.cpp)
target_include_directories(vb_session_ui PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vb_session_ui PUBLIC vb_session vb_platform_ui)
