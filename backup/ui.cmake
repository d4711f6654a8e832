# backup/ui: the backup windows (vb_backup_ui): the backup folder list window.
add_library(vb_backup_ui STATIC
  ${CMAKE_CURRENT_LIST_DIR}/ui/VBM5AutoBackupWindowController.cpp)
target_include_directories(vb_backup_ui PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vb_backup_ui PUBLIC vb_backup vb_platform_ui)
