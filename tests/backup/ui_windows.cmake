# backup_ui_tests: the folder backup's windows (hours, folder list, cells) offscreen on the
# virtual clock, the list and cells against boxsim through the real engine.
file(GLOB VB_BACKUP_UI_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/ui/*.cpp)
list(SORT VB_BACKUP_UI_TEST_SOURCES)
vb_add_gtest(backup_ui_tests
  SOURCES ${VB_BACKUP_UI_TEST_SOURCES} ${CMAKE_CURRENT_LIST_DIR}/support/BackupFixture.cpp
  LIBS vb_backup_ui boxsim_lib Qt6::Test
  LABELS backup ui
  TIMEOUT 900)
