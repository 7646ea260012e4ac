#!/usr/bin/env bash
# Makes the pictures of the README and the guides again, from the demo
# (scripts/demo.sh) on an X server of its own:
#   docs/fenetre.png    the window on the simulated board, reporting to the
#                       receiver, its reply shown
#   docs/recepteur.png  the receiver's history page of those reports, in
#                       headless Chromium, in French (24-hour times): the
#                       board's card, the demo's period (its address names
#                       board and period), its events, its last reports and
#                       the alerts, the whole page
#
#   scripts/captures.sh [build folder, build/ by default] [seconds of demo, 40 by default]
#
# The window and the receiver must be built (scripts/demarrer.sh builds them);
# Xvfb, xdotool, ImageMagick and Chromium come from scripts/dependances.sh.
set -euo pipefail
racine=$(cd "$(dirname "$0")/.." && pwd)
construit=$(realpath "${1:-build}")
secondes=${2:-40}

# Everything below runs on a screen of its own, the size and dpi the demo's
# test uses, so that the pictures do not depend on the desktop they are made on.
if [ -z "${TESSIVO_CAPTURES_ECRAN:-}" ]; then
    export TESSIVO_CAPTURES_ECRAN=1
    exec xvfb-run -a -s "-screen 0 1280x1024x24 -dpi 96 -nolisten tcp" \
        "$0" "$construit" "$secondes"
fi

for programme in "$construit/src/tessivo" "$construit/src/server/tessivo-recepteur"; do
    [ -x "$programme" ] || {
        echo "$programme manque : construisez d'abord (scripts/demarrer.sh, ou cmake --build $construit --target tessivo tessivo-recepteur)." >&2
        exit 1
    }
done

export QT_QPA_PLATFORM=xcb QT_LOGGING_RULES='qt.qpa.*=false'
travail=$(mktemp -d)
journal="$travail/demo.log"
"$racine/scripts/demo.sh" "$construit" > "$journal" 2>&1 &
demo=$!
terminer() {
    # The window closed as a session end would (SIGTERM): the demo then stops
    # its receiver and says what it received. Before the window runs, the
    # demo's own children (the receiver) are stopped instead.
    local programme
    programme=$(pgrep -P "$demo" -x tessivo || true)
    if [ -n "$programme" ]; then
        kill -TERM "$programme" 2>/dev/null || true
    else
        pkill -TERM -P "$demo" 2>/dev/null || true
    fi
    wait "$demo" 2>/dev/null || true
    rm -rf "$travail"
}
trap terminer EXIT

# The demo's last line names the page once the receiver listens and the
# window was looked for.
adresse=""
for _ in $(seq 600); do
    adresse=$(sed -n 's/^Historique dans le navigateur : \(http:[^ ]*\)$/\1/p' "$journal")
    [ -n "$adresse" ] && break
    kill -0 "$demo" 2>/dev/null || break
    sleep 0.1
done
[ -n "$adresse" ] || { echo "La démo n'a pas démarré :" >&2; cat "$journal" >&2; exit 1; }

fenetre=$(timeout 60 xdotool search --sync --onlyvisible --name '^Tessivo$' | head -n 1 || true)
[ -n "$fenetre" ] || { echo "La fenêtre de la démo est introuvable." >&2; exit 1; }
# On a loaded machine the window may show after the demo gave up looking for
# it: "Ouvrir" is then pressed here (64,16 in the group box at 3,-2).
if grep -q 'appuyez sur « Ouvrir »' "$journal"; then
    xdotool mousemove --window "$fenetre" 98 25 click 1
fi

echo "Démo en cours ($secondes s) : $adresse"
debut=$(date +%s%3N)
sleep "$secondes"
recus=$(($(wc -l < "$construit/demo/rapports.csv") - 1))
[ "$recus" -ge 2 ] || { echo "La démo n'a reçu que $recus rapport(s)." >&2; exit 1; }

# No date chunks: the same picture makes the same file.
sans_date=(-define 'png:exclude-chunks=date,time')
import -window "$fenetre" "${sans_date[@]}" "$racine/docs/fenetre.png"

# French, with the page's 24-hour times; a profile of its own; the page's
# scripts given a few seconds of virtual time to draw the charts.
env -u LD_PRELOAD LANG=fr_FR.UTF-8 LANGUAGE=fr_FR:fr \
    chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync \
    --lang=fr-FR --hide-scrollbars --window-size=1280,1900 --virtual-time-budget=8000 \
    --user-data-dir="$travail/profil" --screenshot="$travail/page.png" \
    "${adresse%/}/#carte=demo&du=$((debut - 5000))&au=$(($(date +%s%3N) + 1000))" \
    > "$travail/chromium.log" 2>&1 || {
    echo "Chromium n'a pas pu prendre la page :" >&2
    cat "$travail/chromium.log" >&2
    exit 1
}
convert "$travail/page.png" "${sans_date[@]}" "$racine/docs/recepteur.png"

echo "Rapports reçus : $recus"
echo "Images : docs/fenetre.png ($(identify -format '%wx%h' "$racine/docs/fenetre.png")), docs/recepteur.png ($(identify -format '%wx%h' "$racine/docs/recepteur.png"))"
