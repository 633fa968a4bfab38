# exports_test inspects the built shared library itself.
if(TARGET exports_test)
  target_compile_definitions(exports_test PRIVATE VELKON_LIBRARY_PATH="$<TARGET_FILE:velkon>")
  target_link_libraries(exports_test PRIVATE ${CMAKE_DL_LIBS})
  add_dependencies(exports_test velkon)
endif()
