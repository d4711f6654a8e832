# browser_ui_tests: the browsers' windows (offscreen) over the real controllers and the real
# transfer list against boxsim: menus, keys, drops, uploads, downloads, renames, large folders
# and the kept pictures (every .cpp file of tests/browser/ui/).
file(GLOB VB_BROWSER_UI_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/ui/*.cpp)
list(REMOVE_ITEM VB_BROWSER_UI_TEST_SOURCES ${CMAKE_CURRENT_LIST_DIR}/ui/BrowserUiFixture.cpp)
list(SORT VB_BROWSER_UI_TEST_SOURCES)
vb_add_gtest(browser_ui_tests
  SOURCES ${VB_BROWSER_UI_TEST_SOURCES}
          ${CMAKE_CURRENT_LIST_DIR}/ui/BrowserUiFixture.cpp
          ${CMAKE_SOURCE_DIR}/tests/session/support/BoxRecorder.cpp
          ${CMAKE_SOURCE_DIR}/tests/session/support/RestFixture.cpp
  LIBS vb_browser_ui vb_transfer boxsim_lib vb::httplib OpenSSL::Crypto Qt6::Test
  LABELS browser ui
  TIMEOUT 900)

# The child program of the re-upload kill test: my space and the transfer list in a process of
# their own.
if(NOT VB_FUZZ)
  add_executable(browser_upload_child ${CMAKE_CURRENT_LIST_DIR}/child/BrowserUploadChild.cpp)
  target_link_libraries(browser_upload_child PRIVATE vb_browser_controllers vb_transfer)
  target_include_directories(browser_upload_child PRIVATE ${CMAKE_SOURCE_DIR})
  add_dependencies(browser_ui_tests browser_upload_child)
  target_compile_definitions(browser_ui_tests PRIVATE
    VB_BROWSER_UPLOAD_CHILD="$<TARGET_FILE:browser_upload_child>")
endif()

# The browsers on a private Xvfb (real X server), read back from the screen into
# <build>/artifacts/xvfb_browser_*.png; skipped when Xvfb is not installed.
vb_add_gtest(browser_xvfb_screens_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ui/xvfb/BrowserXvfbScreensTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/ui/BrowserUiFixture.cpp
          ${CMAKE_SOURCE_DIR}/tests/session/support/BoxRecorder.cpp
          ${CMAKE_SOURCE_DIR}/tests/session/support/RestFixture.cpp
  LIBS vb_browser_ui vb_transfer boxsim_lib vb::httplib OpenSSL::Crypto vb_test_xvfb_screen
       Qt6::Test
  LABELS browser ui)
vb_xvfb_test(browser_xvfb_screens_tests)
