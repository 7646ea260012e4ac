#!/usr/bin/env python3
"""Tessivo's window starting under Wine, against an empty Qt window built by
the same toolchain against the same Qt (fenetre_vide.exe), and Wine's own
cost of starting a program (console_vide.exe, which does nothing).

Tessivo has no way to quit once shown, so both windows are timed the same
way: from the launch of `wine program.exe` until a window with the
program's title is visible on the X server. Both run under one Xvfb, in one
Wine prefix booted beforehand and kept running (wineserver -p), so that
Wine's own start-up is the same for both. The runs go pair by pair, the
order swapped each pair; each window is then closed (WM_CLOSE) and its
process awaited before the next launch.

    demarrage_wine.py <scripts/windows.sh's folder> <bench/windows' build> [runs]

Every wait is bounded: a run that does not show its window within a minute
stops the benchmark.
"""
import glob
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

PATIENCE = 60

# The Windows tests' own waits and window lookup.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "tests", "windows"))
import wine  # noqa: E402


def wait_for(condition, what):
    # Polled every 5 ms: the wait is what is timed.
    return wine.wait_for(condition, what, patience=PATIENCE, interval=0.005)


def start_xvfb():
    read, write = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x1024x24",
                               "-nolisten", "tcp"], pass_fds=(write,),
                              stderr=subprocess.DEVNULL)
    os.close(write)
    with os.fdopen(read) as f:
        display = f.readline().strip()
    if not display:
        raise SystemExit("Xvfb did not start")
    return server, ":" + display


def visible(title, env):
    return wine.find_window(title, env)


def time_window(exe, title, env, folder):
    """Seconds from the launch until the window is visible; the program is
    then closed and awaited."""
    begin = time.monotonic()
    program = subprocess.Popen(["wine", exe, *(["--rester"] if "vide" in exe else [])], env=env,
                               cwd=folder, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for(lambda: visible(title, env), f"the window of {exe}")
        elapsed = time.monotonic() - begin
        # A WM_CLOSE sent while the program is still settling can be lost:
        # it is sent again until the program has ended.
        deadline = time.monotonic() + PATIENCE
        while program.poll() is None:
            if time.monotonic() > deadline:
                raise SystemExit(f"{exe} did not end once closed")
            subprocess.run(["wine", "taskkill", "/im", os.path.basename(exe)], env=env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           timeout=PATIENCE)
            try:
                program.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass
        wait_for(lambda: not visible(title, env), f"the window of {exe} gone")
        return elapsed
    finally:
        if program.poll() is None:
            program.kill()
            program.wait()


def time_console(exe, env, folder):
    begin = time.monotonic()
    subprocess.run(["wine", exe], env=env, cwd=folder, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=PATIENCE, check=True)
    return time.monotonic() - begin


def time_to_paint(exe, env, folder):
    """The empty window on its own: launch until it has painted once and
    ended."""
    begin = time.monotonic()
    subprocess.run(["wine", exe], env=env, cwd=folder, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=PATIENCE, check=True)
    return time.monotonic() - begin


def main():
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    stages = [d for d in glob.glob(os.path.join(sys.argv[1], "tessivo-*-windows-x64"))
              if os.path.isdir(d)]
    if len(stages) != 1:
        raise SystemExit(f"no single portable folder in {sys.argv[1]}")
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 21
    tmp = tempfile.mkdtemp(prefix="demarrage-wine-")
    xvfb = None
    env = None
    try:
        # The empty programs beside Tessivo, in a copy of its portable
        # folder: the same Qt DLLs and plugins, loaded from the same place.
        folder = os.path.join(tmp, "portable")
        shutil.copytree(stages[0], folder)
        for exe in ("fenetre_vide.exe", "console_vide.exe"):
            shutil.copy(os.path.join(sys.argv[2], exe), folder)
            subprocess.run(["x86_64-w64-mingw32-strip", "--strip-unneeded",
                            os.path.join(folder, exe)], check=True)
        xvfb, display = start_xvfb()
        env = dict(os.environ, DISPLAY=display, WINEPREFIX=os.path.join(tmp, "prefix"),
                   WINEARCH="win64", WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
        subprocess.run(["wine", "wineboot", "--init"], env=env, check=True, timeout=300,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["wineserver", "-w"], env=env, check=True, timeout=300)
        subprocess.Popen(["wineserver", "-p"], env=env).wait(timeout=PATIENCE)

        tessivo = ("tessivo.exe", "Tessivo")
        empty = ("fenetre_vide.exe", "fenetre-vide")
        # Once each first, not counted: the first start of a prefix loads
        # and maps what later ones find in the page cache; Tessivo's first
        # closing writes its settings file.
        for exe, title in (tessivo, empty):
            time_window(exe, title, env, folder)
        time_console("console_vide.exe", env, folder)
        time_to_paint("fenetre_vide.exe", env, folder)

        times = {"tessivo": [], "vide": [], "console": [], "peinte": []}
        for i in range(runs):
            pair = [("tessivo", tessivo), ("vide", empty)]
            if i % 2:
                pair.reverse()
            for name, (exe, title) in pair:
                times[name].append(time_window(exe, title, env, folder))
            times["console"].append(time_console("console_vide.exe", env, folder))
            times["peinte"].append(time_to_paint("fenetre_vide.exe", env, folder))
            print(f"{i + 1:2}/{runs}  tessivo {times['tessivo'][-1] * 1000:6.0f} ms  "
                  f"vide {times['vide'][-1] * 1000:6.0f} ms  "
                  f"console {times['console'][-1] * 1000:6.0f} ms  "
                  f"vide peinte et finie {times['peinte'][-1] * 1000:6.0f} ms", flush=True)

        median = {k: statistics.median(v) for k, v in times.items()}
        ratios = [t / v for t, v in zip(times["tessivo"], times["vide"])]
        print()
        for k in ("tessivo", "vide", "console", "peinte"):
            print(f"median {k:8} {median[k] * 1000:6.0f} ms  "
                  f"(min {min(times[k]) * 1000:.0f}, max {max(times[k]) * 1000:.0f})")
        print(f"ratio of medians tessivo/vide {median['tessivo'] / median['vide']:.2f}; "
              f"median of the {runs} pair ratios {statistics.median(ratios):.2f}")
        print(f"without Wine's own start (console): tessivo "
              f"{(median['tessivo'] - median['console']) * 1000:.0f} ms, vide "
              f"{(median['vide'] - median['console']) * 1000:.0f} ms, ratio "
              f"{(median['tessivo'] - median['console']) / (median['vide'] - median['console']):.2f}")
    finally:
        if env:
            subprocess.run(["wineserver", "-k"], env=env, check=False, timeout=PATIENCE)
        if xvfb:
            xvfb.terminate()
            xvfb.wait()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
