# The two browser controllers, my space and share space, without their widgets: state,
# listing, navigation, search, disks, new folder, rename, delete and the grid's and list's
# selection; the widgets implement VBM5BrowserView.
add_library(vb_browser_controllers STATIC
  ${CMAKE_CURRENT_LIST_DIR}/VBM5BrowserViewController.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VBM5MySpaceViewController.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VBM5ShareSpaceViewController.cpp)
target_include_directories(vb_browser_controllers PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vb_browser_controllers PUBLIC vb_browser_model vb_browser_clipboard
                      vb_browser_transfers
                      vb_browser_thumbnails vb_session)
target_link_libraries(vb_browser INTERFACE vb_browser_controllers)
