# platform/ui's video view: the widget that shows a plat::media::Player's pictures.
add_library(vb_platform_ui_media STATIC ${CMAKE_CURRENT_LIST_DIR}/ui/VideoView.cpp)
target_include_directories(vb_platform_ui_media PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vb_platform_ui_media PUBLIC vb_platform_ui vb_platform_media)
