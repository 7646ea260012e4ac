#!/usr/bin/env python3
"""Opens the history page in headless Chromium, posts one report while it is
open, and waits for the page to show it without a reload (a mark left in the
page's window object must survive). Drives Chromium over its DevTools pipe.

    suivi_page.py CHROMIUM URL PROFILE_DIR REPORT_BODY
Prints the first card's value text as it becomes; exit status 0 on success.
"""
import http.client
import json
import os
import subprocess
import sys
import time
import urllib.parse

chromium, url, profil, corps = sys.argv[1:5]

vers_chromium_r, vers_chromium_w = os.pipe()
de_chromium_r, de_chromium_w = os.pipe()
hauts = (os.dup(vers_chromium_r), os.dup(de_chromium_w))


def enfant():
    os.dup2(hauts[0], 3)
    os.dup2(hauts[1], 4)


navigateur = subprocess.Popen(
    [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
     "--no-first-run", "--disable-background-networking", "--disable-component-update",
     "--disable-sync", "--lang=fr", "--window-size=1280,1100", "--remote-debugging-pipe",
     "--user-data-dir=" + profil, url],
    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
    close_fds=False, preexec_fn=enfant)
for fd in (vers_chromium_r, de_chromium_w) + hauts:
    os.close(fd)
sortie = os.fdopen(vers_chromium_w, "wb")
entree = os.fdopen(de_chromium_r, "rb")
suivant = 0
tampon = b""


def appeler(methode, session=None, **params):
    global suivant, tampon
    suivant += 1
    message = {"id": suivant, "method": methode, "params": params}
    if session:
        message["sessionId"] = session
    sortie.write(json.dumps(message).encode() + b"\0")
    sortie.flush()
    while True:
        while b"\0" not in tampon:
            morceau = entree.read1(65536)
            if not morceau:
                raise SystemExit("Chromium a fermé son canal")
            tampon += morceau
        brut, tampon = tampon.split(b"\0", 1)
        reponse = json.loads(brut)
        if reponse.get("id") == suivant:
            if "error" in reponse:
                raise SystemExit(f"{methode} : {reponse['error']}")
            return reponse["result"]


def evaluer(session, expression):
    r = appeler("Runtime.evaluate", session, expression=expression, returnByValue=True)
    return r["result"].get("value")


def attendre(session, expression, test, secondes):
    fin = time.monotonic() + secondes
    valeur = None
    while time.monotonic() < fin:
        valeur = evaluer(session, expression)
        if test(valeur):
            return valeur
        time.sleep(0.2)
    raise SystemExit(f"attente dépassée, dernière valeur : {valeur!r}")


try:
    cible = None
    fin = time.monotonic() + 30
    while cible is None and time.monotonic() < fin:
        pages = [t for t in appeler("Target.getTargets")["targetInfos"] if t["type"] == "page"]
        cible = pages[0]["targetId"] if pages else None
        time.sleep(0.1)
    if cible is None:
        raise SystemExit("aucune page")
    session = appeler("Target.attachToTarget", targetId=cible, flatten=True)["sessionId"]
    attendre(session, "document.body && document.body.dataset.pret", lambda v: v == "1", 30)
    avant = evaluer(session, "window.tessivoMarque = 7; document.querySelector('.carte .dec').textContent")
    print("avant :", avant, flush=True)

    adresse = urllib.parse.urlsplit(url)
    connexion = http.client.HTTPConnection(adresse.hostname, adresse.port, timeout=10)
    connexion.putrequest("POST", "/tessivo.php?&LOGIN=atelier&PASS=x&ACTION=ECRITURE",
                         skip_host=True, skip_accept_encoding=True)
    connexion.putheader("Host", adresse.hostname)
    connexion.putheader("Content-Length", str(len(corps.encode())))
    connexion.endheaders(corps.encode())
    print("réponse :", connexion.getresponse().read().decode(), flush=True)

    apres = attendre(session,
                     "(window.tessivoMarque === 7 ? 'même page ' : 'rechargée ') + "
                     "document.querySelector('.carte .dec').textContent",
                     lambda v: v != "même page " + avant, 15)
    print("après :", apres, flush=True)
    if not apres.startswith("même page "):
        raise SystemExit("la page a été rechargée")
    try:
        appeler("Browser.close")
    except SystemExit:
        pass
finally:
    try:
        navigateur.wait(timeout=10)
    except subprocess.TimeoutExpired:
        navigateur.kill()
        navigateur.wait()
