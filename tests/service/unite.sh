#!/usr/bin/env bash
# Installs the systemd unit into a scratch prefix and checks it with
# systemd-analyze verify, which also checks that ExecStart names a program.
#   tests/service/unite.sh <build folder>
set -euo pipefail
construit=$1
if ! command -v systemd-analyze >/dev/null; then
    echo "systemd-analyze is not installed (Debian: systemd): unit not checked"
    exit 77
fi
racine=$(mktemp -d)
trap 'rm -rf "$racine"' EXIT

cmake --install "$construit" --prefix "$racine/usr" --component service >/dev/null
unite="$racine/usr/lib/systemd/system/tessivo.service"
[ -s "$unite" ] || { echo "not installed: $unite"; exit 1; }
grep -qx "ExecStart=$racine/usr/bin/tessivo-service --parametres \${CREDENTIALS_DIRECTORY}/Parametrage.ini" "$unite" \
    || { echo "ExecStart does not name the installed program:"; grep ExecStart "$unite"; exit 1; }

programme="$racine/usr/bin/tessivo-service"
[ -x "$programme" ] || { echo "not installed: $programme"; exit 1; }
"$programme" --version | grep -q '^tessivo-service ' || { echo "$programme --version"; exit 1; }

# Documentation= names the manual page, installed beside the program (none
# without scdoc).
man=(--man=yes)
if [ ! -s "$racine/usr/share/man/man1/tessivo-service.1.gz" ]; then
    echo "no manual page installed (scdoc missing?): Documentation= not checked"
    man=(--man=no)
fi
# verify returns 0 on unknown keys and values it ignores: any word about our
# unit is a fault.
sortie=$(MANPATH="$racine/usr/share/man:" systemd-analyze verify "${man[@]}" "$unite" 2>&1) ||
    { echo "$sortie"; exit 1; }
if grep -q 'tessivo' <<<"$sortie"; then
    echo "$sortie"
    exit 1
fi
echo "unit: ok"
