# platform/workspace: opening folders and files with the desktop's applications.
add_library(vb_platform_workspace STATIC
  ${CMAKE_CURRENT_LIST_DIR}/workspace/Workspace.cpp)
target_include_directories(vb_platform_workspace PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vb_platform_workspace PUBLIC vb_platform_foundation)
target_link_libraries(vb_platform INTERFACE vb_platform_workspace)
# The real workspace (xdg-open). Linked by the program alone: never add it to vb_platform.
add_library(vb_platform_workspace_desktop STATIC
  ${CMAKE_CURRENT_LIST_DIR}/workspace/DesktopWorkspace.cpp)
target_include_directories(vb_platform_workspace_desktop PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vb_platform_workspace_desktop PUBLIC vb_platform_workspace)
