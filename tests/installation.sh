#!/usr/bin/env bash
# Installs a build into a scratch prefix, checks what a desktop needs (the
# program, its menu entry, its icons) and that the installed copy keeps its
# settings in the user's configuration folder, not beside itself.
#   tests/installation.sh <build folder>
set -euo pipefail
construit=$1
racine=$(mktemp -d)
trap 'rm -rf "$racine"' EXIT

cmake --install "$construit" --prefix "$racine/usr" >/dev/null
for f in bin/tessivo bin/tessivo-recepteur share/applications/tessivo.desktop \
         share/icons/hicolor/scalable/apps/tessivo.svg \
         share/icons/hicolor/{16x16,32x32,48x48,64x64,128x128,256x256}/apps/tessivo.png; do
    [ -s "$racine/usr/$f" ] || { echo "not installed: $f"; exit 1; }
done
if command -v desktop-file-validate >/dev/null; then
    desktop-file-validate "$racine/usr/share/applications/tessivo.desktop"
fi
grep -qx 'Exec=tessivo' "$racine/usr/share/applications/tessivo.desktop"
grep -qx 'Icon=tessivo' "$racine/usr/share/applications/tessivo.desktop"
# The autostart entry a user copies: valid, and it opens the port.
autostart="$racine/usr/share/tessivo/tessivo-autostart.desktop"
[ -s "$autostart" ] || { echo "not installed: share/tessivo/tessivo-autostart.desktop"; exit 1; }
if command -v desktop-file-validate >/dev/null; then
    desktop-file-validate "$autostart"
fi
grep -qx 'Exec=tessivo --ouvrir' "$autostart"

# Run the installed copy (as root here, who could write beside it) and stop it
# the way a session end does; it must save into ~/.config/Tessivo.
export HOME="$racine/maison" XDG_CONFIG_HOME="$racine/maison/.config"
export QT_QPA_PLATFORM=offscreen
"$racine/usr/bin/tessivo" &
pid=$!
# Wait until it handles SIGTERM (bit 15 of its caught-signals mask), so the
# signal cannot arrive before the program is ready for it.
for _ in $(seq 300); do
    masque=$(awk '/^SigCgt:/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
    (( (16#$masque >> 14) & 1 )) && break
    sleep 0.1
done
kill -TERM "$pid"
wait "$pid"

ini="$XDG_CONFIG_HOME/Tessivo/Parametrage.ini"
[ -f "$ini" ] || { echo "no settings in $ini"; ls -laR "$racine"; exit 1; }
grep -q '^PERIODE=60' "$ini"
[ ! -e "$racine/usr/bin/Parametrage.ini" ] || { echo "settings written beside the installed copy"; exit 1; }
echo "installation: ok"
