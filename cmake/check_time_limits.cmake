# cmake -DCTEST=<ctest> -DBUILD=<build dir> -DSCRATCH=<dir> -P check_time_limits.cmake
# Fails unless every test of the build has a time limit, and shows that a test
# that hangs is stopped at its limit and reported by name.
execute_process(COMMAND ${CTEST} --test-dir ${BUILD} --show-only=json-v1
                OUTPUT_VARIABLE json RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "ctest --show-only failed: ${rc}")
endif()
string(JSON count LENGTH "${json}" tests)
if(count LESS 2)
  message(FATAL_ERROR "only ${count} tests listed")
endif()
set(unlimited "")
math(EXPR last "${count} - 1")
string(JSON tests GET "${json}" tests)
foreach(i RANGE ${last})
  # Each test's own object, so the look-ups below do not parse the whole list.
  string(JSON test GET "${tests}" ${i})
  string(JSON name GET "${test}" name)
  set(limit 0)
  string(JSON props ERROR_VARIABLE none GET "${test}" properties)
  if(NOT none)
    string(JSON nprops LENGTH "${props}")
    math(EXPR plast "${nprops} - 1")
    foreach(j RANGE ${plast})
      string(JSON pname GET "${props}" ${j} name)
      if(pname STREQUAL "TIMEOUT")
        string(JSON limit GET "${props}" ${j} value)
      endif()
    endforeach()
  endif()
  # A test program that is not built yet is listed as <name>_NOT_BUILT and fails by itself.
  if(NOT limit GREATER 0 AND NOT name MATCHES "_NOT_BUILT$")
    list(APPEND unlimited "${name}")
  endif()
endforeach()
if(unlimited)
  message(FATAL_ERROR "tests without a time limit: ${unlimited}")
endif()
message(STATUS "${count} tests, each with a time limit")

# A test that never ends, with a limit of one second.
file(REMOVE_RECURSE ${SCRATCH})
file(MAKE_DIRECTORY ${SCRATCH})
file(WRITE ${SCRATCH}/CTestTestfile.cmake
     "add_test(HangProbe.NeverEnds /bin/sleep 3600)\n"
     "set_tests_properties(HangProbe.NeverEnds PROPERTIES TIMEOUT 1)\n")
execute_process(COMMAND ${CTEST} --test-dir ${SCRATCH} TIMEOUT 50
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
file(REMOVE_RECURSE ${SCRATCH})
if(rc EQUAL 0 OR NOT out MATCHES "HangProbe\\.NeverEnds[ .]*\\*\\*\\*Timeout")
  message(FATAL_ERROR "a hanging test was not reported by name as timed out:\n${out}${err}")
endif()
