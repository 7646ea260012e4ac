#!/usr/bin/env python3
"""The inputs on MQTT, measured on loopback against Debian's mosquitto:

  - latency from an edge on the board to the message at a subscriber: the
    bench writes a new byte into the scripted board's file (COM3=script:...),
    notes the time, and mosquitto_sub stamps the byte's message as it gets
    it (%U, the same clock); the edge waits for the next reading, so the
    figure includes up to one reading period. EDGES edges at 100 readings a
    second and at 1000 (--cadence), 20 to 40 ms apart, never in step with
    the readings. p50, p99 and the worst, against 2 periods + 10 ms;
  - CPU of tessivo-service (utime + stime of /proc/PID/stat over SECONDS) at
    100 readings a second on the simulated board (counting up each second),
    MQTT on and off, as a share of one core.

By hand, from the worktree:

  bench/bench_mqtt.py build [EDGES] [SECONDS]

Loopback only; every wait is bounded; the broker and the programs it starts
are stopped at the end.
"""
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

TICKS = os.sysconf("SC_CLK_TCK")


def programme(nom):
    return shutil.which(nom) or shutil.which(nom, path="/usr/sbin:/usr/local/sbin")


def port_libre():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        champs = f.read().rsplit(")", 1)[1].split()
    return int(champs[11]) + int(champs[12])


def arreter(p):
    if p.poll() is None:
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def attendre(condition, secondes, quoi):
    fin = time.monotonic() + secondes
    while time.monotonic() < fin:
        if condition():
            return
        time.sleep(0.02)
    raise SystemExit(f"pas de {quoi} en {secondes} s")


def ecrire(chemin, texte):
    temporaire = chemin + ".tmp"
    with open(temporaire, "w") as f:
        f.write(texte)
    os.replace(temporaire, chemin)


def parametres(dossier, port, com3, mqtt=True):
    chemin = os.path.join(dossier, "Parametrage.ini")
    with open(chemin, "w") as f:
        f.write(f"[COM]\nCOM=COM3\nCOM3={com3}\n[HTTP]\nLOGIN=jean\nPASS=secret\nENVOI=0\n"
                "PERIODE=3600\nADRESSE=http://127.0.0.1:9/r\n")
        if mqtt:
            f.write(f"[MQTT]\nADRESSE=mqtt://127.0.0.1:{port}\nNOM=Banc\n")
    return chemin


def service(build, dossier, ini, cadence):
    etat = os.path.join(dossier, f"etat-{cadence}-{time.monotonic_ns()}")
    journal = open(os.path.join(dossier, "service.log"), "ab")
    return subprocess.Popen(
        [os.path.join(build, "src", "tessivo-service"), "--parametres", ini, "--etat", etat,
         "--cadence", str(cadence)], stderr=journal, stdout=subprocess.DEVNULL)


def centile(valeurs, q):
    valeurs = sorted(valeurs)
    return valeurs[min(len(valeurs) - 1, int(round(q / 100 * (len(valeurs) - 1))))]


def latence(build, dossier, port, cadence, fronts):
    script = os.path.join(dossier, "entrees")
    ecrire(script, "0")
    sortie = open(os.path.join(dossier, f"sub-{cadence}.txt"), "w+")
    abonne = subprocess.Popen(
        [programme("mosquitto_sub"), "-h", "127.0.0.1", "-p", str(port), "-t",
         "tessivo/banc/octet", "-F", "%U %p"], stdout=sortie)
    p = service(build, dossier, parametres(dossier, port, "script:" + script), cadence)
    try:
        def lignes():
            sortie.seek(0)
            return [l.split() for l in sortie.read().splitlines() if len(l.split()) == 2]
        attendre(lambda: any(v == "0" for _, v in lignes()), 20, "premier message")
        envois = {}
        valeur = 0
        # Each byte once, so that each message names its edge.
        for _ in range(min(fronts, 254)):
            valeur = valeur % 255 + 1
            time.sleep(random.uniform(0.020, 0.040))
            envois[str(valeur)] = time.time()
            ecrire(script, str(valeur))
        attendre(lambda: lignes() and lignes()[-1][1] == str(valeur), 10, "dernier front")
        recus = {}
        for t, v in lignes():
            if v in envois and v not in recus and float(t) >= envois[v]:
                recus[v] = float(t)
        ms = [(recus[v] - envois[v]) * 1000 for v in envois if v in recus]
        return ms, len(envois)
    finally:
        arreter(p)
        abonne.terminate()
        abonne.wait()


def cpu(build, dossier, port, mqtt, secondes):
    p = service(build, dossier, parametres(dossier, port, "simulation", mqtt), 100)
    try:
        time.sleep(3)  # past the start
        t0, c0 = time.monotonic(), ticks(p.pid)
        time.sleep(secondes)
        t1, c1 = time.monotonic(), ticks(p.pid)
        return 100.0 * (c1 - c0) / TICKS / (t1 - t0)
    finally:
        arreter(p)


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    build = os.path.abspath(sys.argv[1])
    fronts = int(sys.argv[2]) if len(sys.argv) > 2 else 250
    secondes = float(sys.argv[3]) if len(sys.argv) > 3 else 30
    with tempfile.TemporaryDirectory() as dossier:
        port = port_libre()
        conf = os.path.join(dossier, "mosquitto.conf")
        with open(conf, "w") as f:
            if os.geteuid() == 0:
                f.write("user root\n")
            f.write(f"listener {port} 127.0.0.1\nallow_anonymous true\npersistence false\n")
        broker = subprocess.Popen([programme("mosquitto"), "-c", conf],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            def pret():
                try:
                    socket.create_connection(("127.0.0.1", port), 0.2).close()
                    return True
                except OSError:
                    return False
            attendre(pret, 10, "broker")
            for cadence in (100, 1000):
                ms, n = latence(build, dossier, port, cadence, fronts)
                periode = 1000 / cadence
                print(f"latence, {cadence} lectures/s : {len(ms)}/{n} fronts reçus, "
                      f"p50 {centile(ms, 50):.1f} ms, p99 {centile(ms, 99):.1f} ms, "
                      f"pire {max(ms):.1f} ms (borne : {2 * periode + 10:.0f} ms)")
            for mqtt in (True, False):
                print(f"CPU, 100 lectures/s, carte simulée, MQTT {'actif' if mqtt else 'absent'} : "
                      f"{cpu(build, dossier, port, mqtt, secondes):.2f} % d'un cœur")
        finally:
            arreter(broker)


if __name__ == "__main__":
    main()
