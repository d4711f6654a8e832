# QR codes of the box: the text reader (plain C++) and the picture reader and writer (zbar,
# libqrencode).
add_library(vb_connect_qrcode STATIC
  ${CMAKE_CURRENT_LIST_DIR}/VBQRCodeDataModel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VBQRCodeParse.cpp)
target_include_directories(vb_connect_qrcode PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vb_connect_qrcode PUBLIC vb_platform vb::jsoncpp PRIVATE vb::qrencode vb::zbar)
target_link_libraries(vb_connect INTERFACE vb_connect_qrcode)
