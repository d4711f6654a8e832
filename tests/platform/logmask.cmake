# The console's secret masking.
vb_add_gtest(platform_logmask_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/foundation/LogMaskTest.cpp
  LIBS vb_platform_foundation
  LABELS platform)
