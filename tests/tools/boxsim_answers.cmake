# The switches with which boxsim answers as other boxes may (wording of replies, task lists).
target_sources(boxsim_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/boxsim/BoxSimAnswerSwitchTest.cpp)
