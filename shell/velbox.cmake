# The program `velbox`, its desktop entry and its icon.
add_executable(velbox ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(velbox PRIVATE vb_shell vb_shell_ui vb_platform_system_logind
                                     vb_platform_workspace_desktop vb_platform_ui_notify)
include(GNUInstallDirs)
install(TARGETS velbox RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/resources/velbox.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CMAKE_SOURCE_DIR}/resources/images/velbox.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps)
