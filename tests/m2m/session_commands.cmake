# The servers' rarer commands against the simulated M2M cloud, in the session test program.
target_sources(m2m_session_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/session/ServerCommandsTest.cpp)
