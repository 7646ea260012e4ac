#!/usr/bin/env bash
# Builds the Debian packages from a build folder, has lintian check them,
# installs them on this machine with apt, runs the installed programs from
# their installed paths, the units' own command lines included, checks the
# units, the manual pages and the maintainer scripts' work, then purges them
# and compares the machine's files with those before.
#   tests/paquets/paquets.sh <build folder> <version>
# Needs root (as in CI). Purges whatever happens, once it has installed.
set -euo pipefail
construit=$(realpath "$1")
version=$2

passer() { echo "$1: packages not checked"; exit 77; }
[ "$(id -u)" -eq 0 ] || passer "not root"
for outil in apt-get dpkg cpack lintian man systemd-analyze curl flock; do
    command -v "$outil" >/dev/null || passer "$outil is not installed (scripts/dependances.sh)"
done

# Another build folder's run of this test (another work tree) installs the
# same packages: one at a time on this machine.
mkdir -p /run/lock
exec 9>/run/lock/tessivo-paquets.lock
flock -w 300 9 || { echo "another package test holds /run/lock/tessivo-paquets.lock"; exit 1; }

# A run stopped by force (a test timeout kills without a trap) leaves this
# mark with the packages installed: they are its own, purged now.
marque=/run/lock/tessivo-paquets.installes
# (apt may have left its dpkg running, or dpkg may have been stopped halfway.)
if [ -e "$marque" ]; then
    apt-get check -q -o DPkg::Lock::Timeout=300 >/dev/null 2>&1 || true
    dpkg --configure -a >/dev/null 2>&1 || true
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -q -o DPkg::Lock::Timeout=300 \
        tessivo tessivo-recepteur >/dev/null
    rm -f "$marque"
fi
# Packages someone installed by hand are theirs: the purge below would take
# them away.
for p in tessivo tessivo-recepteur; do
    if dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null | grep -qv '^not-installed$'; then
        passer "$p is already on this machine (dpkg -l $p)"
    fi
done

racine=$(mktemp -d)
pids=()
installe=0
nettoyer() {
    local code=$?
    for pid in "${pids[@]}"; do
        kill -KILL "$pid" 2>/dev/null || true
    done
    if [ "$installe" -eq 1 ]; then
        if dpkg --purge tessivo tessivo-recepteur >"$racine/purge-trap.log" 2>&1; then
            rm -f "$marque"
        else
            echo "purge failed:"
            cat "$racine/purge-trap.log"
            code=1
        fi
    fi
    rm -rf "$racine"
    exit "$code"
}
trap nettoyer EXIT
trap 'exit 1' INT TERM HUP

echec() {
    echo "FAIL: $*" >&2
    exit 1
}

# The packages, from the programs already built in the build folder.
debut=$SECONDS
cpack --config "$construit/CPackConfig.cmake" -B "$racine/paquets" >"$racine/cpack.log" 2>&1 ||
    { cat "$racine/cpack.log"; echec "cpack"; }
paquet_tessivo=$(echo "$racine"/paquets/tessivo_"$version"-*.deb)
paquet_recepteur=$(echo "$racine"/paquets/tessivo-recepteur_"$version"-*.deb)
if [ ! -f "$paquet_tessivo" ] || [ ! -f "$paquet_recepteur" ]; then
    ls -l "$racine/paquets"
    echec "packages not made"
fi
# Nothing below may run the staged copies.
rm -rf "$racine/paquets/_CPack_Packages"
du -b "$paquet_tessivo" "$paquet_recepteur"
echo "packages made in $((SECONDS - debut)) s"

# No error and no warning but those overridden with a reason in the packages.
lintian --allow-root --fail-on error,warning "$paquet_tessivo" "$paquet_recepteur" ||
    echec "lintian"

# Every dependency is already here (scripts/dependances.sh), so that the purge
# takes away all the installation brought.
autres=$(apt-get install --simulate -q "$paquet_tessivo" "$paquet_recepteur" 2>&1 |
    sed -n 's/^Inst \([^ ]*\).*/\1/p' | grep -vx 'tessivo\|tessivo-recepteur' || true)
[ -z "$autres" ] || echec "the packages would bring in: $autres (scripts/dependances.sh installs them)"

# The machine's files outside the package managers' own caches and logs.
# (A file another program removes meanwhile is no fault of ours.)
lister() {
    {
        find /usr /etc /var/lib /opt -xdev \
            \( -path /var/lib/apt -o -path /var/lib/dpkg -o -name __pycache__ \) -prune -o -print \
            2>/dev/null || true
        find /var/lib/dpkg/info 2>/dev/null || true
    } | sort
}
lister >"$racine/avant.txt"

installe=1
touch "$marque"
DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
    -o DPkg::Lock::Timeout=300 \
    "$paquet_tessivo" "$paquet_recepteur" >"$racine/apt.log" 2>&1 ||
    { cat "$racine/apt.log"; echec "apt-get install"; }

# What the packages hold, where Debian wants it.
for f in /usr/bin/tessivo /usr/bin/tessivo-service /usr/bin/tessivo-recepteur \
    /usr/lib/systemd/system/tessivo.service /usr/lib/systemd/system/tessivo-recepteur.service \
    /usr/share/applications/tessivo.desktop /usr/share/icons/hicolor/scalable/apps/tessivo.svg \
    /usr/share/icons/hicolor/48x48/apps/tessivo.png /usr/share/tessivo/tessivo-autostart.desktop \
    /usr/share/doc/tessivo/copyright /usr/share/doc/tessivo-recepteur/copyright; do
    [ -s "$f" ] || echec "not installed: $f"
done
[ "$(stat -c '%a %U' /etc/tessivo-recepteur/comptes)" = "600 root" ] ||
    echec "/etc/tessivo-recepteur/comptes: $(stat -c '%a %U' /etc/tessivo-recepteur/comptes)"
dpkg-query -W -f='${Conffiles}\n' tessivo-recepteur | grep -q '^ /etc/tessivo-recepteur/comptes ' ||
    echec "/etc/tessivo-recepteur/comptes is not a conffile"

# The server's unit is enabled at installation, the service's is not (it
# needs its settings first); without systemd running neither is started.
[ -L /etc/systemd/system/multi-user.target.wants/tessivo-recepteur.service ] ||
    echec "tessivo-recepteur.service not enabled"
[ ! -e /etc/systemd/system/multi-user.target.wants/tessivo.service ] ||
    echec "tessivo.service enabled without its settings"

for programme in tessivo tessivo-service tessivo-recepteur; do
    sortie=$(QT_QPA_PLATFORM=offscreen "/usr/bin/$programme" --version 2>/dev/null) ||
        echec "$programme --version"
    grep -qix "$programme $version" <<<"$sortie" || echec "$programme --version: $sortie"
done

# The units: systemd-analyze also checks that ExecStart names a program.
# verify returns 0 on keys and values it ignores: any word about ours is a
# fault.
for unite in tessivo tessivo-recepteur; do
    sortie=$(systemd-analyze verify "/usr/lib/systemd/system/$unite.service" 2>&1) ||
        { echo "$sortie"; echec "systemd-analyze verify $unite.service"; }
    if grep -q 'tessivo' <<<"$sortie"; then
        echo "$sortie"
        echec "systemd-analyze verify $unite.service"
    fi
done

# The manual pages, found by name and shown in French whatever the locale.
for page in "tessivo:sur port série" "tessivo-service:Tessivo sans écran" \
    "tessivo-recepteur:reçoit les rapports de Tessivo"; do
    nom=${page%%:*}
    [ "$(man -w "$nom")" = "/usr/share/man/man1/$nom.1.gz" ] || echec "man -w $nom: $(man -w "$nom" 2>&1)"
    texte=$(LC_ALL=C.UTF-8 MANWIDTH=200 man -P cat "$nom" 2>&1) || echec "man $nom"
    grep -q "$nom - .*${page#*:}" <<<"$texte" || { echo "$texte" | head; echec "man $nom"; }
done

# Runs a unit's ExecStart as systemd would, with the variables of the
# caller's environment ($OPTIONS split into words, ${NAME} kept whole).
lancer_unite() {
    local unite=$1 sortie=$2 mot commande=() mots=() options=()
    read -ra mots <<<"$(sed -n 's/^ExecStart=//p' "/usr/lib/systemd/system/$unite.service")"
    for mot in "${mots[@]}"; do
        if [[ $mot =~ ^\$([A-Z_]+)$ ]]; then
            read -ra options <<<"${!BASH_REMATCH[1]:-}"
            commande+=("${options[@]}")
        else
            while [[ $mot =~ \$\{([A-Z_]+)\} ]]; do
                mot=${mot//"${BASH_REMATCH[0]}"/"${!BASH_REMATCH[1]}"}
            done
            commande+=("$mot")
        fi
    done
    [[ ${commande[0]} == /usr/bin/* ]] || echec "$unite.service runs ${commande[0]}"
    # Without the lock: a program left behind must not hold it.
    "${commande[@]}" >"$sortie" 2>&1 9>&- &
    pids+=($!)
}

attendre() { # seconds, description, condition...
    local limite=$((SECONDS + $1)) quoi=$2
    shift 2
    until "$@"; do
        [ "$SECONDS" -lt "$limite" ] || { echo "no $quoi after $1 s" >&2; return 1; }
        sleep 0.1
    done
}

# The report server from its unit's command line, its accounts the shipped
# file (a copy, as systemd hands it) with one board added by the
# administrator; any free port, the unit's address.
mkdir -m 700 "$racine/credentials-recepteur" "$racine/etat-recepteur"
install -m 600 /etc/tessivo-recepteur/comptes "$racine/credentials-recepteur/comptes"
echo 'carte:secret' >>"$racine/credentials-recepteur/comptes"
CREDENTIALS_DIRECTORY="$racine/credentials-recepteur" STATE_DIRECTORY="$racine/etat-recepteur" \
    OPTIONS="--port 0" lancer_unite tessivo-recepteur "$racine/recepteur.log"
recepteur=${pids[-1]}
ecoute() { grep -qm1 '^ecoute sur ' "$racine/recepteur.log"; }
attendre 60 "the server listening" ecoute ||
    { cat "$racine/recepteur.log"; echec "tessivo-recepteur did not start"; }
adresse=$(sed -n 's/^ecoute sur //p' "$racine/recepteur.log" | head -1)
[[ $adresse == 127.0.0.1:* ]] || echec "the unit's server listens on $adresse, not on loopback"
! grep -q 'aucun compte' "$racine/recepteur.log" || { cat "$racine/recepteur.log"; echec "accounts not read"; }
# Read whole first: grep -q leaving at its match would fail curl's pipe.
page=$(curl -sf --max-time 30 "http://$adresse/" || true)
[[ $page == *'<title>Tessivo'* ]] || echec "no history page on http://$adresse/"

# The service from its unit's command line, on the simulated board, reporting
# every second to that server.
mkdir -m 700 "$racine/credentials-service" "$racine/etat-service"
cat >"$racine/credentials-service/Parametrage.ini" <<EOF
[COM]
COM=COM1
COM1=simulation
[HTTP]
LOGIN=carte
PASS=secret
ENVOI=1
PERIODE=1
ADRESSE=http://$adresse/tessivo.php
EOF
chmod 600 "$racine/credentials-service/Parametrage.ini"
CREDENTIALS_DIRECTORY="$racine/credentials-service" STATE_DIRECTORY="$racine/etat-service" \
    HOME="$racine" lancer_unite tessivo "$racine/service.log"
service=${pids[-1]}
recu() { grep -qE '^[0-9]+;[0-9]+;[^;]*;[0-9]+;carte$' "$racine/recepteur.log"; }
attendre 60 "a report stored" recu ||
    { cat "$racine/service.log" "$racine/recepteur.log"; echec "no report from the service"; }
[ -s "$racine/etat-service/rapports.sqlite" ] || echec "the service's queue is not in \$STATE_DIRECTORY"
[ -s "$racine/etat-recepteur/rapports.sqlite" ] || echec "the server's base is not in \$STATE_DIRECTORY"

# The Qt plugins the running programs loaded (the SQL drivers) are in no
# library's dependencies: their packages must be in the package's own.
for paire in "$service:tessivo" "$recepteur:tessivo-recepteur"; do
    pid=${paire%%:*}
    paquet=${paire#*:}
    depend=$(dpkg-query -W -f='${Depends}' "$paquet" | tr -d ' ' | tr ',' '\n' | sed 's/(.*//')
    while read -r greffon; do
        de=$(dpkg-query -S "$greffon" | cut -d: -f1)
        grep -qx "$de" <<<"$depend" || echec "$paquet loads $greffon but does not depend on $de"
    done < <(grep -o '/[^ ]*/qt6/plugins/.*\.so$' "/proc/$pid/maps" | sort -u)
done

for pid in "$service" "$recepteur"; do
    kill -TERM "$pid"
    code=0
    wait "$pid" || code=$?
    [ "$code" -eq 0 ] || { cat "$racine/service.log" "$racine/recepteur.log"; echec "stopped with code $code"; }
done
pids=()

installe=0
dpkg --purge tessivo tessivo-recepteur >"$racine/purge.log" 2>&1 ||
    { cat "$racine/purge.log"; echec "dpkg --purge"; }
rm -f "$marque"
lister >"$racine/apres.txt"
diff -u "$racine/avant.txt" "$racine/apres.txt" || echec "files changed by installing and purging"
echo "packages: ok in $((SECONDS - debut)) s"
