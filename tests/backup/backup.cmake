# backup_tests: the folder backup's engines, its upload request and its rules, against boxsim.
# Every .cpp file below tests/backup/ (but the child program's and the windows') is part of it.
# Globbed relative to this folder, so that the checkout's own path never matches the filter.
file(GLOB_RECURSE VB_BACKUP_TEST_SOURCES CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_LIST_DIR}
     ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
list(FILTER VB_BACKUP_TEST_SOURCES EXCLUDE REGEX "^(child|ui)/")
list(TRANSFORM VB_BACKUP_TEST_SOURCES PREPEND ${CMAKE_CURRENT_LIST_DIR}/)
list(SORT VB_BACKUP_TEST_SOURCES)
vb_add_gtest(backup_tests
  SOURCES ${VB_BACKUP_TEST_SOURCES}
  LIBS vb_backup boxsim_lib
  LABELS backup
  TIMEOUT 900)
# A parallel ctest starts the costliest tests first (until it has timings of its own): the
# slow backup runs come second to the transfer kill runs.
if(TEST backup_tests_slow)
  set_tests_properties(backup_tests_slow PROPERTIES COST 500)
endif()

# The child program of the kill tests: the real backup stack in a process of its own.
if(NOT VB_FUZZ)
  add_executable(backup_child ${CMAKE_CURRENT_LIST_DIR}/child/BackupChild.cpp)
  target_link_libraries(backup_child PRIVATE vb_backup)
  add_dependencies(backup_tests backup_child)
  target_compile_definitions(backup_tests PRIVATE VB_BACKUP_CHILD="$<TARGET_FILE:backup_child>")
endif()
