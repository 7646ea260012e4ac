"""A report receiver built on Python's own http.server, so that a server that
is not ours checks what Tessivo sends. Prints its port, then serves until
killed. With a certificate and a key as arguments it serves over TLS."""
import http.server
import ssl
import sys
import urllib.parse


class Gestion(http.server.BaseHTTPRequestHandler):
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


serveur = http.server.HTTPServer(("127.0.0.1", 0), Gestion)
if len(sys.argv) == 3:
    contexte = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    contexte.load_cert_chain(sys.argv[1], sys.argv[2])
    serveur.socket = contexte.wrap_socket(serveur.socket, server_side=True)
print(serveur.server_address[1], flush=True)
serveur.serve_forever()
