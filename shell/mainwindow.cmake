# shell/mainwindow: what the main window decides without widgets: the running-work test that
# every way of leaving asks, and the upload of the usage counters.
add_library(vb_shell_mainwindow STATIC
  ${CMAKE_CURRENT_LIST_DIR}/VBRunningWork.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VBUserOperationUpload.cpp)
target_include_directories(vb_shell_mainwindow PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vb_shell_mainwindow PUBLIC vb_backup_engine vb_transfer_engine vb_session)
target_link_libraries(vb_shell INTERFACE vb_shell_mainwindow)
