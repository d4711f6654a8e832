# Every tunnel path and kernel TCP across the emulated wide-area link: bench/wan_tunnels/run.sh.
add_executable(wan_tunnels_bench ${CMAKE_CURRENT_LIST_DIR}/wan_tunnels/WanBench.cpp)
target_link_libraries(wan_tunnels_bench PRIVATE vb_link_emulator_support)
