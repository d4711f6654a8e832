# Throughput over the STUN-over-UDP and STUN-over-TCP tunnels across two NATs, next to kernel
# TCP through the same NATs (bench/m2m_stun/run.sh; root).
add_executable(m2m_stun_bench ${CMAKE_CURRENT_LIST_DIR}/m2m_stun/StunBench.cpp)
target_link_libraries(m2m_stun_bench PRIVATE m2m_session m2m_tunnel_testkit cloudsim_lib)
target_include_directories(m2m_stun_bench PRIVATE ${CMAKE_SOURCE_DIR})
