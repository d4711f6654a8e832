# platform/json: strict JSON texts and the field-table mapper between JSON objects and records.
add_library(vb_platform_json STATIC
  ${CMAKE_CURRENT_LIST_DIR}/json/Number.cpp
  ${CMAKE_CURRENT_LIST_DIR}/json/Text.cpp)
target_include_directories(vb_platform_json PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vb_platform_json PUBLIC vb::jsoncpp)
target_link_libraries(vb_platform INTERFACE vb_platform_json)
