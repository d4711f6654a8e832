# The transfer layer's part of the session hooks: the transfer-record wipe before crash uploads.
add_library(vb_transfer_session_hooks STATIC ${CMAKE_CURRENT_LIST_DIR}/VBTransferSessionHooks.cpp)
target_include_directories(vb_transfer_session_hooks PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vb_transfer_session_hooks PUBLIC vb_transfer_engine)
target_link_libraries(vb_transfer INTERFACE vb_transfer_session_hooks)
