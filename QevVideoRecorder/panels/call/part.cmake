target_sources(qev_panels PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/BroadcastPanel.cpp ${CMAKE_CURRENT_LIST_DIR}/BroadcastPanel.h
  ${CMAKE_CURRENT_LIST_DIR}/CallBinding.cpp ${CMAKE_CURRENT_LIST_DIR}/CallBinding.h
  ${CMAKE_CURRENT_LIST_DIR}/CallControls.cpp ${CMAKE_CURRENT_LIST_DIR}/CallControls.h
  ${CMAKE_CURRENT_LIST_DIR}/CallTexts.cpp ${CMAKE_CURRENT_LIST_DIR}/CallTexts.h
  ${CMAKE_CURRENT_LIST_DIR}/CallWidgets.cpp ${CMAKE_CURRENT_LIST_DIR}/CallWidgets.h
  ${CMAKE_CURRENT_LIST_DIR}/HostView.cpp ${CMAKE_CURRENT_LIST_DIR}/HostView.h
  ${CMAKE_CURRENT_LIST_DIR}/ParticipantRow.cpp ${CMAKE_CURRENT_LIST_DIR}/ParticipantRow.h
  ${CMAKE_CURRENT_LIST_DIR}/WaitingBanner.cpp ${CMAKE_CURRENT_LIST_DIR}/WaitingBanner.h
)
