# Uploads and downloads from the browsers (the set-aside copies of re-uploads, folder trees made
# on the box and rebuilt locally, download and open), the menu and key rules, the in-place
# rename check and the hooks the layers above fill in.
add_library(vb_browser_transfers STATIC
  ${CMAKE_CURRENT_LIST_DIR}/VBBrowserDownload.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VBBrowserHooks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VBBrowserMenus.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VBBrowserUpload.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VBItemRename.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VBSetAsideCopy.cpp)
target_include_directories(vb_browser_transfers PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vb_browser_transfers PUBLIC vb_browser_model vb_transfer_engine
                      vb_platform_workspace)
target_link_libraries(vb_browser INTERFACE vb_browser_transfers)
