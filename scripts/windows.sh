#!/usr/bin/env bash
# Builds Tessivo for 64-bit Windows on this Debian machine, and makes what a
# Windows user downloads: a portable zip and a setup program.
#
#     scripts/windows.sh [build folder]        (default: build-windows)
#
# What Windows needs and Debian does not ship for it (Qt, libmosquitto,
# SQLite) is built once from Debian's own source packages with mingw-w64 and
# kept in a cache folder outside the build, keyed by the sources' versions and
# the way they were configured:
#
#     TESSIVO_WINDOWS_CACHE   the cache (default ~/.cache/tessivo-windows)
#     TESSIVO_QT_MINGW        a prebuilt Qt for Windows (a .tar.xz holding
#                             qt6-win64/), used instead of building Qt
#
# Building Qt takes about an hour of two cores; everything else, minutes.
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."
root=$PWD
out=$(realpath -m "${1:-build-windows}")
cache=${TESSIVO_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tessivo-windows}
triplet=x86_64-w64-mingw32
toolchain=$root/cmake/mingw-w64.cmake
jobs=$(nproc)

say() { printf '\n== %s\n' "$*"; }

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"

install_packages() {
    local packages=(cmake ninja-build g++ mingw-w64 nsis dpkg-dev tcl xz-utils file
        qt6-base-dev qt6-base-dev-tools libsqlite3-dev libmosquitto-dev)
    local missing=()
    for p in "${packages[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
            missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return
    export DEBIAN_FRONTEND=noninteractive
    $sudo apt-get update -qq
    $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# A short digest of its arguments: a cache entry's key.
key() { printf '%s\n' "$@" | sha256sum | cut -c1-12; }

compiler_version() { "$triplet-g++-posix" --version | head -1; }

# Unpacks Debian's source package NAME at VERSION into the current folder,
# Debian's patches applied. The sources come from Debian's archive: a
# deb-src line for this release is added when there is none.
fetch_source() {
    local name=$1 version=$2
    if ! apt-get source --print-uris "$name=$version" >/dev/null 2>&1; then
        local suite
        suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
        say "Adding Debian's source packages ($suite) to apt's sources"
        printf 'Types: deb-src\nURIs: http://deb.debian.org/debian\nSuites: %s\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
            "$suite" | $sudo tee /etc/apt/sources.list.d/tessivo-deb-src.sources >/dev/null
        $sudo apt-get update -qq
    fi
    apt-get source -qq "$name=$version" >/dev/null
}

source_version() { apt-cache showsrc "$1" | sed -n 's/^Version: //p' | head -1; }

# --- Qt -------------------------------------------------------------------

# Only what Tessivo uses: Core, Gui, Widgets and Network, the Windows
# platform and style, and Windows' own TLS (Schannel), so that https://
# reports need no OpenSSL. Every library Qt can take from the system is its
# own bundled copy here: none of them exists for Windows on this machine.
qt_options=(
    -DBUILD_SHARED_LIBS=ON -DCMAKE_BUILD_TYPE=Release
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake
    -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_TOOLS_WHEN_CROSSCOMPILING=OFF
    -DFEATURE_pkg_config=OFF -DFEATURE_sql=OFF -DFEATURE_dbus=OFF -DFEATURE_opengl=OFF
    -DINPUT_opengl=no -DFEATURE_vulkan=OFF -DFEATURE_printsupport=OFF -DFEATURE_concurrent=OFF
    -DFEATURE_xml=OFF -DFEATURE_testlib=OFF -DFEATURE_direct2d=OFF -DFEATURE_tabletevent=OFF
    -DFEATURE_androiddeployqt=OFF -DFEATURE_openssl=OFF -DFEATURE_schannel=ON -DFEATURE_icu=OFF
    -DFEATURE_zstd=OFF -DFEATURE_glib=OFF -DFEATURE_jpeg=OFF -DFEATURE_gif=OFF -DFEATURE_ico=OFF
    -DFEATURE_system_zlib=OFF -DFEATURE_system_pcre2=OFF -DFEATURE_system_doubleconversion=OFF
    -DFEATURE_system_libb2=OFF -DFEATURE_system_freetype=OFF -DFEATURE_system_harfbuzz=OFF
    -DFEATURE_system_png=OFF -DFEATURE_system_jpeg=OFF -DFEATURE_system_textmarkdownreader=OFF
)

# Prints the cache folder of NAME at VERSION built with KEY..., building it
# first when it is not there: BUILD (a function) runs in a scratch folder
# with the version and the folder to fill, and is seen to have finished when
# CHECK (a path in that folder) exists. A build cut short leaves nothing
# that looks finished.
cached() {
    local name=$1 version=$2 check=$3 build=$4
    shift 4
    local dir=$cache/$name-$version-$(key "$version" "$(compiler_version)" "$@")
    if [ ! -e "$dir/$check" ]; then
        say "Building $name $version for Windows from Debian's sources" >&2
        local work=$cache/work-$name
        rm -rf "$work" "$dir.tmp" && mkdir -p "$work"
        (cd "$work" && "$build" "$version" "$dir.tmp") >&2
        [ -e "$dir.tmp/$check" ]
        rm -rf "$dir" && mv "$dir.tmp" "$dir"
        rm -rf "$work"
    fi
    echo "$dir"
}

# About an hour of two cores. The install names its own prefix in places;
# moved, it is found through CMAKE_PREFIX_PATH, which those places do not use.
build_qt() {
    fetch_source qt6-base "$1"
    cmake -S qt6-base-*/ -B build -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DCMAKE_INSTALL_PREFIX="$2" "${qt_options[@]}"
    cmake --build build --parallel "$jobs"
    cmake --install build
}

# Prints the folder of a Qt for Windows of the native Qt's version.
qt_prefix() {
    if [ -n "${TESSIVO_QT_MINGW:-}" ]; then
        local archive
        archive=$(realpath "$TESSIVO_QT_MINGW")
        local dir=$cache/qt-prebuilt-$(sha256sum "$archive" | cut -c1-12)
        if [ ! -f "$dir/qt6-win64/lib/cmake/Qt6/Qt6Config.cmake" ]; then
            say "Unpacking the prebuilt Qt $archive" >&2
            rm -rf "$dir.tmp" && mkdir -p "$dir.tmp"
            tar -xJf "$archive" -C "$dir.tmp"
            rm -rf "$dir" && mv "$dir.tmp" "$dir"
        fi
        echo "$dir/qt6-win64"
        return
    fi
    cached qt "$(dpkg-query -W -f='${Version}' qt6-base-dev)" lib/cmake/Qt6/Qt6Config.cmake \
        build_qt "${qt_options[@]}"
}

# --- libmosquitto and SQLite -------------------------------------------------

mosquitto_options=(-DCMAKE_BUILD_TYPE=Release -DWITH_TLS=OFF -DWITH_CJSON=OFF -DWITH_BROKER=OFF
    -DWITH_APPS=OFF -DWITH_PLUGINS=OFF -DDOCUMENTATION=OFF -DWITH_LIB_CPP=OFF -DWITH_SRV=OFF
    -DWITH_STATIC_LIBRARIES=OFF -DWITH_THREADING=ON)

# libmosquitto for MQTT, without TLS (that would need OpenSSL built too).
build_mosquitto() {
    fetch_source mosquitto "$1"
    cd mosquitto-*/
    # It links the Visual C++ build of pthreads on every Windows; mingw-w64
    # has its own.
    sed -i '/add_definitions("-DWITH_THREADING")/{n;s/if (WIN32)$/if (WIN32 AND NOT MINGW)/}' \
        CMakeLists.txt
    grep -q 'WIN32 AND NOT MINGW' CMakeLists.txt
    cmake -S . -B build -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" "${mosquitto_options[@]}"
    cmake --build build --parallel "$jobs" --target libmosquitto
    mkdir -p "$2/bin" "$2/lib" "$2/include"
    # Its install leaves the import library out: both are taken from the
    # build.
    cp "$(find build -name libmosquitto.dll)" "$2/bin/"
    cp "$(find build -name libmosquitto.dll.a)" "$2/lib/"
    cp include/mosquitto.h "$2/include/"
}

mosquitto_prefix() {
    local version
    version=$(source_version mosquitto)
    [ -n "$version" ] || version=$(dpkg-query -W -f='${Version}' libmosquitto-dev)
    cached mosquitto "$version" bin/libmosquitto.dll build_mosquitto "${mosquitto_options[@]}"
}

# SQLite, for the queue of reports: the amalgamation made from Debian's
# sources (its generator needs tclsh) and compiled into a static library.
build_sqlite() {
    fetch_source sqlite3 "$1"
    cd sqlite3-*/
    ./configure --disable-tcl >/dev/null
    make -s sqlite3.c
    "$triplet-gcc-posix" -O2 -DSQLITE_THREADSAFE=1 -DSQLITE_OMIT_LOAD_EXTENSION \
        -c sqlite3.c -o sqlite3.o
    mkdir -p "$2/lib" "$2/include"
    "$triplet-ar" rcs "$2/lib/libsqlite3.a" sqlite3.o
    cp sqlite3.h "$2/include/"
}

sqlite_prefix() {
    cached sqlite "$(dpkg-query -W -f='${Version}' libsqlite3-dev)" lib/libsqlite3.a build_sqlite \
        threadsafe
}

# --- Tessivo ------------------------------------------------------------------

# The DLLs a program or plugin loads, by name, lower-case.
imports() { "$triplet-objdump" -p "$1" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z'; }

# Copies into FOLDER every DLL that the files given need, and the DLLs those
# need, from the folders searched; Windows' own are not found and stay out.
copy_dlls() {
    local folder=$1; shift
    local searched=("$qt/bin" "$mosquitto/bin" "/usr/lib/gcc/$triplet/12-posix"
        "/usr/$triplet/lib")
    local pending=("$@") seen=" "
    while [ ${#pending[@]} -gt 0 ]; do
        local file=${pending[0]}
        pending=("${pending[@]:1}")
        local dll
        for dll in $(imports "$file"); do
            case $seen in *" $dll "*) continue ;; esac
            seen+="$dll "
            local d found=""
            for d in "${searched[@]}"; do
                found=$(find "$d" -maxdepth 1 -iname "$dll" -print -quit 2>/dev/null)
                [ -n "$found" ] && break
            done
            [ -n "$found" ] || continue
            cp "$found" "$folder/"
            pending+=("$found")
        done
    done
}

install_packages
mkdir -p "$cache"
qt=$(qt_prefix)
mosquitto=$(mosquitto_prefix)
sqlite=$(sqlite_prefix)

say "Building Tessivo for Windows in $out"
cmake -S . -B "$out/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$qt;$mosquitto;$sqlite" \
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
    -DBUILD_TESTING=OFF >/dev/null
cmake --build "$out/build" --parallel "$jobs"

version=$(sed -n 's/^project(Tessivo VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
name=tessivo-$version-windows-x64
stage=$out/$name
say "Gathering the portable folder $stage"
rm -rf "$stage" && mkdir -p "$stage"/{platforms,styles,tls}
programs=()
for exe in tessivo tessivo-service; do
    f=$(find "$out/build/src" -name "$exe.exe" -print -quit)
    [ -n "$f" ] && cp "$f" "$stage/" && programs+=("$stage/$exe.exe")
done
cp "$qt/plugins/platforms/qwindows.dll" "$stage/platforms/"
cp "$qt/plugins/styles/qwindowsvistastyle.dll" "$stage/styles/"
cp "$qt/plugins/tls/qschannelbackend.dll" "$stage/tls/"
copy_dlls "$stage" "${programs[@]}" "$stage"/platforms/*.dll "$stage"/styles/*.dll \
    "$stage"/tls/*.dll
# What a program needs to run, no more: symbols are for debuggers.
"$triplet-strip" --strip-unneeded "$stage"/*.exe "$stage"/*.dll "$stage"/*/*.dll
# Text files with Windows' line ends, so that Notepad shows them as lines.
sed 's/$/\r/' LICENSE >"$stage/LICENSE.txt"
sed 's/$/\r/' data/windows/LISEZMOI.txt >"$stage/LISEZMOI.txt"

say "Making the zip and the setup program"
rm -f "$out/$name.zip"
(cd "$out" && cmake -E tar cf "$name.zip" --format=zip "$name")
# The setup program installs, and its uninstaller removes, these files and
# no others.
(
    cd "$stage"
    find . -type d | sort | while read -r d; do
        d=${d#./}
        [ "$d" = . ] && win='$INSTDIR' || win="\$INSTDIR\\${d//\//\\}"
        printf 'SetOutPath "%s"\n' "$win"
        find "./$d" -maxdepth 1 -type f | sort | sed "s|^\./|File \"$stage/|; s|\$|\"|"
    done
) | sed 's|/\./|/|; s|//|/|g' >"$stage.installer.nsh"
(
    cd "$stage"
    find . -type f | sort | sed 's|^\./||; s|/|\\|g; s|.*|Delete "$INSTDIR\\&"|'
    find . -mindepth 1 -type d | sort -r | sed 's|^\./||; s|/|\\|g; s|.*|RMDir "$INSTDIR\\&"|'
) >"$stage.uninstaller.nsh"
makensis -V2 -DVERSION="$version" -DSOURCE="$stage" -DICON="$root/data/windows/tessivo.ico" \
    -DOUTFILE="$out/tessivo-$version-setup.exe" data/windows/tessivo.nsi
ls -l "$out/$name.zip" "$out/tessivo-$version-setup.exe"
