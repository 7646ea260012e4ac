#!/usr/bin/env python3
"""The counters of [COMPTEURS] in tessivo-service, three figures, each run by
hand from the worktree after building tessivo-service:

  bench/bench_compteurs.py train   build/src/tessivo-service [PULSES]
      A scripted train of PULSES (100000) pulses on D3 through the simulated
      board, the service reading it 1,000 times a second; the count the
      reports carry at the end must be PULSES exactly.

  bench/bench_compteurs.py kill9   build/src/tessivo-service [KILLS]
      KILLS (200) kill -9 of the service at random moments during a pulse
      train that this script makes itself (5 pulses a second on D3, 100 ms
      ON, 100 ms OFF, in the scripted board's file), the train going on while
      the service is down. Each run reports every second and every change to
      this script's loopback server. Checks that, in the order the reports
      arrive, the count never goes down, and that at the end it equals the
      pulses sent minus those sent while the service was down. The train
      holds still (input OFF) for 150 ms before each kill and until 150 ms
      after the restarted service said it reads the board, so that every
      pulse is plainly before, during or after an outage (an edge a few ms
      before a kill may not have been read at all: no program counts it).

  bench/bench_compteurs.py cpu     build/src/tessivo-service [SECONDS]
      Two services at once for SECONDS (60), 100 readings a second, all eight
      inputs pulsing 5 times a second, a report every second and a change
      report at each edge (CHANGEMENT=1): one with eight counters, one without.
      Gives each one's CPU (utime + stime from /proc) as a share of one core,
      and the difference.

Loopback only; every wait is bounded; files in a temporary folder.
"""
import http.server
import os
import random
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

# Each level of the soak's pulses: ten readings of the service. A process
# that gets no core for longer misses a pulse (the soak tells how many), which
# 50 ms did a few times a thousand at a load average of 15 on 2 cores.
PALIER_S = 0.1

ENV = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "QT_QPA_PLATFORM")}


class Reception:
    """A loopback receiver that answers 200 and keeps each report's fields."""

    def __init__(self):
        self.recus = []
        self.verrou = threading.Lock()
        reception = self

        class Gestion(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.0"

            def do_POST(self):
                longueur = int(self.headers.get("Content-Length", "0"))
                corps = self.rfile.read(longueur).decode("utf-8")
                champs = urllib.parse.parse_qs(corps, keep_blank_values=True)
                with reception.verrou:
                    reception.recus.append({k: v[0] for k, v in champs.items()})
                texte = b"OK\n"
                try:
                    self.send_response(200)
                    self.send_header("Content-Length", str(len(texte)))
                    self.end_headers()
                    self.wfile.write(texte)
                except OSError:
                    pass  # the service killed while the reply was on its way

            def log_message(self, *args):
                pass

        self.serveur = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Gestion)
        self.serveur.daemon_threads = True
        self.port = self.serveur.server_address[1]
        threading.Thread(target=self.serveur.serve_forever, daemon=True).start()

    def rapports(self):
        with self.verrou:
            return list(self.recus)


def ecrire(chemin, texte):
    """The scripted board's file, replaced whole: a cycle never reads it half written."""
    temporaire = chemin + ".tmp"
    with open(temporaire, "w") as f:
        f.write(texte)
    os.replace(temporaire, chemin)


def parametres(dossier, port, compteurs, en_plus=""):
    script = os.path.join(dossier, "entrees")
    ini = os.path.join(dossier, "Parametrage.ini")
    with open(ini, "w") as f:
        f.write(f"[COM]\nCOM=COM3\nCOM3=script:{script}\n[HTTP]\nLOGIN=banc\nPASS=banc\n"
                f"ENVOI=1\nPERIODE=1\nADRESSE=http://127.0.0.1:{port}/r.php\n{en_plus}"
                f"[COMPTEURS]\n{compteurs}")
    return ini, script


def lancer(programme, ini, dossier, cadence, journal=subprocess.DEVNULL):
    return subprocess.Popen(
        [programme, "--parametres", ini, "--etat", os.path.join(dossier, "etat"),
         "--cadence", str(cadence)],
        stdout=subprocess.DEVNULL, stderr=journal, env=ENV)


def arreter(service):
    service.send_signal(signal.SIGTERM)
    try:
        service.wait(30)
    except subprocess.TimeoutExpired:
        service.kill()
        service.wait()


def train(programme, impulsions):
    dossier = tempfile.mkdtemp(prefix="compteurs-train-")
    reception = Reception()
    ini, script = parametres(dossier, reception.port, "D3=impulsions\n")
    ecrire(script, "0")
    service = lancer(programme, ini, dossier, 1000)
    time.sleep(2)
    debut = time.time()
    ecrire(script, f"alterne 0 8 {2 * impulsions}")
    # One value a reading: the train lasts 2 × PULSES readings.
    limite = debut + 2 * impulsions / 1000 * 3 + 60
    dernier = None
    while time.time() < limite:
        time.sleep(1)
        r = [x for x in reception.rapports() if "IMPULSIONS_D3" in x]
        if r:
            dernier = int(r[-1]["IMPULSIONS_D3"])
            if dernier >= impulsions:
                break
    duree = time.time() - debut
    time.sleep(3)  # a later report: nothing more is counted
    r = [int(x["IMPULSIONS_D3"]) for x in reception.rapports() if "IMPULSIONS_D3" in x]
    arreter(service)
    croissant = all(a <= b for a, b in zip(r, r[1:]))
    print(f"train: {impulsions} impulsions envoyées, compte final {r[-1] if r else None}, "
          f"{len(r)} rapports, jamais en baisse : {croissant}, {duree:.0f} s ({dossier})")
    return 0 if r and r[-1] == impulsions and croissant else 1


class Generateur:
    """The pulse train on D3: 100 ms ON, 100 ms OFF, the time of each rising edge
    noted; it can be held still (OFF) between two pulses."""

    def __init__(self, script):
        self.script = script
        self.fronts = []
        self.tenu = threading.Event()   # asked to hold: held from the start
        self.tenu.set()
        self.arret = threading.Event()  # at rest (OFF) while held
        self.fin = False
        ecrire(script, "0")
        self.fil = threading.Thread(target=self.boucle, daemon=True)
        self.fil.start()

    def boucle(self):
        while not self.fin:
            if self.tenu.is_set():
                self.arret.set()
                time.sleep(0.005)
                continue
            self.arret.clear()
            ecrire(self.script, "8")
            self.fronts.append(time.monotonic())
            time.sleep(PALIER_S)
            ecrire(self.script, "0")
            time.sleep(PALIER_S)

    def tenir(self):
        self.tenu.set()
        self.arret.wait(5)

    def reprendre(self):
        self.tenu.clear()


def attendre_ligne(service, texte, limite):
    """Reads the service's log until a line holds texte; the lines read."""
    lignes = []
    fin = time.time() + limite
    while time.time() < fin:
        ligne = service.stderr.readline()
        if not ligne:
            break
        lignes.append(ligne)
        if texte in ligne:
            return True, lignes
    return False, lignes


def compte_dit(lignes):
    """IMPULSIONS_D3 as the service's start line says it."""
    for ligne in lignes:
        m = re.search(rb"Compteurs : IMPULSIONS_D3=(\d+)", ligne)
        if m:
            return int(m.group(1))
    return None


def compte_vif(chemin):
    """IMPULSIONS_D3 in the live file, as the service last wrote it."""
    try:
        with open(chemin, "rb") as f:
            m = re.search(rb'"IMPULSIONS_D3":(\d+)', f.read())
        return int(m.group(1)) if m else None
    except OSError:
        return None


def kill9(programme, tuages):
    dossier = tempfile.mkdtemp(prefix="compteurs-kill9-")
    reception = Reception()
    ini, script = parametres(dossier, reception.port, "D3=impulsions\nD5=marche\n",
                             "CHANGEMENT=1\n")
    generateur = Generateur(script)
    hors_service = 0  # rising edges while the service was down
    # Where a shortfall comes from: pulses the service did not read while it
    # ran (a process without a core for 50 ms misses one), or counts lost
    # through a kill (what the live file held before it, against what the
    # next run starts from).
    manquees = 0
    perdues = 0
    vif = os.path.join(dossier, "etat", "compteurs.vif")
    avant_tuage = None
    aleas = random.Random(27)
    debut = time.time()
    service = None
    for n in range(tuages + 1):
        service = lancer(programme, ini, dossier, 100, subprocess.PIPE)
        ok, lignes = attendre_ligne(service, b"La carte r\xc3\xa9pond sur COM3", 30)
        if not ok:
            print(b"".join(lignes).decode(errors="replace"))
            raise SystemExit("le service ne lit pas la carte")
        depart = compte_dit(lignes)
        if avant_tuage is not None and depart is not None and depart < avant_tuage:
            perdues += avant_tuage - depart
        fronts_depart = len(generateur.fronts)
        # Its log goes on being read, so that it never blocks on a full pipe.
        threading.Thread(target=lambda s=service: [None for _ in s.stderr], daemon=True).start()
        time.sleep(0.15)
        generateur.reprendre()
        if n == tuages:
            break
        time.sleep(aleas.uniform(0.3, 3.0))
        generateur.tenir()
        time.sleep(0.15)
        avant_tuage = compte_vif(vif)
        if avant_tuage is not None and depart is not None:
            manquees += (len(generateur.fronts) - fronts_depart) - (avant_tuage - depart)
        service.kill()
        service.wait()
        avant = len(generateur.fronts)
        generateur.reprendre()
        time.sleep(aleas.uniform(0.1, 1.0))
        generateur.tenir()
        hors_service += len(generateur.fronts) - avant
        if (n + 1) % 20 == 0:
            print(f"{n + 1} kill -9, {time.time() - debut:.0f} s", flush=True)
    # The end: the train stops, the reports catch up, a clean stop.
    time.sleep(aleas.uniform(1.0, 3.0))
    generateur.tenir()
    generateur.fin = True
    envoyees = len(generateur.fronts)
    attendu = envoyees - hors_service
    # Until the count has stayed the same for 3 s (a report a second), 60 s at most.
    fin = time.time() + 60
    stable, avant = 0, None
    while time.time() < fin and stable < 3:
        time.sleep(1)
        r = [x for x in reception.rapports() if "IMPULSIONS_D3" in x]
        compte = r[-1]["IMPULSIONS_D3"] if r else None
        stable = stable + 1 if compte == avant else 0
        avant = compte
    arreter(service)
    r = reception.rapports()
    valeurs = [int(x["IMPULSIONS_D3"]) for x in r if "IMPULSIONS_D3" in x]
    baisses = [(i, a, b) for i, (a, b) in enumerate(zip(valeurs, valeurs[1:])) if b < a]
    final = valeurs[-1] if valeurs else None
    print(f"kill9: {tuages} kill -9 en {time.time() - debut:.0f} s ; {envoyees} impulsions "
          f"envoyées, {hors_service} service arrêté, attendu {attendu}, compte final {final} ; "
          f"{len(valeurs)} rapports reçus, {len(baisses)} baisse(s) {baisses[:5]} ; "
          f"non lues en marche {manquees}, perdues au kill {perdues} ; charge "
          f"{os.getloadavg()[0]:.1f} ({dossier})")
    return 0 if final == attendu and not baisses else 1


def cpu_s(pid):
    with open(f"/proc/{pid}/stat") as f:
        champs = f.read().rsplit(")", 1)[1].split()
    return (int(champs[11]) + int(champs[12])) / os.sysconf("SC_CLK_TCK")


def cpu(programme, secondes):
    reception = Reception()
    services = {}
    huit = "".join(f"D{i}={'impulsions' if i % 2 == 0 else 'marche'}\n" for i in range(8))
    for nom, compteurs in (("sans", ""), ("avec", huit)):
        dossier = tempfile.mkdtemp(prefix=f"compteurs-cpu-{nom}-")
        # A change report at each edge, as a site that wants them would have.
        ini, script = parametres(dossier, reception.port, compteurs, "CHANGEMENT=1\n")
        # All eight inputs: 100 ms ON, 100 ms OFF, for as long as it takes.
        depart = int(time.time() * 1000)
        ecrire(script, f"impulsions {depart} 100000000 100 100 0 255")
        services[nom] = lancer(programme, ini, dossier, 100)
    time.sleep(5)
    avant = {nom: cpu_s(s.pid) for nom, s in services.items()}
    t0 = time.time()
    time.sleep(secondes)
    duree = time.time() - t0
    apres = {nom: cpu_s(s.pid) for nom, s in services.items()}
    for s in services.values():
        arreter(s)
    part = {nom: 100 * (apres[nom] - avant[nom]) / duree for nom in services}
    recus = len(reception.rapports())
    print(f"cpu: {duree:.0f} s, 100 lectures/s, 8 entrées à 5 impulsions/s, {recus} rapports "
          f"reçus ; charge {os.getloadavg()[0]:.2f} ; sans compteurs "
          f"{part['sans']:.2f} % d'un cœur, avec 8 compteurs {part['avec']:.2f} % ; "
          f"écart {part['avec'] - part['sans']:+.2f} point(s), rapport "
          f"{part['avec'] / part['sans'] if part['sans'] else float('nan'):.2f}")
    return 0 if part["avec"] - part["sans"] < 1.0 else 1


def main():
    if len(sys.argv) < 3 or sys.argv[1] not in ("train", "kill9", "cpu"):
        sys.exit(__doc__)
    programme = os.path.realpath(sys.argv[2])
    if sys.argv[1] == "train":
        return train(programme, int(sys.argv[3]) if len(sys.argv) > 3 else 100_000)
    if sys.argv[1] == "kill9":
        return kill9(programme, int(sys.argv[3]) if len(sys.argv) > 3 else 200)
    return cpu(programme, float(sys.argv[3]) if len(sys.argv) > 3 else 60)


if __name__ == "__main__":
    sys.exit(main())
