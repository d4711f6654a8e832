# HttpSession next to the command-line curl against one boxsim process: upload and download of
# 1 GiB over HTTP and HTTPS, throughput ratio and client resident memory: bench/http/run.sh.
add_executable(http_bench ${CMAKE_CURRENT_LIST_DIR}/http/HttpBench.cpp)
target_link_libraries(http_bench PRIVATE vb_platform_net OpenSSL::Crypto Threads::Threads)
add_dependencies(http_bench boxsim)
target_compile_definitions(http_bench PRIVATE VB_BOXSIM_PATH="$<TARGET_FILE:boxsim>")
