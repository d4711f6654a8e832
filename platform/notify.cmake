# platform/notify: the application's user notifications (scheduled in this process, shown by an
# installed presenter).
add_library(vb_platform_notify STATIC
  ${CMAKE_CURRENT_LIST_DIR}/notify/UserNotificationCenter.cpp)
target_include_directories(vb_platform_notify PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vb_platform_notify PUBLIC vb_platform_foundation)
target_link_libraries(vb_platform INTERFACE vb_platform_notify)
