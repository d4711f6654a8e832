# NETC message scrambling: ns per message at 1,416 bytes and at the 64-byte span. Compare with
# AES-128-CTR with bench/run netc (it runs both in one go).
add_executable(netc_scramble_bench ${CMAKE_CURRENT_LIST_DIR}/netc/ScrambleBench.cpp)
target_link_libraries(netc_scramble_bench PRIVATE netc_message benchmark::benchmark)
