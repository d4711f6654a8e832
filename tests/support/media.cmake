# Films, music and pictures drawn by Qt for the media tests (TestMedia.h).
add_library(vb_test_media STATIC EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/TestMedia.cpp)
target_include_directories(vb_test_media PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vb_test_media PUBLIC Qt6::Gui)
