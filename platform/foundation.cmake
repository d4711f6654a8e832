# platform/foundation: run loop, dispatch, timers, notifications, defaults, paths, log, errors,
# crypto and system information. Only QtMainDriver.cpp uses Qt.
add_library(vb_platform_foundation STATIC
  ${CMAKE_CURRENT_LIST_DIR}/foundation/AppContext.cpp
  ${CMAKE_CURRENT_LIST_DIR}/foundation/Clock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/foundation/Crypto.cpp
  ${CMAKE_CURRENT_LIST_DIR}/foundation/Dict.cpp
  ${CMAKE_CURRENT_LIST_DIR}/foundation/DispatchGroup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/foundation/DispatchQueue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/foundation/DispatchSemaphore.cpp
  ${CMAKE_CURRENT_LIST_DIR}/foundation/Error.cpp
  ${CMAKE_CURRENT_LIST_DIR}/foundation/Files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/foundation/Log.cpp
  ${CMAKE_CURRENT_LIST_DIR}/foundation/NotificationCenter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/foundation/OperationQueue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/foundation/Paths.cpp
  ${CMAKE_CURRENT_LIST_DIR}/foundation/QtMainDriver.cpp
  ${CMAKE_CURRENT_LIST_DIR}/foundation/SystemInfo.cpp
  ${CMAKE_CURRENT_LIST_DIR}/foundation/Timer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/foundation/UserDefaults.cpp
  ${CMAKE_CURRENT_LIST_DIR}/foundation/VirtualClock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/foundation/detail/Scheduler.cpp
  ${CMAKE_CURRENT_LIST_DIR}/foundation/detail/ThreadPool.cpp)
target_include_directories(vb_platform_foundation PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vb_platform_foundation
  PUBLIC vb::jsoncpp Threads::Threads
  PRIVATE OpenSSL::Crypto Qt6::Core)
target_link_libraries(vb_platform INTERFACE vb_platform_foundation)
