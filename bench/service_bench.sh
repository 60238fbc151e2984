#!/usr/bin/env bash
# The running service's cost per camera frame, beside pipeline_bench on the same frame sizes.
#
#   bench/service_bench.sh
#
# Runs the real depthwatch in a temporary folder on simulator cameras, live (depthwatch-sim
# serve, one simulator per camera), replayed (capture files that depthwatch-sim record wrote)
# and, when asked for, through OpenNI2 ("openni": each simulator reached as an OpenNI2 device
# through the test driver, BUILD/sensors/libDepthwatchSimDriver.so, which libOpenNI2 loads from
# a copy in a temporary folder), for 1 and 4 cameras at 320 x 240 and 640 x 480, with 0 and 5 MJPEG stream readers per
# camera (the camera's infrared, x, y and z streams and the map). After a start-up of WARMUP
# camera frames it reads the process's own counters (/proc/PID/stat: utime + stime, minflt) and
# those of /metrics (frames read, pipeline runs, pictures encoded), waits for FRAMES more camera
# frames and prints the differences per camera frame:
#
#   cpu_ms       CPU milliseconds of the whole process (every thread)
#   faults       minor page faults
#   runs         pipeline runs per camera frame (a run draws every camera again)
#   pictures     JPEG pictures encoded for the readers per camera frame
#   serve_ms     with readers: cpu_ms less that of the same row without readers, i.e. the cost of
#                encoding and sending the pictures served (the metric's JPEG seconds are
#                wall-clock, which a busy machine stretches, so they are not used)
#   x_pipe       (cpu_ms - serve_ms) / pipeline_bench's figure for the frame size
#   jpeg_ms      the service's own JPEG time of the pictures it served, per camera frame (the
#                metric depthwatch_jpeg_encode_seconds: encoding and queueing, wall-clock)
#   goal         cpu_ms / (1.5 x pipeline_bench's figure + jpeg_ms): at most 1 is the service's
#                goal (all it adds to the pipeline, besides the pictures it serves, is half of it)
#
# pipeline_bench (Pipeline/320 and Pipeline/640) runs first, in the same invocation.
#
# Environment: BUILD (build folder, default build), SERVICES (the depthwatch programs to
# measure, default BUILD/app/depthwatch; with several, e.g. an older build's and this one's,
# each row is measured for each program in turn, so both see the same machine), FRAMES (default
# 300), WARMUP (default 60), CAMERAS (default "1 4"), SIZES (default "320 640"), READERS
# (default "0 5"), SOURCES (default "live replay"; "openni" adds the OpenNI2 cameras), PEOPLE
# ("depth": the service finds the people in the depth itself, PeopleSource "depth"; default: the
# cameras' people records), PIPELINE (0: skip pipeline_bench). Exits 1 on a failure.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD:-build}
services=${SERVICES:-$build/app/depthwatch}
sim="$build/sensors/depthwatch-sim"
pipeline="$build/bench/pipeline_bench"
frames=${FRAMES:-300}
warmup=${WARMUP:-60}
camera_counts=${CAMERAS:-1 4}
sizes=${SIZES:-320 640}
reader_counts=${READERS:-0 5}
sources=${SOURCES:-live replay}
run_pipeline=${PIPELINE:-1}
people_config=""
[[ ${PEOPLE:-} == depth ]] && people_config=', "HumanDetect": true, "PeopleSource": "depth"'

programs=()
for program in $services "$sim"; do
    if [[ ! -x $program ]]; then
        echo "ERROR: $program is missing; build the targets depthwatch and depthwatch-sim" >&2
        exit 1
    fi
    programs+=("$(realpath "$program")")
done
sim=${programs[-1]}
unset 'programs[-1]'
if ((${#programs[@]} > 1)); then
    for p in "${!programs[@]}"; do
        echo "program $p: ${programs[p]}"
    done
fi

work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "ERROR: $*" >&2
    exit 1
}

# A free loopback port, from the kernel.
free_port() {
    node -e 'const s = require("net").createServer().listen(0, "127.0.0.1",
        () => { console.log(s.address().port); s.close(); })'
}

# The sum of one metric family's samples in /metrics.
metric() {
    curl -s --max-time 5 "http://127.0.0.1:$1/metrics" |
        awk -v name="$2" '$1 == name || index($1, name "{") == 1 { sum += $2 } END { printf "%.9f\n", sum }'
}

# utime + stime in clock ticks, and minflt, of a process.
proc_counters() {
    # Fields after the command name (which may hold spaces): state is field 3 of the whole line.
    sed 's/^.*) //' "/proc/$1/stat" | awk '{ print $12 + $13, $8 }'
}

# Waits until the service has read at least $2 camera frames; 1 when it stops first.
wait_frames() {
    local port=$1 target=$2 pid=$3 deadline=$((SECONDS + 120))
    while true; do
        kill -0 "$pid" 2>/dev/null || return 1
        local seen
        seen=$(metric "$port" depthwatch_camera_frames_total)
        if awk -v a="$seen" -v b="$target" 'BEGIN { exit !(a >= b) }'; then
            echo "$seen"
            return 0
        fi
        ((SECONDS < deadline)) || return 1
        # Every look is a "/metrics" request the service answers: not too many of them.
        sleep 0.2
    done
}

ticks=$(getconf CLK_TCK)
declare -A pipeline_ms
if [[ $run_pipeline == 1 ]]; then
    [[ -x $pipeline ]] || fail "$pipeline is missing; configure with -DDW_BENCH=ON and build pipeline_bench"
    out=$("$pipeline" --benchmark_filter='^Pipeline/' --benchmark_format=csv 2>/dev/null)
    for size in $sizes; do
        # The CSV's cpu_time column (milliseconds, as the benchmark reports it).
        pipeline_ms[$size]=$(echo "$out" | awk -F, -v name="\"Pipeline/$size\"" '$1 == name { print $4 }')
        printf 'pipeline_bench %dx%d: %.3f ms CPU per frame\n' "$size" $((size * 3 / 4)) "${pipeline_ms[$size]}"
    done
fi

# Capture files for replay: enough frames that a pass outlasts the measurement.
record_frames=$((frames + warmup + 30))
for size in $sizes; do
    if [[ " $sources " == *" replay "* ]]; then
        "$sim" record "$work/capture_$size.bin" --frames "$record_frames" \
            --size "${size}x$((size * 3 / 4))" >/dev/null || fail "depthwatch-sim record"
    fi
done

# OpenNI2 with only the simulator's driver: a copy of the library with the driver beside it.
openni_folder="$work/openni"
if [[ " $sources " == *" openni "* ]]; then
    driver="$build/sensors/libDepthwatchSimDriver.so"
    [[ -f $driver ]] || fail "$driver is missing; build the target dw_openni_sim_driver"
    library=$(ldd "${programs[0]}" | awk '$1 ~ /^libOpenNI2/ { print $3 }')
    [[ -n $library ]] || fail "the service does not link libOpenNI2"
    mkdir -p "$openni_folder/OpenNI2/Drivers"
    cp "$(realpath "$library")" "$openni_folder/libOpenNI2.so.0"
    cp "$driver" "$openni_folder/OpenNI2/Drivers/libDepthwatchSimDriver.so.0"
fi

printf '\n%-7s %4s %8s %7s %7s %8s %7s %5s %8s %8s %6s %7s %5s\n' source cams size readers program \
    cpu_ms faults runs pictures serve_ms x_pipe jpeg_ms goal
declare -A base_cpu

for source in $sources; do
    for cameras in $camera_counts; do
        for size in $sizes; do
            for readers in $reader_counts; do
            for p in "${!programs[@]}"; do
                service=${programs[p]}
                folder="$work/run_${source}_${cameras}_${size}_${readers}_$p"
                mkdir -p "$folder/www"
                port=$(free_port)
                run_pids=()
                sections=""
                for ((j = 1; j <= cameras; j++)); do
                    # One sensor per simulator; all of them look at the room from the same place.
                    pixel=$([[ $size == 640 ]] && echo 0 || echo 1)
                    name=$(printf 'SENSOR_%03d' "$j")
                    if [[ $source == live || $source == openni ]]; then
                        "$sim" serve --listen 127.0.0.1:0 --first-id $((j * 100)) \
                            >"$folder/sim_$j.out" 2>&1 &
                        run_pids+=($!)
                        pids+=($!)
                        for _ in $(seq 100); do
                            grep -q 'listening on' "$folder/sim_$j.out" && break
                            sleep 0.05
                        done
                        sim_port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$folder/sim_$j.out")
                        [[ -n $sim_port ]] || fail "the simulator did not listen"
                        address="127.0.0.1:$sim_port"
                        if [[ $source == openni ]]; then
                            address="openni:depthwatch-sim://$address"
                        fi
                        camera="\"IsLive\": true, \"IpAddress\": \"$address\", \"CameraPixel\": $pixel"
                    else
                        camera="\"IsLive\": false, \"CapturePath\": \"$work/\", \"CaptureFilename\": \"capture_$size.bin\""
                    fi
                    sections+=", \"$name\": {\"IsEnabled\": true, $camera, \"LocationX\": 0,
                        \"LocationY\": 100, \"LocationZ\": 2500, \"AngleX\": 60}"
                done
                cat >"$folder/config.json" <<EOF
{"CONFIG": {"RequestPort": $port, "WebRoot": "www", "SensorCount": $cameras$people_config},
 "VIEW_001": {"MapZoom": 0.03, "MapShiftX": 160, "MapShiftY": 0} $sections}
EOF
                library_path=${LD_LIBRARY_PATH:-}
                if [[ $source == openni ]]; then
                    library_path=$openni_folder
                fi
                (cd "$folder" && LD_LIBRARY_PATH=$library_path exec "$service" config.json \
                    >service.out 2>&1) &
                service_pid=$!
                run_pids+=($service_pid)
                pids+=($service_pid)
                for _ in $(seq 200); do
                    curl -s --max-time 1 -o /dev/null "http://127.0.0.1:$port/metrics" && break
                    sleep 0.05
                done
                for ((j = 1; j <= cameras; j++)); do
                    for ((r = 0; r < readers; r++)); do
                        paths=("tof${j}_ir.mjpeg" "tof${j}_x.mjpeg" "tof${j}_y.mjpeg" "tof${j}_z.mjpeg" "tof_map.mjpeg")
                        curl -s -N -o /dev/null "http://127.0.0.1:$port/${paths[r % 5]}" &
                        run_pids+=($!)
                        pids+=($!)
                    done
                done
                start=$(wait_frames "$port" "$warmup" "$service_pid") ||
                    fail "no $warmup frames from $source cameras; the console: $(tail -c 2000 "$folder/service.out")"
                read -r cpu0 faults0 < <(proc_counters "$service_pid")
                runs0=$(metric "$port" depthwatch_pipeline_runs_total)
                jpeg0=$(metric "$port" depthwatch_jpeg_encode_seconds_count)
                jpegs0=$(metric "$port" depthwatch_jpeg_encode_seconds_sum)
                start=$(metric "$port" depthwatch_camera_frames_total)
                wait_frames "$port" "$(awk -v a="$start" -v b="$frames" 'BEGIN { print a + b }')" \
                    "$service_pid" >/dev/null || fail "the service stopped delivering frames"
                read -r cpu1 faults1 < <(proc_counters "$service_pid")
                runs1=$(metric "$port" depthwatch_pipeline_runs_total)
                jpeg1=$(metric "$port" depthwatch_jpeg_encode_seconds_count)
                jpegs1=$(metric "$port" depthwatch_jpeg_encode_seconds_sum)
                end=$(metric "$port" depthwatch_camera_frames_total)
                key="$source $cameras $size $p"
                row=$(awk -v source="$source" -v cams="$cameras" -v size="${size}x$((size * 3 / 4))" \
                    -v readers="$readers" -v program="$p" \
                    -v n="$(awk -v a="$end" -v b="$start" 'BEGIN { print a - b }')" \
                    -v cpu="$((cpu1 - cpu0))" -v ticks="$ticks" -v faults="$((faults1 - faults0))" \
                    -v pictures="$(awk -v a="$jpeg1" -v b="$jpeg0" 'BEGIN { print a - b }')" \
                    -v runs="$(awk -v a="$runs1" -v b="$runs0" 'BEGIN { print a - b }')" \
                    -v jpeg_s="$(awk -v a="$jpegs1" -v b="$jpegs0" 'BEGIN { print a - b }')" \
                    -v base="${base_cpu[$key]:-}" -v pipe="${pipeline_ms[$size]:-0}" 'BEGIN {
                        cpu_ms = cpu * 1000 / ticks / n
                        serve = readers > 0 && base != "" ? cpu_ms - base : 0
                        shown = readers > 0 && base != "" ? sprintf("%.3f", serve) : "-"
                        ratio = pipe > 0 ? sprintf("%.2f", (cpu_ms - serve) / pipe) : "-"
                        jpeg_ms = jpeg_s * 1000 / n
                        goal = pipe > 0 ? sprintf("%.2f", cpu_ms / (1.5 * pipe + jpeg_ms)) : "-"
                        printf "%-7s %4d %8s %7d %7d %8.3f %7.2f %5.2f %8.2f %8s %6s %7.3f %5s %.6f\n",
                            source, cams, size, readers, program, cpu_ms, faults / n, runs / n,
                            pictures / n, shown, ratio, jpeg_ms, goal, cpu_ms }')
                echo "${row% *}"
                if [[ $readers == 0 ]]; then
                    base_cpu[$key]=${row##* }
                fi
                for pid in "${run_pids[@]}"; do
                    kill "$pid" 2>/dev/null || true
                done
                wait "${run_pids[@]}" 2>/dev/null || true
            done
            done
        done
    done
done
