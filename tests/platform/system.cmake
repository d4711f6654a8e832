# The real shut-down over logind, against a private D-Bus daemon: the only test program that may
# contain it (see the guard below).
vb_add_gtest(platform_system_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/system/LogindShutdownTest.cpp
  LIBS vb_platform_system_logind vb_platform_workspace vb::dbus Qt6::Core
  LABELS platform)

# The real shut-down and workspace belong to the program alone: fails when any other test or
# benchmark program of this build contains them (and when the program itself does not, which
# would mean the check sees nothing).
if(NOT VB_FUZZ)
  add_test(NAME real_services_guard
           COMMAND ${CMAKE_CURRENT_LIST_DIR}/system/real-services-guard ${CMAKE_BINARY_DIR})
  set_tests_properties(real_services_guard PROPERTIES LABELS "unit;platform" TIMEOUT 300)
endif()
