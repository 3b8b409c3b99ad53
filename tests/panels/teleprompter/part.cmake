find_package(Qt6 REQUIRED COMPONENTS Test)

# The teleprompter's views on a real prompter with isolated stored settings; the keyboard
# cases put the settings section beside the real stage toolbar.
qev_add_test(panels_teleprompter_tests LABEL ui MAIN qev_widget_test_support
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/PrompterGeometryTest.cpp ${CMAKE_CURRENT_LIST_DIR}/PrompterViewsTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/PrompterKeysTest.cpp ${CMAKE_CURRENT_LIST_DIR}/PrompterTestSupport.h
  LIBS qev_panels qev_app_ui Qt6::Test)
set_property(TEST panels_teleprompter_tests APPEND PROPERTY ENVIRONMENT
  "QEV_TEST_ARTEFACTS=${PROJECT_BINARY_DIR}/test-artefacts")
