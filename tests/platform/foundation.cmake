vb_add_gtest(platform_foundation_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/foundation/CryptoSystemInfoTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/foundation/DispatchTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/foundation/NotificationTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/foundation/PathsTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/foundation/QtMainQueueTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/foundation/UserDefaultsTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/foundation/VirtualTimeTest.cpp
  LIBS vb_platform_foundation Qt6::Core
  LABELS platform)
