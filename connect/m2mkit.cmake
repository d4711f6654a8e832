# The M2M route's kit over the real M2M kit (VBM2MKitAdapter); the composition root installs it.
add_library(vb_connect_m2mkit STATIC ${CMAKE_CURRENT_LIST_DIR}/VBM2MKitAdapter.cpp)
target_include_directories(vb_connect_m2mkit PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vb_connect_m2mkit PUBLIC vb_connect_routes m2m_wrapper)
target_link_libraries(vb_connect INTERFACE vb_connect_m2mkit)
