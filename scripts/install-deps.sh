#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need. Idempotent: it only
# asks apt for what is missing, so a second run is quick and needs no network.
set -euo pipefail

packages=(
    cmake
    g++
    make
    pkg-config
    nlohmann-json3-dev
    libgtest-dev
    libgmock-dev
    libbenchmark-dev
    libturbojpeg0-dev
    libopencv-imgcodecs-dev
    libcurl4-openssl-dev
    libmosquitto-dev
    libopenni2-dev
    libopenni-dev
    mosquitto
    mosquitto-clients
    dpkg-dev
    fakeroot
    lintian
    jq
    curl
    systemd
    nodejs
    chromium
    ffmpeg
    wrk
    nginx
    clang-14
    libclang-rt-14-dev
    clang-format-14
    clang-tidy-14
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if ((${#missing[@]} > 0)); then
    echo "Installing: ${missing[*]}"
    SUDO=""
    if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
    $SUDO apt-get update
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
