#!/usr/bin/env bash
# Builds and runs the demo: the camera simulator serves two live cameras of one simulated room in
# the background, one at the near wall and one at the far wall looking back, with depth and
# infrared only (no people records), and the service runs on demo/config.json with
# PeopleSource "depth": it finds the people in the depth of both cameras and follows each as one
# person. Ctrl-C stops both.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target depthwatch depthwatch-sim
# The history page's charting library: served from node_modules through www/public/lib/.
[ -f node_modules/uplot/dist/uPlot.esm.js ] || npm ci --omit=dev --no-audit --no-fund

sim="$(pwd)/build/sensors/depthwatch-sim"
service="$(pwd)/build/app/depthwatch"
mkdir -p .demo
# The service runs on a copy, so that commands which save the configuration leave the
# bundled one alone.
cp demo/config.json .demo/config.json
cd .demo

# The two cameras, at the poses of SENSOR_001 and SENSOR_002: one simulated room served on two
# ports, with the same people and clock.
"$sim" serve --seed 1 --people 3 --no-people-records \
    --listen 127.0.0.1:8630 --LocationX 0 --LocationY 100 --LocationZ 2500 --AngleX 60 \
    --camera 0,7900,2500,60,0,0,180 --listen 127.0.0.1:8631 >sim.log 2>&1 &
sim_pid=$!
stop_simulator() {
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
}
trap stop_simulator EXIT
for _ in $(seq 100); do
    [ "$(grep -c "listening on" sim.log)" -ge 2 ] && break
    if ! kill -0 "$sim_pid" 2>/dev/null; then
        echo "The simulator did not start:" >&2
        cat sim.log >&2
        exit 1
    fi
    sleep 0.1
done

echo "Simulator serving two cameras on 127.0.0.1:8630 and :8631. Open http://localhost:8888/public/index.html"
echo "(pictures: /tof1_ir.jpeg, /tof_map.mjpeg; status: /json?[humans]). Ctrl-C stops both."
"$service" config.json || true
