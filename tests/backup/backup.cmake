# backup_tests: the folder backup's engines, its upload request and its rules, against boxsim.
# Every .cpp file below tests/backup/ (but the child program's and the windows') is part of it.
file(GLOB_RECURSE VB_BACKUP_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
list(FILTER VB_BACKUP_TEST_SOURCES EXCLUDE REGEX "/(child|ui)/")
list(SORT VB_BACKUP_TEST_SOURCES)
vb_add_gtest(backup_tests
  SOURCES ${VB_BACKUP_TEST_SOURCES}
  LIBS vb_backup boxsim_lib
  LABELS backup
  TIMEOUT 900)
