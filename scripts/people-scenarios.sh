#!/usr/bin/env bash
# The people scenario set: records each scenario of the simulated room (captures, one per
# camera, and the ground truth) with depthwatch-sim, writes its configuration, and runs
# depthwatch-eval over all of them.
#
#   scripts/people-scenarios.sh [--small] [--seeds N] [--first-seed N] [--seconds S] [--size WxH]
#                               [--people-source SOURCE] [--min-counting F] [--keep DIR]
#                               [--trace DIR] [BUILD_DIR]
#
# --small        one seed, 15 s a scenario (the test command's set); otherwise 5 seeds, 60 s
# --seeds N, --seconds S   the set's size
# --first-seed N the first seed (default 1): a set of other seeds checks that a change holds
#                beyond the recordings it was worked out on
# --size WxH     the cameras' frame size, 320x240 (default) or 640x480
# --people-source SOURCE   writes "PeopleSource": SOURCE into every configuration (unset: the
#                the service's default)
# --min-counting F         fails when the overall counting accuracy is below F
# --keep DIR     records into DIR and keeps it (default: a temporary folder, removed)
# --trace DIR    writes each scenario's people, counts and events frame by frame into DIR
# BUILD_DIR      where depthwatch-sim and depthwatch-eval were built (default: build)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seeds=5
firstSeed=1
seconds=60
source=""
minCounting=""
keep=""
trace=""
size=320x240
build="$root/build"
while [ $# -gt 0 ]; do
    case "$1" in
    --small) seeds=1 seconds=15 ;;
    --seeds) seeds=$2; shift ;;
    --first-seed) firstSeed=$2; shift ;;
    --seconds) seconds=$2; shift ;;
    --size) size=$2; shift ;;
    --people-source) source=$2; shift ;;
    --min-counting) minCounting=$2; shift ;;
    --keep) keep=$2; shift ;;
    --trace) trace=$2; shift ;;
    -h | --help) sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) build=$1 ;;
    esac
    shift
done
sim="$build/sensors/depthwatch-sim"
eval="$build/tools/depthwatch-eval"
for program in "$sim" "$eval"; do
    [ -x "$program" ] || { echo "ERROR: $program not built" >&2; exit 2; }
done
if [ -n "$keep" ]; then
    out=$keep
    mkdir -p "$out"
else
    out=$(mktemp -d)
    trap 'rm -rf "$out"' EXIT
fi

# Ten frames a second (FrameRate 2).
frameRate=2
frames=$((seconds * 10))
# The first camera at the near wall, the second (two-camera scenarios) at the far wall looking
# back; both 2.5 m up, tilted 60 degrees from straight down.
cameraOne="0,100,2500,60,0,0,0"
cameraTwo="0,7900,2500,60,0,0,180"

sensor_json() { # number pose
    IFS=, read -r x y z ax ay az ad <<<"$2"
    cat <<JSON
    "SENSOR_00$1": {
        "Sensor": "Simulator camera $1",
        "IsEnabled": true,
        "IsLive": false, "FrameRate": $frameRate,
        "LocationX": $x, "LocationY": $y, "LocationZ": $z,
        "AngleX": $ax, "AngleY": $ay, "AngleZ": $az, "AngleD": $ad
    },
JSON
}

# config.json of a scenario with one or two cameras: the walkway in the middle of the room
# and the door in the right wall as zones.
write_config() { # folder cameras
    {
        echo "{"
        echo "    \"CONFIG\": {"
        echo "        \"Title\": \"people scenario\", \"HumanDetect\": true,"
        [ -n "$source" ] && echo "        \"PeopleSource\": \"$source\","
        echo "        \"ViewCount\": 1, \"SensorCount\": $2, \"ZoneCount\": 2"
        echo "    },"
        echo "    \"VIEW_001\": {\"View\": \"Room\", \"Width\": 320, \"Height\": 240, \"Zoom\": 0.03,"
        echo "        \"ShiftX\": 160, \"ShiftY\": 0, \"ShiftZ\": 120, \"MapWidth\": 320,"
        echo "        \"MapHeight\": 240, \"MapZoom\": 0.03, \"MapShiftX\": 160, \"MapShiftY\": 0},"
        sensor_json 1 "$cameraOne"
        [ "$2" -ge 2 ] && sensor_json 2 "$cameraTwo"
        cat <<JSON
    "ZONE_001": {"Zone": "Walkway", "Enabled": true, "X1": -1000, "X2": 1000, "Y1": 3500,
        "Y2": 5000, "Z1": 0, "Z2": 2600, "LevelHigh": 200, "LevelLow": 100},
    "ZONE_002": {"Zone": "Door", "Enabled": true, "X1": 2000, "X2": 3000, "Y1": 6300,
        "Y2": 8000, "Z1": 0, "Z2": 2600, "LevelHigh": 200, "LevelLow": 100}
}
JSON
    } >"$1/config.json"
}

# scenario NAME SEED CAMERAS SIMULATOR-OPTIONS...
scenario() {
    local name=$1 seed=$2 cameras=$3
    shift 3
    local folder="$out/$name-s$seed"
    mkdir -p "$folder"
    local files=("$folder/camera1.bin")
    local more=()
    if [ "$cameras" -ge 2 ]; then
        files+=("$folder/camera2.bin")
        more=(--camera "$cameraTwo")
    fi
    IFS=, read -r x y z ax ay az ad <<<"$cameraOne"
    "$sim" record "${files[@]}" --frames "$frames" --frame-rate "$frameRate" --size "$size" --seed "$seed" \
        --LocationX "$x" --LocationY "$y" --LocationZ "$z" --AngleX "$ax" --AngleY "$ay" \
        --AngleZ "$az" --AngleD "$ad" "${more[@]}" --truth "$folder/truth.csv" "$@" >/dev/null
    write_config "$folder" "$cameras"
    folders+=("$folder")
}

folders=()
for seed in $(seq "$firstSeed" $((firstSeed + seeds - 1))); do
    scenario walkers "$seed" 1 --people 3
    scenario crowd "$seed" 1 --people 10
    scenario children "$seed" 1 --people 3 --heights 1100,1250,1400 \
        --walk=-2000,4200,2000,4200,900
    scenario still "$seed" 1 --people 1 --stand=2800,7000,0,4200,1000,8 \
        --sit=-2000,2500,-500,4500,900,12
    scenario pairs "$seed" 1 --people 0 --pair=-2500,3900,2500,3900,1100,500 \
        --pass=-2500,4700,2500,4700,1200,400
    scenario two-cameras "$seed" 2 --people 5
done

args=()
[ -n "$minCounting" ] && args+=(--min-counting "$minCounting")
if [ -n "$trace" ]; then
    mkdir -p "$trace"
    args+=(--trace "$trace")
fi
"$eval" "${args[@]}" "${folders[@]}"
