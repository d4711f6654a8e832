# platform/net/BonjourBrowser: DNS-SD browse and resolve over the Avahi daemon.
add_library(vb_platform_bonjour STATIC ${CMAKE_CURRENT_LIST_DIR}/net/BonjourBrowser.cpp)
target_include_directories(vb_platform_bonjour PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vb_platform_bonjour PUBLIC vb_platform_foundation PRIVATE vb::avahi)
target_link_libraries(vb_platform INTERFACE vb_platform_bonjour)
