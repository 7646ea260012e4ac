#!/usr/bin/env python3
"""Change reports of tessivo-service on a scripted board (COM1=script:FILE),
to a loopback server of this script's own that answers 200 and notes when
each request arrived:

  - latency: the inputs are toggled by replacing the file, one edge at a
    time (a pause of 20-60 ms between them); latency is from the file's
    rename to the server's receipt of the change report, and the INSTANT
    error is INSTANT minus the rename time. At 100 and 1,000 readings a
    second (--cadence);
  - chatter: "alterne 0 1 N" toggles the inputs at every reading (500 Hz at
    1,000 readings a second) for SECONDS: reports a second (their greatest
    count in any second of receipt), the sum of CHANGEMENT against N, VmRSS
    at the start and end, the queue file's size;
  - CPU: the service at 100 readings a second with CHANGEMENT=1 and quiet
    inputs, over 10 s.

By hand, from the worktree:

  bench/bench_changements.py build [SECONDS] [EDGES]

The pulses alone at 1,000 readings a second, each build given in turn, a
round at a time, with a busy loop on each core beside them (what a machine
busy with other programs does to the reading thread):

  bench/bench_changements.py impulsions [--rounds N] [--no-busy] BUILD [BUILD...]

Loopback only; every wait is bounded.
"""
import http.server
import os
import random
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
from datetime import datetime

TICKS = os.sysconf("SC_CLK_TCK")
# BENCH_NICE=-15 runs the service at that priority, so that on a busy
# machine the figures are the program's, not the scheduler's.
PRIORITE = ["nice", "-n", os.environ["BENCH_NICE"]] if os.environ.get("BENCH_NICE") else []


class Serveur(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), Gestion)
        self.recus = []  # (time.time(), fields)
        self.verrou = threading.Lock()


class Gestion(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        corps = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        quand = time.time()
        champs = dict(urllib.parse.parse_qsl(corps.decode(), keep_blank_values=True))
        with self.server.verrou:
            self.server.recus.append((quand, champs))
        self.send_response(200)
        self.end_headers()
        self.wfile.write(b"OK")

    def log_message(self, *args):
        pass


def changements(serveur):
    with serveur.verrou:
        return [(t, c) for t, c in serveur.recus if "CHANGEMENT" in c]


def ecrire(chemin, texte):
    tmp = chemin + ".tmp"
    with open(tmp, "w") as f:
        f.write(texte)
    os.rename(tmp, chemin)


def attendre(condition, secondes):
    fin = time.monotonic() + secondes
    while time.monotonic() < fin:
        if condition():
            return True
        time.sleep(0.001)
    return False


def ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        champs = f.read().rsplit(")", 1)[1].split()
    return int(champs[11]) + int(champs[12])


def rss(pid):
    with open(f"/proc/{pid}/status") as f:
        for ligne in f:
            if ligne.startswith("VmRSS:"):
                return int(ligne.split()[1])
    return -1


class Service:
    def __init__(self, build, cadence, reglages="", peripherique=None):
        self.serveur = Serveur()
        threading.Thread(target=self.serveur.serve_forever, daemon=True).start()
        self.dossier = tempfile.mkdtemp(prefix="bench-changements-")
        self.script = os.path.join(self.dossier, "entrees")
        ecrire(self.script, "0")
        ini = os.path.join(self.dossier, "Parametrage.ini")
        with open(ini, "w") as f:
            f.write(f"[COM]\nCOM=COM1\nCOM1={peripherique or 'script:' + self.script}\n[HTTP]\nLOGIN=bench\n"
                    f"PASS=bench\nENVOI=1\nPERIODE=3600\n{reglages}CHANGEMENT=1\n"
                    f"ADRESSE=http://127.0.0.1:{self.serveur.server_address[1]}/r\n")
        self.journal = os.path.join(self.dossier, "service.log")
        self.p = subprocess.Popen(
            PRIORITE + [os.path.join(build, "src/tessivo-service"), "--parametres", ini, "--etat",
             os.path.join(self.dossier, "etat"), "--cadence", str(cadence)],
            stdout=open(self.journal, "w"), stderr=subprocess.STDOUT)
        if not attendre(lambda: "La carte répond" in open(self.journal).read(), 10):
            self.arreter()
            raise SystemExit("le service ne lit pas la carte : " + open(self.journal).read())
        time.sleep(0.2)

    def arreter(self):
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGTERM)
            try:
                self.p.wait(10)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()
        self.serveur.shutdown()


def centile(valeurs, p):
    v = sorted(valeurs)
    return v[min(len(v) - 1, int(round(p / 100 * (len(v) - 1))))]


def latence(build, cadence, fronts):
    s = Service(build, cadence)
    try:
        latences, erreurs = [], []
        for i in range(fronts):
            # The edge is the rename; the time is read just before it, so
            # that a pause of this script after it does not show as latency.
            quand = time.time()
            ecrire(s.script, str((i + 1) % 2))
            if not attendre(lambda: len(changements(s.serveur)) > i, 10):
                raise SystemExit(f"front {i} jamais reçu")
            recu, champs = changements(s.serveur)[i]
            latences.append((recu - quand) * 1000)
            instant = datetime.fromisoformat(champs["INSTANT"]).timestamp()
            erreurs.append((instant - quand) * 1000)
            time.sleep(random.uniform(0.1, 0.15))
    finally:
        s.arreter()
    periode = 1000 / cadence
    print(f"| {cadence} readings/s | {fronts} | {centile(latences, 50):.1f} ms | "
          f"{centile(latences, 99):.1f} ms | {max(latences):.1f} ms | "
          f"{2 * periode + 10:.0f} ms | {min(erreurs):.1f} .. {max(erreurs):.1f} ms |", flush=True)


def impulsions(build, cadence, n, nom=None, apres_fronts=None):
    """n pulses two reading periods long, two periods apart, by the board's
    wall clock: every edge's true time is known. apres_fronts is called once
    the last edge is past (the busy loops stop there: they are there to
    disturb the readings, and the reports then wait for no one)."""
    periode = 1000 // cadence
    s = Service(build, cadence, "MAXCHANGEMENTS=1000\n")
    try:
        t0 = int(time.time() * 1000) + 500
        ecrire(s.script, f"impulsions {t0} {n} {2 * periode} {2 * periode} 0 1")
        fronts = [t0 + k * 4 * periode + d for k in range(n) for d in (0, 2 * periode)]
        if apres_fronts:
            time.sleep(max(0.0, fronts[-1] / 1000 - time.time() + 0.1))
            apres_fronts()
        attendre(lambda: sum(int(c["CHANGEMENT"]) for _, c in changements(s.serveur)) >= 2 * n,
                 fronts[-1] / 1000 - time.time() + (120 if apres_fronts else 30))
    finally:
        s.arreter()
    recus = changements(s.serveur)
    seuls = sum(1 for _, c in recus if c["CHANGEMENT"] == "1")
    valeurs = [c["VALDEC"] for _, c in recus]
    alternent = all(v == ("1" if i % 2 == 0 else "0") for i, v in enumerate(valeurs))
    instants = [datetime.fromisoformat(c["INSTANT"]).timestamp() * 1000 for _, c in recus]
    ordre = all(a < b for a, b in zip(instants, instants[1:]))
    # Each true edge against the nearest INSTANT of the same direction: an
    # edge with none within three periods was missed (its pulse not read);
    # the others' errors are measured against one period.
    ecarts, manques = [], 0
    for k, f in enumerate(fronts):
        proches = [i - f for i, v in zip(instants, valeurs)
                   if abs(i - f) <= 3 * periode and v == ("1" if k % 2 == 0 else "0")]
        if proches:
            ecarts.append(min(proches, key=abs))
        else:
            manques += 1
    plage = f"{min(ecarts):.1f} .. {max(ecarts):.1f} ms" if ecarts else "-"
    dehors = sum(1 for e in ecarts if abs(e) > periode)
    with open("/proc/loadavg") as f:
        charge = f.read().split()[0]
    print(f"| {nom + ', ' if nom else ''}{cadence} readings/s | {2 * n} | {len(recus)} | {seuls} | "
          f"{'yes' if alternent and ordre else 'NO'} | {manques} | {plage} | {dehors} |"
          + (f" {charge} |" if nom else ""), flush=True)


def batterie(build, secondes):
    n = int(secondes * 1000)
    s = Service(build, 1000)
    try:
        rss0 = rss(s.p.pid)
        ecrire(s.script, f"alterne 0 1 {n}")
        attendre(lambda: sum(int(c["CHANGEMENT"]) for _, c in changements(s.serveur)) >= n,
                 secondes * 3 + 30)
        rss1 = rss(s.p.pid)
        file = os.path.getsize(os.path.join(s.dossier, "etat", "rapports.sqlite"))
    finally:
        s.arreter()
    recus = changements(s.serveur)
    somme = sum(int(c["CHANGEMENT"]) for _, c in recus)
    temps = [t for t, _ in recus]
    parSeconde = max(sum(1 for u in temps if t <= u < t + 1) for t in temps)
    print(f"| {secondes:.0f} s at 500 Hz | {n} | {somme} | {len(recus)} | {parSeconde} | "
          f"{rss0} → {rss1} KiB | {file // 1024} KiB |", flush=True)


def cpu(build, reglages):
    s = Service(build, 100, reglages, "simulation")
    try:
        avant = ticks(s.p.pid)
        t0 = time.monotonic()
        time.sleep(10)
        part = 100.0 * (ticks(s.p.pid) - avant) / TICKS / (time.monotonic() - t0)
    finally:
        s.arreter()
    print(f"| {reglages.strip() or 'CHANGEMENT=1'} | {part:.2f} % |", flush=True)


def impulsions_seules(arguments):
    tours, occuper = 2, True
    builds = []
    i = 0
    while i < len(arguments):
        if arguments[i] == "--rounds":
            tours = int(arguments[i + 1])
            i += 1
        elif arguments[i] == "--no-busy":
            occuper = False
        else:
            builds.append(os.path.realpath(arguments[i]))
        i += 1
    occupes = []

    def occuper_coeurs():
        if occuper:
            occupes.extend(subprocess.Popen(["sh", "-c", "while :; do :; done"])
                           for _ in range(os.cpu_count() or 1))

    def liberer():
        for o in occupes:
            o.kill()
            o.wait()
        occupes.clear()

    try:
        print(f"{os.cpu_count() if occuper else 0} busy loops on {os.cpu_count()} cores while "
              "the pulses run\n")
        print("| build, cadence | true edges | change reports | with CHANGEMENT=1 "
              "| in order, values alternate | edges missed | INSTANT − true edge "
              "| beyond one period | load |")
        print("|---|---|---|---|---|---|---|---|---|")
        for _ in range(tours):
            for b in builds:
                occuper_coeurs()
                impulsions(b, 1000, 1000, os.path.basename(os.path.dirname(b)) + "/" +
                           os.path.basename(b), liberer)
    finally:
        liberer()


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    if sys.argv[1] == "impulsions":
        return impulsions_seules(sys.argv[2:])
    build = os.path.realpath(sys.argv[1])
    secondes = float(sys.argv[2]) if len(sys.argv) > 2 else 60.0
    fronts = int(sys.argv[3]) if len(sys.argv) > 3 else 200
    print("| cadence | edges | p50 | p99 | max | 2 periods + 10 ms | INSTANT − edge |")
    print("|---|---|---|---|---|---|---|")
    for cadence in (100, 1000):
        latence(build, cadence, fronts)
    print("\n| pulses of 2 periods | true edges | change reports | with CHANGEMENT=1 "
          "| in order, values alternate | edges missed | INSTANT − true edge | beyond one period |")
    print("|---|---|---|---|---|---|---|---|")
    for cadence in (100, 1000):
        impulsions(build, cadence, 1000)
    print("\n| chatter | changes made | sum of CHANGEMENT | reports | most in one second "
          "| VmRSS | queue file |")
    print("|---|---|---|---|---|---|---|")
    batterie(build, secondes)
    print("\n| simulated board, 100 readings/s, inputs counting up each second | CPU (one core) |")
    print("|---|---|")
    cpu(build, "")
    cpu(build, "CHANGEMENT=0\n")


if __name__ == "__main__":
    main()
