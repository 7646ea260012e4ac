#!/usr/bin/env bash
# Installs what Tessivo needs, builds it and starts the live demo: the program
# on the simulated board, reporting to the local receiver (scripts/demo.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/dependances.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
# Only what the demo runs: the window and the receiver. The tests, the
# benchmarks and the service are built by scripts/tests.sh, so a newcomer sees
# the window in a fraction of the time a whole build takes.
cmake --build build --parallel --target tessivo tessivo-recepteur
exec scripts/demo.sh build
