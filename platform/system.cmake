# platform/system: services of the operating system the application asks for (the shut-down).
add_library(vb_platform_system STATIC
  ${CMAKE_CURRENT_LIST_DIR}/system/SystemShutdown.cpp)
target_include_directories(vb_platform_system PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vb_platform_system PUBLIC vb_platform_foundation)
target_link_libraries(vb_platform INTERFACE vb_platform_system)
# The real shut-down over logind (libdbus-1). Linked by the program alone (and by the one test of
# the D-Bus call, against a private bus): never add it to vb_platform.
add_library(vb_platform_system_logind STATIC
  ${CMAKE_CURRENT_LIST_DIR}/system/LogindSystemShutdown.cpp)
target_include_directories(vb_platform_system_logind PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vb_platform_system_logind PUBLIC vb_platform_system PRIVATE vb::dbus)
