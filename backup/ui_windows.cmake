# The folder backup's windows: the backup hours window, the folder list and its cells. They go
# into vb_backup_ui (made here when no earlier fragment of this folder made it).
if(NOT TARGET vb_backup_ui)
  add_library(vb_backup_ui STATIC ${CMAKE_CURRENT_LIST_DIR}/ui/VBM5BackupTimeWindowController.cpp)
  target_include_directories(vb_backup_ui PUBLIC ${CMAKE_SOURCE_DIR})
else()
  target_sources(vb_backup_ui PRIVATE ${CMAKE_CURRENT_LIST_DIR}/ui/VBM5BackupTimeWindowController.cpp)
endif()
target_sources(vb_backup_ui PRIVATE ${CMAKE_CURRENT_LIST_DIR}/ui/VBM5BackupTimeViewController.cpp)
target_link_libraries(vb_backup_ui PUBLIC vb_backup vb_browser_ui)
