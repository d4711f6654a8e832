# connect/ui: the windows and views of the connection layer: the login window with its form and
# status sheet, the LAN scan window with its tiles and activation, the QR window.
add_library(vb_connect_ui STATIC
  ${CMAKE_CURRENT_LIST_DIR}/ui/VBIPLoginViewController.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ui/VBIPLoginWindowController.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ui/VBLocalScanViewController.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ui/VBLoginStatusViewController.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ui/VBM5CertainDiskView.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ui/VBM5DeviceView.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ui/VBM5QrCodeWindowController.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ui/VBQRCodeImage.cpp)
target_include_directories(vb_connect_ui PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vb_connect_ui PUBLIC vb_connect vb_session_ui vb_platform_ui)
