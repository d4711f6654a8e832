# The thumbnails of box files in the browsers: the box's picture and film thumbnails, the
# whole-picture fallback, the "velTemp" files, the shared image cache and the records.
add_library(vb_browser_thumbnails STATIC ${CMAKE_CURRENT_LIST_DIR}/VBThumbnailLoader.cpp)
target_include_directories(vb_browser_thumbnails PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vb_browser_thumbnails PUBLIC vb_transfer_engine vb_platform_media)
target_link_libraries(vb_browser INTERFACE vb_browser_thumbnails)
