# The login, statistics and cloud tests talk to cloudsim's gateway and log service.
target_link_libraries(session_tests PRIVATE cloudsim_lib vb::minizip)
