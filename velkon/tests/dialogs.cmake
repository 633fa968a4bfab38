# Tests that drive the library's dialogs and boxes through real (headless) widgets.
foreach(t device_list_test adapter_selection_test setup_dialog_test owner_window_test)
  if(TARGET ${t})
    target_link_libraries(${t} PRIVATE mfc_testing)
  endif()
endforeach()
if(TARGET message_box_closer_test)
  target_link_libraries(message_box_closer_test PRIVATE qtui)
endif()
# The setup dialog's picture goes beside the library's build files.
if(TARGET setup_dialog_test)
  target_compile_definitions(setup_dialog_test PRIVATE VELKON_TEST_OUTPUT_DIR="${CMAKE_CURRENT_BINARY_DIR}")
endif()
