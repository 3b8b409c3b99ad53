target_sources(qev_panels PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/SourcesBinding.cpp ${CMAKE_CURRENT_LIST_DIR}/SourcesBinding.h
  ${CMAKE_CURRENT_LIST_DIR}/SourcesControls.cpp ${CMAKE_CURRENT_LIST_DIR}/SourcesControls.h
  ${CMAKE_CURRENT_LIST_DIR}/SourcesOptions.cpp ${CMAKE_CURRENT_LIST_DIR}/SourcesOptions.h
  ${CMAKE_CURRENT_LIST_DIR}/SourcesPanel.cpp ${CMAKE_CURRENT_LIST_DIR}/SourcesPanel.h
)
