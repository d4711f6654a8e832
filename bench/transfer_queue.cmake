# A batch of 20,000 uploads from the browser's upload entry through the real transfer list
# against an in-process boxsim, on a real Qt event loop: the window thread's longest stall, the
# time until every row is queued against one store transaction, and the processor time per
# progress report with 1,000 rows against one: bench/run transfer_queue.
add_executable(transfer_queue_bench ${CMAKE_CURRENT_LIST_DIR}/transfer_queue/TransferQueueBench.cpp)
target_link_libraries(transfer_queue_bench PRIVATE vb_browser_transfers vb_transfer vb_transfer_ui
  boxsim_lib vb::sqlite3)
