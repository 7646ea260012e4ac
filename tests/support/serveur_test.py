"""The tests' report receivers, built on Python's own http.server so that a
server that is not ours checks what Tessivo sends. One mode per way of
answering; each serves on loopback until killed.

  champs [CERT KEY]  answers each report with the fields it read from it.
                     Prints its port. With a certificate and a key it serves
                     over TLS.
  fautes [6]         answers as a hostile or careless server would, chosen by
                     the request's path. Prints its port. With "6" it listens
                     on ::1.
  goutte K S         trickles its first replies: for each of the first K
                     requests it sends a status line, then one byte every S
                     seconds for as long as the client stays; later requests
                     get a plain 200. Prints "PORT n", then "RECU <body>" as
                     each request arrives and "FIN <body>" when a trickled one
                     is given up by the client.
  commande [PORT]    told on its standard input how to answer (PORT 0 or
                     nothing: any free port). Prints "PORT n", then for each
                     request "RECU <LOGIN> <body>" before it answers, and
                     "PRET" after each command.

The commands of "commande", one a line:
  statut N [S]    answer N to every report (200 at start), with Retry-After: S
                  when S is given
  refuser K N     answer N to the report whose NUMERO is K, the others as before
  couper          send the start of a status line, then close
  silence         never answer
  goutte          a status line, then one byte every 0.3 s, for ever

Usage: serveur_test.py MODE [ARGUMENTS]
"""
import http.server
import socket
import ssl
import struct
import sys
import threading
import time
import urllib.parse

verrou = threading.Lock()


def dire(ligne):
    with verrou:
        sys.stdout.write(ligne + "\n")
        sys.stdout.flush()


# champs: the fields a report carries, read back.

def repondre_texte(gestion, statut, texte, attente=None):
    """A plain UTF-8 text answer that gives its length (and Retry-After)."""
    gestion.send_response(statut)
    if attente is not None:
        gestion.send_header("Retry-After", attente)
    gestion.send_header("Content-Type", "text/plain; charset=utf-8")
    gestion.send_header("Content-Length", str(len(texte)))
    gestion.end_headers()
    gestion.wfile.write(texte)


class GestionChamps(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        cible = urllib.parse.urlsplit(self.path)
        requete = urllib.parse.parse_qs(cible.query, keep_blank_values=True)
        longueur = int(self.headers.get("Content-Length", "0"))
        corps = urllib.parse.parse_qs(self.rfile.read(longueur).decode("utf-8"),
                                      keep_blank_values=True)
        un = lambda d, k: d.get(k, ["?"])[0]
        texte = (f"chemin={cible.path}\n"
                 f"LOGIN={un(requete, 'LOGIN')} PASS={un(requete, 'PASS')} "
                 f"ACTION={un(requete, 'ACTION')}\n"
                 f"VALDEC={un(corps, 'VALDEC')} UPDATE={un(corps, 'UPDATE')} "
                 f"NUMERO={un(corps, 'NUMERO')}\n"
                 f"DATE={un(corps, 'DATE')}\n"
                 f"type={self.headers.get('Content-type')}\n")
        donnees = texte.encode("utf-8")
        self.send_response(200)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.end_headers()
        self.wfile.write(donnees)

    def log_message(self, *args):
        pass


def servir_champs(arguments):
    serveur = http.server.HTTPServer(("127.0.0.1", 0), GestionChamps)
    if len(arguments) == 2:
        contexte = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        contexte.load_cert_chain(arguments[0], arguments[1])
        serveur.socket = contexte.wrap_socket(serveur.socket, server_side=True)
    print(serveur.server_address[1], flush=True)
    serveur.serve_forever()


# fautes: a hostile or careless server, chosen by the request's path.

class GestionFautes(http.server.BaseHTTPRequestHandler):
    # HTTP/1.1 keeps the connection open after a reply that gives its length.
    protocol_version = "HTTP/1.1"

    def repondre(self, corps, type_contenu="text/plain"):
        self.send_response(200)
        self.send_header("Content-Type", type_contenu)
        self.send_header("Content-Length", str(len(corps)))
        self.end_headers()
        self.wfile.write(corps)

    def sans_fin(self, morceau, pause):
        # No length: the body would run to the close, which never comes.
        self.send_response(200)
        self.end_headers()
        self.close_connection = True
        try:
            while True:
                self.wfile.write(morceau)
                time.sleep(pause)
        except OSError:
            pass

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        chemin = self.path.split("?")[0]
        if chemin == "/garde":
            self.repondre(b"HELLO!")
        elif chemin == "/latin1":
            self.repondre("Reçu: été à Noël".encode("latin-1"), "text/plain; charset=ISO-8859-1")
        elif chemin == "/redirige":
            self.send_response(302)
            self.send_header("Location", "/ailleurs.php")
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif chemin == "/echo":
            texte = f"{self.requestline}\nHost: {self.headers.get('Host')}\n"
            self.repondre(texte.encode("utf-8"), "text/plain; charset=utf-8")
        elif chemin == "/flot":
            self.sans_fin(b"x" * 65536, 0)
        elif chemin == "/goutte":
            self.sans_fin(b".", 0.05)
        elif chemin == "/coupe":
            # A tenth of the announced body, then a reset.
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"0123456789")
            time.sleep(0.1)
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                       struct.pack("ii", 1, 0))
            self.connection.close()
            self.close_connection = True
        else:
            self.send_error(404)

    def log_message(self, *args):
        pass


class ServeurFautes(http.server.HTTPServer):
    def handle_error(self, request, client_address):
        pass  # a client gone mid-reply is what these servers are for


def servir_fautes(arguments):
    if len(arguments) > 0 and arguments[0] == "6":
        ServeurFautes.address_family = socket.AF_INET6
        serveur = ServeurFautes(("::1", 0), GestionFautes)
    else:
        serveur = ServeurFautes(("127.0.0.1", 0), GestionFautes)
    print(serveur.server_address[1], flush=True)
    serveur.serve_forever()


# goutte: the first K replies trickled, one byte every S seconds.

goutte_restants = 0
goutte_pas = 0.0


class GestionGoutte(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        global goutte_restants
        longueur = int(self.headers.get("Content-Length", "0"))
        corps = self.rfile.read(longueur).decode("utf-8")
        dire(f"RECU {corps}")
        with verrou:
            goutte = goutte_restants > 0
            goutte_restants -= 1
        if goutte:
            try:
                self.wfile.write(b"HTTP/1.0 200 OK\r\n")
                self.wfile.flush()
                while True:
                    time.sleep(goutte_pas)
                    self.wfile.write(b"X")
                    self.wfile.flush()
            except OSError:
                dire(f"FIN {corps}")
                return
        repondre_texte(self, 200, b"Rapport recu\n")

    def log_message(self, *args):
        pass


class ServeurGoutte(http.server.ThreadingHTTPServer):
    daemon_threads = True


def servir_goutte(arguments):
    global goutte_restants, goutte_pas
    goutte_restants = int(arguments[0])
    goutte_pas = float(arguments[1])
    serveur = ServeurGoutte(("127.0.0.1", 0), GestionGoutte)
    dire(f"PORT {serveur.server_address[1]}")
    serveur.serve_forever()


# commande: told on its standard input how to answer.

etat = {"statut": 200, "refus": {}, "mode": "repondre", "attente": None}


class GestionCommande(http.server.BaseHTTPRequestHandler):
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
        repondre_texte(self, statut, f"statut {statut} pour {numero}\n".encode("utf-8"),
                       etat["attente"])

    def log_message(self, *args):
        pass


class ServeurCommande(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def commandes():
    for ligne in sys.stdin:
        mots = ligne.split()
        if not mots:
            continue
        if mots[0] == "statut":
            etat["statut"], etat["mode"] = int(mots[1]), "repondre"
            etat["attente"] = mots[2] if len(mots) > 2 else None
        elif mots[0] == "refuser":
            etat["refus"][mots[1]] = int(mots[2])
        else:
            etat["mode"] = mots[0]
        dire("PRET")


def servir_commande(arguments):
    serveur = ServeurCommande(("127.0.0.1", int(arguments[0]) if len(arguments) > 0 else 0),
                              GestionCommande)
    dire(f"PORT {serveur.server_address[1]}")
    threading.Thread(target=commandes, daemon=True).start()
    serveur.serve_forever()


MODES = {"champs": servir_champs, "fautes": servir_fautes, "goutte": servir_goutte,
         "commande": servir_commande}

if len(sys.argv) < 2 or sys.argv[1] not in MODES:
    sys.exit(__doc__)
MODES[sys.argv[1]](sys.argv[2:])
