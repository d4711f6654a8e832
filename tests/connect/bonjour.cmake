# Bonjour discovery through a private D-Bus and avahi-daemon in a network (and mount) namespace
# the test makes; root only, skipped otherwise.
vb_add_gtest(connect_bonjour_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/BonjourTest.cpp
  LIBS vb_connect_discovery boxsim_lib vb::avahi
  LABELS connect namespace)
