# The playback layer over libvlc (player, media, times, the video view) streaming from boxsim:
# films and music made by Qt in the test.
vb_add_gtest(platform_player_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/media/PlayerTest.cpp
  LIBS vb_platform_ui_media vb_test_media boxsim_lib
  LABELS platform ui
  TIMEOUT 300)
