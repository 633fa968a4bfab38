# A second process for the file-mapping tests: opens, holds or abandons a
# mapping that the test process created.
if(TARGET filemapping_test)
  add_executable(filemapping_child ${CMAKE_CURRENT_LIST_DIR}/filemapping_child.cpp)
  target_link_libraries(filemapping_child PRIVATE win)
  add_dependencies(filemapping_test filemapping_child)
endif()
