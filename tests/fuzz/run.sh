#!/usr/bin/env bash
# Builds the ClickHouse client's decoder fuzz targets with clang 16 and libFuzzer (address and
# undefined-behaviour sanitizers) and runs each for RUNS executions, seeded from the packets that
# internal/platform/clickhouse/testdata holds (recorded from the 18.16 test server by
# tests/fuzz/clickhouse/record.py). Not part of `make test`.
#
# usage: tests/fuzz/run.sh [RUNS]   (5000000 executions per target by default)
# BUILD_FUZZ names the build folder (build-fuzz); findings land in its artifacts/ folder.
set -euo pipefail
cd "$(dirname "$0")/../.."
runs=${1:-5000000}
build=${BUILD_FUZZ:-build-fuzz}
testdata=internal/platform/clickhouse/testdata

# The fuzzing compiler is installed here, not by `make setup`: the test run does not need it.
bash scripts/install-packages.sh tests/fuzz/packages.txt

# clang 16 has what libstdc++ 12's <expected> needs but does not announce it.
flags="-D__cpp_concepts=202002L -Wno-macro-redefined -fsanitize=fuzzer-no-link,address,undefined"
flags+=" -fno-sanitize-recover=all -fno-omit-frame-pointer"
CC=clang-16 CXX=clang++-16 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTESSARY_FUZZ=ON -DTESSARY_TESTS=ON -DTESSARY_BENCH=OFF -DTESSARY_WERROR=OFF \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
# Every library builds with clang, so that a fuzz target can link any of them.
cmake --build "$build" -j "${JOBS:-3}" --target tessary_libraries clickhouse_packet_fuzz \
  clickhouse_column_fuzz

export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$(command -v llvm-symbolizer || true)}
mkdir -p "$build/artifacts"
status=0
for target in packet column; do
  corpus="$build/corpus/$target"
  mkdir -p "$corpus"
  echo "== clickhouse_${target}_fuzz: $runs executions"
  "$build/tests/fuzz/clickhouse_${target}_fuzz" -runs="$runs" -max_len=16384 -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-" \
    "$corpus" "$testdata/${target}s" || status=$?
done
exit "$status"
