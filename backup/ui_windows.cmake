# The folder backup's windows: the backup hours window, the folder list and its cells, in
# vb_backup_ui (made here when no earlier fragment of this folder made it).
set(_vb_backup_list ${CMAKE_CURRENT_LIST_DIR}/ui/VBM5AutoBackupWindowController.cpp)
if(NOT TARGET vb_backup_ui)
  add_library(vb_backup_ui STATIC ${CMAKE_CURRENT_LIST_DIR}/ui/VBM5AutoBackupWindowController.cpp)
  target_include_directories(vb_backup_ui PUBLIC ${CMAKE_SOURCE_DIR})
else()
  get_target_property(_vb_backup_ui_sources vb_backup_ui SOURCES)
  if(NOT _vb_backup_list IN_LIST _vb_backup_ui_sources)
    target_sources(vb_backup_ui PRIVATE ${_vb_backup_list})
  endif()
endif()
target_sources(vb_backup_ui PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ui/VBBackupListTable.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ui/VBBackupNameView.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ui/VBBackupOperationView.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ui/VBBackupStatusView.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ui/VBBackupTimeView.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ui/VBM5AutoBackupViewController.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ui/VBM5BackupTimeViewController.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ui/VBM5BackupTimeWindowController.cpp)
target_link_libraries(vb_backup_ui PUBLIC vb_backup vb_browser_ui)
