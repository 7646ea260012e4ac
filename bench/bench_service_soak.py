#!/usr/bin/env python3
"""Soak of tessivo-service: a report every second, for MINUTES minutes, to a
capricious loopback server of this script's own (Python's http.server) that
in turn answers well, refuses connections, closes them unanswered, cuts its
replies, hangs, trickles, answers 500, and goes away for a minute. At the end
the server behaves, the backlog drains, the service is stopped with SIGTERM,
and the script checks what reached the server:

  - every report the service made (NUMERO 1..last) was stored at least once,
    with the DATE it was measured at, the same on every resend;
  - duplicates, split by cause: a resend after the server stored the report
    but its reply was lost (cut, hung, trickled: at least once allows it),
    and a resend after a whole 2xx reply (a fault);
  - the reports first stored in NUMERO order (oldest first);
  - the service alive to the end and its exit status after SIGTERM;
  - its VmRSS at start, after one minute, each ten minutes, and at the end.

By hand, from the worktree, after building tessivo-service:

  bench/bench_service_soak.py build/src/tessivo-service [MINUTES] [OUT_DIR]

Loopback only; every phase and every wait is bounded; it stops by itself.
"""
import http.server
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

# The service's own limits, short so that a hung server costs seconds.
DELAI_REPONSE_MS = 3000
DELAI_TOTAL_MS = 8000

# One cycle of the server's moods, (mode, seconds); about 4 minutes.
CYCLE = [
    ("normal", 30),
    ("refuser", 20),    # nothing listens: connection refused
    ("normal", 10),
    ("fermer", 20),     # accepted, closed before the body is read
    ("normal", 10),
    ("couper", 20),     # stored, then the reply is cut short
    ("normal", 10),
    ("pendre", 20),     # stored, then silence (the reply time limit ends it)
    ("statut500", 20),  # not stored, status 500
    ("goutte", 20),     # stored, a status line then a byte a second (total limit)
    ("normal", 10),
    ("absent", 60),     # the server goes away for a minute
]
# SOAK_ECHELLE=0.25 shortens every phase, for a quick look at all of them.
ECHELLE = float(os.environ.get("SOAK_ECHELLE", "1"))
STOCKE = {"normal", "couper", "pendre", "goutte"}  # modes in which a report is stored

etat = {"mode": "normal", "fin": False}
verrou = threading.Lock()
recus = []  # one dict per request whose body the server read


def noter(champs, mode, issue):
    with verrou:
        recus.append({
            "t": time.time(), "mode": mode, "issue": issue,
            "numero": int(champs.get("NUMERO", ["-1"])[0]),
            "date": champs.get("DATE", ["?"])[0],
            "valdec": champs.get("VALDEC", ["?"])[0],
            "update": champs.get("UPDATE", ["?"])[0],
        })


class Gestion(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    coupures = 0

    def do_POST(self):
        mode = etat["mode"]
        if mode == "fermer":
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        longueur = int(self.headers.get("Content-Length", "0"))
        champs = urllib.parse.parse_qs(self.rfile.read(longueur).decode("utf-8"),
                                       keep_blank_values=True)
        if mode == "statut500":
            noter(champs, mode, "500")
            self.repondre(500, b"erreur interne\n")
            return
        if mode == "couper":
            noter(champs, mode, "coupe")
            # Either a status line cut in its middle, or a body shorter than
            # its Content-Length.
            Gestion.coupures += 1
            if Gestion.coupures % 2:
                self.wfile.write(b"HTTP/1.0 200 O")
            else:
                self.wfile.write(b"HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\nRapport")
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        if mode in ("pendre", "goutte"):
            noter(champs, mode, mode)
            if mode == "goutte":
                self.wfile.write(b"HTTP/1.0 200 OK\r\n")
            # Until the client gives up (its time limits), at most 60 s.
            self.connection.settimeout(1.0)
            for _ in range(60):
                try:
                    if mode == "goutte":
                        self.wfile.write(b"X")
                        self.wfile.flush()
                    if self.connection.recv(1) == b"":
                        return
                except socket.timeout:
                    continue
                except OSError:
                    return
            return
        noter(champs, mode, "200")
        numero = champs.get("NUMERO", ["?"])[0]
        self.repondre(200, f"Rapport n°{numero} reçu\n".encode("utf-8"))

    def repondre(self, statut, texte):
        self.send_response(statut)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Content-Length", str(len(texte)))
        self.end_headers()
        self.wfile.write(texte)

    def log_message(self, *args):
        pass


class Serveur(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class Ecoute:
    """The listening server, which can go away and come back on its port."""

    def __init__(self):
        self.port = 0
        self.serveur = None
        self.fil = None
        self.demarrer()

    def demarrer(self):
        for _ in range(50):
            try:
                self.serveur = Serveur(("127.0.0.1", self.port), Gestion)
                break
            except OSError:
                time.sleep(0.2)
        else:
            raise SystemExit(f"port {self.port} impossible à reprendre")
        self.port = self.serveur.server_address[1]
        self.fil = threading.Thread(target=self.serveur.serve_forever, daemon=True)
        self.fil.start()

    def arreter(self):
        self.serveur.shutdown()
        self.serveur.server_close()
        self.serveur = None

    def present(self):
        return self.serveur is not None


def statut_kio(pid, cle):
    try:
        with open(f"/proc/{pid}/status") as f:
            for ligne in f:
                if ligne.startswith(cle):
                    return int(ligne.split()[1])
    except OSError:
        pass
    return -1


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    programme = os.path.realpath(sys.argv[1])
    minutes = float(sys.argv[2]) if len(sys.argv) > 2 else 30.0
    dossier = sys.argv[3] if len(sys.argv) > 3 else tempfile.mkdtemp(prefix="soak-")
    os.makedirs(dossier, exist_ok=True)
    ecoute = Ecoute()
    ini = os.path.join(dossier, "Parametrage.ini")
    with open(ini, "w") as f:
        f.write("[COM]\nCOM=COM1\nCOM1=simulation\n[HTTP]\nLOGIN=soak\nPASS=soak\nENVOI=1\n"
                f"PERIODE=1\nADRESSE=http://127.0.0.1:{ecoute.port}/rapport.php\n")
    journal = open(os.path.join(dossier, "service.log"), "wb")
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "QT_QPA_PLATFORM")}
    debut = time.time()
    service = subprocess.Popen(
        [programme, "--parametres", ini, "--etat", os.path.join(dossier, "etat"),
         "--delai-reponse", str(DELAI_REPONSE_MS), "--delai-total", str(DELAI_TOTAL_MS)],
        stdout=journal, stderr=subprocess.STDOUT, env=env)
    print(f"soak: {minutes} min, service pid {service.pid}, server 127.0.0.1:{ecoute.port}, "
          f"files in {dossier}", flush=True)

    memoire = []  # (seconds since start, VmRSS KiB)
    mort = None
    fin_soak = debut + minutes * 60
    prochaine_mesure = [5, 60] + [300 * k for k in range(1, 1000)]
    i = 0
    while time.time() < fin_soak and mort is None:
        mode, duree = CYCLE[i % len(CYCLE)]
        duree *= ECHELLE
        i += 1
        duree = min(duree, fin_soak - time.time())
        etat["mode"] = mode
        if mode in ("refuser", "absent") and ecoute.present():
            ecoute.arreter()
        elif mode not in ("refuser", "absent") and not ecoute.present():
            ecoute.demarrer()
        print(f"{time.time() - debut:7.0f} s  {mode} {duree:.0f} s", flush=True)
        fin_phase = time.time() + duree
        while time.time() < fin_phase:
            time.sleep(min(1.0, max(0.0, fin_phase - time.time())))
            ecoule = time.time() - debut
            if prochaine_mesure and ecoule >= prochaine_mesure[0]:
                prochaine_mesure.pop(0)
                memoire.append((round(ecoule), statut_kio(service.pid, "VmRSS:")))
                print(f"{ecoule:7.0f} s  VmRSS {memoire[-1][1]} KiB", flush=True)
            if service.poll() is not None:
                mort = service.returncode
                break

    # The well-behaved end: wait (at most 3 min) until the newest report
    # stored is at most 3 s old and the service said the backlog is caught up.
    etat["mode"] = "normal"
    if not ecoute.present():
        ecoute.demarrer()
    debut_vidange = time.time()
    vide = False
    while mort is None and time.time() - debut_vidange < 180:
        time.sleep(1)
        with verrou:
            derniers = [r["t"] for r in recus if r["issue"] == "200" and r["t"] > debut_vidange]
        # Caught up when the last reports come one a period (a backlog goes
        # out as fast as the server answers) and the newest is fresh.
        if (len(derniers) >= 4 and time.time() - derniers[-1] < 2
                and all(b - a > 0.5 for a, b in zip(derniers[-4:], derniers[-3:]))):
            vide = True
            break
        if service.poll() is not None:
            mort = service.returncode
    vidange = time.time() - debut_vidange
    memoire.append((round(time.time() - debut), statut_kio(service.pid, "VmRSS:")))
    hwm = statut_kio(service.pid, "VmHWM:")
    cpu = None
    if mort is None:
        with open(f"/proc/{service.pid}/stat") as f:
            champs = f.read().rsplit(")", 1)[1].split()
        # utime + stime over the service's whole life, as a share of one core.
        cpu = 100.0 * (int(champs[11]) + int(champs[12])) / os.sysconf("SC_CLK_TCK") / (
            time.time() - debut)

    arret = time.time()
    if mort is None:
        service.send_signal(signal.SIGTERM)
        try:
            code = service.wait(10)
        except subprocess.TimeoutExpired:
            service.kill()
            code = "still running 10 s after SIGTERM (killed)"
    else:
        code = f"died during the soak (status {mort})"
    duree_arret = time.time() - arret
    ecoute.arreter()
    journal.close()

    # What the service said: the last number it made, what it kept at stop.
    texte = open(os.path.join(dossier, "service.log"), encoding="utf-8", errors="replace").read()
    numeros_log = [int(m.split("°")[1].split()[0]) for m in texte.split("Rapport n")[1:]
                   if m.startswith("°") and m.split("°")[1].split()[0].isdigit()]
    faits = max(numeros_log, default=0)
    en_attente = None
    for ligne in texte.splitlines():
        if "Arrêt ;" in ligne:
            en_attente = int(ligne.split("Arrêt ;")[1].split()[0])
    lignes = texte.count("\n")
    niveaux = {n: sum(1 for l in texte.splitlines() if l.startswith(f"<{n}>")) for n in range(8)}

    with open(os.path.join(dossier, "recus.jsonl"), "w") as f:
        for r in recus:
            f.write(json.dumps(r, ensure_ascii=False) + "\n")

    stockes = {}
    for r in recus:
        if r["mode"] in STOCKE:
            stockes.setdefault(r["numero"], []).append(r)
    manquants = [n for n in range(1, faits + 1) if n not in stockes]
    # The newest reports still kept on disk at the stop are not lost.
    gardes = [n for n in manquants if en_attente and n > faits - en_attente]
    manquants = [n for n in manquants if n not in gardes]
    doublons = {n: l for n, l in stockes.items() if len(l) > 1}
    # A resend after a whole 2xx reply would be the service's fault.
    fautifs = [n for n, l in doublons.items() if any(r["issue"] == "200" for r in l[:-1])]
    dates_changees = [n for n, l in stockes.items() if len({r["date"] for r in l}) > 1]
    premiers = sorted(stockes, key=lambda n: stockes[n][0]["t"])
    desordre = sum(1 for a, b in zip(premiers, premiers[1:]) if b < a)
    # Catch-ups: runs of 2xx replies less than half a period apart, the
    # backlog going out as fast as the server answers once it is back.
    rafales, debut_rafale, taille = [], None, 1
    oks = [r["t"] for r in recus if r["issue"] == "200"]
    for a, b in zip(oks, oks[1:]):
        if b - a < 0.5:
            debut_rafale = a if debut_rafale is None else debut_rafale
            taille += 1
        else:
            if debut_rafale is not None:
                rafales.append((taille, a - debut_rafale))
            debut_rafale, taille = None, 1
    if debut_rafale is not None:
        rafales.append((taille, oks[-1] - debut_rafale))
    tentatives = {}
    for r in recus:
        tentatives[r["issue"]] = tentatives.get(r["issue"], 0) + 1

    print()
    print(f"soak of {minutes} min, then {vidange:.0f} s with a well-behaved server "
          f"({'drained' if vide else 'NOT drained'})")
    print(f"| reports made (last NUMERO) | {faits} |")
    print(f"| kept at stop (\"Arrêt ; N en attente\") | {en_attente} |")
    print(f"| stored at least once | {len(stockes)} |")
    print(f"| newest, still kept on disk at stop | {gardes} |")
    print(f"| missing (made, never stored, not kept) | {len(manquants)} {manquants[:20]} |")
    print(f"| duplicates (stored more than once) | {len(doublons)} reports, "
          f"{sum(len(l) - 1 for l in doublons.values())} extra copies |")
    print(f"| of which after a whole 2xx reply (faults) | {len(fautifs)} {fautifs[:20]} |")
    print(f"| DATE changed on a resend | {len(dates_changees)} |")
    print(f"| first stored out of NUMERO order | {desordre} |")
    if rafales:
        plus = max(rafales)
        print(f"| catch-ups after an outage | {len(rafales)}, the largest {plus[0]} reports "
              f"in {plus[1] * 1000:.0f} ms |")
    print(f"| attempts that reached the server, by answer | {tentatives} |")
    print(f"| crashes | {'none' if mort is None else mort} ; exit after SIGTERM: {code} "
          f"in {duree_arret:.1f} s |")
    print(f"| VmRSS KiB (s: KiB) | {', '.join(f'{t}: {k}' for t, k in memoire)} |")
    print(f"| VmHWM KiB | {hwm} |")
    print(f"| CPU over the whole run (one core) | {cpu if cpu is None else round(cpu, 2)} % |")
    print(f"| log lines (by <N>) | {lignes} {niveaux} |")
    ok = (mort is None and code == 0 and vide and not manquants and not fautifs
          and not dates_changees and desordre == 0)
    print("RESULT:", "ok" if ok else "FAULT")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
