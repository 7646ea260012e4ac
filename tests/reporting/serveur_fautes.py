"""A report receiver built on Python's own http.server that answers as a
hostile or careless server would, chosen by the request's path. Prints its
port, then serves until killed. With "6" as argument it listens on ::1."""
import http.server
import socket
import struct
import sys
import time


class Gestion(http.server.BaseHTTPRequestHandler):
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


class Serveur(http.server.HTTPServer):
    def handle_error(self, request, client_address):
        pass  # a client gone mid-reply is what these servers are for


if len(sys.argv) > 1 and sys.argv[1] == "6":
    Serveur.address_family = socket.AF_INET6
    serveur = Serveur(("::1", 0), Gestion)
else:
    serveur = Serveur(("127.0.0.1", 0), Gestion)
print(serveur.server_address[1], flush=True)
serveur.serve_forever()
