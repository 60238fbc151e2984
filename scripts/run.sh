#!/usr/bin/env bash
# Sets everything up and runs the service on its bundled default configuration.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target depthwatch

mkdir -p .demo
cd .demo
exec ../build/app/depthwatch ../demo/config.json
