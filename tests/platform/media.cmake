vb_add_gtest(platform_media_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/media/ImageLoaderTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/media/MediaTest.cpp
  LIBS vb_platform_media vb_platform_system boxsim_lib Qt6::Gui
  LABELS platform)
