# shell/app: the process-wide pieces of the application shell without windows: the
# uncaught-exception record, the crash reporter and the one-client-per-user guard.
add_library(vb_shell_app STATIC
  ${CMAKE_CURRENT_LIST_DIR}/CrashReporter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SingleInstance.cpp
  ${CMAKE_CURRENT_LIST_DIR}/UncaughtExceptionHandler.cpp)
target_include_directories(vb_shell_app PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vb_shell_app PUBLIC vb_session)
target_link_libraries(vb_shell INTERFACE vb_shell_app)
