include(GoogleTest)

if(VELKON_TESTS)
  add_library(velkon_test_main STATIC ${CMAKE_CURRENT_LIST_DIR}/test_main.cpp)
  target_link_libraries(velkon_test_main PUBLIC GTest::gtest)
endif()

# velkon_add_test(<source> LABEL <label> LIBS <libs...> [RESOURCE_LOCK <names...>] [TIMEOUT <s>])
# The test target is named after the source file (foo_test.cpp -> foo_test);
# every GoogleTest case becomes its own CTest test so they run in parallel.
# RESOURCE_LOCK names machine-wide things the cases use (a named shared block,
# say): CTest never runs two tests holding the same name at once. Every case
# has a time limit (TIMEOUT seconds, 120 unless given).
function(velkon_add_test source)
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "LIBS;RESOURCE_LOCK" ${ARGN})
  if(NOT VELKON_TESTS)
    return()
  endif()
  get_filename_component(name ${source} NAME_WE)
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} velkon_test_main GTest::gtest Threads::Threads)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  set(props LABELS "${ARG_LABEL}" TIMEOUT ${ARG_TIMEOUT})
  if(ARG_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK "${ARG_RESOURCE_LOCK}")
  endif()
  gtest_discover_tests(${name}
    PROPERTIES ${props}
    DISCOVERY_TIMEOUT 60)
endfunction()

# velkon_add_benchmark(<source> LIBS <libs...>)
function(velkon_add_benchmark source)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  get_filename_component(name ${source} NAME_WE)
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark Threads::Threads)
endfunction()
