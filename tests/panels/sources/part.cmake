# The sources panel as a view (its lists, value texts and show rules) without a studio.
qev_add_test(panels_sources_tests LABEL ui MAIN qev_widget_test_support
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/SourcesPanelTest.cpp
  LIBS qev_panels qev_pipeline)
# The panel bound to a real studio on the synthetic camera and the test sound server: what each
# control writes, imported looks on the programme picture, the speaker and microphone checks.
qev_add_test(panels_sources_studio_tests LABEL ui MAIN qev_widget_test_support SERVICES pulse x11
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/SourcesBindingTest.cpp
  LIBS qev_panels qev_pipeline qev_test_netlog)
set_property(TEST panels_sources_studio_tests APPEND PROPERTY ENVIRONMENT
  "QEV_TEST_ARTEFACTS=${PROJECT_BINARY_DIR}/test-artefacts")
# The panel's switches clicked with the real pointer on the test X server (xcb; offscreen only
# to tell when the server is missing), and what the screen then shows of them.
qev_add_test(panels_sources_x11_tests LABEL ui MAIN qev_widget_test_support SERVICES pulse x11
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/SourcesClickTest.cpp
  LIBS qev_panels qev_pipeline Qt6::Test)
set_property(TEST panels_sources_x11_tests APPEND PROPERTY ENVIRONMENT "QT_QPA_PLATFORM=xcb\\;offscreen")
set_property(TEST panels_sources_x11_tests APPEND PROPERTY ENVIRONMENT
  "QEV_TEST_ARTEFACTS=${PROJECT_BINARY_DIR}/test-artefacts")
