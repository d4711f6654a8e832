vb_add_gtest(platform_media_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/media/MediaTest.cpp
  LIBS vb_platform_media vb_platform_system Qt6::Gui
  LABELS platform)
