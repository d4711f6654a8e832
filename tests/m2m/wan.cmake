# The M2M kit's paths across an emulated wide-area link (tests/support/LinkEmulator.h): the far
# ends of a transfer and the kit's client as a program (m2m_wan_tool), used by the slow tests here
# and by bench/wan_tunnels.
if(NOT VB_FUZZ)
  add_executable(m2m_wan_tool ${CMAKE_CURRENT_LIST_DIR}/wan/WanTool.cpp)
  target_link_libraries(m2m_wan_tool PRIVATE m2m_session vb_test_support)
  target_include_directories(m2m_wan_tool PRIVATE ${PROJECT_SOURCE_DIR})
endif()

# Every tunnel path of both kits across the emulated link (root; the paths are a slow suite).
if(NOT VB_FUZZ AND TARGET boxsim AND TARGET cloudsim)
  vb_add_gtest(wan_path_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/wan/WanPathTest.cpp
    LIBS vb_link_emulator_support
    LABELS m2m netc namespace
    TIMEOUT 1200)
  add_dependencies(wan_path_tests boxsim cloudsim netc_tunnel_tool m2m_wan_tool)
  target_compile_definitions(wan_path_tests PRIVATE
    VB_CLOUDSIM_PATH="$<TARGET_FILE:cloudsim>" VB_BOXSIM_PATH="$<TARGET_FILE:boxsim>"
    VB_NETC_TUNNEL_TOOL_PATH="$<TARGET_FILE:netc_tunnel_tool>"
    VB_M2M_WAN_TOOL_PATH="$<TARGET_FILE:m2m_wan_tool>")
endif()
