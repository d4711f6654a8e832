# The folder backup's upload request, the backup file record it writes, and the thumbnail of an
# uploaded picture or film.
add_library(vb_transfer_backup STATIC
  ${CMAKE_CURRENT_LIST_DIR}/VBBackupFIleItem.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VBFileTransmitRequest2.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VBThumbnailUpload.cpp)
target_include_directories(vb_transfer_backup PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vb_transfer_backup PUBLIC vb_transfer_engine vb_platform_media)
target_link_libraries(vb_transfer INTERFACE vb_transfer_backup)
