target_sources(qev_panels PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ColorWell.cpp ${CMAKE_CURRENT_LIST_DIR}/ColorWell.h
  ${CMAKE_CURRENT_LIST_DIR}/LabeledSwitch.cpp ${CMAKE_CURRENT_LIST_DIR}/LabeledSwitch.h
  ${CMAKE_CURRENT_LIST_DIR}/SegmentedText.cpp ${CMAKE_CURRENT_LIST_DIR}/SegmentedText.h
)
