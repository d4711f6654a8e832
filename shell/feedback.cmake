# shell/feedback: the log and feedback uploader to the maker's cloud (minizip for the picture
# archive), installed as the session's log uploader and failure hook at start-up.
add_library(vb_shell_feedback STATIC ${CMAKE_CURRENT_LIST_DIR}/VBFeedbackRequest.cpp)
target_include_directories(vb_shell_feedback PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vb_shell_feedback PUBLIC vb_session PRIVATE vb_transfer_engine vb::minizip)
target_link_libraries(vb_shell INTERFACE vb_shell_feedback)
