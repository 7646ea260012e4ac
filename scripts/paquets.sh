#!/usr/bin/env bash
# Builds the Debian packages, tessivo and tessivo-recepteur, into
# <build folder>/paquets/ (the programs and manual pages only, not the tests).
#   scripts/paquets.sh [build folder, build/ by default]
set -euo pipefail
cd "$(dirname "$0")/.."
construit=${1:-build}
scripts/dependances.sh
if [ ! -f "$construit/CMakeCache.txt" ]; then
    cmake -S . -B "$construit" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$construit" --target paquets
ls -l "$construit"/paquets/*.deb
