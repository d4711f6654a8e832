# browser/ui: the windows of the two browsers: tool bars, path bar, search field, the grid and
# the list (model/view, cells only for rows in sight), their menus, keys and drops. Other window
# pieces of browser/ui keep fragments of their own and link vb_browser_ui where they need it.
add_library(vb_browser_ui STATIC
  ${CMAKE_CURRENT_LIST_DIR}/ui/VBBrowserGridDelegate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ui/VBBrowserListDelegate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ui/VBBrowserPainting.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ui/VBBrowserRowModel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ui/VBBrowserRowPresenter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ui/VBBrowserViewEvents.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ui/VBM5BrowserPane.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ui/VBM5MySpaceCell.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ui/VBM5MySpaceCollectionView.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ui/VBM5MySpaceItem.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ui/VBM5MySpacePane.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ui/VBM5MySpaceTableView.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ui/VBM5ShareSpacePane.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ui/VBPathControl.cpp)
target_include_directories(vb_browser_ui PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vb_browser_ui PUBLIC vb_browser_controllers vb_transfer_ui vb_session_ui
                                           vb_platform_ui)
