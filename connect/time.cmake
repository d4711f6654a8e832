# The client's clock for the box (time, zone offset, zone name) and the application's time-zone
# list (resources/timezones.xml, read with expat).
add_library(vb_connect_time STATIC
  ${CMAKE_CURRENT_LIST_DIR}/VBM5TimeModel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VBM5TimeZoneXMLTool.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VBZoneInfo.cpp)
target_include_directories(vb_connect_time PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_definitions(vb_connect_time PRIVATE
  VB_SOURCE_RESOURCES="${CMAKE_SOURCE_DIR}/resources")
target_link_libraries(vb_connect_time PUBLIC vb_platform_foundation vb::jsoncpp PRIVATE vb::expat)
target_link_libraries(vb_connect INTERFACE vb_connect_time)
