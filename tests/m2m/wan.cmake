# The M2M kit's paths across an emulated wide-area link (tests/support/LinkEmulator.h): the far
# ends of a transfer and the kit's client as a program (m2m_wan_tool), used by the slow tests here
# and by bench/wan_tunnels.
if(NOT VB_FUZZ)
  add_executable(m2m_wan_tool ${CMAKE_CURRENT_LIST_DIR}/wan/WanTool.cpp)
  target_link_libraries(m2m_wan_tool PRIVATE m2m_session vb_test_support)
  target_include_directories(m2m_wan_tool PRIVATE ${PROJECT_SOURCE_DIR})
endif()
