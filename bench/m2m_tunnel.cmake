# Throughput and added round-trip latency through a port mapped by the M2M tunnel, next to a
# plain socat TCP forward, direct loopback and `openssl speed -evp aes-128-cbc`, in one run:
# bench/m2m_tunnel/run.sh.
add_executable(m2m_tunnel_bench ${CMAKE_CURRENT_LIST_DIR}/m2m_tunnel/TunnelBench.cpp)
target_link_libraries(m2m_tunnel_bench PRIVATE m2m_tunnel_testkit)

# The same through real sessions (host and client meeting through cloudsim's m2m role): the
# relay on loopback and the direct path inside a network namespace (run.sh).
add_executable(m2m_session_bench ${CMAKE_CURRENT_LIST_DIR}/m2m_tunnel/SessionBench.cpp)
target_link_libraries(m2m_session_bench PRIVATE m2m_session m2m_tunnel_testkit cloudsim_lib)
target_include_directories(m2m_session_bench PRIVATE ${CMAKE_SOURCE_DIR})
