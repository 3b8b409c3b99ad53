find_package(Qt6 REQUIRED COMPONENTS Test)

# The call panel's views alone (texts, states, sizes) and bound to real studios that host
# and join each other on loopback; the knock alert needs the test sound server.
qev_add_test(callui_tests LABEL callui MAIN qev_widget_test_support SERVICES pulse
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/CallViewsTest.cpp ${CMAKE_CURRENT_LIST_DIR}/CallPanelStudioTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/CallTestSupport.h
  LIBS qev_panels qev_studio qev_pipeline qev_test_network qev_test_netlog Qt6::Test)
set_property(TEST callui_tests APPEND PROPERTY ENVIRONMENT "QEV_TEST_ARTEFACTS=${PROJECT_BINARY_DIR}/test-artefacts")
