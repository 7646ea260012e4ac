#!/usr/bin/env python3
"""CPU and memory of tessivo-service while it reports every second to the real
receiver (tessivo-recepteur) on loopback, beside the window doing the same
job. Each run starts a receiver of its own (a fresh SQLite file), the
program, waits for its first report, then measures over SECONDS:

  - CPU: utime + stime of /proc/PID/stat (all its threads) over the span, as
    a share of one core;
  - memory: VmHWM (peak) and VmRSS at the end of the span;
  - the reports the receiver stored during the span, and gaps in NUMERO.

Runs: the service on the simulated board and on a pseudo-terminal at the
default pace (100 board readings a second); on the simulated board with
ENVOI=0 (the reading's own share), at --cadence 10 and at --cadence 1000;
the window (`tessivo --ouvrir`, the offscreen platform) on the simulated
board. By hand, from the worktree:

  bench/bench_service.py build [SECONDS]

Loopback only; every wait is bounded.
"""
import os
import signal
import subprocess
import sys
import tempfile
import time

TICKS = os.sysconf("SC_CLK_TCK")


def ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        champs = f.read().rsplit(")", 1)[1].split()
    return int(champs[11]) + int(champs[12])  # utime, stime (fields 14, 15)


def statut_kio(pid, cle):
    with open(f"/proc/{pid}/status") as f:
        for ligne in f:
            if ligne.startswith(cle):
                return int(ligne.split()[1])
    return -1


def arreter(p):
    if p.poll() is None:
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(5)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


class Recepteur:
    def __init__(self, programme, dossier):
        self.sortie = os.path.join(dossier, "recepteur.out")
        self.p = subprocess.Popen(
            [programme, "--port", "0", "--base", os.path.join(dossier, "rapports.sqlite")],
            stdout=open(self.sortie, "w"), stderr=subprocess.STDOUT)
        self.port = None
        for _ in range(150):
            for ligne in open(self.sortie):
                if ligne.startswith("ecoute sur 127.0.0.1:"):
                    self.port = int(ligne.rsplit(":", 1)[1])
                    return
            time.sleep(0.1)
        arreter(self.p)
        raise SystemExit("le récepteur ne démarre pas : " + open(self.sortie).read())

    def rapports(self):
        """(NUMERO, already received) for each report line so far."""
        lignes = []
        for ligne in open(self.sortie, encoding="utf-8", errors="replace"):
            champs = ligne.split(";")
            if len(champs) >= 5 and champs[0].isdigit():
                lignes.append((int(champs[0]), "déjà reçu" in ligne))
        return lignes


def mesurer(nom, commande, ini_com, build, secondes, env_sup=None, envoi=1):
    dossier = tempfile.mkdtemp(prefix="bench-service-")
    recepteur = Recepteur(os.path.join(build, "src/server/tessivo-recepteur"), dossier)
    ini = os.path.join(dossier, "Parametrage.ini")
    with open(ini, "w") as f:
        f.write(f"[COM]\nCOM=COM1\nCOM1={ini_com}\n[HTTP]\nLOGIN=bench\nPASS=bench\nENVOI={envoi}\n"
                f"PERIODE=1\nADRESSE=http://127.0.0.1:{recepteur.port}/rapport.php\n")
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "QT_QPA_PLATFORM")}
    env["HOME"] = dossier  # the window's state and settings stay in the run's folder
    env.update(env_sup or {})
    commande = [c.replace("@INI", ini).replace("@DOSSIER", dossier) for c in commande]
    journal = open(os.path.join(dossier, "programme.log"), "w")
    p = subprocess.Popen(commande, stdout=journal, stderr=subprocess.STDOUT, env=env,
                         cwd=dossier)
    try:
        # Its first report says it runs; the span starts there (without
        # reports, two seconds after its start).
        for _ in range(300 if envoi else 20):
            if recepteur.rapports() or p.poll() is not None:
                break
            time.sleep(0.1)
        if envoi and not recepteur.rapports():
            raise SystemExit(f"{nom}: aucun rapport ; journal :\n"
                             + open(os.path.join(dossier, "programme.log")).read())
        avant_rapports = len(recepteur.rapports())
        avant = ticks(p.pid)
        t0 = time.monotonic()
        time.sleep(secondes)
        apres = ticks(p.pid)
        duree = time.monotonic() - t0
        hwm = statut_kio(p.pid, "VmHWM:")
        rss = statut_kio(p.pid, "VmRSS:")
        rapports = recepteur.rapports()
    finally:
        arreter(p)
        arreter(recepteur.p)
    numeros = [n for n, deja in rapports if not deja]
    trous = sum(1 for a, b in zip(numeros, numeros[1:]) if b != a + 1)
    cpu = 100.0 * (apres - avant) / TICKS / duree
    ligne = (f"| {nom} | {cpu:.2f} % | {hwm / 1024:.1f} MiB | {rss / 1024:.1f} MiB | "
             f"{len(rapports) - avant_rapports} in {duree:.0f} s | {trous} |")
    print(ligne, flush=True)
    return ligne


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    build = os.path.realpath(sys.argv[1])
    secondes = float(sys.argv[2]) if len(sys.argv) > 2 else 60.0
    service = os.path.join(build, "src/tessivo-service")
    fenetre = os.path.join(build, "src/tessivo")
    base = [service, "--parametres", "@INI", "--etat", "@DOSSIER/etat"]

    print(f"Period 1 s, {secondes:.0f} s measured after the first report, "
          f"{os.cpu_count()} cores.\n")
    print("| program, board | CPU (one core) | VmHWM | VmRSS | reports stored | NUMERO gaps |")
    print("|---|---|---|---|---|---|")
    mesurer("tessivo-service, simulated board (100 readings/s)", base, "simulation", build,
            secondes)
    maitre, esclave = os.openpty()  # the pty's other end stays open for the run
    nom_esclave = os.ttyname(esclave)
    os.close(esclave)
    mesurer("tessivo-service, pseudo-terminal (100 readings/s)", base, nom_esclave, build,
            secondes)
    os.close(maitre)
    mesurer("tessivo-service, simulated board, ENVOI=0 (reading only)", base, "simulation",
            build, secondes, envoi=0)
    mesurer("tessivo-service, simulated board, --cadence 10", base + ["--cadence", "10"],
            "simulation", build, secondes)
    mesurer("tessivo-service, simulated board, --cadence 1000", base + ["--cadence", "1000"],
            "simulation", build, secondes)
    if os.path.exists(fenetre):
        mesurer("tessivo --ouvrir (window, offscreen), simulated board",
                [fenetre, "--parametres", "@INI", "--ouvrir"], "simulation", build, secondes,
                {"QT_QPA_PLATFORM": "offscreen"})


if __name__ == "__main__":
    main()
