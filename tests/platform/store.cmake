vb_add_gtest(platform_store_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/store/MigrationTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/store/StoreTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/store/StoreTestRecords.cpp
  LIBS vb_platform_store vb::sqlite3
  LABELS platform)
