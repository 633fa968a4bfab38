include(GoogleTest)

# velkon_add_test(<source> LABEL <label> LIBS <libs...>)
# The test target is named after the source file (foo_test.cpp -> foo_test);
# every GoogleTest case becomes its own CTest test so they run in parallel.
function(velkon_add_test source)
  cmake_parse_arguments(ARG "" "LABEL" "LIBS" ${ARGN})
  if(NOT VELKON_TESTS)
    return()
  endif()
  get_filename_component(name ${source} NAME_WE)
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${name}
    PROPERTIES LABELS "${ARG_LABEL}"
               ENVIRONMENT "QT_QPA_PLATFORM=offscreen;VELKON_MESSAGEBOX=record"
    DISCOVERY_TIMEOUT 60)
endfunction()

# velkon_add_benchmark(<source> LIBS <libs...>)
function(velkon_add_benchmark source)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  get_filename_component(name ${source} NAME_WE)
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark Threads::Threads)
endfunction()
