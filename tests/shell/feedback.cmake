# The log and feedback uploader and the login's after-login work, against boxsim and
# cloudsim's log service on loopback (the session tests' fixtures).
vb_add_gtest(shell_feedback_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/FeedbackRequestTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/LoginAfterWorkTest.cpp
    ${CMAKE_SOURCE_DIR}/tests/session/support/BoxRecorder.cpp
    ${CMAKE_SOURCE_DIR}/tests/session/support/CloudFixture.cpp
    ${CMAKE_SOURCE_DIR}/tests/session/support/RestFixture.cpp
  LIBS vb_shell_feedback vb_transfer_session_hooks cloudsim_lib boxsim_lib vb::httplib vb::minizip
  LABELS shell)

# The reset after a crash over several logins while the log service is away: what it may wipe
# and what it must keep (backup, clean-up and set-aside records).
vb_add_gtest(shell_crash_reset_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/CrashResetAfterLoginTest.cpp
    ${CMAKE_SOURCE_DIR}/tests/session/support/BoxRecorder.cpp
    ${CMAKE_SOURCE_DIR}/tests/session/support/CloudFixture.cpp
    ${CMAKE_SOURCE_DIR}/tests/session/support/RestFixture.cpp
  LIBS vb_shell_feedback vb_transfer_session_hooks vb_backup cloudsim_lib boxsim_lib vb::httplib
  LABELS shell)
