# cmake -DCTEST=<ctest> -DBUILD=<build dir> -DSCRATCH=<dir for its own runs> -P check_time_limits.cmake
# Fails unless every test of the build has a time limit, and shows that a test
# that hangs is stopped at its limit and reported by name. Run by the suite, so
# it leaves the running suite's log alone.

# This run's own folders: a second suite on the same build runs this too.
string(RANDOM LENGTH 12 ALPHABET 0123456789abcdef tag)
set(scratch ${SCRATCH}/run-${tag})
file(REMOVE_RECURSE ${scratch})
file(MAKE_DIRECTORY ${scratch}/list ${scratch}/hang)
function(fail text)
  file(REMOVE_RECURSE ${scratch})
  message(FATAL_ERROR "${text}")
endfunction()
# The device and inode of `file`, empty if there is none.
function(identity file out)
  set(id "")
  if(EXISTS ${file})
    execute_process(COMMAND stat -L -c %d:%i ${file} OUTPUT_VARIABLE id OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
  set(${out} "${id}" PARENT_SCOPE)
endfunction()

# Every ctest writes its log in Testing/Temporary of the folder it is given,
# replacing what is there: the running suite's (LastTest.log.tmp until that
# suite ends, then LastTest.log). So the build's tests are listed from a
# folder of this run's that only includes them.
set(logs ${BUILD}/Testing/Temporary)
identity(${logs}/LastTest.log.tmp running)
if(running)
  file(READ ${logs}/LastTest.log.tmp held HEX)
endif()
file(WRITE ${scratch}/list/CTestTestfile.cmake "subdirs([==[${BUILD}]==])\n")
execute_process(COMMAND ${CTEST} --test-dir ${scratch}/list --show-only=json-v1
                OUTPUT_VARIABLE json RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  fail("ctest --show-only failed: ${rc}")
endif()
if(NOT EXISTS ${scratch}/list/Testing/Temporary/LastTest.log)
  fail("the listing did not write its log in ${scratch}/list")
endif()
# The running suite's log is still the same file and still holds what it did
# (the output of the tests that ended before this one), whatever ran first.
# Another suite on this build may have ended meanwhile (that log is then
# LastTest.log) or started (a new LastTest.log.tmp).
if(running)
  identity(${logs}/LastTest.log.tmp running_after)
  identity(${logs}/LastTest.log ended_after)
  set(now "")
  if(running_after STREQUAL running)
    set(now ${logs}/LastTest.log.tmp)
  elseif(ended_after STREQUAL running)
    set(now ${logs}/LastTest.log)
  elseif(NOT running_after)
    fail("listing the tests took the running suite's log ${logs}/LastTest.log.tmp")
  endif()
  string(LENGTH "${held}" length)
  math(EXPR length "${length} / 2")
  if(now AND length GREATER 0)
    file(READ ${now} kept LIMIT ${length} HEX)
    if(NOT kept STREQUAL held)
      fail("listing the tests rewrote the running suite's log ${now}")
    endif()
  endif()
endif()
string(JSON count LENGTH "${json}" tests)
if(count LESS 2)
  fail("only ${count} tests listed")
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
  fail("tests without a time limit: ${unlimited}")
endif()
message(STATUS "${count} tests, each with a time limit")

# A test that never ends, with a limit of one second.
file(WRITE ${scratch}/hang/CTestTestfile.cmake
     "add_test(HangProbe.NeverEnds /bin/sleep 3600)\n"
     "set_tests_properties(HangProbe.NeverEnds PROPERTIES TIMEOUT 1)\n")
execute_process(COMMAND ${CTEST} --test-dir ${scratch}/hang TIMEOUT 50
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
file(REMOVE_RECURSE ${scratch})
if(rc EQUAL 0 OR NOT out MATCHES "HangProbe\\.NeverEnds[ .]*\\*\\*\\*Timeout")
  message(FATAL_ERROR "a hanging test was not reported by name as timed out:\n${out}${err}")
endif()
