# The transfer engine next to the command-line curl against one boxsim process: a queued record
# uploaded and downloaded to its completion (1 GiB), over HTTPS (tunnel route), plain HTTP (LAN
# route, with --lan) and the raw socket; throughput ratio and client resident memory:
# bench/transfer/run.sh.
add_executable(transfer_bench ${CMAKE_CURRENT_LIST_DIR}/transfer/TransferBench.cpp)
target_link_libraries(transfer_bench PRIVATE vb_transfer OpenSSL::Crypto Threads::Threads)
add_dependencies(transfer_bench boxsim)
target_compile_definitions(transfer_bench PRIVATE VB_BOXSIM_PATH="$<TARGET_FILE:boxsim>")
