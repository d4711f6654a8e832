# The console lines' secret masking (platform/foundation/LogMask.h), applied by plat::log.
target_sources(vb_platform_foundation PRIVATE ${CMAKE_CURRENT_LIST_DIR}/foundation/LogMask.cpp)
