# platform/media: thumbnails of pictures (Qt's image decoders; TIFF through the image-formats
# plugins) and films (libvlc), the bounded image cache and the URL image loader.
add_library(vb_platform_media STATIC
  ${CMAKE_CURRENT_LIST_DIR}/media/ImageCache.cpp
  ${CMAKE_CURRENT_LIST_DIR}/media/ImageLoader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/media/MediaImages.cpp)
target_include_directories(vb_platform_media PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vb_platform_media
  PUBLIC vb_platform_foundation vb_platform_net
  PRIVATE Qt6::Gui vb::vlc)
target_link_libraries(vb_platform INTERFACE vb_platform_media)
