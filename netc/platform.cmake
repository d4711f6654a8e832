# The NETC SDK's platform layer: locks, threads, clocks, containers, addresses and interfaces,
# the connection manager ("netc_conn_hdlr"), the task manager ("netc_sktaskmgr") and
# SocketBuffer. Standard library, POSIX and the kernel only.
set(_netc_pfm ${CMAKE_CURRENT_LIST_DIR}/Src/Platform/Linux/Common)
add_library(netc_platform STATIC
  ${_netc_pfm}/pfm_address.cpp
  ${_netc_pfm}/pfm_interface.cpp
  ${_netc_pfm}/pfm_lock.cpp
  ${_netc_pfm}/pfm_system.cpp
  ${_netc_pfm}/rado_bst.cpp
  ${_netc_pfm}/rado_taskmng.cpp
  ${_netc_pfm}/socket_buffer.cpp
  ${_netc_pfm}/TaskScheduler.cpp
  ${_netc_pfm}/tconn_manager.cpp
  ${_netc_pfm}/tconnection.cpp
  ${_netc_pfm}/terror.cpp
  ${_netc_pfm}/tlist.cpp
  ${_netc_pfm}/tobject.cpp
  ${_netc_pfm}/WakeEvent.cpp
)
# Public headers: "netc/Include/<name>.h" from the repository root, or "<name>.h".
target_include_directories(netc_platform PUBLIC ${PROJECT_SOURCE_DIR}
                                                ${CMAKE_CURRENT_LIST_DIR}/Include)
target_link_libraries(netc_platform PUBLIC Threads::Threads)
target_link_libraries(netc INTERFACE netc_platform)
