# QR codes: the text reader's two forms, drawing and reading pictures.
vb_add_gtest(connect_qrcode_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/QrCodeTest.cpp
  LIBS vb_connect_qrcode
  LABELS connect)
