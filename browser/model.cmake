# The browsers' rows and list model: records, disk states, per-folder cache, sorting, row texts
# and device task ids; the disk list, disk captions and the shown and box forms of a path.
add_library(vb_browser_model STATIC
  ${CMAKE_CURRENT_LIST_DIR}/VBBrowserNavigation.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VBDeleteBatch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VBDiskInfoOperation.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VBDiskListOperation.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VBDiskPathMapping.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VBFileSearch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VBFolderListing.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VBNewFolderRequest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VBRenameRequest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VBSpaceControlModel.cpp)
target_include_directories(vb_browser_model PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vb_browser_model PUBLIC vb_session)
target_link_libraries(vb_browser INTERFACE vb_browser_model)
