# My space's grid and list over a 100,000-entry boxsim folder against a plain QListView /
# QTableView over a QStandardItemModel with the same rows: run bench/browser_view/run.sh.
add_executable(browser_view_bench
  ${CMAKE_CURRENT_LIST_DIR}/browser_view/BrowserViewBench.cpp
  ${CMAKE_SOURCE_DIR}/tests/browser/ui/BrowserUiFixture.cpp
  ${CMAKE_SOURCE_DIR}/tests/session/support/BoxRecorder.cpp
  ${CMAKE_SOURCE_DIR}/tests/session/support/RestFixture.cpp)
target_link_libraries(browser_view_bench PRIVATE vb_browser_ui vb_transfer boxsim_lib vb_test_support vb::httplib
  OpenSSL::Crypto Qt6::Test GTest::gtest)
