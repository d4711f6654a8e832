# transfer_tests: the transfer engine, the raw-socket upload, the managers and the queue, against
# boxsim. Every .cpp file below tests/transfer/ (but the child program's) is part of it.
file(GLOB_RECURSE VB_TRANSFER_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
list(FILTER VB_TRANSFER_TEST_SOURCES EXCLUDE REGEX "/child/")
list(SORT VB_TRANSFER_TEST_SOURCES)
vb_add_gtest(transfer_tests
  SOURCES ${VB_TRANSFER_TEST_SOURCES}
  LIBS vb_transfer boxsim_lib
  LABELS transfer
  TIMEOUT 600)
