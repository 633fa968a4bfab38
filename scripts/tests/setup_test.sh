#!/usr/bin/env bash
# scripts/setup against a stand-in apt-get: it waits while another process
# holds the package lock, then installs; it gives up after its bound; any other
# failure ends it at once.
set -uo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"

# The stand-ins start as the running bash itself: through env each would also
# search PATH, and on a slow or busy machine every process is what costs here.
# Every package is installed but one, which dpkg does not know.
{ echo "#!$BASH"; cat <<'FAKE'
for p; do
  case $p in
    -*) ;;
    libbenchmark-dev) echo "dpkg-query: no packages found matching $p" >&2; rc=1 ;;
    *) echo "$p install ok installed" ;;
  esac
done
exit "${rc:-0}"
FAKE
} >"$work/bin/dpkg-query"
# Says the lock is held for the first $LOCKED_CALLS calls, then logs its arguments.
{ echo "#!$BASH"; cat <<'FAKE'
n=0
[ -e "$WORK/calls" ] && read -r n <"$WORK/calls"
n=$((n + 1))
echo "$n" >"$WORK/calls"
if [ "$n" -le "$LOCKED_CALLS" ]; then
  echo "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4242 (apt-get)" >&2
  exit 100
fi
if [ -n "${OTHER_FAILURE:-}" ]; then echo "E: Unable to locate package nothing" >&2; exit 100; fi
echo "$*" >>"$WORK/log"
FAKE
} >"$work/bin/apt-get"
printf '#!%s\nexec "$@"\n' "$BASH" >"$work/bin/sudo"
chmod +x "$work/bin/"*

. "$here/scripts/tests/check.sh"
run() {  # run <locked calls> [VAR=value...]: runs setup, sets rc and out
  rm -f "$work/calls" "$work/log"
  local locked=$1
  shift
  out=$(env PATH="$work/bin:$PATH" WORK="$work" LOCKED_CALLS="$locked" SETUP_LOCK_POLL=0.05 "$@" \
        "$BASH" "$here/scripts/setup" 2>&1)
  rc=$?
}

# Lock held for two attempts: waits, says what for, then installs.
run 2
check "succeeds once the lock is free (rc $rc): $out" test "$rc" -eq 0
check "says what it waits for: $out" grep -q "another apt-get or dpkg holds the package lock (held by process 4242 (apt-get)); waiting up to 600 s" <<<"$out"
check "says it once" test "$(grep -c "waiting up to" <<<"$out")" -eq 1
check "updates, then installs the missing package" \
  test "$(cat "$work/log")" = "$(printf 'update -qq\ninstall -y -qq --no-install-recommends libbenchmark-dev')"

# Lock never released: gives up after the bound, which is time, not attempts.
run 1000000 SETUP_LOCK_WAIT=0.3 SETUP_LOCK_POLL=0.1
check "fails when the lock stays held (rc $rc)" test "$rc" -ne 0
check "says it gave up: $out" grep -q "gave up after 0.3 s waiting for the package lock" <<<"$out"
check "tried again before it gave up ($(cat "$work/calls") attempts)" test "$(cat "$work/calls")" -ge 2
check "installs nothing" test ! -e "$work/log"

# Any other failure is not waited for.
run 0 OTHER_FAILURE=1
check "another failure ends setup (rc $rc)" test "$rc" -ne 0
check "no waiting for it: $out" test "$(grep -c "waiting" <<<"$out")" -eq 0
check "one attempt only" test "$(cat "$work/calls")" -eq 1

exit $((failures > 0))
