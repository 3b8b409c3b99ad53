target_sources(qev_panels PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ProfilesMenu.cpp ${CMAKE_CURRENT_LIST_DIR}/ProfilesMenu.h
  ${CMAKE_CURRENT_LIST_DIR}/SceneSchematic.cpp ${CMAKE_CURRENT_LIST_DIR}/SceneSchematic.h
  ${CMAKE_CURRENT_LIST_DIR}/ScenesBinding.cpp ${CMAKE_CURRENT_LIST_DIR}/ScenesBinding.h
  ${CMAKE_CURRENT_LIST_DIR}/ScenesPanel.cpp ${CMAKE_CURRENT_LIST_DIR}/ScenesPanel.h
  ${CMAKE_CURRENT_LIST_DIR}/TemplateGrid.cpp ${CMAKE_CURRENT_LIST_DIR}/TemplateGrid.h
)
