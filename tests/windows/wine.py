"""What the Windows tests share: a Wine prefix of their own, a board behind a
pseudo-terminal that Wine sees as a COM port, a receiver of reports on
loopback, and a look at the window on the X server.

The board is tests/service/carte_pty.cpp, preloaded into Wine's processes:
Wine turns the Win32 calls on COM2 (EscapeCommFunction, GetCommModemStatus,
SetCommBreak) into the Linux ioctls that the library answers as the board
would. Everything between the program and that ioctl is the real thing: the
Windows build, Wine's serial driver, the pseudo-terminal.
"""
import collections
import glob
import http.server
import os
import pty
import shutil
import subprocess
import threading
import time
import urllib.parse

# Long enough for a loaded machine; a condition that holds ends the wait.
PATIENCE = 300


def wait_for(condition, what, patience=PATIENCE, interval=0.1):
    """Polls condition every interval seconds until it gives something
    true, which is returned; fails naming what was awaited once patience
    runs out."""
    deadline = time.monotonic() + patience
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"still waiting, after {patience} s, for {what}")
        time.sleep(interval)


def portable_folder(build):
    """The portable folder scripts/windows.sh gathered in its build folder."""
    found = [d for d in glob.glob(os.path.join(build, "tessivo-*-windows-x64")) if os.path.isdir(d)]
    if len(found) != 1:
        raise SystemExit(f"no single portable folder in {build}: run scripts/windows.sh first")
    return found[0]


class Prefix:
    """A Wine prefix made for one test, 64-bit, with no offer to download
    Mono or Gecko, and Wine's own messages kept quiet."""

    def __init__(self, folder, extra_env=None):
        self.folder = folder
        self.env = dict(os.environ, WINEPREFIX=folder, WINEARCH="win64", WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=")
        self.env.update(extra_env or {})
        self.wine = shutil.which("wine64") or shutil.which("wine")
        subprocess.run([self.wine, "wineboot", "--init"], env=self.env, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.wait_idle()

    def run(self, *args, check=True):
        return subprocess.run([self.wine, *args], env=self.env, check=check,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)

    def start(self, *args, cwd=None):
        return subprocess.Popen([self.wine, *args], env=self.env, cwd=cwd,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)

    def wait_idle(self):
        """Until every process of the prefix has ended (wineserver -w)."""
        subprocess.run(["wineserver", "-w"], env=self.env, check=True)

    def stop(self):
        subprocess.run(["wineserver", "-k"], env=self.env, check=False)

    def point_port(self, name, device):
        """Points Wine's port NAME (COM2) at a Linux device. Wine makes its
        port links anew from this key when it starts, so the prefix is
        stopped for it to take effect."""
        self.run("reg", "add", r"HKLM\Software\Wine\Ports", "/v", name, "/d", device, "/f")
        self.wait_idle()

    def windows_path(self, path):
        """A Linux path as the programs in the prefix see it (Z: is /)."""
        return "Z:" + os.path.abspath(path).replace("/", "\\")

    def user_folder(self, *parts):
        """A folder of the user's profile inside the prefix, for instance
        user_folder("AppData", "Local")."""
        users = os.path.join(self.folder, "drive_c", "users")
        user = next(u for u in os.listdir(users) if u != "Public")
        return os.path.join(users, user, *parts)

    def close_windows(self, image):
        """Asks the program's windows to close, as Windows does at a log-off
        or from the task manager (WM_CLOSE), not by ending it."""
        self.run("taskkill", "/im", image, check=False)


class PtyBoard:
    """The board behind a pseudo-terminal: its inputs are the byte in a file
    that the preloaded library reads as each reading begins."""

    def __init__(self, folder, preload):
        self.master, slave = pty.openpty()
        self.device = os.ttyname(slave)
        # The slave stays open here too, so that the terminal is never hung
        # up between two openings by the program.
        self.slave = slave
        self.byte_file = os.path.join(folder, "octet")
        self.set(0)
        self.env = {"LD_PRELOAD": preload, "TESSIVO_CARTE_PTY": self.device,
                    "TESSIVO_CARTE_OCTET": self.byte_file}

    def set(self, value):
        temporary = self.byte_file + ".tmp"
        with open(temporary, "w") as f:
            f.write(f"{value}\n")
        os.replace(temporary, self.byte_file)

    def close(self):
        os.close(self.slave)
        os.close(self.master)


class Receiver:
    """Takes reports on loopback and keeps their fields."""

    def __init__(self, port=0):
        reports = self.reports = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                length = int(self.headers.get("Content-Length", 0))
                body = self.rfile.read(length).decode("latin-1")
                fields = dict(urllib.parse.parse_qsl(body))
                fields.update(urllib.parse.parse_qsl(urllib.parse.urlsplit(self.path).query))
                reports.append(fields)
                answer = b"OK " + fields.get("VALDEC", "").encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/plain")
                self.send_header("Content-Length", str(len(answer)))
                self.end_headers()
                self.wfile.write(answer)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def address(self):
        return f"http://127.0.0.1:{self.port}/rapport"

    def last_value(self):
        return self.reports[-1].get("VALDEC") if self.reports else None

    def close(self):
        self.server.shutdown()


def find_window(title, env):
    """The X window of a top-level window with this exact title, or None."""
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"],
                       env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    ids = r.stdout.split()
    return ids[0] if ids else None


def screenshot(window, env):
    """The window's pixels: (width, height, rows of (r, g, b))."""
    ppm = subprocess.run(["import", "-window", window, "-depth", "8", "ppm:-"], env=env, check=True,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
    # P6, width, height and maximum, each followed by one blank, then the
    # raw bytes (which may well begin with a byte that looks blank).
    tokens, position = [], 0
    while len(tokens) < 4:
        while ppm[position:position + 1].isspace():
            position += 1
        end = position
        while not ppm[end:end + 1].isspace():
            end += 1
        tokens.append(ppm[position:end])
        position = end + 1
    width, height, data = int(tokens[1]), int(tokens[2]), ppm[position:]
    assert tokens[0] == b"P6" and tokens[3] == b"255", tokens
    rows = [[tuple(data[(y * width + x) * 3:(y * width + x) * 3 + 3]) for x in range(width)]
            for y in range(height)]
    return width, height, rows


RED = (255, 0, 0)
SILVER = (192, 192, 192)


def inputs_shown(rows):
    """The byte the eight input boxes show, read off the screen, or None
    when they cannot be told apart. A line of pixels that crosses the eight
    boxes crosses eight runs of red (ON) or silver (OFF) as wide as a box's
    inside (15 to 30 pixels), and no other such run: the value boxes are
    four, the reply box is wider. D7 is the leftmost. Of the lines that
    cross the boxes, most do so above and below the text: their reading
    wins."""
    readings = collections.Counter()
    for row in rows:
        runs, current, length = [], None, 0
        for p in row + [None]:
            if p == current:
                length += 1
                continue
            if current in (RED, SILVER) and length >= 15:
                runs.append((current, length))
            current, length = p, 1
        if len(runs) == 8 and all(length <= 30 for _, length in runs):
            value = 0
            for colour, _ in runs:
                value = value * 2 + (1 if colour == RED else 0)
            readings[value] += 1
    return readings.most_common(1)[0][0] if readings else None
