# The object store against the sqlite3 command-line tool: run bench/store/run.sh.
add_executable(store_bench ${CMAKE_CURRENT_LIST_DIR}/store/StoreBench.cpp)
target_link_libraries(store_bench PRIVATE vb_platform_store vb::sqlite3)
