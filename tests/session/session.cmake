# session_tests: the tests of subsystem 1. Every .cpp file below tests/session/ is part of it,
# so later work only adds files. Extra libraries (or sources elsewhere) go in a fragment whose
# name sorts after this one, e.g. tests/session/session_rest.cmake:
#   target_link_libraries(session_tests PRIVATE boxsim)
file(GLOB_RECURSE VB_SESSION_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
list(SORT VB_SESSION_TEST_SOURCES)
vb_add_gtest(session_tests
  SOURCES ${VB_SESSION_TEST_SOURCES}
  LIBS vb_session
  LABELS session)
