#!/usr/bin/env bash
# A live demo: Tessivo on the simulated board, reporting every 5 seconds to
# the report server on loopback, which this script starts and stops, and
# whose history page it prints the address of; the board's inputs count up
# once a second, and each change is reported as it happens, between the
# periodic reports. The demo runs its own copy of the program in
# <build>/demo with its own Parametrage.ini beside it and its own queue of
# reports, so a user's settings and queue are never touched.
#
#   scripts/demo.sh [build folder]
#
# On an X display it presses "Ouvrir" itself (xdotool). For checks (CTest
# runs it under Xvfb): with TESSIVO_DEMO_SECONDES=N it lets the demo run N
# seconds, closes it as a session end would (SIGTERM) and fails unless
# reports arrived (in the CSV export and in the server's SQLite base), change
# reports among them between two periodic ones, and the settings were saved. TESSIVO_DEMO_CAPTURE=file.png
# also keeps a screenshot of the window.
set -euo pipefail
construit=$(realpath "${1:-build}")
demo="$construit/demo"
mkdir -p "$demo"
cp "$construit/src/tessivo" "$demo/tessivo"
csv="$demo/rapports.csv"
base="$demo/rapports.sqlite"
journal="$demo/recepteur.log"
rm -f "$csv" "$journal" "$base" "$base-wal" "$base-shm"
# The window's queue of reports (REPRISE=1 below), here rather than in the
# user's: emptied, so that no report of an earlier demo goes out again.
rm -rf "$demo/etat"

"$construit/src/server/tessivo-recepteur" --port 0 --csv "$csv" --base "$base" \
    > >(tee "$journal") 2>&1 &
recepteur=$!
arreter() {
    kill "$recepteur" 2>/dev/null || true
    wait "$recepteur" 2>/dev/null || true
    if [ -f "$csv" ]; then
        echo "Rapports reçus : $(($(wc -l < "$csv") - 1)) (dans $csv)"
    fi
}
trap arreter EXIT

port=""
for _ in $(seq 100); do
    port=$(sed -n 's/^ecoute sur 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$journal" 2>/dev/null || true)
    [ -n "$port" ] && break
    sleep 0.1
done
[ -n "$port" ] || { echo "Le récepteur n'a pas démarré." >&2; exit 1; }

cat > "$demo/Parametrage.ini" <<EOF
[COM]
COM=COM1
; COM1 is the simulated board here: its inputs count up once a second.
COM1=simulation
[HTTP]
LOGIN=demo
PASS=demo
ENVOI=1
PERIODE=5
; A report at each change besides the periodic ones, kept on disk until
; the server takes it.
REPRISE=1
CHANGEMENT=1
ADRESSE=http://127.0.0.1:$port/tessivo.php
EOF
# Dated far back, so the check below sees whether closing saved it.
touch -d @0 "$demo/Parametrage.ini"

XDG_STATE_HOME="$demo/etat" "$demo/tessivo" &
programme=$!

# Press "Ouvrir" for the user, where the window can be found on an X display
# (xdotool); the pointer goes back where it was. Elsewhere, they press it.
ouvert=""
if [ -n "${DISPLAY:-}" ] && command -v xdotool >/dev/null; then
    delai=5
    [ -n "${TESSIVO_DEMO_SECONDES:-}" ] && delai=30
    fenetre=$(timeout "$delai" xdotool search --sync --onlyvisible --name '^Tessivo$' 2>/dev/null |
        head -n 1 || true)
    if [ -n "$fenetre" ]; then
        # "Ouvrir": 64,16 63x22 in the group box, which sits at 3,-2 in the window.
        pointeur=$(xdotool getmouselocation | sed 's/x:\([0-9]*\) y:\([0-9]*\).*/\1 \2/')
        xdotool mousemove --window "$fenetre" 98 25 click 1 && ouvert=1
        # shellcheck disable=SC2086
        xdotool mousemove $pointeur || true
    fi
fi
if [ -n "$ouvert" ]; then
    echo "Démo : le port simulé COM1 est ouvert ; un rapport part toutes les 5 secondes,"
else
    echo "Démo : appuyez sur « Ouvrir » ; un rapport partira toutes les 5 secondes,"
fi
echo "et un autre à chaque changement des entrées (une fois par seconde ici),"
echo "vers le récepteur (127.0.0.1:$port), qui les affiche ici. Fermez la fenêtre pour finir."
echo "Historique dans le navigateur : http://127.0.0.1:$port/"

if [ -z "${TESSIVO_DEMO_SECONDES:-}" ]; then
    wait "$programme" || true
    exit 0
fi

# The check: the real program in a real X session, driven by the mouse.
[ -n "$ouvert" ] || { echo "La fenêtre de la démo est introuvable." >&2; exit 1; }
sleep "$TESSIVO_DEMO_SECONDES"
if [ -n "${TESSIVO_DEMO_CAPTURE:-}" ]; then
    import -window root -crop 239x297+361+214 +repage "$TESSIVO_DEMO_CAPTURE"
fi
kill -TERM "$programme"
wait "$programme"

# The history page's data, from the SQLite base, while the server still runs.
etat=$(curl -s "http://127.0.0.1:$port/api/etat" || true)
case "$etat" in
*'"login":"demo"'*) ;;
*) echo "La base du récepteur n'a pas les rapports de la démo : $etat" >&2; exit 1 ;;
esac
# Read whole before it is searched: grep -q would leave at the first match,
# and curl, still writing, would fail the pipe.
page=$(curl -s "http://127.0.0.1:$port/" || true)
case "$page" in
*'historique des rapports'*) ;;
*) echo "La page d'historique ne s'affiche pas." >&2; exit 1 ;;
esac

recus=$(($(wc -l < "$csv") - 1))
if [ "$recus" -lt 2 ]; then
    echo "La démo n'a reçu que $recus rapport(s)." >&2
    exit 1
fi
# Change reports (CHANGEMENT, the export's eighth column, not empty) between
# two periodic ones, in the order of their times.
export=$(curl -s "http://127.0.0.1:$port/export.csv?login=demo&debut=0&fin=99999999999999" || true)
entre=$(printf '%s\n' "$export" | awk -F';' '
    NR > 1 && NF >= 9 {
        if ($8 == "") { if (periodiques++ > 0) { entre += attente } attente = 0 }
        else if (periodiques > 0) { attente++ }
    }
    END { print entre + 0 }')
if [ "$entre" -lt 1 ]; then
    echo "Aucun rapport de changement entre deux rapports périodiques :" >&2
    printf '%s\n' "$export" >&2
    exit 1
fi
echo "Rapports de changement entre deux rapports périodiques : $entre"
if [ "$(stat -c %Y "$demo/Parametrage.ini")" -eq 0 ] || ! grep -q '^COM1=simulation$' "$demo/Parametrage.ini"; then
    echo "Les paramètres de la démo n'ont pas été enregistrés à la fermeture." >&2
    exit 1
fi
echo "demo: ok"
