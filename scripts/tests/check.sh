# Sourced by the scripts' tests: check <what> <condition...> counts a failed
# condition in `failures` and names it; a test ends with exit $((failures > 0)).
failures=0
check() {
  local what=$1
  shift
  if ! "$@"; then
    echo "FAIL: $what"
    failures=$((failures + 1))
  fi
}
