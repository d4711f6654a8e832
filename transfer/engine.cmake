# The transfer engine: records, payloads, the upload and download requests, the raw-socket
# upload and the two managers.
add_library(vb_transfer_engine STATIC
  ${CMAKE_CURRENT_LIST_DIR}/VBFileTransmitRequest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VBRecordWriteQueue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VBSocketManager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VBThumbnailRequest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VBTransferParams.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VBTransferRecordWriter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VBTransferTask.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VBUploadQuery.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VBTransmitTrash.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VBTransmittingItem.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VBUploadFileRequest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VBUploadManager.cpp)
target_include_directories(vb_transfer_engine PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vb_transfer_engine PUBLIC vb_session vb_connect_proxy)
target_link_libraries(vb_transfer INTERFACE vb_transfer_engine)

# The transfer list without its widgets: row models, row behaviour and the queue rules.
add_library(vb_transfer_queue STATIC
  ${CMAKE_CURRENT_LIST_DIR}/VBM5TransmitController.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VBM5TransmitRow.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VBTransferQueue.cpp)
target_include_directories(vb_transfer_queue PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vb_transfer_queue PUBLIC vb_transfer_engine vb_platform_system
                                        vb_platform_media)
target_link_libraries(vb_transfer INTERFACE vb_transfer_queue)
