# The login request and its after-login work, the streamed listings, the connection statistics
# and the messages to the maker's cloud (gateway head, usage statistics).
set(VB_BUILD_NUMBER "1" CACHE STRING "Build number the client reports to the maker's cloud")
target_sources(vb_session PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/VBGatewayHead.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VBGatewayRequest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VBUserOperationDataRequest.cpp)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/VBGatewayHead.cpp PROPERTIES
  COMPILE_DEFINITIONS "VB_APP_SHORT_VERSION=\"${PROJECT_VERSION}\";VB_APP_BUILD_NUMBER=\"${VB_BUILD_NUMBER}\"")
target_sources(vb_session PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/VBJsonStreamSplitter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VBKeepAliveRequest.cpp)
target_sources(vb_session PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/VBLoginRequest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VBSessionHooks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VBStaticInfoItem.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VBStaticInfoManager.cpp)
