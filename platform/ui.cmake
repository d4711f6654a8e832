# platform/ui: the shared Qt pieces every window uses: the dialog runner (alerts, sheets, open
# panels) with its test script, key events, named application images (resources/images/*.png
# compiled in as a Qt resource) and the base window and view controllers.
# Not part of vb_platform: logic never links Qt Widgets; every ui/ library links vb_platform_ui.
add_library(vb_platform_ui STATIC
  ${CMAKE_CURRENT_LIST_DIR}/ui/Alert.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ui/ControllerDisposal.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ui/Images.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ui/KeyEvent.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ui/QtTranslations.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ui/VBM5BaseViewController.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ui/VBM5BaseWindowController.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ui/testing/DialogScript.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ui/testing/UiTesting.cpp)
target_include_directories(vb_platform_ui PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vb_platform_ui PUBLIC vb_platform_foundation Qt6::Widgets)
target_compile_definitions(vb_platform_ui
  PRIVATE VB_DEFAULT_ARTIFACTS_DIR="${CMAKE_BINARY_DIR}/artifacts")
file(GLOB VB_APP_IMAGES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/resources/images/*.png)
qt_add_resources(vb_platform_ui vb_images
  PREFIX /images
  BASE ${CMAKE_SOURCE_DIR}/resources/images
  FILES ${VB_APP_IMAGES})
