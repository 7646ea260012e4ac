#!/usr/bin/env python3
"""Short pulses on a board read at 1,000 readings a second, with a busy loop
on each core beside the readers. The board is a pseudo-terminal answered by
the preloaded board of the tests (carte_pty: its inputs the byte in a file),
and a small C writer (bench/ecrivain_impulsions.c), run under `chrt -f 20`,
writes PULSES pulses of 4 ms ON and 6 ms OFF on D3 in that file at absolute
times. In the same run, taking turns:

  - the floor: bench/plancher_lecture.c, the acquisition cycle in a bare C
    loop, clock_nanosleep to absolute times, SCHED_FIFO 10; and the same at
    the normal priority;
  - tessivo-service of each build given, `--cadence 1000`, `[COMPTEURS]
    D3=impulsions`: the count it keeps at its stop, and the late readings
    its stop line gives (where it says them).

By hand, as root (chrt, and a real-time priority for the floor), from the
worktree, after building tessivo-service and carte_pty in each build:

  bench/bench_impulsions.py [--rounds N] [--pulses P] [--no-busy] BUILD [BUILD...]

Loopback only (the reports' address is never sent to: ENVOI=0); every wait
is bounded; files in a temporary folder.
"""
import argparse
import glob
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

ICI = os.path.dirname(os.path.abspath(__file__))


def compiler(dossier):
    sortie = {}
    for nom in ("plancher_lecture", "ecrivain_impulsions"):
        sortie[nom] = os.path.join(dossier, nom)
        subprocess.run(["cc", "-O2", "-Wall", "-Wextra", "-Werror", "-o", sortie[nom],
                        os.path.join(ICI, nom + ".c")], check=True)
    return sortie


def carte_pty(build):
    trouves = glob.glob(os.path.join(build, "tests/service/*carte_pty*.so"))
    if not trouves:
        sys.exit(f"carte_pty introuvable dans {build} (cmake --build {build} --target carte_pty)")
    return trouves[0]


def charge():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


class Carte:
    """A pseudo-terminal and the file of its inputs."""

    def __init__(self, dossier):
        self.maitre, esclave = os.openpty()
        self.esclave = os.ttyname(esclave)
        os.close(esclave)
        self.octet = os.path.join(dossier, "octet")
        with open(self.octet, "w") as f:
            f.write("0")

    def env(self, preload):
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "QT_QPA_PLATFORM")}
        env.update(LD_PRELOAD=preload, TESSIVO_CARTE_PTY=self.esclave,
                   TESSIVO_CARTE_OCTET=self.octet)
        return env

    def fermer(self):
        os.close(self.maitre)


def ecrire_impulsions(outils, carte, impulsions):
    r = subprocess.run(["chrt", "-f", "20", outils["ecrivain_impulsions"], carte.octet,
                        str(impulsions), "4", "6", "8"],
                       capture_output=True, text=True, timeout=60 + impulsions / 50)
    m = re.search(r"fronts-en-retard (\d+)", r.stdout)
    return int(m.group(1)) if m else -1


def plancher(outils, preload, impulsions, priorite):
    with tempfile.TemporaryDirectory(prefix="plancher-") as dossier:
        carte = Carte(dossier)
        duree = impulsions * 0.01 + 1.0
        p = subprocess.Popen([outils["plancher_lecture"], carte.esclave, "1000", str(duree), "3",
                              str(priorite)], stdout=subprocess.PIPE, text=True,
                             env=carte.env(preload))
        assert p.stdout.readline().strip() == "pret"
        time.sleep(0.2)
        tard = ecrire_impulsions(outils, carte, impulsions)
        fin, _ = p.communicate(timeout=60)
        carte.fermer()
    m = re.search(r"fronts (\d+) cycles (\d+) retard (\d+) temps-reel (\d)", fin)
    return int(m.group(1)), f"{m.group(3)} of {m.group(2)}", m.group(4) == "1", tard


def service(programme, preload, outils, impulsions):
    with tempfile.TemporaryDirectory(prefix="impulsions-service-") as dossier:
        carte = Carte(dossier)
        ini = os.path.join(dossier, "Parametrage.ini")
        with open(ini, "w") as f:
            f.write(f"[COM]\nCOM=COM1\nCOM1={carte.esclave}\n[HTTP]\nLOGIN=banc\nPASS=banc\n"
                    "ENVOI=0\nPERIODE=3600\nADRESSE=http://127.0.0.1:9/r.php\n"
                    "[COMPTEURS]\nD3=impulsions\n")
        etat = os.path.join(dossier, "etat")
        p = subprocess.Popen([programme, "--parametres", ini, "--etat", etat, "--cadence", "1000"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                             env=carte.env(preload))
        journal = []
        limite = time.time() + 30
        while time.time() < limite:
            ligne = p.stderr.readline().decode("utf-8", "replace")
            if not ligne:
                break
            journal.append(ligne)
            if "La carte répond" in ligne:
                break
        else:
            p.kill()
            sys.exit("le service ne lit pas la carte :\n" + "".join(journal))
        time.sleep(0.5)
        tard = ecrire_impulsions(outils, carte, impulsions)
        time.sleep(0.5)
        p.send_signal(signal.SIGTERM)
        _, reste = p.communicate(timeout=30)
        journal += reste.decode("utf-8", "replace").splitlines(keepends=True)
        carte.fermer()
        compte = None
        try:
            with open(os.path.join(etat, "compteurs.vif"), "rb") as f:
                m = re.search(rb'"IMPULSIONS_D3":(\d+)', f.read())
                compte = int(m.group(1)) if m else None
        except OSError:
            pass
        retard = "not said"
        for ligne in journal:
            m = re.search(r"(\d+) lecture\(s\) en retard sur (\d+)", ligne)
            if m and "Arrêt" in ligne:
                retard = f"{m.group(1)} of {m.group(2)}"
        # A build that counts no late readings asks for no priority either.
        temps_reel = None if retard == "not said" else not any(
            "Priorité temps réel refusée" in l for l in journal)
        return compte, retard, temps_reel, tard


def main():
    a = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    a.add_argument("builds", nargs="+")
    a.add_argument("--rounds", type=int, default=3)
    a.add_argument("--pulses", type=int, default=500)
    a.add_argument("--no-busy", action="store_true")
    args = a.parse_args()
    builds = [os.path.realpath(b) for b in args.builds]
    occupes = []
    with tempfile.TemporaryDirectory(prefix="bench-impulsions-") as dossier:
        outils = compiler(dossier)
        preload = carte_pty(builds[0])
        if not args.no_busy:
            occupes = [subprocess.Popen(["sh", "-c", "while :; do :; done"])
                       for _ in range(os.cpu_count() or 1)]
        try:
            time.sleep(1)
            print(f"{args.pulses} pulses of 4 ms ON, 6 ms OFF on D3, 1,000 readings/s, "
                  f"{len(occupes)} busy loops, {os.cpu_count()} cores\n")
            print("| round | reader | pulses counted | late cycles | real-time | load | "
                  "writer edges > 1 ms late |")
            print("|---|---|---|---|---|---|---|")
            for n in range(1, args.rounds + 1):
                for prio, nom in ((10, "C floor, SCHED_FIFO 10"), (0, "C floor, normal")):
                    r = plancher(outils, preload, args.pulses, prio)
                    print(f"| {n} | {nom} | {r[0]} | {r[1]} | {'yes' if r[2] else 'no'} | "
                          f"{charge():.1f} | {r[3]} |", flush=True)
                for b in builds:
                    r = service(os.path.join(b, "src/tessivo-service"), carte_pty(b), outils,
                                args.pulses)
                    print(f"| {n} | tessivo-service {os.path.basename(os.path.dirname(b)) or b}/"
                          f"{os.path.basename(b)} | {r[0]} | {r[1]} | "
                          f"{'-' if r[2] is None else 'yes' if r[2] else 'no'} | {charge():.1f} | "
                          f"{r[3]} |", flush=True)
        finally:
            for o in occupes:
                o.kill()
                o.wait()


if __name__ == "__main__":
    main()
