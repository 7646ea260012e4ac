#!/usr/bin/env python3
"""Compiles, syntax only, every source the window and the engine are built
from with Debian's mingw-w64 and Qt's win32-g++ mkspec, with the build's own
flags, so that a change that would break a Windows build of the window is
seen here, on Linux, with no Windows Qt at hand.

    syntaxe.py <build folder> <source folder>

The sources are taken from the build's compile_commands.json by their folder,
so files added or renamed in these layers are checked without a change here.
The report server and the service are left out: they use sockets, termios,
crypt and systemd, which Windows does not have.
"""
import concurrent.futures
import json
import os
import shlex
import shutil
import subprocess
import sys
import tempfile

COUCHES = ["common", "settings", "acquisition", "reporting", "mqtt", "engine", "shell"]
COMPILATEUR = "x86_64-w64-mingw32-g++-posix"
MKSPEC_LINUX = "/mkspecs/linux-g++"
MKSPEC_WINDOWS = "/mkspecs/win32-g++"


def commande_windows(entree, inclusions):
    """The build's command for one source, turned into a syntax-only
    compile for Windows: the compiler and the mkspec swapped, the output
    and the position-independent code (every Windows DLL is) dropped."""
    if "arguments" in entree:
        args = list(entree["arguments"])
    else:
        args = shlex.split(entree["command"])
    sortie = [COMPILATEUR]
    i = 1
    while i < len(args):
        a = args[i]
        if a in ("-o", "-MF", "-MT", "-MQ"):
            i += 2
            continue
        if a in ("-c", "-fPIC", "-fPIE", "-MD", "-MMD") or (
                not a.startswith("-")
                and os.path.realpath(os.path.join(entree["directory"], a)) == entree["file"]):
            i += 1
            continue
        if MKSPEC_LINUX in a:
            a = a.replace(MKSPEC_LINUX, MKSPEC_WINDOWS)
        sortie.append(a)
        i += 1
    sortie += ["-isystem", inclusions, "-fsyntax-only", entree["file"]]
    return sortie


def main():
    construit, sources = (os.path.realpath(a) for a in sys.argv[1:3])
    if shutil.which(COMPILATEUR) is None:
        print(f"{COMPILATEUR} introuvable : installez mingw-w64 (scripts/dependances.sh)")
        return 1
    with open(os.path.join(construit, "compile_commands.json"), encoding="utf-8") as f:
        entrees = json.load(f)

    # One entry per source of the chosen layers, generated files (moc,
    # resources, in the build folder) left out.
    choisies, vues = {}, set()
    for entree in entrees:
        fichier = os.path.realpath(os.path.join(entree["directory"], entree["file"]))
        relatif = os.path.relpath(fichier, os.path.join(sources, "src"))
        couche = relatif.split(os.sep)[0]
        if couche in COUCHES and fichier not in vues:
            vues.add(fichier)
            choisies.setdefault(couche, []).append(dict(entree, file=fichier))
    absentes = [c for c in COUCHES if c not in choisies]
    if absentes:
        print("Aucune source trouvée dans compile_commands.json pour : " + ", ".join(absentes))
        return 1

    with tempfile.TemporaryDirectory() as inclusions:
        # libmosquitto exists for Windows; its header alone is enough to
        # compile against it, and it is the same on every platform.
        shutil.copy("/usr/include/mosquitto.h", inclusions)
        shutil.copy("/usr/include/sqlite3.h", inclusions)
        taches = [(couche, e) for couche in COUCHES for e in choisies[couche]]
        echecs = []
        with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
            resultats = pool.map(
                lambda t: (t, subprocess.run(commande_windows(t[1], inclusions),
                                             cwd=t[1]["directory"], capture_output=True,
                                             text=True)),
                taches)
            for (couche, entree), r in resultats:
                nom = os.path.relpath(entree["file"], sources)
                if r.returncode != 0:
                    echecs.append(nom)
                    print(f"ÉCHEC {nom}\n{r.stdout}{r.stderr}")
                else:
                    print(f"ok    {nom}")
    print(f"{len(taches) - len(echecs)}/{len(taches)} sources compilées pour Windows "
          f"({', '.join(COUCHES)})")
    return 1 if echecs else 0


if __name__ == "__main__":
    sys.exit(main())
