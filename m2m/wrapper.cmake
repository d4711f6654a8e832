# The M2M kit's wrapper: the classes the application uses (connection manager, connections,
# host manager, callbacks, errors and strings). The only M2M code that uses the application's
# platform layer.
add_library(m2m_wrapper STATIC
  ${CMAKE_CURRENT_LIST_DIR}/NXM2MKit.cpp
  ${CMAKE_CURRENT_LIST_DIR}/NXM2MConnection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/NXM2MConnectionManager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/NXM2MHostManager.cpp)
target_include_directories(m2m_wrapper PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(m2m_wrapper PUBLIC m2m_core vb_platform_foundation)
