#!/usr/bin/env bash
# Builds Tessivo for Windows (scripts/windows.sh), then twice for Linux (a
# normal build, then one with AddressSanitizer and UndefinedBehaviorSanitizer),
# warnings as errors, and runs every test on both, the Windows build's under
# Wine with the normal one.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/dependances.sh

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

construire_et_tester() {
    local dossier=$1; shift
    cmake -S . -B "$dossier" -G Ninja "$@"
    cmake --build "$dossier" --parallel
    ctest --test-dir "$dossier" --output-on-failure --parallel 2
}

# The Windows build first: the normal build's suite runs it under Wine.
scripts/windows.sh build-windows
construire_et_tester build -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTESSIVO_WINDOWS_BUILD="$PWD/build-windows"
construire_et_tester build-asan -DCMAKE_BUILD_TYPE=Debug -DTESSIVO_SANITIZE=ON
