# Tests of the M2M kit's wrapper (m2m/wrapper.cmake): the connection manager over the real kit,
# the simulated M2M cloud in-process and boxsim as the M2M host, in a network namespace of the
# test process (root only; skipped otherwise). Also the M2M route over the real manager.
if(NOT VB_FUZZ AND TARGET m2m_wrapper AND TARGET boxsim)
  vb_add_gtest(m2m_wrapper_test
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/wrapper/ConnectionManagerTest.cpp
      ${CMAKE_CURRENT_LIST_DIR}/wrapper/HostManagerTest.cpp
      ${CMAKE_CURRENT_LIST_DIR}/wrapper/RouteOverKitTest.cpp
    LIBS m2m_wrapper cloudsim_lib vb_connect_m2mkit CURL::libcurl
    LABELS m2m namespace
    TIMEOUT 900)
  target_compile_definitions(m2m_wrapper_test PRIVATE VB_BOXSIM_PATH="$<TARGET_FILE:boxsim>")
  add_dependencies(m2m_wrapper_test boxsim)
endif()

# The route's relay renewed onto a STUN path with the route and the box behind two NATs
# (root only; skipped otherwise).
if(NOT VB_FUZZ AND TARGET m2m_wrapper AND TARGET boxsim)
  vb_add_gtest(m2m_wrapper_nat_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/wrapper/RenewalAcrossNatsTest.cpp
    LIBS m2m_wrapper cloudsim_lib vb_connect_m2mkit CURL::libcurl
    LABELS m2m namespace
    TIMEOUT 600)
  target_compile_definitions(m2m_wrapper_nat_test PRIVATE VB_BOXSIM_PATH="$<TARGET_FILE:boxsim>")
  add_dependencies(m2m_wrapper_nat_test boxsim)
endif()
