# The M2M kit's sessions: the facade (ConnInvoker) and its registry, the client and host
# sessions with the TaT control server and their records, and the direct TCP and TCP relay
# paths of tunnel establishment (the real path factory).
add_library(m2m_session STATIC
  ${CMAKE_CURRENT_LIST_DIR}/src/ConnControlRecords.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/ConnInstanceParam.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/SessionLoop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/DirectConnection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/TcpRelayConnection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/ConnPathFactory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/ConnSessionSettings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/ConnClient.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/ConnHost.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/P2PInstanceUtil.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/ConnInvoker.cpp
)
target_include_directories(m2m_session PUBLIC ${CMAKE_CURRENT_LIST_DIR}/src)
target_link_libraries(m2m_session PUBLIC m2m_tunnel m2m_runtime Threads::Threads)
target_link_libraries(m2m_core INTERFACE m2m_session)
