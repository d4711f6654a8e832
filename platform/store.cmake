# platform/store: the object store over SQLite.
add_library(vb_platform_store STATIC
  ${CMAKE_CURRENT_LIST_DIR}/store/Configuration.cpp
  ${CMAKE_CURRENT_LIST_DIR}/store/Database.cpp
  ${CMAKE_CURRENT_LIST_DIR}/store/DatabaseChanges.cpp
  ${CMAKE_CURRENT_LIST_DIR}/store/DatabaseFile.cpp
  ${CMAKE_CURRENT_LIST_DIR}/store/DatabaseOpening.cpp
  ${CMAKE_CURRENT_LIST_DIR}/store/DatabaseReads.cpp
  ${CMAKE_CURRENT_LIST_DIR}/store/DatabaseSchema.cpp
  ${CMAKE_CURRENT_LIST_DIR}/store/Migration.cpp
  ${CMAKE_CURRENT_LIST_DIR}/store/OldObject.cpp
  ${CMAKE_CURRENT_LIST_DIR}/store/Predicate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/store/Schema.cpp
  ${CMAKE_CURRENT_LIST_DIR}/store/StoreRegistry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/store/StoreSqlite.cpp
  ${CMAKE_CURRENT_LIST_DIR}/store/Value.cpp)
target_include_directories(vb_platform_store PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vb_platform_store PUBLIC vb_platform_foundation PRIVATE vb::sqlite3)
target_link_libraries(vb_platform INTERFACE vb_platform_store)
