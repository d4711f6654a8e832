# browser/ui's file windows: the player window that streams a film or a piece of music from the
# box (platform/media's player over libvlc) and the picture window, opened from the browsers'
# search results; and the picture viewer for the pictures of a folder (no command opens it).
target_sources(vb_browser_ui PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ui/VBBrowserFileWindows.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ui/VBImageBrowseViewController.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ui/VBImageBrowseWindowController.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ui/VBImagePreviewViewController.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ui/VBImagePreviewWindowController.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ui/VBVideoPlayViewController.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ui/VBVideoPlayWindowController.cpp)
target_link_libraries(vb_browser_ui PUBLIC vb_platform_ui_media)
