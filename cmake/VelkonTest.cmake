include(GoogleTest)

if(VELKON_TESTS)
  add_library(velkon_test_main STATIC ${CMAKE_CURRENT_LIST_DIR}/test_main.cpp)
  target_link_libraries(velkon_test_main PUBLIC GTest::gtest)
endif()
# Every test and benchmark program runs in a namespace and with a settings store
# of its own (see isolation.cpp); an object library, so the linker keeps it.
add_library(velkon_isolation OBJECT ${CMAKE_CURRENT_LIST_DIR}/isolation.cpp)
# The layer's header-only rule for the private directory it cleans up.
target_include_directories(velkon_isolation PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../platform/win/include)

# The time limit of every test case unless its velkon_add_test says otherwise:
# well above any case's normal run, sanitizers included, so a hang fails by name.
set(VELKON_TEST_TIMEOUT 60 CACHE STRING "Default time limit of a test case, in seconds")

if(VELKON_TESTS)
  add_test(NAME SuiteCheck.EveryTestHasATimeLimitAndAHangFailsByName
           COMMAND ${CMAKE_COMMAND} -DCTEST=${CMAKE_CTEST_COMMAND} -DBUILD=${CMAKE_BINARY_DIR}
                   -DSCRATCH=${CMAKE_BINARY_DIR}/suite_check -P ${CMAKE_CURRENT_LIST_DIR}/check_time_limits.cmake)
  set_tests_properties(SuiteCheck.EveryTestHasATimeLimitAndAHangFailsByName PROPERTIES
                       TIMEOUT 60 LABELS suite)
  add_test(NAME ScriptsTest.SetupWaitsForThePackageLock
           COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/tests/setup_test.sh)
  set_tests_properties(ScriptsTest.SetupWaitsForThePackageLock PROPERTIES TIMEOUT 60 LABELS scripts)
  add_test(NAME ScriptsTest.ATestThatPassesOnlyOnItsRetryIsNamedWithItsFirstFailure
           COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/tests/passed_on_retry_test.sh ${CMAKE_CTEST_COMMAND})
  set_tests_properties(ScriptsTest.ATestThatPassesOnlyOnItsRetryIsNamedWithItsFirstFailure PROPERTIES
                       TIMEOUT 60 LABELS scripts)
endif()

# velkon_add_test(<source> LABEL <label> LIBS <libs...> [TIMEOUT <seconds>]
#                 [RESOURCE_LOCK <names...>] [PROCESSORS <n>])
# The test target is named after the source file (foo_test.cpp -> foo_test);
# every GoogleTest case becomes its own CTest test so they run in parallel, each
# in its own namespace, with TIMEOUT (default VELKON_TEST_TIMEOUT) as its limit.
# RESOURCE_LOCK names things outside the layer's namespace that the cases share:
# CTest never runs two tests holding the same name at once. PROCESSORS is what
# one case takes of `ctest -j`'s slots (a case that takes more than there are
# runs alone).
function(velkon_add_test source)
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT;PROCESSORS" "LIBS;RESOURCE_LOCK" ${ARGN})
  if(NOT VELKON_TESTS)
    return()
  endif()
  get_filename_component(name ${source} NAME_WE)
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} velkon_test_main velkon_isolation GTest::gtest
                        Threads::Threads)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT ${VELKON_TEST_TIMEOUT})
  endif()
  set(props LABELS "${ARG_LABEL}" TIMEOUT ${ARG_TIMEOUT})
  if(ARG_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK "${ARG_RESOURCE_LOCK}")
  endif()
  if(ARG_PROCESSORS)
    list(APPEND props PROCESSORS ${ARG_PROCESSORS})
  endif()
  gtest_discover_tests(${name}
    PROPERTIES ${props}
    DISCOVERY_TIMEOUT 60)
endfunction()

# velkon_test_timeout(<test> <seconds>): one discovered case's own limit, for
# a case whose cost is a long time-out of the system's, so that it keeps the
# same margin as the rest. Call it after the case's velkon_add_test.
function(velkon_test_timeout test seconds)
  if(NOT VELKON_TESTS)
    return()
  endif()
  string(MAKE_C_IDENTIFIER ${test} id)
  set(file ${CMAKE_CURRENT_BINARY_DIR}/timeout_${id}.cmake)
  file(WRITE ${file} "set_tests_properties([==[${test}]==] PROPERTIES TIMEOUT ${seconds})\n")
  # Read by CTest after the discovered cases' own files, added before it.
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()

# velkon_add_benchmark(<source> LIBS <libs...>)
function(velkon_add_benchmark source)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  get_filename_component(name ${source} NAME_WE)
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} velkon_isolation benchmark::benchmark
                        Threads::Threads)
endfunction()
