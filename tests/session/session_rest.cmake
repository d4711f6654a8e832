# The REST tests run against boxsim behind a recording relay (cpp-httplib).
target_link_libraries(session_tests PRIVATE boxsim_lib vb::httplib)
