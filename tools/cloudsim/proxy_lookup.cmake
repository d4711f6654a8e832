# The gateway's proxy-server lookup (type 111), scripted per serial; attached to a Gateway.
target_sources(cloudsim_lib PRIVATE ${CMAKE_CURRENT_LIST_DIR}/CloudProxyLookup.cpp)
