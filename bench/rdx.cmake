# RDX goodput over netc_fake at 0 % and 1 % loss next to kernel TCP (cubic) in the same run:
# bench/rdx/run.sh builds and runs it; as root for the 1 % TCP rows (a network namespace).
add_executable(netc_rdx_bench ${CMAKE_CURRENT_LIST_DIR}/rdx/RdxBench.cpp)
target_link_libraries(netc_rdx_bench PRIVATE netc_rdx netc_fake)
