# LAN discovery: the search service over the inquiry library and the Bonjour browser, its tasks
# and the found-box bean.
add_library(vb_connect_discovery STATIC
  ${CMAKE_CURRENT_LIST_DIR}/VBFoundBoxReader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VBM5DeviceInfoBean.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VBTrvpSearchBusiness.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VBTrvpSearchModel.cpp)
target_include_directories(vb_connect_discovery PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vb_connect_discovery PUBLIC vb_session vb_platform_discovery
                                                  vb_platform_bonjour vb::jsoncpp)
target_link_libraries(vb_connect INTERFACE vb_connect_discovery)
