#!/usr/bin/env bash
# Load benchmark of the web server, on this machine's loopback only; every run is bounded.
#
#   bench/web_load.sh                 against the demo server: the main cycle's rate without and
#                                     with client load, then static files per second beside nginx
#   bench/web_load.sh --service PORT  the client load alone, against a service already running on
#                                     PORT (its console shows its own cycle rate)
#
# Environment: BUILD (build folder, default build), RUN_SECONDS (default 10), ROUNDS (default 3),
# FPS (default 30), STREAM_PATHS (default 15), PAUSE_MS (pollers' pause, default 100),
# VIA_FILES (1: pictures go through "tmp.jpg" as in the frame pipeline; default 0: from memory).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD:-build}
run_seconds=${RUN_SECONDS:-10}
rounds=${ROUNDS:-3}
fps=${FPS:-30}
stream_paths=${STREAM_PATHS:-15}
pause_ms=${PAUSE_MS:-100}
demo="$build/web/dw_web_demo_server"
load="$build/bench/dw_web_load"

load_args=(--seconds "$run_seconds" --streams 60 --stream-paths "$stream_paths" --pollers 100
    --websockets 4 --stalled 1 --pause-ms "$pause_ms")

if [[ ${1:-} == "--service" ]]; then
    exec "$load" --port "$2" "${load_args[@]}"
fi

for program in "$demo" "$load"; do
    if [[ ! -x $program ]]; then
        echo "ERROR: $program is missing; build the targets dw_web_demo_server and dw_web_load" >&2
        exit 1
    fi
done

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

# Starts the demo server in the background with the given arguments; sets port and pid.
start_demo() { # log file, arguments...
    local log=$1
    shift
    "$demo" --work "$work" "$@" >"$log" 2>&1 &
    pid=$!
    pids+=("$pid")
    port=""
    for _ in $(seq 100); do
        port=$(grep -o 'PORT [0-9]*' "$log" | cut -d' ' -f2 || true)
        [[ -n $port ]] && return 0
        sleep 0.05
    done
    echo "ERROR: the demo server did not start" >&2
    exit 1
}

cycle_rate() { # log file of a finished demo server
    grep -o 'CYCLES .*' "$1" | sed 's/.*: \([0-9.]*\) per second.*/\1/'
}

# The main cycle paints streams 1 to STREAM_PATHS every cycle, as the pipeline paints every
# picture whether or not someone watches; with clients it also writes and serves them.
demo_args=(--fps "$fps" --streams "$stream_paths" --work-pictures "$stream_paths" --size 320x240
    --seconds "$((run_seconds + 2))" --stall-ms 3000 --via-files "${VIA_FILES:-0}")

echo "== main cycle at $fps per second: without load, then with 60 stream readers on" \
    "$stream_paths paths, 100 /json pollers, 4 WebSocket clients and 1 stalled stream client =="
for round in $(seq "$rounds"); do
    start_demo "$work/quiet.log" "${demo_args[@]}"
    wait "$pid"
    quiet=$(cycle_rate "$work/quiet.log")
    start_demo "$work/loaded.log" "${demo_args[@]}"
    loaded_pid=$pid
    load_line=$("$load" --port "$port" "${load_args[@]}")
    wait "$loaded_pid"
    loaded=$(cycle_rate "$work/loaded.log")
    awk -v q="$quiet" -v l="$loaded" -v r="$round" 'BEGIN {
        printf "round %d: %.2f cycles/s without load, %.2f with load: ratio %.3f (loss %.1f %%)\n",
            r, q, l, l / q, 100 * (1 - l / q) }'
    echo "  $load_line"
    echo "  busy-flag waits: $(grep -c "Sleeping" "$work/loaded.log" || true)"
    grep -o 'BUSY .*' "$work/quiet.log" | sed 's/^/  without load: /'
    grep -o 'BUSY .*' "$work/loaded.log" | sed 's/^/  with load:    /'
done

if ! command -v wrk >/dev/null || ! command -v nginx >/dev/null; then
    echo "wrk or nginx missing: static file comparison skipped"
    exit 0
fi

free_port() {
    local candidate
    while true; do
        candidate=$((20000 + RANDOM % 40000))
        if ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then
            echo "$candidate"
            return
        fi
    done
}

mkdir -p "$work/root/public" "$work/nginx"
head -c 4096 /dev/urandom >"$work/root/public/file4k.html"
head -c 102400 /dev/urandom >"$work/root/public/file100k.html"
nginx_port=$(free_port)
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
daemon off;
events { worker_connections 1024; }
http {
    access_log off;
    client_body_temp_path $work/nginx/body;
    proxy_temp_path $work/nginx/proxy;
    fastcgi_temp_path $work/nginx/fastcgi;
    uwsgi_temp_path $work/nginx/uwsgi;
    scgi_temp_path $work/nginx/scgi;
    types { text/html html; }
    server { listen 127.0.0.1:$nginx_port; root $work/root; }
}
CONF
nginx -e "$work/nginx/error.log" -p "$work/nginx" -c "$work/nginx/nginx.conf" &
pids+=("$!")
start_demo "$work/files.log" --root "$work/root" --fps 1 --streams 0 --seconds 600
sleep 0.5

requests_per_second() { # url
    wrk -t 2 -c 16 -d 5s -H "Connection: close" "$1" | awk '/Requests\/sec/ { print $2 }'
}

echo "== static files, wrk -t 2 -c 16 -d 5s with Connection: close, beside nginx (1 worker) =="
for file in file4k.html file100k.html; do
    ours=$(requests_per_second "http://127.0.0.1:$port/public/$file")
    theirs=$(requests_per_second "http://127.0.0.1:$nginx_port/public/$file")
    awk -v o="$ours" -v t="$theirs" -v f="$file" 'BEGIN {
        printf "%s: depthwatch %.0f requests/s, nginx %.0f requests/s: ratio %.3f\n", f, o, t, o / t }'
done
