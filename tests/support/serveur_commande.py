"""A report receiver built on Python's own http.server, told on its standard
input how to answer, so that the delivery loop meets a server that is not
ours. Prints "PORT n", then for each request "RECU <LOGIN> <body>" before it
answers, and "PRET" after each command.

Commands, one a line:
  statut N        answer N to every report (200 at start)
  refuser K N     answer N to the report whose NUMERO is K, the others as before
  couper          send the start of a status line, then close
  silence         never answer
  goutte          a status line, then one byte every 0.3 s, for ever

Usage: serveur_commande.py [port]   (0 or nothing: any free port)
"""
import http.server
import socket
import sys
import threading
import time
import urllib.parse

etat = {"statut": 200, "refus": {}, "mode": "repondre"}
verrou = threading.Lock()


def dire(ligne):
    with verrou:
        sys.stdout.write(ligne + "\n")
        sys.stdout.flush()


class Gestion(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        requete = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query,
                                        keep_blank_values=True)
        longueur = int(self.headers.get("Content-Length", "0"))
        corps = self.rfile.read(longueur).decode("utf-8")
        champs = urllib.parse.parse_qs(corps, keep_blank_values=True)
        numero = champs.get("NUMERO", ["?"])[0]
        dire(f"RECU {requete.get('LOGIN', ['?'])[0]} {corps}")
        mode = etat["mode"]
        if mode == "couper":
            self.wfile.write(b"HTTP/1.0 200 O")
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        if mode == "silence":
            time.sleep(3600)
            return
        if mode == "goutte":
            self.wfile.write(b"HTTP/1.0 200 OK\r\n")
            try:
                while True:
                    self.wfile.write(b"X")
                    self.wfile.flush()
                    time.sleep(0.3)
            except OSError:
                return
        statut = etat["refus"].get(numero, etat["statut"])
        texte = f"statut {statut} pour {numero}\n".encode("utf-8")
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


def commandes():
    for ligne in sys.stdin:
        mots = ligne.split()
        if not mots:
            continue
        if mots[0] == "statut":
            etat["statut"], etat["mode"] = int(mots[1]), "repondre"
        elif mots[0] == "refuser":
            etat["refus"][mots[1]] = int(mots[2])
        else:
            etat["mode"] = mots[0]
        dire("PRET")


serveur = Serveur(("127.0.0.1", int(sys.argv[1]) if len(sys.argv) > 1 else 0), Gestion)
dire(f"PORT {serveur.server_address[1]}")
threading.Thread(target=commandes, daemon=True).start()
serveur.serve_forever()
