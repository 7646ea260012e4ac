#!/usr/bin/env bash
# Installs what Tessivo needs, builds it and starts the live demo: the program
# on the simulated board, reporting to the local receiver (scripts/demo.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/dependances.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build --parallel
exec scripts/demo.sh build
