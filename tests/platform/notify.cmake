vb_add_gtest(platform_notify_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/notify/UserNotificationCenterTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/notify/DesktopNotificationPresenterTest.cpp
  LIBS vb_platform_notify vb_platform_ui_notify vb_platform_ui Qt6::DBus
  LABELS platform)
