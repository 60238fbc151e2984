#!/usr/bin/env bash
# Builds and runs the demo: the camera simulator serves a live camera in the background, and the
# service runs on demo/config.json with two sensors, that live camera and the replay of a
# recording the simulator made of the same room from the opposite corner (made once, when
# missing). Ctrl-C stops both.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target depthwatch depthwatch-sim
# The history page's charting library: served from node_modules through www/public/lib/.
[ -f node_modules/uplot/dist/uPlot.esm.js ] || npm ci --omit=dev --no-audit --no-fund

sim="$(pwd)/build/sensors/depthwatch-sim"
service="$(pwd)/build/app/depthwatch"
mkdir -p .demo/captures
# The service runs on a copy, so that commands which save the configuration leave the
# bundled one alone.
cp demo/config.json .demo/config.json
cd .demo

# The replayed sensor: the room seen from the far corner (the pose of SENSOR_002).
if [ ! -f captures/demo.bin ]; then
    echo "Recording the demo capture (10 seconds of the simulated room)..."
    # Person ids from 1001, apart from the live camera's: the service merges equal ids.
    "$sim" record captures/demo.bin.part --frames 300 --seed 1 --people 3 --first-id 1001 \
        --LocationX 2800 --LocationY 7800 --LocationZ 2500 --AngleX 60 --AngleZ 150
    mv captures/demo.bin.part captures/demo.bin
fi

# The live sensor: the simulator as a camera on the default port (the pose of SENSOR_001).
"$sim" serve --listen 127.0.0.1:8630 --seed 1 --people 3 >sim.log 2>&1 &
sim_pid=$!
stop_simulator() {
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
}
trap stop_simulator EXIT
for _ in $(seq 100); do
    grep -q "listening on" sim.log && break
    if ! kill -0 "$sim_pid" 2>/dev/null; then
        echo "The simulator did not start:" >&2
        cat sim.log >&2
        exit 1
    fi
    sleep 0.1
done

echo "Simulator serving on 127.0.0.1:8630. Open http://localhost:8888/public/index.html"
echo "(pictures: /tof1_ir.jpeg, /tof_map.mjpeg; status: /json?[humans]). Ctrl-C stops both."
"$service" config.json || true
