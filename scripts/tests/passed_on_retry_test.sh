#!/usr/bin/env bash
# scripts/passed-on-retry on the output of a real ctest run with a retry: a test
# that fails once is named with the end of its first failure (without Google
# Test's closing summary), whether ctest pads its count or not; a test that
# fails twice, one that passes, one that is skipped and one that times out twice
# are not.
#   passed_on_retry_test.sh <ctest>
set -uo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
ctest=${1:-ctest}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unset VELKON_RETRIED_LIST  # CI's own list is not for these made-up tests

# Each test prints its output as Google Test does and fails while its marker
# file is missing, making the marker as it fails; FAILS_ALWAYS never passes.
cat >"$work/case.sh" <<'CASE'
name=$1
echo "[ RUN      ] $name"
if [ "$name" = Slow.Always ]; then sleep 30; fi
if [ "$name" = Skip.Always ]; then echo "[  SKIPPED ] $name"; exit 0; fi
if [[ $name = Fine.Always* ]] || { [ -e "$WORK/$name" ] && [ "$name" != Fails.Always ]; }; then
  echo "[       OK ] $name (0 ms)"
  exit 0
fi
touch "$WORK/$name"
echo "bench_test.cpp:42: Failure"
echo "the device of $name answered after 80 ms"
echo "[  FAILED  ] $name (80 ms)"
echo "[----------] 1 test from ${name%%.*} (80 ms total)"
echo
echo "[----------] Global test environment tear-down"
echo "[==========] 1 test from 1 test suite ran. (80 ms total)"
echo "[  FAILED  ] 1 test, listed below:"
exit 1
CASE
mkdir "$work/suite"
# Twelve tests, so that ctest pads the count of the first ones (" 1/12").
for t in Once.Flaky Fine.Always Fails.Always Skip.Always Slow.Always Fine.Always{1..6} Last.Flaky; do
  echo "add_test($t env WORK=$work bash $work/case.sh $t)"
  echo "set_tests_properties($t PROPERTIES TIMEOUT $([ $t = Slow.Always ] && echo 1 || echo 30)" \
       "SKIP_REGULAR_EXPRESSION \"SKIPPED\")"
done >"$work/suite/CTestTestfile.cmake"

"$ctest" --test-dir "$work/suite" --output-on-failure --repeat until-pass:2 >"$work/out" 2>&1
out=$(bash "$here/scripts/passed-on-retry" build-x "$work/out")

. "$here/scripts/tests/check.sh"
expected="Once.Flaky (build-x): first run Failed, passed on its retry; the first run ended:
    | [ RUN      ] Once.Flaky
    | bench_test.cpp:42: Failure
    | the device of Once.Flaky answered after 80 ms
    | [  FAILED  ] Once.Flaky (80 ms)
Last.Flaky (build-x): first run Failed, passed on its retry; the first run ended:
    | [ RUN      ] Last.Flaky
    | bench_test.cpp:42: Failure
    | the device of Last.Flaky answered after 80 ms
    | [  FAILED  ] Last.Flaky (80 ms)"
check "names the test that passed on its retry with its first failure:
$out
--- ctest's output:
$(cat "$work/out")" test "$out" = "$expected"

# Only the last lines of a long failure.
out=$(PASSED_ON_RETRY_LINES=2 bash "$here/scripts/passed-on-retry" build-x "$work/out")
check "keeps the last two lines: $out" test "$(sed -n 2,3p <<<"$out")" = "    | the device of Once.Flaky answered after 80 ms
    | [  FAILED  ] Once.Flaky (80 ms)"

# A run without retries names nothing.
"$ctest" --test-dir "$work/suite" --output-on-failure -R 'Fine|Once' >"$work/out2" 2>&1
check "nothing when no test was retried" test -z "$(bash "$here/scripts/passed-on-retry" build-x "$work/out2")"

# With a list to add to, the same is added to it.
echo "earlier entry" >"$work/list"
out=$(VELKON_RETRIED_LIST="$work/list" bash "$here/scripts/passed-on-retry" build-x "$work/out")
check "adds to VELKON_RETRIED_LIST: $(cat "$work/list")" test "$(cat "$work/list")" = "earlier entry
$expected"
check "and still prints it" test "$out" = "$expected"

exit $((failures > 0))
