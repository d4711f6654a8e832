# TCP over UDP (two LWTCPClients over loopback UDP) next to kernel TCP (cubic, buffers set to the
# engine's window) at 0 % and 1 % loss, in one run: bench/lwtcp/run.sh (as root: the 1 % rows
# use an iptables statistic rule in a network namespace the benchmark creates).
add_executable(lwtcp_bench ${CMAKE_CURRENT_LIST_DIR}/lwtcp/LwtcpBench.cpp)
target_link_libraries(lwtcp_bench PRIVATE m2m_lwtcp m2m_runtime Threads::Threads)
