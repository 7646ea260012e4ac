#!/usr/bin/env bash
# A live demo: Tessivo on the simulated board, reporting every 5 seconds to
# the report receiver on loopback, which this script starts and stops. The
# demo runs its own copy of the program in <build>/demo with its own
# Parametrage.ini beside it, so a user's settings are never touched.
#
#   scripts/demo.sh [build folder]
#
# For checks (CTest runs it under Xvfb): with TESSIVO_DEMO_SECONDES=N the
# script presses "Ouvrir" itself (xdotool), lets the demo run N seconds,
# closes it as a session end would (SIGTERM) and fails unless reports arrived
# and the settings were saved. TESSIVO_DEMO_CAPTURE=file.png also keeps a
# screenshot of the window.
set -euo pipefail
construit=$(realpath "${1:-build}")
demo="$construit/demo"
mkdir -p "$demo"
cp "$construit/src/tessivo" "$demo/tessivo"
csv="$demo/rapports.csv"
journal="$demo/recepteur.log"
rm -f "$csv" "$journal"

"$construit/tools/recepteur/tessivo-recepteur" --port 0 --csv "$csv" > >(tee "$journal") 2>&1 &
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
ADRESSE=http://127.0.0.1:$port/tessivo.php
EOF
# Dated far back, so the check below sees whether closing saved it.
touch -d @0 "$demo/Parametrage.ini"

echo "Démo : appuyez sur « Ouvrir » ; un rapport part toutes les 5 secondes vers le récepteur"
echo "(127.0.0.1:$port), qui les affiche ici. Fermez la fenêtre pour finir."

if [ -z "${TESSIVO_DEMO_SECONDES:-}" ]; then
    "$demo/tessivo"
    exit 0
fi

# The check: the real program in a real X session, driven by the mouse.
"$demo/tessivo" &
programme=$!
fenetre=$(timeout 30 xdotool search --sync --onlyvisible --name '^Tessivo$' | head -n 1)
# "Ouvrir": 64,16 63x22 in the group box, which sits at 3,-2 in the window.
xdotool mousemove --window "$fenetre" 98 25 click 1
sleep "$TESSIVO_DEMO_SECONDES"
if [ -n "${TESSIVO_DEMO_CAPTURE:-}" ]; then
    import -window root -crop 239x297+361+214 +repage "$TESSIVO_DEMO_CAPTURE"
fi
kill -TERM "$programme"
wait "$programme"

recus=$(($(wc -l < "$csv") - 1))
if [ "$recus" -lt 2 ]; then
    echo "La démo n'a reçu que $recus rapport(s)." >&2
    exit 1
fi
if [ "$(stat -c %Y "$demo/Parametrage.ini")" -eq 0 ] || ! grep -q '^COM1=simulation$' "$demo/Parametrage.ini"; then
    echo "Les paramètres de la démo n'ont pas été enregistrés à la fermeture." >&2
    exit 1
fi
echo "demo: ok"
