#!/usr/bin/env bash
# Installs what Tessivo needs, builds it and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/dependances.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build --parallel
exec build/src/tessivo
