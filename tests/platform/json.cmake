# platform/json: JSON texts, numbers and the field-table mapper.
vb_add_gtest(platform_json_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/json/JsonTableTest.cpp
  LIBS vb_platform_json
  LABELS platform)
