include(GoogleTest)

# velkon_add_test(<source> LABEL <label> LIBS <libs...> [RESOURCE_LOCK <names...>])
# The test target is named after the source file (foo_test.cpp -> foo_test);
# every GoogleTest case becomes its own CTest test so they run in parallel.
# RESOURCE_LOCK names machine-wide things the cases use (a named shared block,
# say): CTest never runs two tests holding the same name at once.
function(velkon_add_test source)
  cmake_parse_arguments(ARG "" "LABEL" "LIBS;RESOURCE_LOCK" ${ARGN})
  if(NOT VELKON_TESTS)
    return()
  endif()
  get_filename_component(name ${source} NAME_WE)
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  set(props LABELS "${ARG_LABEL}")
  if(ARG_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK "${ARG_RESOURCE_LOCK}")
  endif()
  gtest_discover_tests(${name}
    PROPERTIES ${props}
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
