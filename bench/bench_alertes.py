#!/usr/bin/env python3
"""Notifications of tessivo-recepteur, against a web hook of this script's
own on loopback:

  - latency: reports that each change an input, one at a time (20 ms apart),
    with a rule that sends every change to the hook; from the moment the
    report is sent to the hook's receipt of its POST (p50, p99, max);
  - silence: boards with UPDATE=1 and --marge-silence 1 (a deadline 3 s
    after their last report) fall silent; from the deadline (the
    notification's "instant") to the hook's receipt;
  - intake: reports a second from a few clients at once, each report an
    input change, with notifications off (no --alertes) and with a rule
    whose hook accepts the connection and never answers.

By hand, from the worktree:

  bench/bench_alertes.py build [REPORTS] [BOARDS]

Loopback only; every wait is bounded.
"""
import http.client
import http.server
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
from datetime import datetime


class Crochet(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), Reponse)
        self.recus = []  # (time, event id, body)
        self.verrou = threading.Lock()


class Reponse(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        quand = time.time()
        corps = self.rfile.read(int(self.headers["Content-Length"]))
        with self.server.verrou:
            self.server.recus.append((quand, int(self.headers.get("X-Tessivo-Evenement", 0)), corps))
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


class Muet:
    """Accepts connections and never answers."""

    def __init__(self):
        self.socket = socket.socket()
        self.socket.bind(("127.0.0.1", 0))
        self.socket.listen(1024)
        self.ouvertes = []
        threading.Thread(target=self.accepter, daemon=True).start()

    def accepter(self):
        while True:
            try:
                c, _ = self.socket.accept()
            except OSError:
                return
            self.ouvertes.append(c)

    def url(self):
        return "http://127.0.0.1:%d/alerte" % self.socket.getsockname()[1]


def recepteur(build, dossier, arguments):
    journal = open(os.path.join(dossier, "recepteur.log"), "w")
    p = subprocess.Popen([os.path.join(build, "src/server/tessivo-recepteur"), "--port", "0",
                          "--base", os.path.join(dossier, "base.sqlite")] + arguments,
                         stdout=subprocess.PIPE, stderr=journal, text=True)
    fin = time.time() + 15
    while time.time() < fin:
        ligne = p.stdout.readline()
        if ligne.startswith("ecoute sur "):
            port = int(ligne.rsplit(":", 1)[1])
            threading.Thread(target=lambda: [None for _ in p.stdout], daemon=True).start()
            return p, port
    p.kill()
    raise SystemExit("le récepteur ne démarre pas")


def temps_cpu(pid):
    """The process's user and system time, in seconds."""
    with open("/proc/%d/stat" % pid) as f:
        champs = f.read().rsplit(")", 1)[1].split()
    return (int(champs[11]) + int(champs[12])) / os.sysconf("SC_CLK_TCK")


def poster(port, login, valdec, numero, periode=600):
    corps = "VALDEC=%d&DATE=%s&UPDATE=%d&NUMERO=%d" % (
        valdec, datetime.now().strftime("%Y-%m-%d %H:%M:%S"), periode, numero)
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    c.request("POST", "/t?&LOGIN=%s&PASS=x&ACTION=ECRITURE" % login, corps,
              {"Content-Type": "application/x-www-form-urlencoded"})
    r = c.getresponse()
    r.read()
    c.close()
    if r.status != 200:
        raise SystemExit("rapport refusé : %d" % r.status)


def centile(valeurs, p):
    v = sorted(valeurs)
    return v[min(len(v) - 1, int(len(v) * p / 100))]


def regles(dossier, texte):
    chemin = os.path.join(dossier, "alertes.ini")
    with open(chemin, "w") as f:
        f.write(texte)
    return chemin


def latence(build, n):
    crochet = Crochet()
    threading.Thread(target=crochet.serve_forever, daemon=True).start()
    with tempfile.TemporaryDirectory() as dossier:
        url = "http://127.0.0.1:%d/alerte" % crochet.server_address[1]
        p, port = recepteur(build, dossier, ["--alertes", regles(
            dossier, "[tout]\nevenements = changement\nwebhook = %s\n" % url)])
        try:
            poster(port, "atelier", 0, 1)
            envois = {}
            for i in range(1, n + 1):
                envois[i] = time.time()  # event i: the i-th change
                poster(port, "atelier", i % 2, i + 1)
                time.sleep(0.02)
            fin = time.time() + 30
            while time.time() < fin and len(crochet.recus) < n:
                time.sleep(0.05)
        finally:
            p.terminate()
            p.wait(15)
    delais = [(quand - envois[ev]) * 1000 for quand, ev, _ in crochet.recus if ev in envois]
    crochet.shutdown()
    print("report -> hook POST, %d changes: received %d, p50 %.1f ms, p99 %.1f ms, max %.1f ms"
          % (n, len(delais), centile(delais, 50), centile(delais, 99), max(delais)))


def silence(build, cartes):
    crochet = Crochet()
    threading.Thread(target=crochet.serve_forever, daemon=True).start()
    with tempfile.TemporaryDirectory() as dossier:
        url = "http://127.0.0.1:%d/alerte" % crochet.server_address[1]
        p, port = recepteur(build, dossier, ["--marge-silence", "1", "--alertes", regles(
            dossier, "[silence]\nevenements = muette\nwebhook = %s\n" % url)])
        try:
            for k in range(cartes):
                poster(port, "carte%03d" % k, 1, 1, periode=1)
                time.sleep(0.137)  # deadlines spread over the checks' second
            fin = time.time() + 30
            while time.time() < fin and len(crochet.recus) < cartes:
                time.sleep(0.05)
        finally:
            p.terminate()
            p.wait(15)
    delais = []
    for quand, _, corps in crochet.recus:
        echeance = datetime.fromisoformat(json.loads(corps)["instant"].replace("Z", "+00:00"))
        delais.append((quand - echeance.timestamp()) * 1000)
    crochet.shutdown()
    print("deadline -> hook POST, %d silent boards: received %d, p50 %.0f ms, max %.0f ms"
          % (cartes, len(delais), centile(delais, 50), max(delais)))


def debit(build, n, clients, avec):
    with tempfile.TemporaryDirectory() as dossier:
        arguments = []
        muet = None
        if avec:
            muet = Muet()
            arguments = ["--alertes", regles(dossier, "[tout]\nwebhook = %s\n" % muet.url())]
        p, port = recepteur(build, dossier, arguments)
        try:
            def client(k):
                for i in range(n // clients):
                    poster(port, "carte%d" % k, i % 2, i + 1)
            for k in range(clients):
                poster(port, "carte%d" % k, 1, 0)
            fils = [threading.Thread(target=client, args=(k,)) for k in range(clients)]
            cpu = temps_cpu(p.pid)
            debut = time.time()
            for f in fils:
                f.start()
            for f in fils:
                f.join()
            duree = time.time() - debut
            cpu = temps_cpu(p.pid) - cpu
        finally:
            p.terminate()
            p.wait(15)
        pendantes = len(muet.ouvertes) if muet else 0
        print("intake, notifications %s: %d reports from %d clients in %.2f s, %.0f reports/s, "
              "receiver CPU %.0f us a report%s"
              % ("on, hook never answers" if avec else "off", n, clients, duree, n / duree,
                 cpu * 1e6 / n, (", %d hook connections left hanging" % pendantes) if avec else ""))
        return n / duree, cpu * 1e6 / n


def principal():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 300
    cartes = int(sys.argv[3]) if len(sys.argv) > 3 else 20
    latence(build, n)
    silence(build, cartes)
    sans = []
    avec = []
    for _ in range(5):  # alternated, against the machine's drift
        sans.append(debit(build, 10 * n, 4, False))
        avec.append(debit(build, 10 * n, 4, True))
    debit_sans = max(d for d, _ in sans)
    debit_avec = max(d for d, _ in avec)
    cpu_sans = min(c for _, c in sans)
    cpu_avec = min(c for _, c in avec)
    print("intake (best of 5 each): off %.0f reports/s, %.0f us CPU a report; on with a dead "
          "hook %.0f reports/s (%+.1f %%), %.0f us CPU a report (%+.1f %%)"
          % (debit_sans, cpu_sans, debit_avec, 100 * (debit_avec - debit_sans) / debit_sans,
             cpu_avec, 100 * (cpu_avec - cpu_sans) / cpu_sans))


if __name__ == "__main__":
    principal()
