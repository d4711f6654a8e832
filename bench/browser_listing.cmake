# A 100,000-entry folder from one boxsim process to a browser's name-sorted model, next to
# curl | grep | sort of the same stream: bench/browser_listing/run.sh.
add_executable(browser_listing_bench ${CMAKE_CURRENT_LIST_DIR}/browser_listing/BrowserListingBench.cpp)
target_link_libraries(browser_listing_bench PRIVATE vb_browser_model Threads::Threads)
add_dependencies(browser_listing_bench boxsim)
target_compile_definitions(browser_listing_bench PRIVATE VB_BOXSIM_PATH="$<TARGET_FILE:boxsim>")
