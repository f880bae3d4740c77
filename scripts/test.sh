#!/usr/bin/env bash
# Installs what is needed, then builds and runs the whole test suite three
# times: optimised, under AddressSanitizer+UBSan, and the threaded tests under
# ThreadSanitizer.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
[ "${QX_SKIP_DEPS:-0}" = 1 ] || bash scripts/deps.sh
jobs=$(nproc)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

bash scripts/build.sh build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
bash scripts/build.sh build/asan -DCMAKE_BUILD_TYPE=Debug -DQXDD_SANITIZE=ON
bash scripts/build.sh build/tsan -DCMAKE_BUILD_TYPE=Debug -DQXDD_TSAN=ON

# The tests talk to servers on loopback only; a proxy of the machine's
# environment must not sit between them.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY

# Every test runs: one that cannot (a tool or module missing) fails instead
# of skipping. QX_TEST_NO_SKIP=0 lets such tests skip on a machine that
# cannot provide what they need.
export QX_TEST_NO_SKIP=${QX_TEST_NO_SKIP:-1}

# ctest, and a failure when it reports tests that did not run (skipped or
# disabled), whatever way they were skipped.
run_ctest() {
  local log rc
  log=$(mktemp)
  ctest "$@" 2>&1 | tee "$log"
  rc=${PIPESTATUS[0]}
  if [ "$QX_TEST_NO_SKIP" != 0 ] && grep -q 'The following tests did not run' "$log"; then
    echo "== the tests listed above did not run"
    rc=1
  fi
  rm -f "$log"
  return "$rc"
}

status=0
echo "== release"
run_ctest --test-dir build/release -j"$jobs" --output-on-failure --timeout 600 || status=1
echo "== asan+ubsan"
run_ctest --test-dir build/asan -j"$jobs" --output-on-failure --timeout 900 || status=1
echo "== tsan (threaded tests)"
TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1} \
  run_ctest --test-dir build/tsan -j"$jobs" -L threads --output-on-failure --timeout 900 --no-tests=ignore || status=1
exit $status
