# platform/discovery: our LAN inquiry library (TRVP_Start_V30, TRVP_SendInquiry, TRVP_Stop) over
# UDP broadcast, and its wire format shared with the simulated box.
add_library(vb_platform_discovery STATIC
  ${CMAKE_CURRENT_LIST_DIR}/discovery/Trvp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/discovery/TrvpProtocol.cpp)
target_include_directories(vb_platform_discovery PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vb_platform_discovery PUBLIC Threads::Threads)
target_link_libraries(vb_platform INTERFACE vb_platform_discovery)
