# The login chain against boxsim, the cloud's proxy role and the route fakes.
vb_add_gtest(connect_login_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/LoginChainTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/support/LoginWorld.cpp
  LIBS vb_connect_login boxsim_lib cloudsim_lib
  LABELS connect)
