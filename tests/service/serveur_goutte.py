"""A report receiver on Python's own http.server that trickles its first
replies: for each of the first K requests it sends a status line, then one
byte every S seconds for as long as the client stays; later requests get a
plain 200. Prints "PORT n", then "RECU <body>" as each request arrives and
"FIN <body>" when a trickled one is given up by the client.

Usage: serveur_goutte.py K S
"""
import http.server
import sys
import threading
import time

restants = int(sys.argv[1])
pas = float(sys.argv[2])
verrou = threading.Lock()


def dire(ligne):
    with verrou:
        sys.stdout.write(ligne + "\n")
        sys.stdout.flush()


class Gestion(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        global restants
        longueur = int(self.headers.get("Content-Length", "0"))
        corps = self.rfile.read(longueur).decode("utf-8")
        dire(f"RECU {corps}")
        with verrou:
            goutte = restants > 0
            restants -= 1
        if goutte:
            try:
                self.wfile.write(b"HTTP/1.0 200 OK\r\n")
                self.wfile.flush()
                while True:
                    time.sleep(pas)
                    self.wfile.write(b"X")
                    self.wfile.flush()
            except OSError:
                dire(f"FIN {corps}")
                return
        texte = b"Rapport recu\n"
        self.send_response(200)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Content-Length", str(len(texte)))
        self.end_headers()
        self.wfile.write(texte)

    def log_message(self, *args):
        pass


class Serveur(http.server.ThreadingHTTPServer):
    daemon_threads = True


serveur = Serveur(("127.0.0.1", 0), Gestion)
dire(f"PORT {serveur.server_address[1]}")
serveur.serve_forever()
