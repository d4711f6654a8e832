# Device-side copies and moves: the task manager and the rows of the task window.
add_library(vb_transfer_tasks STATIC
  ${CMAKE_CURRENT_LIST_DIR}/VBTaskControlManager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VBTaskProcessModel.cpp)
target_include_directories(vb_transfer_tasks PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vb_transfer_tasks PUBLIC vb_session)
target_link_libraries(vb_transfer INTERFACE vb_transfer_tasks)
