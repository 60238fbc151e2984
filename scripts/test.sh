#!/usr/bin/env bash
# Sets everything up from a clean clone and runs every test: the folder-order check, the normal
# build, clang-format and clang-tidy on the changed files (scripts/lint-changed.sh), the suite,
# the Debian package, the browser tests, a short run of every fuzz target, the end-to-end suite,
# the small people scenario set (scripts/people-scenarios.sh), then the whole suite and the
# end-to-end suite again under AddressSanitizer + UndefinedBehaviorSanitizer, and the web
# server's tests, the service's tests and the end-to-end files where threads meet under
# ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

echo "== folder order: every include follows ARCHITECTURE.md =="
scripts/check-layers.sh

jobs=$(nproc)

build_and_test() { # folder, extra cmake arguments...
    local dir=$1
    shift
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
    cmake --build "$dir" -j "$jobs"
    (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600)
}

echo "== build and test =="
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"

# The C++ files changed since DW_LINT_BASE (default: by the last commit) against .clang-format
# and .clang-tidy, with the build's compile_commands.json.
echo "== lint: clang-format and clang-tidy on the changed files =="
scripts/lint-changed.sh build

(cd build && ctest --output-on-failure -j "$jobs" --timeout 600)

# The pages' libraries (package.json "dependencies") come from node_modules: the package
# installs them, the browser tests load them through www/public/lib/.
npm ci --no-audit --no-fund

echo "== Debian package: built, unpacked into a scratch root, the installed service run there =="
packaging/check-package.sh build

echo "== browser tests: the pages' modules in node; pages, service and web server in chromium =="
# Every test file by name: node's directory search differs between its versions.
DW_SOURCE_DIR="$PWD" DW_BINARY_DIR="$PWD/build" node --test tests/browser/*.test.mjs

echo "== fuzz targets: a short run of each (fuzz/README.md) =="
fuzz/run.sh 7 build-fuzz

# The black-box suite against the built service and camera simulator; DW_E2E_SLOW stretches its
# waits for the slower sanitizer builds.
e2e() { # build folder, slowness, [test files; default: all]
    local dir=$1 slowness=$2
    shift 2
    [ $# -gt 0 ] || set -- tests/e2e/*.test.mjs
    DW_BINARY_DIR="$PWD/$dir" DW_E2E_SLOW=$slowness node --test --test-concurrency=1 "$@"
}

echo "== end-to-end suite: the service with the camera simulator and real clients =="
e2e build 1

echo "== service benchmark: a smoke run with a few frames (bench/README.md) =="
FRAMES=10 WARMUP=5 CAMERAS=1 SIZES=320 PIPELINE=0 bench/service_bench.sh

echo "== people scenarios: the small set, people from depth, through depthwatch-eval, counting accuracy at least 0.98 =="
scripts/people-scenarios.sh --small --people-source depth --min-counting 0.98 build

echo "== AddressSanitizer + UndefinedBehaviorSanitizer =="
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# OpenNI2's drivers lose a few of their own allocations; every program that opens one reports them.
export LSAN_OPTIONS=suppressions=$PWD/sensors/openni.lsan.supp:print_suppressions=0
build_and_test build-asan -DDW_SANITIZE=address -DDW_BENCH=OFF
e2e build-asan 3
unset ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS

echo "== ThreadSanitizer: the web server's and the service's tests, the threaded end-to-end files =="
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDW_SANITIZE=thread -DDW_BENCH=OFF >/dev/null
cmake --build build-tsan -j "$jobs" --target depthwatch depthwatch-sim dw_web_test dw_app_test \
    dw_service_e2e_test
# libOpenNI2 (linked by every program) trips ThreadSanitizer in its own start and end.
export TSAN_OPTIONS=halt_on_error=0:second_deadlock_stack=1:suppressions=$PWD/sensors/openni.tsan.supp
# Only the tests built here; the others' executables are missing on purpose.
(cd build-tsan && ctest --output-on-failure -j "$jobs" --timeout 600 -E '_NOT_BUILT$')
# The files where threads meet: the server thread, the main cycle, camera connects and the
# clients' table. Saves under SIGKILL, request parsing and the bounds of limits run on one
# thread each and are checked under AddressSanitizer above.
e2e build-tsan 4 tests/e2e/{camera,connections,hostile_camera,reply_routing,streams,websocket}.test.mjs
unset TSAN_OPTIONS

echo "== all tests passed =="
