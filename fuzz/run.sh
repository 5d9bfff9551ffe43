#!/usr/bin/env bash
# Builds the fuzz targets (one per fuzz/NAME_fuzz.cpp) with clang's libFuzzer
# and runs each for a short while (FUZZ_SECONDS, default 20) from the seeds
# under fuzz/corpus/NAME.
# Usage: [FUZZ_SECONDS=N] [FUZZ_JOBS=N] bash fuzz/run.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-fuzz}
seconds=${FUZZ_SECONDS:-20}
targets=()
for src in fuzz/*_fuzz.cpp; do
  name=$(basename "$src" _fuzz.cpp)
  targets+=("$name")
done
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="-O1 -g" \
  -DSSP_SANITIZE=ON -DSSP_FUZZ=ON >/dev/null
cmake --build "$build" -j"${FUZZ_JOBS:-$(nproc)}" --target "${targets[@]/#/fuzz_}"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for target in "${targets[@]}"; do
  work=$(mktemp -d)
  cp fuzz/corpus/"$target"/* "$work"/
  # Some checks write trace lines on standard output; -close_fd_mask=1 keeps them out of the log.
  "$build"/fuzz_"$target" -max_total_time="$seconds" -max_len=4096 -timeout=5 -rss_limit_mb=2048 \
    -close_fd_mask=1 -print_final_stats=1 "$work"
  rm -rf "$work"
done
