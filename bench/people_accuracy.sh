#!/usr/bin/env bash
# The people accuracy benchmark: the full scenario set of scripts/people-scenarios.sh (5 seeds of
# every scenario, 60 s each, noise on) through depthwatch-eval, for each people source and
# frame size, and the pipeline's time per camera frame of each source as a ratio to that of
# "camera" (the cameras' own people records) in the same run.
#
#   cmake --build build -j2 --target depthwatch-sim depthwatch-eval
#   bench/people_accuracy.sh
#
# Environment: BUILD (default build), SOURCES (default "camera"; "camera depth" once the depth
# detector is built), SIZES (default "320x240 640x480"), SEEDS (5), DURATION (seconds a scenario,
# 60), KEEP (a folder to keep each run's scenarios in, one subfolder per run).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build=${BUILD:-$root/build}
sources=${SOURCES:-camera}
sizes=${SIZES:-320x240 640x480}
seeds=${SEEDS:-5}
seconds=${DURATION:-60}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

summary=()
for size in $sizes; do
    reference=""
    for source in $sources; do
        run="$size-$source"
        keep=()
        [ -n "${KEEP:-}" ] && keep=(--keep "$KEEP/$run")
        echo "== $size, people source \"$source\" =="
        "$root/scripts/people-scenarios.sh" --seeds "$seeds" --seconds "$seconds" --size "$size" \
            --people-source "$source" "${keep[@]}" "$build" | tee "$work/$run.txt"
        ms=$(awk '/^overall/ { overall = 1 } overall && /ms per camera frame/ { print $2 }' \
            "$work/$run.txt")
        [ -n "$reference" ] || reference=$ms
        ratio=$(awk -v a="$ms" -v b="$reference" 'BEGIN { printf "%.2f", a / b }')
        counting=$(awk '/^overall/ { overall = 1 } overall && /counting accuracy/ {
            sub(";", "", $3); print $3 }' "$work/$run.txt")
        summary+=("$size $source $ms $ratio $counting")
    done
done
echo "== summary: pipeline ms per camera frame, as a ratio to the first source's =="
printf '%-8s %-8s %8s %8s %9s\n' size source ms ratio counting
for row in "${summary[@]}"; do
    # shellcheck disable=SC2086
    printf '%-8s %-8s %8s %8s %9s\n' $row
done
