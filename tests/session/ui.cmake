# The shared views (tests/session/ui/*.cpp, gathered into session_tests by session.cmake).
target_link_libraries(session_tests PRIVATE vb_session_ui Qt6::Test)
