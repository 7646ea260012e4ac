#!/usr/bin/env bash
# The window with its port open, each program given in turn in the same run
# (a build before a change and after it): CPU as a share of one core over
# SECONDS on the simulated board and on a pseudo-terminal (answered by the
# tests' preloaded board, carte_pty), before opening and after "Fermer"; then
# how long a change of the board's inputs takes to reach the screen, on a
# scripted board (bench/latence_ecran.c reads the D3 box back from the X
# server). Runs under an X server of its own and presses the switch with
# xdotool. By hand, from the worktree:
#
#   xvfb-run -a -s '-screen 0 1024x768x24' bench/cpu_fenetre.sh SECONDS CARTE_PTY.so \
#       before=/tmp/before/build/src/tessivo after=build/src/tessivo [EXTRA OPTIONS...]
#
# Each program is NAME=PATH; words after them starting with -- are given to
# every window (e.g. --cadence 0). Prints a Markdown table.
set -euo pipefail
duree=$1
carte_pty=$(realpath "$2")
shift 2
programmes=()
options=()
for a in "$@"; do
    case $a in
    --*) options+=("$a") ;;
    *=*) programmes+=("$a") ;;
    *) options+=("$a") ;;
    esac
done
ici=$(dirname "$(realpath "$0")")
dossier=$(mktemp -d)
pid=
pty_pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; [ -n "$pty_pid" ] && kill "$pty_pid" 2>/dev/null; rm -rf "$dossier"' EXIT
cc -O2 -o "$dossier/latence_ecran" "$ici/latence_ecran.c" -lX11

# A pseudo-terminal held open for the run; its name on the first line.
python3 -c 'import os, sys, time
m, s = os.openpty()
print(os.ttyname(s), flush=True)
time.sleep(100000)' >"$dossier/pty" &
pty_pid=$!
until [ -s "$dossier/pty" ]; do sleep 0.1; done
pty=$(head -n 1 "$dossier/pty")
echo 0 >"$dossier/octet"

ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
cpu() {
    local avant apres t0 t1
    avant=$(ticks)
    t0=$(date +%s.%N)
    sleep "$1"
    apres=$(ticks)
    t1=$(date +%s.%N)
    awk -v a="$avant" -v b="$apres" -v t0="$t0" -v t1="$t1" -v hz="$(getconf CLK_TCK)" \
        'BEGIN { printf "%.2f %%", 100 * (b - a) / hz / (t1 - t0) }'
}
lancer() { # board device, [preload]
    printf '[COM]\nCOM=COM1\nCOM1=%s\n[HTTP]\nENVOI=0\n' "$1" >"$dossier/Parametrage.ini"
    (cd "$dossier" && exec env ${2:+LD_PRELOAD=$2 TESSIVO_CARTE_PTY=$pty TESSIVO_CARTE_OCTET=$dossier/octet} \
        QT_QPA_PLATFORM=xcb HOME="$dossier" ./tessivo "${options[@]}" 2>>"$dossier/journal") &
    pid=$!
    fenetre=$(xdotool search --sync --onlyvisible --pid "$pid" --name '^Tessivo$' | head -n 1)
    sleep 1
}
appuyer() { xdotool mousemove --window "$fenetre" 98 25 click 1; sleep 0.5; }
arreter() { kill "$pid"; wait "$pid" 2>/dev/null || true; pid=; }

echo "Load average at the start: $(cut -d' ' -f1-3 /proc/loadavg); ${duree} s a figure; options: ${options[*]:-none}"
echo
echo "| program | board | before opening | port open | after \"Fermer\" | load |"
echo "|---|---|---|---|---|---|"
for p in "${programmes[@]}"; do
    nom=${p%%=*}
    cp "$(realpath "${p#*=}")" "$dossier/tessivo"
    for carte in simulation pty; do
        if [ "$carte" = pty ]; then lancer "$pty" "$carte_pty"; else lancer simulation; fi
        a=$(cpu 5)
        appuyer
        b=$(cpu "$duree")
        appuyer
        c=$(cpu 5)
        arreter
        echo "| $nom | $carte | $a | $b | $c | $(cut -d' ' -f1 /proc/loadavg) |"
    done
done
echo
echo "| program | changes to the screen | p50 | p90 | p99 | max |"
echo "|---|---|---|---|---|---|"
for p in "${programmes[@]}"; do
    nom=${p%%=*}
    cp "$(realpath "${p#*=}")" "$dossier/tessivo"
    lancer "script:$dossier/entrees"
    echo 0 >"$dossier/entrees"
    appuyer
    # The D3 box: the inputs' group is at (2, -2) in the window's layout.
    "$dossier/latence_ecran" "$fenetre" "$dossier/entrees" 200 121 54 15 18 >"$dossier/latences"
    arreter
    sort -n "$dossier/latences" | awk -v nom="$nom" '{ v[NR] = $1 } END {
        printf "| %s | %d | %.1f ms | %.1f ms | %.1f ms | %.1f ms |\n", nom, NR,
            v[int(NR * 0.5)] / 1000, v[int(NR * 0.9)] / 1000, v[int(NR * 0.99)] / 1000, v[NR] / 1000 }'
done
if grep -q . "$dossier/journal"; then
    echo
    echo "The windows' standard error:"
    sort "$dossier/journal" | uniq -c
fi
