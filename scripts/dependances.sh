#!/usr/bin/env bash
# Installs the Debian packages Tessivo needs to build, run and test.
set -euo pipefail

paquets=(
    cmake ninja-build g++ pkg-config
    qt6-base-dev qt6-base-dev-tools qt6-serialport-dev libqt6serialport6
    # The window reads the font configuration early, on a thread of its own.
    libfontconfig-dev
    fonts-liberation
    python3 openssl
    desktop-file-utils
    xvfb xauth imagemagick xdotool x11-utils
    libsqlite3-dev libqt6sql6-sqlite libqt6sql6-psql postgresql libjs-chart.js chromium curl libcrypt-dev
    libsystemd-dev systemd
    dpkg-dev file scdoc lintian man-db
    libmosquitto-dev mosquitto mosquitto-clients
    msmtp python3-aiosmtpd
    prometheus
    # The names check (tests/names.py): ctags and the word lists.
    universal-ctags wfrench wamerican
    mingw-w64
    # The Windows build (scripts/windows.sh) and its tests under Wine.
    nsis tcl wine wine64
)

manquants=()
for p in "${paquets[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || manquants+=("$p")
done
[ ${#manquants[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${manquants[@]}"
