# transfer_tests: the transfer engine, the raw-socket upload, the managers and the queue, against
# boxsim. Every .cpp file below tests/transfer/ (but the child program's) is part of it.
# Globbed relative to this folder, so that the checkout's own path never matches the filter.
file(GLOB_RECURSE VB_TRANSFER_TEST_SOURCES CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_LIST_DIR}
     ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
list(FILTER VB_TRANSFER_TEST_SOURCES EXCLUDE REGEX "^(child|ui)/")
list(TRANSFORM VB_TRANSFER_TEST_SOURCES PREPEND ${CMAKE_CURRENT_LIST_DIR}/)
list(SORT VB_TRANSFER_TEST_SOURCES)
vb_add_gtest(transfer_tests
  SOURCES ${VB_TRANSFER_TEST_SOURCES}
  LIBS vb_transfer boxsim_lib OpenSSL::Crypto
  LABELS transfer
  TIMEOUT 600)
# A parallel ctest starts the costliest tests first (until it has timings of its own): the
# kill runs over 1 GiB are the longest of the slow tests.
if(TEST transfer_tests_slow)
  set_tests_properties(transfer_tests_slow PROPERTIES COST 1000)
endif()

# The child program of the kill tests: the real stack in a process of its own.
if(NOT VB_FUZZ)
  add_executable(transfer_child ${CMAKE_CURRENT_LIST_DIR}/child/TransferChild.cpp)
  target_link_libraries(transfer_child PRIVATE vb_transfer)
  add_dependencies(transfer_tests transfer_child)
  target_compile_definitions(transfer_tests PRIVATE
    VB_TRANSFER_CHILD="$<TARGET_FILE:transfer_child>")
endif()
