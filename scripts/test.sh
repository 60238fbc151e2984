#!/usr/bin/env bash
# Sets everything up from a clean clone and runs every test: the normal build, the browser
# tests, then the whole suite again under AddressSanitizer + UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

jobs=$(nproc)

build_and_test() { # folder, extra cmake arguments...
    local dir=$1
    shift
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
    cmake --build "$dir" -j "$jobs"
    (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600)
}

echo "== build and test =="
build_and_test build

echo "== browser tests: the pages' modules in node; pages, service and web server in chromium =="
npm ci --no-audit --no-fund
# Every test file by name: node's directory search differs between its versions.
DW_SOURCE_DIR="$PWD" DW_BINARY_DIR="$PWD/build" node --test tests/browser/*.test.mjs

echo "== AddressSanitizer + UndefinedBehaviorSanitizer =="
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    build_and_test build-asan -DDW_SANITIZE=address -DDW_BENCH=OFF

echo "== all tests passed =="
