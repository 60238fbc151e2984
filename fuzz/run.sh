#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each one: first over its regression inputs (every
# crash found so far, which must pass now), then fuzzing from its seed corpus for a while.
# Prints the executions per target; ends non-zero when a target fails. Findings are kept in
# the build folder's fuzz-findings/ (see fuzz/README.md).
#
#   fuzz/run.sh [SECONDS_PER_TARGET (default 7)] [BUILD_FOLDER (default build-fuzz)]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-7}
build=${2:-build-fuzz}
targets=(request websocket live_update commands status_query config_load capture_file audience)

CC=${CC:-clang-14} CXX=${CXX:-clang++-14} cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DDW_FUZZ=ON -DDW_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target dw_fuzzers

findings="$build/fuzz-findings"
rm -rf "$findings"
mkdir -p "$findings"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failed=0
for target in "${targets[@]}"; do
    binary="$build/fuzz/${target}_fuzzer"
    log="$findings/$target.log"
    if compgen -G "fuzz/regressions/$target/*" >/dev/null; then
        if ! "$binary" -close_fd_mask=1 fuzz/regressions/"$target"/* >"$log" 2>&1; then
            echo "$target: a regression input fails again"
            tail -n 40 "$log"
            failed=1
            continue
        fi
    fi
    mkdir -p "$work/$target"
    # The seed corpus is read, never written: new inputs go to the scratch folder.
    if ! "$binary" "$work/$target" "fuzz/corpus/$target" -max_total_time="$seconds" -timeout=30 \
        -close_fd_mask=1 -print_final_stats=1 -artifact_prefix="$findings/$target-" >"$log" 2>&1; then
        echo "$target: FAILED, input kept in $findings"
        grep -E "ERROR|FUZZ CHECK|runtime error|SUMMARY" "$log" | head -n 10
        failed=1
        continue
    fi
    runs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | grep -o '[0-9]*$')
    coverage=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | grep -o '[0-9]*$')
    echo "$target: $runs executions in $seconds s, $coverage coverage points, no crash"
done
exit $failed
