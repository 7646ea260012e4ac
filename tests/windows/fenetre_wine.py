#!/usr/bin/env python3
"""The Windows build of the window, run under Wine on an X server, reading a
board on COM2 through Wine's serial driver and the Win32 backend:

- a window with no settings file beside it writes a new one on closing,
  with Windows' line ends;
- with settings that name COM2 and a receiver on loopback, "--ouvrir" opens
  the port: the input boxes show the board's inputs, and reports carry
  them as VALDEC, before and after the board changes;
- closing rewrites Parametrage.ini beside the program, its line ends and
  its Windows-1252 text as they were.

    fenetre_wine.py <Windows build folder> <carte_pty library>
"""
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wine  # noqa: E402

TITLE = "Tessivo"


def run_until_closed(prefix, folder, *args, check=None):
    """Starts tessivo.exe in folder, waits for its window (and for check,
    when given), closes it as Windows would and waits for it to end."""
    program = prefix.start(os.path.join(folder, "tessivo.exe"), *args, cwd=folder)
    try:
        window = wine.wait_for(lambda: wine.find_window(TITLE, prefix.env), "the window")
        if check:
            check(window)
        prefix.close_windows("tessivo.exe")
        program.wait(timeout=wine.PATIENCE)
    finally:
        if program.poll() is None:
            program.kill()
            prefix.stop()
    prefix.wait_idle()


def check_new_file(prefix, stage, tmp):
    folder = os.path.join(tmp, "neuf")
    shutil.copytree(stage, folder)
    run_until_closed(prefix, folder)
    data = open(os.path.join(folder, "Parametrage.ini"), "rb").read()
    assert b"[COM]\r\nCOM=COM2\r\n" in data, data
    assert data.count(b"\n") == data.count(b"\r\n") > 5, data
    print("ok    a new Parametrage.ini, written on closing beside the program, CRLF")


def check_board(prefix, stage, tmp, board):
    folder = os.path.join(tmp, "carte")
    shutil.copytree(stage, folder)
    receiver = wine.Receiver()
    settings = os.path.join(folder, "Parametrage.ini")
    # As a Windows editor leaves it: CRLF, Windows-1252 ("é" is 0xE9), a
    # comment, and one of the six keys missing, which closing adds.
    written = ("; carte de l'atelier\r\n[COM]\r\nCOM=COM2\r\n[HTTP]\r\nLOGIN=opérateur\r\n"
               "PASS=secret\r\nENVOI=1\r\nPERIODE=1\r\n"
               f"ADRESSE={receiver.address()}\r\n").encode("cp1252")
    with open(settings, "wb") as f:
        f.write(written)

    def shown(window, value):
        board.set(value)
        wine.wait_for(lambda: receiver.last_value() == str(value),
                      f"a report with VALDEC={value}")
        wine.wait_for(lambda: wine.inputs_shown(wine.screenshot(window, prefix.env)[2]) == value,
                      f"the eight boxes showing {value:08b}")
        print(f"ok    the board at {value} ({value:08b}): shown, and reported as VALDEC={value}")

    def check(window):
        # 178 is 10110010: DCD and RI with the break set and cleared, as
        # D1, D7; DSR and CTS once each, as D5 and D4.
        shown(window, 178)
        shown(window, 77)

    try:
        run_until_closed(prefix, folder, "--ouvrir", check=check)
    finally:
        receiver.close()
    data = open(settings, "rb").read()
    assert data.startswith(b"; carte de l'atelier\r\n"), data
    assert "LOGIN=opérateur\r\n".encode("cp1252") in data, data
    assert b"ENVOI=1\r\n" in data and b"PERIODE=1\r\n" in data, data
    assert data.count(b"\n") == data.count(b"\r\n"), data
    print("ok    closing rewrote Parametrage.ini beside the program: CRLF, Windows-1252 kept")


def main():
    build, preload = sys.argv[1:3]
    stage = wine.portable_folder(build)
    with tempfile.TemporaryDirectory(prefix="tessivo-wine-") as tmp:
        board = wine.PtyBoard(tmp, preload)
        prefix = wine.Prefix(os.path.join(tmp, "wine"), board.env)
        try:
            prefix.point_port("COM2", board.device)
            check_new_file(prefix, stage, tmp)
            check_board(prefix, stage, tmp, board)
        finally:
            prefix.stop()
            board.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
