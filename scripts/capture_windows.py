#!/usr/bin/env python3
"""Takes docs/fenetre-windows.png: the Windows build's window under Wine on
an X server of its own (1280x1024 at 96 dpi), reading a board whose inputs
stay at 178, with a report answered by a receiver on loopback.

    scripts/capture_windows.py [Windows build folder] [picture]

The build folder is scripts/windows.sh's (build-windows by default).
"""
import os
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "windows"))
import wine  # noqa: E402


def main():
    if "DISPLAY" not in os.environ:
        return subprocess.call(["xvfb-run", "-a", "-s", "-screen 0 1280x1024x24 -dpi 96 -nolisten tcp",
                                sys.executable, *sys.argv])
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build-windows"))
    picture = os.path.abspath(sys.argv[2] if len(sys.argv) > 2
                              else os.path.join(ROOT, "docs", "fenetre-windows.png"))
    with tempfile.TemporaryDirectory(prefix="tessivo-capture-") as tmp:
        prefix = wine.Prefix(os.path.join(tmp, "wine"))
        folder = os.path.join(tmp, "Tessivo")
        shutil.copytree(wine.portable_folder(build), folder)
        board = os.path.join(tmp, "entrees")
        with open(board, "w") as f:
            f.write("178\n")
        # A fixed port, so that the address shown is the same at each run.
        receiver = wine.Receiver(8765)
        with open(os.path.join(folder, "Parametrage.ini"), "wb") as f:
            f.write((f"[COM]\r\nCOM=COM2\r\nCOM2=script:{prefix.windows_path(board)}\r\n"
                     f"[HTTP]\r\nPERIODE=5\r\nADRESSE={receiver.address()}\r\n").encode("cp1252"))
        program = prefix.start(os.path.join(folder, "tessivo.exe"), "--ouvrir", cwd=folder)
        try:
            window = wine.wait_for(lambda: wine.find_window("Tessivo", prefix.env), "the window")
            wine.wait_for(lambda: receiver.reports, "a report")
            wine.wait_for(lambda: wine.inputs_shown(wine.screenshot(window, prefix.env)[2]) == 178,
                          "the inputs on the screen")
            subprocess.run(["import", "-window", window, picture], env=prefix.env, check=True)
            print(picture)
        finally:
            prefix.close_windows("tessivo.exe")
            try:
                program.wait(timeout=wine.PATIENCE)
            except subprocess.TimeoutExpired:
                program.kill()
            prefix.stop()
            receiver.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
