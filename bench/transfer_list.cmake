# The transfer list against a plain QTreeView: run bench/transfer_list/run.sh.
add_executable(transfer_list_bench ${CMAKE_CURRENT_LIST_DIR}/transfer_list/TransferListBench.cpp)
target_link_libraries(transfer_list_bench PRIVATE vb_transfer vb_transfer_ui)
