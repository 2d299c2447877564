#!/usr/bin/env bash
# Starts the servers the suites need, runs every suite, and stops the servers whatever failed.
# For a part of the run while working: TESSARY_SERVERS="mariadb keyring" starts only those,
# TESSARY_SUITES="ctest e2e" runs only those suites (format, ctest, sanitize, vitest, e2e, run),
# TESSARY_CTEST_ARGS and TESSARY_E2E_FILES narrow them (e.g. TESSARY_CTEST_ARGS="-R mysql",
# TESSARY_E2E_FILES="grid.test.mjs").
set -uo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
jobs=$(nproc)

export TESSARY_TEST_RUN=$(mktemp -d /tmp/tessary-test-run-XXXXXX)
chmod 755 "$TESSARY_TEST_RUN"
servers=()
stop_servers() {
  if [ -n "${sanitize_build:-}" ]; then kill -- "-$sanitize_build" 2>/dev/null || true; fi
  if [ -n "${vitest_run:-}" ]; then kill "$vitest_run" 2>/dev/null || true; fi
  for ((i=${#servers[@]}-1; i>=0; i--)); do
    bash "tests/servers/${servers[$i]}.sh" stop >/dev/null 2>&1 || true
  done
  rm -rf "$TESSARY_TEST_RUN"
}
trap stop_servers EXIT

wanted() { [ -z "${TESSARY_SUITES:-}" ] || [[ " $TESSARY_SUITES " == *" $1 "* ]]; }

# The sanitizer build needs no server: it starts first, at the lowest priority, and takes the
# processor time that starting the servers and the suites below leave idle; its tests run last.
sanitize_log="$TESSARY_TEST_RUN/sanitize-build.log"
sanitize_build=
if wanted sanitize; then
  setsid nice -n 19 env JOBS="$jobs" bash tests/sanitize.sh build "$build-asan" >"$sanitize_log" 2>&1 &
  sanitize_build=$!
fi

status=0
for script in tests/servers/*.sh; do
  [ -e "$script" ] || continue
  name=$(basename "$script" .sh)
  if [ -n "${TESSARY_SERVERS:-}" ] && [[ " $TESSARY_SERVERS " != *" $name "* ]]; then continue; fi
  servers+=("$name")
  if ! bash "$script" start; then
    echo "server $name did not start" >&2
    status=1
  fi
done
# Each server leaves its address and credentials in $TESSARY_TEST_RUN/<name>.env.
for envfile in "$TESSARY_TEST_RUN"/*.env; do
  [ -e "$envfile" ] || continue
  set -a; . "$envfile"; set +a
done

run_suite() {
  local name=$1; shift
  wanted "$name" || return 0
  echo "=== $name"
  if ! "$@"; then
    echo "=== $name FAILED" >&2
    status=1
  fi
}

# The C++ sources stay as clang-format writes them (.clang-format at the top).
run_suite format bash -c 'git ls-files -z "*.cpp" "*.h" | xargs -0 clang-format --dry-run -Werror'
# Suites that talk to the Secret Service run inside the D-Bus session that tests/servers left.
run_suite ctest bash tests/with-session.sh ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 600 ${TESSARY_CTEST_ARGS:-}
# A command of one's own against the same servers, e.g. a benchmark: TESSARY_SUITES=run
# TESSARY_RUN=build/bench/roundtrips_bench.
[ -z "${TESSARY_RUN:-}" ] || run_suite run bash tests/with-session.sh bash -c "$TESSARY_RUN"
# Vitest needs no server either: it runs beside the browser tests, which mostly wait on the page
# and the servers, below them in priority, and its output follows theirs. (Vitest keeps a
# processor free by default, which on two leaves one worker.)
vitest_log="$TESSARY_TEST_RUN/vitest.log"
vitest_run=
if [ -f frontend/package.json ] && wanted vitest; then
  (cd frontend && VITEST_MAX_WORKERS="$jobs" exec nice -n 10 npm test --silent) >"$vitest_log" 2>&1 &
  vitest_run=$!
fi
if [ -f tests/e2e/package.json ]; then
  run_suite e2e bash -c "cd tests/e2e && TESSARY_BUILD='$build' npm test --silent -- ${TESSARY_E2E_FILES:-}"
fi
vitest() {
  local rc=0
  wait "$vitest_run" || rc=$?
  cat "$vitest_log"
  return $rc
}
[ -z "$vitest_run" ] || run_suite vitest vitest

# The platform and driver tests again, built with clang under the address and undefined-behaviour
# sanitizers, against the same servers (a use-after-free fails here).
sanitize() {
  if ! wait "$sanitize_build"; then
    cat "$sanitize_log"
    echo "the sanitizer build failed" >&2
    return 1
  fi
  tail -n 3 "$sanitize_log"
  bash tests/with-session.sh env JOBS="$jobs" bash tests/sanitize.sh test "$build-asan"
}
run_suite sanitize sanitize

exit $status
