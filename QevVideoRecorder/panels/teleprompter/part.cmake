# The teleprompter's views: the reading panel floating over the stage and its settings section.
target_sources(qev_panels PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/PrompterFloating.cpp ${CMAKE_CURRENT_LIST_DIR}/PrompterFloating.h
  ${CMAKE_CURRENT_LIST_DIR}/PrompterGeometry.cpp ${CMAKE_CURRENT_LIST_DIR}/PrompterGeometry.h
  ${CMAKE_CURRENT_LIST_DIR}/PrompterPanel.cpp ${CMAKE_CURRENT_LIST_DIR}/PrompterPanel.h
  ${CMAKE_CURRENT_LIST_DIR}/PrompterSettingsSection.cpp ${CMAKE_CURRENT_LIST_DIR}/PrompterSettingsSection.h
)
