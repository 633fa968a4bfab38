# The updater dialog's test drives the real widgets and writes its pictures
# beside the test.
if(TARGET isp_dialog_test)
  target_link_libraries(isp_dialog_test PRIVATE mfc_testing)
  target_compile_definitions(isp_dialog_test PRIVATE VELKON_TEST_OUTPUT_DIR="${CMAKE_CURRENT_BINARY_DIR}")
endif()
