#!/usr/bin/env bash
# Builds the Debian package from a built folder, unpacks it into a scratch root (never onto this
# machine), runs the installed depthwatch there with the installed default configuration against
# the installed camera simulator, and reads a page and a picture from it. Then checks the unit
# with systemd-analyze verify and the package with lintian, where they are available.
# Usage: packaging/check-package.sh BUILD_FOLDER
set -euo pipefail
build=$(cd "${1:?build folder}" && pwd)
scratch=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$scratch"
}
trap cleanup EXIT
fail() {
    echo "FAILED: $*" >&2
    exit 1
}

echo "-- cmake --install below another prefix"
local_prefix="$scratch/local"
cmake --install "$build" --prefix "$local_prefix" >"$scratch/install.log"
grep -q "\"WebRoot\": \"$local_prefix/share/depthwatch/www\"" "$local_prefix/etc/depthwatch/config.json" ||
    fail "the installed configuration does not point at the installed pages"
grep -q "^ExecStart=$local_prefix/bin/depthwatch $local_prefix/etc/depthwatch/config.json\$" \
    "$local_prefix/lib/systemd/system/depthwatch.service" || fail "the unit runs another program"
[ -f "$local_prefix/share/depthwatch/www/public/index.html" ] || fail "no pages installed"
# The charting library the history page loads: a copy of node_modules' file, not a link.
chart_library=share/depthwatch/www/public/lib/uplot/uPlot.esm.js
[ -f "$local_prefix/$chart_library" ] && [ ! -L "$local_prefix/$chart_library" ] ||
    fail "no charting library installed (a file, not a link)"
# A second install keeps the configuration a user edited.
echo '{"CONFIG": {"Title": "edited"}}' >"$local_prefix/etc/depthwatch/config.json"
cmake --install "$build" --prefix "$local_prefix" >"$scratch/install.log"
grep -q edited "$local_prefix/etc/depthwatch/config.json" || fail "an edited configuration was replaced"
echo "installed, and an edited configuration kept on the next install"

echo "-- cpack"
(cd "$build" && cpack -G DEB -B "$scratch/package" >"$scratch/cpack.log" 2>&1) ||
    { cat "$scratch/cpack.log"; fail "cpack"; }
deb=$(ls "$scratch"/package/depthwatch_*.deb)
echo "$(basename "$deb")"

echo "-- control: dependencies from the binaries, conffile, maintainer scripts"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for library in libc6 libstdc++6 libmosquitto1 libcurl4 adduser; do
    [[ "$depends" == *"$library"* ]] || fail "Depends lacks $library"
done
dpkg-deb -e "$deb" "$scratch/control"
grep -qx /etc/depthwatch/config.json "$scratch/control/conffiles" || fail "no conffile"
for script in postinst prerm postrm; do
    [ -x "$scratch/control/$script" ] || fail "no executable $script"
    sh -n "$scratch/control/$script" || fail "$script does not parse"
done
grep -q "adduser --system" "$scratch/control/postinst" || fail "postinst creates no user"

echo "-- unpacked into a scratch root"
root="$scratch/root"
dpkg-deb -x "$deb" "$root"
for file in usr/bin/depthwatch usr/bin/depthwatch-sim usr/bin/ppm2jpeg etc/depthwatch/config.json \
    lib/systemd/system/depthwatch.service usr/share/depthwatch/www/public/index.html \
    usr/share/man/man1/depthwatch.1.gz usr/share/doc/depthwatch/copyright "usr/$chart_library" \
    usr/share/depthwatch/www/public/lib/uplot/uPlot.min.css; do
    [ -e "$root/$file" ] || fail "/$file is not in the package"
done
[ -z "$(find "$root" -type l -path '*/www/*')" ] || fail "links among the installed pages"
grep -q '"WebRoot": "/usr/share/depthwatch/www"' "$root/etc/depthwatch/config.json" ||
    fail "the default configuration does not point at the installed pages"
help=$("$root/usr/bin/depthwatch" --help)
[[ "$help" == *"/etc/depthwatch/config.json"* ]] ||
    fail "--help does not name the installed configuration"

echo "-- the installed service on the installed configuration, against the simulator"
# The configuration as installed, moved into the scratch root: its absolute web root gets the
# root's folder in front, and free ports replace the fixed ones (other services may hold them).
"$root/usr/bin/depthwatch-sim" serve --listen 127.0.0.1:0 >"$scratch/sim.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
    grep -q "listening on" "$scratch/sim.log" && break
    sleep 0.1
done
camera=$(sed -n 's/^listening on //p' "$scratch/sim.log")
[ -n "$camera" ] || { cat "$scratch/sim.log"; fail "the simulator did not start"; }
port=$(node -e 'const s = require("net").createServer().listen(0, "127.0.0.1", () => {
    console.log(s.address().port); s.close(); });')
config="$root/etc/depthwatch/config.json"
jq --arg root "$root" --arg camera "$camera" --argjson port "$port" \
    '.CONFIG.WebRoot = $root + .CONFIG.WebRoot | .CONFIG.RequestPort = $port |
     .SENSOR_001.IpAddress = $camera' "$config" >"$config.new"
mv "$config.new" "$config"
work="$root/var/lib/depthwatch"
mkdir -p "$work"
(cd "$work" && exec "$root/usr/bin/depthwatch" "$config" >"$scratch/service.log" 2>&1) &
service=$!
pids+=("$service")
base="http://127.0.0.1:$port"
page_ok=0
library_ok=0
picture_ok=0
for _ in $(seq 200); do
    if [ $page_ok = 0 ] && curl -sf "$base/public/index.html" -o "$scratch/index.html" 2>/dev/null; then
        cmp -s "$scratch/index.html" "$root/usr/share/depthwatch/www/public/index.html" && page_ok=1
    fi
    if [ $picture_ok = 0 ] && curl -sf -m 5 "$base/tof1_ir.jpeg" -o "$scratch/ir.jpeg" 2>/dev/null; then
        # A JPEG begins with the start-of-image marker FF D8.
        [ "$(head -c 2 "$scratch/ir.jpeg" | od -An -tx1 | tr -d ' ')" = ffd8 ] && picture_ok=1
    fi
    if [ $library_ok = 0 ] &&
        curl -sf "$base/public/lib/uplot/uPlot.esm.js" -o "$scratch/uPlot.esm.js" 2>/dev/null; then
        cmp -s "$scratch/uPlot.esm.js" "$root/usr/$chart_library" && library_ok=1
    fi
    [ $page_ok = 1 ] && [ $library_ok = 1 ] && [ $picture_ok = 1 ] && break
    kill -0 "$service" 2>/dev/null || break
    sleep 0.1
done
[ $page_ok = 1 ] || { cat "$scratch/service.log"; fail "no page from the installed service"; }
[ $library_ok = 1 ] || { cat "$scratch/service.log"; fail "no charting library from the installed service"; }
[ $picture_ok = 1 ] || { cat "$scratch/service.log"; fail "no picture from the installed service"; }
echo "page, charting library and picture read from $base"
[ -f "$work/config_backup.json" ] || fail "no backup in the working folder"
# Every metric the installed Grafana dashboard queries is one the service exports.
dashboard="$root/usr/share/doc/depthwatch/grafana-dashboard.json"
jq -e '.panels | length > 0' "$dashboard" >/dev/null || fail "the dashboard is not JSON"
curl -sf "$base/metrics" -o "$scratch/metrics.txt" || fail "no /metrics"
for metric in $(jq -r '.panels[].targets[].expr' "$dashboard" | grep -o 'depthwatch_[a-z_]*' | sort -u); do
    grep -q "^$metric[{ ]" "$scratch/metrics.txt" || fail "the dashboard queries $metric, not in /metrics"
done
echo "every metric of the dashboard is in /metrics"
kill -TERM "$service"
status=0
wait "$service" || status=$?
[ $status = 0 ] || { cat "$scratch/service.log"; fail "exit status $status after SIGTERM"; }
echo "stopped cleanly on SIGTERM"

if command -v systemd-analyze >/dev/null; then
    echo "-- systemd-analyze verify"
    # The unit as installed, its program path moved into the scratch root (verify checks that
    # the program exists and that the manual page it names opens).
    sed "s|^ExecStart=/|ExecStart=$root/|" "$root/lib/systemd/system/depthwatch.service" \
        >"$scratch/depthwatch.service"
    MANPATH="$root/usr/share/man" systemd-analyze verify "$scratch/depthwatch.service"
    echo "unit verified"
else
    echo "-- systemd-analyze not available: unit not verified"
fi

if command -v lintian >/dev/null; then
    echo "-- lintian"
    lintian --tag-display-limit 0 "$deb" >"$scratch/lintian.log" 2>&1 || true
    grep -v "running with root privileges" "$scratch/lintian.log" || true
    if grep -q "^E: " "$scratch/lintian.log"; then fail "lintian errors"; fi
    echo "no lintian errors"
else
    echo "-- lintian not available: package not checked"
fi
echo "package checked"
