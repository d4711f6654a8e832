# The login window, its status sheet, the LAN scan window and the QR window, offscreen, against
# boxsim and the route fakes; each keeps its pictures under <build>/artifacts.
vb_add_gtest(connect_ui_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/LoginWindowTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/ScanWindowTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/support/LoginWorld.cpp
  LIBS vb_connect_ui vb_connect_login boxsim_lib cloudsim_lib Qt6::Test
  LABELS connect ui)
