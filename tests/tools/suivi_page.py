#!/usr/bin/env python3
"""Drives the history page in headless Chromium over its DevTools pipe.

    suivi_page.py CHROMIUM URL PROFILE_DIR REPORT_BODY
Posts one report while the page is open, and waits for the page to show it
without a reload (a mark left in the page's window object must survive).
Prints the first card's value text as it becomes. Then posts a pulse of D0
shorter than the reports' period as two change reports, and waits for the
page's events to list both edges to the millisecond and its timeline to
draw the pulse at its exact times. Exit status 0 on success.

    suivi_page.py --controles CHROMIUM URL PROFILE_DIR SQLITE_BASE
Checks the page against the receiver's own answers: every time in the
receiver's zone (its TZ, not the browser's) in French 24-hour form, a chart
that follows the time with no new report, a lone report drawn, period errors
that stay, a period chosen while the last one's answers are on a slow way, a
base outage told as such, and a phone-wide screen. Boards
"atelier" (reports over the last minutes), "chaufferie" (one report) and
"garage" (one report the day before) must be in the base.

    suivi_page.py --longue CHROMIUM URL PROFILE_DIR DU AU
Types a long period (DU and AU as the page's fields take them) for the
board the URL names, and prints, per input, how many of the timeline's
pixels are red at all and their mean green: {"D0": [count, green], ...}.
"""
import datetime
import http.client
import json
import os
import re
import sqlite3
import subprocess
import sys
import time
import urllib.parse
import urllib.request
import zoneinfo

controles = sys.argv[1] == "--controles"
longue = sys.argv[1] == "--longue"
if controles:
    chromium, url, profil, base = sys.argv[2:6]
elif longue:
    chromium, url, profil, du, au = sys.argv[2:7]
else:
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


def suivre(session):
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
    impulsion(session)


def poster(texte):
    adresse = urllib.parse.urlsplit(url)
    connexion = http.client.HTTPConnection(adresse.hostname, adresse.port, timeout=10)
    connexion.putrequest("POST", "/tessivo.php?&LOGIN=atelier&PASS=x&ACTION=ECRITURE",
                         skip_host=True, skip_accept_encoding=True)
    connexion.putheader("Host", adresse.hostname)
    connexion.putheader("Content-Length", str(len(texte.encode())))
    connexion.endheaders(texte.encode())
    reponse = connexion.getresponse()
    if reponse.status != 200:
        raise SystemExit(f"rapport refusé : {reponse.status} {reponse.read().decode()}")


def impulsion(session):
    """D0 on for 350 ms, just after the last report: two change reports."""
    tz = zoneinfo.ZoneInfo(api("/api/etat")["zone"]["nom"])
    seconde = int(time.time()) + 2
    fronts = [(seconde * 1000 + 120, 43, 1042), (seconde * 1000 + 470, 42, 1043)]
    for ms, valdec, numero in fronts:
        t = datetime.datetime.fromtimestamp(ms / 1000, tz)
        instant = t.isoformat(timespec="milliseconds")
        poster(f"VALDEC={valdec}&DATE={t:%Y-%m-%d %H:%M:%S}&UPDATE=60&NUMERO={numero}"
               f"&CHANGEMENT=1&INSTANT={urllib.parse.quote(instant, safe='')}")
    t = datetime.datetime.fromtimestamp(seconde, tz)
    attendus = [f"D0 : ON → OFF le {t:%d/%m à %H:%M:%S},470",
                f"D0 : OFF → ON le {t:%d/%m à %H:%M:%S},120"]
    lignes = attendre(session,
                      "[...document.querySelectorAll('#evenements li')].map((li) => li.textContent)",
                      lambda v: v and v[:2] == attendus, 15)
    print("événements :", lignes, flush=True)
    segments = attendre(session, "document.getElementById('chronologie').dataset.exact",
                        lambda v: v and [0, fronts[0][0], fronts[1][0]] in json.loads(v), 15)
    print("front exact de D0 :", [x for x in json.loads(segments) if x[0] == 0], flush=True)


def periode_longue(session):
    evaluer(session, f"document.getElementById('du').value = {json.dumps(du)};"
                     f"document.getElementById('au').value = {json.dumps(au)};"
                     "document.getElementById('afficher').click()")
    attendre(session, "serie && serie.part.length === serie.t.length && serie.t.length > 0 && "
                      "document.getElementById('legende-chronologie').textContent",
             lambda v: v and "plus vif" in v, 60)
    # The canvas's own pixels on each input's row: how many are red at
    # all, and their mean green (0 for plain red, the silver's 192 for none).
    pixels = evaluer(session, """(() => {
        const toile = document.getElementById('chronologie');
        const ratio = window.devicePixelRatio || 1;
        const d = toile.getContext('2d').getImageData(0, 0, toile.width, toile.height).data;
        const resultat = {};
        for (let bit = 0; bit < 8; ++bit) {
          const y = Math.round((4 + (7 - bit) * 21 + 10) * ratio);
          let rouges = 0, vert = 0;
          for (let x = 0; x < toile.width; ++x) {
            const i = (y * toile.width + x) * 4;
            if (d[i] > d[i + 1] + 20 && d[i + 1] === d[i + 2]) { ++rouges; vert += d[i + 1]; }
          }
          resultat[`D${bit}`] = [rouges, rouges ? Math.round(vert / rouges) : null];
        }
        return resultat; })()""")
    print(json.dumps(pixels), flush=True)


def api(chemin):
    with urllib.request.urlopen(url.rstrip("/") + chemin, timeout=10) as r:
        return json.loads(r.read())


def verifier(session):
    etat = api("/api/etat")
    nom = etat["zone"]["nom"]
    tz = zoneinfo.ZoneInfo(nom)
    aujourdhui = datetime.datetime.now(tz).date()

    def quand(ms):
        d = datetime.datetime.fromtimestamp(ms / 1000, tz)
        return d.strftime("%H:%M:%S" if d.date() == aujourdhui else "%d/%m/%Y %H:%M:%S")

    def lu(texte):
        return datetime.datetime.strptime(texte, "%d/%m/%Y %H:%M:%S").replace(tzinfo=tz).timestamp() * 1000

    def egal(quoi, vu, attendu):
        print(f"{quoi} : {vu!r}", flush=True)
        if vu != attendu:
            raise SystemExit(f"{quoi} : {vu!r}, attendu {attendu!r}")

    def controle_0():
        """The zone is named on the page."""
        zone = attendre(session, "document.getElementById('zone').textContent", lambda v: nom in (v or ""), 15)
        print("zone :", zone, flush=True)

    def controle_1():
        """Cards: the report's time and its arrival, in the receiver's hours."""
        cartes = {c["login"]: c for c in etat["cartes"]}
        vus = dict(evaluer(session, "[...document.querySelectorAll('.carte')].map(c => "
                                    "[c.dataset.login, c.querySelector('.quand').textContent])"))
        for login in ("atelier", "garage"):
            c = cartes[login]
            egal(f"carte {login}", vus[login],
                 f"Dernier rapport : {quand(c['instant'])} (n° {c['numero']}), reçu à {quand(c['recu'])}")
        if not re.search(r"\d\d/\d\d/\d{4} \d\d:\d\d:\d\d \(", vus["garage"]):
            raise SystemExit("la carte d'hier n'a pas sa date : " + vus["garage"])

    def controle_2():
        """The table's first row."""
        rapports = api("/api/rapports?login=atelier&debut=0&fin=99999999999999&n=1")["rapports"]
        ligne = evaluer(session, "[...document.querySelector('#rapports tbody tr').cells].map(c => c.textContent)")
        egal("date du rapport", ligne[4], quand(rapports[0]["instant"]))
        egal("reçu à", ligne[5], quand(rapports[0]["recu"]))

    def controle_3():
        """The period fields and the chart's axis."""
        du, au, debut, fin = evaluer(session, "[document.getElementById('du').value, "
                                              "document.getElementById('au').value, serie.debut, serie.fin]")
        print("période :", du, au, flush=True)
        if abs(lu(du) - debut) > 60000 or abs(lu(au) - fin) > 60000:
            raise SystemExit(f"période {du} – {au} loin de {debut} – {fin}")
        # A period that ends now, not a minute ahead.
        maintenant = evaluer(session, "Date.now()")
        if not 0 <= maintenant - fin < 15000:
            raise SystemExit(f"la période finit à {fin}, il est {maintenant}")
        # Ticks on round times (the step a whole number of minutes from
        # the hour), each the time, or the date where the day changes.
        graduations = evaluer(session, "graphe.scales.x.ticks.map(t => [t.value, t.label])")
        if len(graduations) < 3:
            raise SystemExit(f"graduations : {graduations}")
        pas = graduations[1][0] - graduations[0][0]
        for (valeur, texte), suivante in zip(graduations, graduations[1:] + [None]):
            d = datetime.datetime.fromtimestamp(valeur / 1000, tz)
            if (d.minute * 60 + d.second) * 1000 % pas or (suivante and suivante[0] - valeur != pas):
                raise SystemExit(f"graduation {d} hors du pas de {pas} ms : {graduations}")
            attendus = [d.strftime("%H:%M"), [d.strftime("%d/%m"), d.strftime("%H:%M")], d.strftime("%d/%m")]
            if texte not in attendus:
                raise SystemExit(f"graduation {d} : {texte!r}")
        print("graduations :", [t for _, t in graduations], flush=True)

    def controle_4():
        """No new report: "Dernière heure" still moves on."""
        fin = evaluer(session, "serie.fin")
        attendre(session, "serie.fin", lambda v: v > fin + 2000, 30)
        print("la dernière heure avance", flush=True)

    def controle_5():
        """One report in the period: still drawn."""
        evaluer(session, "document.querySelector('.carte[data-login=chaufferie]').click()")
        attendre(session, "serie && document.getElementById('titre').textContent === 'chaufferie' "
                          "&& serie.t.length", lambda v: v == 1, 15)
        bleus = attendre(session, """(() => {
            const t = document.getElementById('courbe');
            const d = t.getContext('2d').getImageData(0, 0, t.width, t.height).data;
            let n = 0;
            for (let i = 0; i < d.length; i += 4)
              if (Math.abs(d[i] - 0x1F) < 40 && Math.abs(d[i + 1] - 0x5F) < 40 && Math.abs(d[i + 2] - 0xBF) < 40 && d[i + 3] > 200) ++n;
            return n; })()""", lambda v: v > 10, 15)
        print("rapport seul :", bleus, "pixels", flush=True)

    def controle_6():
        """Period errors: said, and still there after the next polls."""
        cas = [("01/01/10000 00:00:00", "01/02/10000 00:00:00", "l'année de « du » doit être entre 1 et 9999"),
               ("02/01/2026 00:00:00", "01/01/2026 00:00:00", "« du » doit précéder « au »"),
               ("31/02/2026 00:00:00", "01/03/2026 00:00:00", "« du » n'est pas une date qui existe")]
        for texte_du, texte_au, attendu in cas:
            evaluer(session, f"document.getElementById('du').value = {json.dumps(texte_du)};"
                             f"document.getElementById('au').value = {json.dumps(texte_au)};"
                             "document.getElementById('afficher').click()")
            message = evaluer(session, "document.getElementById('erreur-plage').hidden ? '' : "
                                       "document.getElementById('erreur-plage').textContent")
            egal("erreur", message, f"Période invalide : {attendu}.")
            avant = evaluer(session, "document.getElementById('etat').textContent")
            attendre(session, "document.getElementById('etat').textContent", lambda v: v != avant, 15)
            attendre(session, "document.getElementById('etat').textContent", lambda v: v != avant, 15)
            egal("erreur après deux relevés", evaluer(session, "document.getElementById('erreur-plage').hidden ? '' : "
                                                              "document.getElementById('erreur-plage').textContent"),
                 message)

    def controle_periodes():
        """Typed periods read by DATE's rule: a summer one years ago, one from a skipped hour."""
        for texte_du, texte_au in (("01/07/2020 12:00:00", "01/07/2020 18:00:00"),
                                   ("29/03/2026 02:30:00", "29/03/2026 04:00:00"),
                                   ("25/10/2026 02:30:00", "25/10/2026 03:30:00")):
            evaluer(session, f"document.getElementById('du').value = {json.dumps(texte_du)};"
                             f"document.getElementById('au').value = {json.dumps(texte_au)};"
                             "document.getElementById('afficher').click()")
            # Python reads a skipped time with the offset before, a doubled
            # one as its first occurrence (fold 0): the receiver's rule.
            attendu = [lu(texte_du), lu(texte_au)]
            vu = attendre(session, "serie && [serie.debut, serie.fin]", lambda v: v == attendu, 15)
            egal(f"période {texte_du} – {texte_au}", vu, attendu)
            egal("champ du", evaluer(session, "document.getElementById('du').value"), texte_du)

    def controle_course():
        """A period chosen while the last one's answers are still on the way: theirs are not its own."""
        appeler("Network.enable", session)
        appeler("Network.emulateNetworkConditions", session, offline=False, latency=800,
                downloadThroughput=-1, uploadThroughput=-1)
        try:
            # The hour's answers leave first and come back first, before the
            # typed summer period's, whose bounds move once its own offsets
            # are known.
            evaluer(session, "document.querySelector('[data-plage=heure]').click();"
                             "document.getElementById('du').value = '01/07/2020 12:00:00';"
                             "document.getElementById('au').value = '01/07/2020 18:00:00';"
                             "document.getElementById('afficher').click()")
            attendu = [lu("01/07/2020 12:00:00"), lu("01/07/2020 18:00:00")]
            vu = attendre(session, "serie && [serie.debut, serie.fin]", lambda v: v == attendu, 30)
            egal("période choisie pendant une autre", vu, attendu)
        finally:
            appeler("Network.emulateNetworkConditions", session, offline=False, latency=0,
                    downloadThroughput=-1, uploadThroughput=-1)

    def controle_7():
        """The base fails while the receiver answers: said so, then back."""
        lien = sqlite3.connect(base, timeout=10)
        lien.execute("ALTER TABLE cartes RENAME TO cartes_cachees")
        lien.commit()
        print(attendre(session, "document.getElementById('etat').textContent",
                       lambda v: v.startswith("Base de données du récepteur indisponible"), 15), flush=True)
        lien.execute("ALTER TABLE cartes_cachees RENAME TO cartes")
        lien.commit()
        lien.close()
        attendre(session, "document.getElementById('etat').textContent", lambda v: "carte(s)" in v, 15)

    def controle_8():
        """A phone 390 px wide: nothing runs off the screen."""
        appeler("Emulation.setDeviceMetricsOverride", session, width=390, height=844,
                deviceScaleFactor=1, mobile=True)
        # A page wider than the screen also widens the window on a phone.
        largeur = attendre(session, "[innerWidth, document.documentElement.scrollWidth]",
                           lambda v: v and 0 < v[0] <= 390 and v[1] <= 390, 15)
        print("largeur sur un téléphone :", largeur, flush=True)
        # A desktop window narrowed to 390 px, its scrollbar inside: no
        # sideways scroll by the scrollbar's width.
        appeler("Emulation.setDeviceMetricsOverride", session, width=390, height=700,
                deviceScaleFactor=1, mobile=False)
        largeur = attendre(session, "[document.documentElement.clientWidth, document.documentElement.scrollWidth]",
                           lambda v: v and v[1] <= v[0], 15)
        print("largeur d'une fenêtre étroite :", largeur, flush=True)


    def controle_recherche():
        """A board found by its login: typed, the others go; cleared, they come back."""
        def chercher(texte):
            evaluer(session, "{ const r = document.getElementById('recherche'); "
                             f"r.value = {json.dumps(texte)}; r.dispatchEvent(new Event('input')); }}")
        chercher("CHAUF")
        attendre(session, "[...document.querySelectorAll('.carte')].map(c => c.dataset.login)",
                 lambda v: v == ["chaufferie"], 15)
        chercher("zz-absente")
        attendre(session, "document.getElementById('cartes').textContent",
                 lambda v: v == "Aucune carte dont le login contient « zz-absente »." or
                 v == "Aucune carte ne correspond.", 15)
        chercher("")
        vus = attendre(session, "[...document.querySelectorAll('.carte')].map(c => c.dataset.login)",
                       lambda v: v and len(v) == 3, 15)
        # The counts per state, each a filter.
        egal("toutes", evaluer(session, "document.querySelector('[data-filtre=\"\"] b').textContent"), "3")
        print("recherche : chaufferie seule, puis", vus, flush=True)

    def controle_adresse():
        """Board and period in the address, written as chosen and followed when it changes."""
        evaluer(session, "document.querySelector('.carte[data-login=garage]').click();"
                         "document.querySelector('[data-plage=jour]').click()")
        attendre(session, "location.hash", lambda v: v == "#carte=garage&plage=jour", 15)
        evaluer(session, "location.hash = '#carte=atelier&plage=semaine'")
        vu = attendre(session, "serie && [document.getElementById('titre').textContent, serie.fin - serie.debut, "
                               "document.querySelector('.plages button.actif').dataset.plage]",
                      lambda v: v and v[0] == "atelier" and abs(v[1] - 7 * 86400000) < 3600000, 15)
        egal("période de l'adresse", vu[2], "semaine")
        # Back: the last board and period again.
        evaluer(session, "history.back()")
        attendre(session, "serie && document.getElementById('titre').textContent + ' ' + (serie.fin - serie.debut)",
                 lambda v: v and v.startswith("garage ") and abs(int(v.split()[1]) - 86400000) < 3600000, 15)
        evaluer(session, "document.querySelector('[data-plage=heure]').click()")

    def controle_alertes():
        """Alerts filtered by kind and by board: only theirs are listed."""
        evaluer(session, "document.getElementById('alertes-vue').value = 'tous';"
                         "document.getElementById('alertes-genre').value = 'changement';"
                         "document.getElementById('alertes-genre').dispatchEvent(new Event('change'))")
        classes = attendre(session, "[...document.querySelectorAll('#alertes > li')].map(li => li.className)",
                           lambda v: v and all(c in ("alerte changement", "discret") for c in v), 15)
        evaluer(session, "document.getElementById('alertes-login').value = 'zz-absente';"
                         "document.getElementById('alertes-login').dispatchEvent(new Event('change'))")
        attendre(session, "document.getElementById('alertes').textContent",
                 lambda v: v == "Aucun événement pour ces filtres.", 15)
        evaluer(session, "document.getElementById('alertes-login').value = '';"
                         "document.getElementById('alertes-genre').value = '';"
                         "document.getElementById('alertes-genre').dispatchEvent(new Event('change'))")
        print("alertes filtrées :", classes, flush=True)

    # Each check on its own, so that one fault does not hide the others.
    echecs = []
    for controle in (controle_0, controle_1, controle_2, controle_3, controle_4, controle_5,
                     controle_6, controle_periodes, controle_course, controle_recherche,
                     controle_adresse, controle_alertes, controle_7, controle_8):
        try:
            controle()
        except (SystemExit, Exception) as e:
            print(f"ÉCHEC ({controle.__doc__}) : {e}", flush=True)
            echecs.append(controle.__doc__)
    if echecs:
        raise SystemExit("contrôles en échec : " + " ; ".join(echecs))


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
    if controles:
        verifier(session)
    elif longue:
        periode_longue(session)
    else:
        suivre(session)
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
