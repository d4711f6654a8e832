# The M2M kit end to end across network namespaces: cloudsim (m2m role), boxsim as the M2M host
# and the kit's client in three namespaces (root only; skipped otherwise).
if(NOT VB_FUZZ)
  vb_add_gtest(m2m_e2e_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/m2m/M2MEndToEndTest.cpp
    LIBS m2m_session m2m_tunnel_testkit
    LABELS e2e m2m
    TIMEOUT 600)
  target_compile_definitions(m2m_e2e_test PRIVATE
    VB_BOXSIM_PATH="$<TARGET_FILE:boxsim>" VB_CLOUDSIM_PATH="$<TARGET_FILE:cloudsim>")
  add_dependencies(m2m_e2e_test boxsim cloudsim)
endif()
