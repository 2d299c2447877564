#!/usr/bin/env bash
# The second build of the test run: the tests of internal/platform and internal/drivers and the
# libraries they link, built with clang 16 under AddressSanitizer and UndefinedBehaviorSanitizer
# (-O0, which compiles three times faster than -O1 and hides no fault from the sanitizers, with
# line tables, which is all the reports' stack traces need; no benchmarks, the page not rebuilt)
# and run against the servers that tests/run-all.sh started. A use-after-free, an
# overflow or undefined behaviour fails the test that met it.
# The decoders' fuzz targets are linked too (built, not run: tests/fuzz/run.sh runs them). The
# tests of a window under Xvfb (label desktop) are left to the first build.
#
# usage: tests/sanitize.sh [build|test] [BUILD_DIR]   (both, in build-asan, by default); JOBS
# limits the parallel jobs. tests/run-all.sh builds while the other suites run, then tests.
set -euo pipefail
cd "$(dirname "$0")/.."
step=all
case "${1:-}" in build | test) step=$1; shift ;; esac
build=${1:-build-asan}
jobs=${JOBS:-$(nproc)}

# clang 16 has what libstdc++ 12's <expected> needs but does not announce it. Warnings fail the
# first build (gcc's); clang's own are shown here, not fatal.
flags="-D__cpp_concepts=202002L -Wno-macro-redefined -fsanitize=address,undefined"
flags+=" -fno-sanitize-recover=all -fno-omit-frame-pointer"
configure_and_build() {
  CC=clang-16 CXX=clang++-16 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Sanitize \
    -DCMAKE_C_FLAGS_SANITIZE="-O0 -gline-tables-only" \
    -DCMAKE_CXX_FLAGS_SANITIZE="-O0 -gline-tables-only" \
    -DTESSARY_TESTS=ON -DTESSARY_BENCH=OFF -DTESSARY_FUZZ=ON -DTESSARY_WERROR=OFF \
    -DTESSARY_TEST_DIRS="internal/platform;internal/drivers" \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
  cmake --build "$build" -j "$jobs" --target tessary_tests clickhouse_packet_fuzz \
    clickhouse_column_fuzz
}
[ "$step" = test ] || configure_and_build
[ "$step" != build ] || exit 0

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
symbolizer=$(command -v llvm-symbolizer-16 || command -v llvm-symbolizer || true)
export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$symbolizer}
# Only the tests of those folders are registered in this build; the window's are left out, and
# so is the one that starves its own process of file descriptors: the sanitizers' runtime needs
# a pipe to check memory, and without one it reports a fault where there is none (the first
# build runs it).
ctest --test-dir "$build" -j "$jobs" -LE desktop -E '^HttpTest\.AServingLoopThatFailsIsStartedAgain$' \
  --output-on-failure --timeout 900 ${TESSARY_CTEST_ARGS:-}
