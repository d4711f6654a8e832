vb_add_gtest(shell_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/AppDelegateLaunchTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/AppDelegateWindowsTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CrashTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/SingleInstanceTest.cpp
  LIBS vb_shell vb_shell_ui Qt6::Test
  LABELS shell ui)

# The desktop entry installed with the program is valid.
if(NOT VB_FUZZ)
  add_test(NAME velbox_desktop_entry_valid
           COMMAND desktop-file-validate ${CMAKE_SOURCE_DIR}/resources/velbox.desktop)
  set_tests_properties(velbox_desktop_entry_valid PROPERTIES LABELS "unit;shell")
endif()

# The clean-up of interrupted uploads after each login, through the application delegate.
vb_add_gtest(shell_trash_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/TransmitTrashAfterLoginTest.cpp
    ${CMAKE_SOURCE_DIR}/tests/transfer/support/TransferFixture.cpp
  LIBS vb_shell vb_shell_ui vb_transfer boxsim_lib Qt6::Test
  LABELS shell ui)

# The main window, its content and quitting, over the real transfer list, with cloudsim's
# gateway as the cloud and boxsim as the box.
vb_add_gtest(shell_mainwindow_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/MainWindowFixture.cpp
    ${CMAKE_CURRENT_LIST_DIR}/MainWindowControllerTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/QuitTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/RunningWorkTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/SideBarTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/UsageUploadTest.cpp
  LIBS vb_shell vb_shell_ui vb_transfer cloudsim_lib boxsim_lib Qt6::Test OpenSSL::Crypto
  LABELS shell ui)

# The main window and the quit confirmation on a private Xvfb, read back from the screen into
# <build>/artifacts/xvfb_*.png; skipped when Xvfb is not installed.
vb_add_gtest(shell_xvfb_screens_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/xvfb/MainWindowScreensTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/MainWindowFixture.cpp
  LIBS vb_shell vb_shell_ui vb_transfer cloudsim_lib boxsim_lib vb_test_xvfb_screen Qt6::Test
  LABELS shell ui)
vb_xvfb_test(shell_xvfb_screens_tests)
