# platform/media's playback layer over libvlc: the shared library, media, times and the player
# (pictures through libvlc's video callbacks).
target_sources(vb_platform_media PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/media/Media.cpp
  ${CMAKE_CURRENT_LIST_DIR}/media/MediaLibrary.cpp
  ${CMAKE_CURRENT_LIST_DIR}/media/MediaTime.cpp
  ${CMAKE_CURRENT_LIST_DIR}/media/Player.cpp)
