#!/usr/bin/env python3
"""An SMTP server on loopback for the tests: Python's aiosmtpd on a port the
system chooses (printed first), each message received written to the folder
given as a file of its own: the recipients on the first line, a blank line,
then the message as it came."""
import asyncio
import os
import sys

from aiosmtpd.smtp import SMTP


class Boite:
    def __init__(self, dossier):
        self.dossier = dossier
        self.n = 0

    async def handle_DATA(self, server, session, envelope):
        self.n += 1
        chemin = os.path.join(self.dossier, "%04d.eml" % self.n)
        provisoire = chemin + ".tmp"
        with open(provisoire, "wb") as f:
            f.write((", ".join(envelope.rcpt_tos) + "\n\n").encode())
            f.write(envelope.original_content or envelope.content)
        os.rename(provisoire, chemin)  # whole or absent for the reader
        return "250 OK"


async def principal(dossier):
    boucle = asyncio.get_running_loop()
    boite = Boite(dossier)  # one for every connection: its count names the files
    serveur = await boucle.create_server(lambda: SMTP(boite), "127.0.0.1", 0)
    print(serveur.sockets[0].getsockname()[1], flush=True)
    await serveur.serve_forever()


if __name__ == "__main__":
    asyncio.run(principal(sys.argv[1]))
