# The updater dialog's test drives the real widgets and writes its pictures
# beside the test; it shares the window tests' senders in turn.
if(TARGET isp_dialog_test)
  target_link_libraries(isp_dialog_test PRIVATE mfc_testing)
  target_include_directories(isp_dialog_test PRIVATE ${PROJECT_SOURCE_DIR}/platform/win/tests)
  target_compile_definitions(isp_dialog_test PRIVATE VELKON_TEST_OUTPUT_DIR="${CMAKE_CURRENT_BINARY_DIR}")
endif()
