# platform/ui's desktop notifications (freedesktop notifications over D-Bus): the presenter the
# shell installs into the user notification center.
add_library(vb_platform_ui_notify STATIC ${CMAKE_CURRENT_LIST_DIR}/ui/DesktopNotificationPresenter.cpp)
target_include_directories(vb_platform_ui_notify PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vb_platform_ui_notify PUBLIC vb_platform_notify PRIVATE Qt6::DBus)
