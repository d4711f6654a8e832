# The browsers' cut / copy / paste clipboard: device-side copy and move batches for the task
# manager, the same-name question through a presenter, and the thumbnails that follow.
add_library(vb_browser_clipboard STATIC
  ${CMAKE_CURRENT_LIST_DIR}/VBBrowserClipboard.cpp)
target_include_directories(vb_browser_clipboard PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vb_browser_clipboard PUBLIC vb_browser_model vb_transfer_tasks
                      vb_browser_thumbnails vb_platform_media)
target_link_libraries(vb_browser INTERFACE vb_browser_clipboard)
