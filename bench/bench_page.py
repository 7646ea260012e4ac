#!/usr/bin/env python3
"""The history page's first load in headless Chromium, for a fleet.

A base of N boards (10,000 by default; one in ten silent, one in twenty
with its dates an hour off) is written straight into SQLite after the
receiver made its schema, then the receiver serves it. For that base and
for one of 3 boards, in the same run (the machine is shared: the ratio is
what compares), each of R loads (3 by default) in a fresh headless
Chromium: the time from navigation to the page drawn (its
'tessivo-pret' mark: cards, chart, events, alerts), then the size and time
of the page's /api/etat. Then a search by login: typed into the page,
until the one board is the only card.

By hand, from the worktree:

  nice -n 10 bench/bench_page.py build [N] [R]

Loopback only; every wait is bounded.
"""
import json
import os
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
from datetime import datetime


def recepteur(build, base):
    journal = open(base + ".log", "w")
    p = subprocess.Popen([os.path.join(build, "src/server/tessivo-recepteur"), "--port", "0",
                          "--base", base], stdout=subprocess.PIPE, stderr=journal, text=True)
    fin = time.time() + 30
    while time.time() < fin:
        ligne = p.stdout.readline()
        if ligne.startswith("ecoute sur "):
            port = int(ligne.rsplit(":", 1)[1])
            threading.Thread(target=lambda: [None for _ in p.stdout], daemon=True).start()
            return p, port
    p.kill()
    raise SystemExit("le récepteur ne démarre pas")


def remplir(build, base, n):
    """The receiver makes the schema; the boards are written here at once."""
    p, _ = recepteur(build, base)
    p.terminate()
    p.wait(15)
    maintenant = int(time.time() * 1000)
    lien = sqlite3.connect(base)
    for k in range(n):
        login = "carte-%05d" % k
        muette = maintenant - 60000 if k % 10 == 3 else None
        ecart = 3600000 if k % 20 == 7 else 150
        instant = maintenant - 30000 - ecart
        date = datetime.fromtimestamp(instant / 1000).strftime("%Y-%m-%d %H:%M:%S")
        corps = "VALDEC=%d&DATE=%s&UPDATE=60&NUMERO=1" % (k % 256, date)
        cur = lien.execute(
            "INSERT INTO rapports (recu, adresse, login, numero, valdec, date_rapport, instant,"
            " periode, corps) VALUES (?, '127.0.0.1', ?, 1, ?, ?, ?, 60, ?)",
            (instant + ecart, login, k % 256, date, instant, corps))
        lien.execute("INSERT INTO cartes (login, dernier, instant, muette, arrivee,"
                     " periode_arrivee, ecart) VALUES (?, ?, ?, ?, ?, 60, ?)",
                     (login, cur.lastrowid, instant, muette, instant + ecart, ecart))
    lien.commit()
    lien.close()


class Chromium:
    def __init__(self, url, profil):
        vers_r, vers_w = os.pipe()
        de_r, de_w = os.pipe()
        hauts = (os.dup(vers_r), os.dup(de_w))

        def enfant():
            os.dup2(hauts[0], 3)
            os.dup2(hauts[1], 4)

        self.p = subprocess.Popen(
            ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--lang=fr", "--window-size=1280,1100", "--remote-debugging-pipe",
             "--user-data-dir=" + profil, "about:blank"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            close_fds=False, preexec_fn=enfant)
        for fd in (vers_r, de_w) + hauts:
            os.close(fd)
        self.sortie = os.fdopen(vers_w, "wb")
        self.entree = os.fdopen(de_r, "rb")
        self.suivant = 0
        self.tampon = b""
        cible = None
        fin = time.monotonic() + 30
        while cible is None and time.monotonic() < fin:
            pages = [t for t in self.appeler("Target.getTargets")["targetInfos"] if t["type"] == "page"]
            cible = pages[0]["targetId"] if pages else None
        self.session = self.appeler("Target.attachToTarget", targetId=cible, flatten=True)["sessionId"]
        self.appeler("Page.navigate", self.session, url=url)

    def appeler(self, methode, session=None, **params):
        self.suivant += 1
        message = {"id": self.suivant, "method": methode, "params": params}
        if session:
            message["sessionId"] = session
        self.sortie.write(json.dumps(message).encode() + b"\0")
        self.sortie.flush()
        while True:
            while b"\0" not in self.tampon:
                morceau = self.entree.read1(65536)
                if not morceau:
                    raise SystemExit("Chromium a fermé son canal")
                self.tampon += morceau
            brut, self.tampon = self.tampon.split(b"\0", 1)
            reponse = json.loads(brut)
            if reponse.get("id") == self.suivant:
                if "error" in reponse:
                    raise SystemExit(f"{methode} : {reponse['error']}")
                return reponse["result"]

    def evaluer(self, expression):
        return self.appeler("Runtime.evaluate", self.session, expression=expression,
                            returnByValue=True)["result"].get("value")

    def attendre(self, expression, secondes=60):
        fin = time.monotonic() + secondes
        while time.monotonic() < fin:
            valeur = self.evaluer(expression)
            if valeur:
                return valeur
            time.sleep(0.02)
        raise SystemExit("attente dépassée : " + expression)

    def fermer(self):
        try:
            self.appeler("Browser.close")
        except SystemExit:
            pass
        try:
            self.p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()


def charger(port, dossier, chercher=None):
    with tempfile.TemporaryDirectory(dir=dossier) as profil:
        c = Chromium("http://127.0.0.1:%d/" % port, profil)
        try:
            ms = c.attendre("performance.getEntriesByName('tessivo-pret').length && "
                            "performance.getEntriesByName('tessivo-pret')[0].startTime")
            cartes = c.evaluer("document.querySelectorAll('.carte').length")
            recherche = None
            if chercher:
                debut = time.monotonic()
                c.evaluer("const r = document.getElementById('recherche'); r.value = %s;"
                          "r.dispatchEvent(new Event('input'))" % json.dumps(chercher))
                c.attendre("[...document.querySelectorAll('.carte')].map(c => c.dataset.login)"
                           ".join() === %s" % json.dumps(chercher))
                recherche = (time.monotonic() - debut) * 1000
            return ms, cartes, recherche
        finally:
            c.fermer()


def etat(port):
    debut = time.monotonic()
    with urllib.request.urlopen("http://127.0.0.1:%d/api/etat?n=60&page=0" % port, timeout=30) as r:
        corps = r.read()
    return len(corps), (time.monotonic() - debut) * 1000


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
    essais = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    with tempfile.TemporaryDirectory() as dossier:
        resultats = {}
        for cartes in (3, n):
            base = os.path.join(dossier, "base%d.sqlite" % cartes)
            remplir(build, base, cartes)
            p, port = recepteur(build, base)
            try:
                chargements = [charger(port, dossier, "carte-%05d" % (cartes - 1) if i == 0 else None)
                               for i in range(essais)]
                taille, duree = etat(port)
            finally:
                p.terminate()
                p.wait(15)
            temps = sorted(ms for ms, _, _ in chargements)
            resultats[cartes] = temps[len(temps) // 2]
            print("%5d boards: first load %s ms (median %.0f), %d cards drawn; /api/etat %d bytes"
                  " in %.0f ms; search of one login until it alone is shown: %.0f ms"
                  % (cartes, ", ".join("%.0f" % t for t in temps), resultats[cartes],
                     chargements[0][1], taille, duree, chargements[0][2]), flush=True)
        print("ratio %d / 3 boards: %.2f" % (n, resultats[n] / resultats[3]))


main()
