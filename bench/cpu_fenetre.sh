#!/usr/bin/env bash
# CPU used by the window on the simulated board: before any opening, while
# the port is open, and after "Fermer". Runs the given program under an X
# server of its own and presses the switch with xdotool. By hand:
#
#   xvfb-run -a bench/cpu_fenetre.sh build/src/shell/tessivo [seconds]
set -euo pipefail
programme=$(realpath "$1")
duree=${2:-5}
dossier=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$dossier"' EXIT
cp "$programme" "$dossier/tessivo"
printf '[COM]\nCOM=COM1\nCOM1=simulation\n[HTTP]\nENVOI=0\n' > "$dossier/Parametrage.ini"
QT_QPA_PLATFORM=xcb "$dossier/tessivo" &
pid=$!
fenetre=$(xdotool search --sync --onlyvisible --name '^Tessivo$' | head -n 1)

ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
mesurer() {
    local avant apres
    avant=$(ticks)
    sleep "$duree"
    apres=$(ticks)
    # Clock ticks (100 a second) over the span, as a share of one core.
    echo "$1: $(( (apres - avant) * 100 / (duree * $(getconf CLK_TCK)) )) % of one core"
}
sleep 1
mesurer "before opening"
xdotool mousemove --window "$fenetre" 98 25 click 1
sleep 0.5
mesurer "port open"
xdotool mousemove --window "$fenetre" 98 25 click 1
sleep 0.5
mesurer "after closing"
