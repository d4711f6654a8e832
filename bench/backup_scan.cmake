# The backup engines' walks against find(1): run bench/backup_scan/run.sh.
add_executable(backup_scan_bench ${CMAKE_CURRENT_LIST_DIR}/backup_scan/BackupScanBench.cpp)
target_link_libraries(backup_scan_bench PRIVATE vb_backup)
