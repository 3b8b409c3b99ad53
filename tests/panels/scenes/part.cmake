find_package(Qt6 REQUIRED COMPONENTS Test)

# The scenes panel and the profiles menu on a real headless studio (synthetic camera, no
# microphone), and in the main window.
qev_add_test(panels_scenes_tests LABEL ui MAIN qev_widget_test_support
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ScenesPanelTest.cpp ${CMAKE_CURRENT_LIST_DIR}/ProfilesMenuTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/ScenesWindowTest.cpp ${CMAKE_CURRENT_LIST_DIR}/ScenesTestSupport.h
  LIBS qev_app_ui qev_panels qev_studio qev_pipeline Qt6::Test)
set_property(TEST panels_scenes_tests APPEND PROPERTY ENVIRONMENT "QEV_TEST_ARTEFACTS=${PROJECT_BINARY_DIR}/test-artefacts")
