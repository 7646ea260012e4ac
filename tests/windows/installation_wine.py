#!/usr/bin/env python3
"""The setup program under Wine, as a user without an administrator's
rights would run it:

- "/S" installs silently under the user's own programs folder, with a Start
  menu entry and an entry in the list of programs;
- the installed program starts, and on closing writes Parametrage.ini beside
  itself: the folder is the user's to write;
- the uninstaller ("/S") removes every installed file and the entries, and
  leaves the user's Parametrage.ini and reports waiting in %LOCALAPPDATA%;
  with "/TOUT" it removes them too.

    installation_wine.py <Windows build folder>
"""
import glob
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wine  # noqa: E402

UNINSTALL_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Tessivo"


def setup_program(build):
    found = glob.glob(os.path.join(build, "tessivo-*-setup.exe"))
    if len(found) != 1:
        raise SystemExit(f"no single setup program in {build}: run scripts/windows.sh first")
    return found[0]


def installed_files(folder):
    return sorted(os.path.relpath(os.path.join(d, f), folder)
                  for d, _, files in os.walk(folder) for f in files)


def install(prefix, setup):
    prefix.run(setup, "/S")
    prefix.wait_idle()


def uninstall(prefix, folder, *args):
    # The uninstaller copies itself elsewhere and runs from there, so that it
    # can remove itself: what it started is waited for with the prefix.
    prefix.run(os.path.join(folder, "desinstaller.exe"), "/S", *args)
    prefix.wait_idle()


def main():
    build = sys.argv[1]
    setup = setup_program(build)
    portable = wine.portable_folder(build)
    with tempfile.TemporaryDirectory(prefix="tessivo-setup-") as tmp:
        prefix = wine.Prefix(os.path.join(tmp, "wine"))
        try:
            folder = prefix.user_folder("AppData", "Local", "Programs", "Tessivo")
            shortcut = prefix.user_folder("AppData", "Roaming", "Microsoft", "Windows",
                                          "Start Menu", "Programs", "Tessivo.lnk")
            queue = prefix.user_folder("AppData", "Local", "Tessivo")

            install(prefix, setup)
            expected = installed_files(portable) + ["desinstaller.exe"]
            assert installed_files(folder) == sorted(expected), installed_files(folder)
            assert os.path.exists(shortcut), shortcut
            assert "Tessivo" in prefix.run("reg", "query", UNINSTALL_KEY, check=False).stdout
            print(f"ok    installed silently in {folder}, with its Start menu entry")

            program = prefix.start(os.path.join(folder, "tessivo.exe"), cwd=tmp)
            wine.wait_for(lambda: wine.find_window("Tessivo", prefix.env), "the installed window")
            prefix.close_windows("tessivo.exe")
            program.wait(timeout=wine.PATIENCE)
            prefix.wait_idle()
            settings = os.path.join(folder, "Parametrage.ini")
            assert os.path.exists(settings), "closing wrote no Parametrage.ini beside the program"
            print("ok    the installed program runs, and writes its settings beside itself")

            # Reports waiting to be sent, as the program keeps them.
            os.makedirs(queue, exist_ok=True)
            open(os.path.join(queue, "rapports.sqlite"), "wb").close()
            uninstall(prefix, folder)
            assert installed_files(folder) == ["Parametrage.ini"], installed_files(folder)
            assert os.path.exists(os.path.join(queue, "rapports.sqlite"))
            assert not os.path.exists(shortcut)
            assert "Tessivo" not in prefix.run("reg", "query", UNINSTALL_KEY, check=False).stdout
            print("ok    uninstalled silently: the user's settings and queue left")

            install(prefix, setup)
            uninstall(prefix, folder, "/TOUT")
            assert not os.path.exists(folder), installed_files(folder)
            assert not os.path.exists(queue)
            print("ok    uninstalled with /TOUT: nothing left")
        finally:
            prefix.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
