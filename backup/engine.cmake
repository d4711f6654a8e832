# The folder backup without its windows: records, rules, the full engine with its run control,
# the incremental engine, and the application delegate's backup operations.
add_library(vb_backup_engine STATIC
  ${CMAKE_CURRENT_LIST_DIR}/VBBackupAppDelegate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VBBackupManager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VBBackupModel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VBBackupPrepare.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VBBackupRecordWriter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VBBackupRules.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VBBackupScanner.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VBBackupUpload.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VBIncrementalBackup.cpp)
target_include_directories(vb_backup_engine PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vb_backup_engine PUBLIC vb_browser vb_transfer_backup vb_platform_notify)
target_link_libraries(vb_backup INTERFACE vb_backup_engine)
