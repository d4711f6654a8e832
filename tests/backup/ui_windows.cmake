# backup_ui_tests: the folder backup's windows (hours, folder list, cells) offscreen on the
# virtual clock, the list and cells against boxsim through the real engine.
file(GLOB VB_BACKUP_UI_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/ui/*.cpp)
list(SORT VB_BACKUP_UI_TEST_SOURCES)
vb_add_gtest(backup_ui_tests
  SOURCES ${VB_BACKUP_UI_TEST_SOURCES} ${CMAKE_CURRENT_LIST_DIR}/support/BackupFixture.cpp
  LIBS vb_backup_ui boxsim_lib Qt6::Test
  LABELS backup ui
  TIMEOUT 900)

# The same windows on a private Xvfb, read back from the screen into
# <build>/artifacts/xvfb_backup_*.png; skipped when Xvfb is not installed.
vb_add_gtest(backup_ui_xvfb_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ui/xvfb/BackupXvfbScreensTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ui/BackupListFixture.cpp
    ${CMAKE_CURRENT_LIST_DIR}/support/BackupFixture.cpp
  LIBS vb_backup_ui boxsim_lib vb_test_xvfb_screen Qt6::Test
  LABELS backup ui)
vb_xvfb_test(backup_ui_xvfb_tests)
