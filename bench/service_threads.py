#!/usr/bin/env python3
"""Where a service's processor time goes, thread by thread: the service of
`bench_compteurs.py cpu` with eight counters (100 readings a second, all eight
inputs pulsing 5 times a second, a report every second, change reports on
unless CHANGEMENT=0), its loopback receiver and scripted board, run alone.

  bench/service_threads.py build/src/tessivo-service [SECONDS] [-- WRAPPER...]

Without a wrapper: each thread's share of a core from /proc/PID/task/*/schedstat
over SECONDS (20), its wake-ups a second, and the reports received a second.
With one, the service runs under it for SECONDS and is then stopped, e.g.
  -- valgrind --tool=callgrind --separate-threads=yes --callgrind-out-file=cg.out
  -- strace -f -c -o strace.out

Files in a temporary folder (TMPDIR: /dev/shm puts the queue and the counters
on tmpfs, where a sync costs nothing); loopback only.
"""
import glob
import os
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_compteurs as b  # noqa: E402


def threads(pid):
    seen = {}
    for task in glob.glob(f"/proc/{pid}/task/*"):
        try:
            with open(task + "/comm") as f:
                name = f.read().strip()
            with open(task + "/schedstat") as f:
                run_ns, _, slices = (int(x) for x in f.read().split())
        except OSError:
            continue  # a thread that ended meanwhile
        seen[task] = (name, run_ns, slices)
    return seen


def main():
    args = sys.argv[1:]
    wrapper = []
    if "--" in args:
        wrapper = args[args.index("--") + 1:]
        args = args[:args.index("--")]
    if not args:
        sys.exit(__doc__)
    program = os.path.realpath(args[0])
    seconds = float(args[1]) if len(args) > 1 else 20
    receiver = b.Reception()
    eight = "".join(f"D{i}={'impulsions' if i % 2 == 0 else 'marche'}\n" for i in range(8))
    folder = tempfile.mkdtemp(prefix="service-threads-")
    changes = os.environ.get("CHANGEMENT", "1")
    ini, script = b.parametres(folder, receiver.port, eight, f"CHANGEMENT={changes}\n")
    b.ecrire(script, f"impulsions {int(time.time() * 1000)} 100000000 100 100 0 255")
    with open(os.path.join(folder, "journal"), "w") as log:
        service = subprocess.Popen(
            wrapper + [program, "--parametres", ini, "--etat", os.path.join(folder, "etat"),
                       "--cadence", "100"],
            stdout=subprocess.DEVNULL, stderr=log, env=b.ENV)
    if wrapper:
        time.sleep(seconds)
        b.arreter(service)
        print(f"{len(receiver.rapports())} reports received in {seconds:.0f} s ({folder})")
        return 0
    time.sleep(4)
    before, t0, reports0 = threads(service.pid), time.time(), len(receiver.rapports())
    time.sleep(seconds)
    after, elapsed = threads(service.pid), time.time() - t0
    reports = (len(receiver.rapports()) - reports0) / elapsed
    b.arreter(service)
    whole = 0
    for task, (name, run_ns, slices) in sorted(after.items()):
        if task not in before:
            continue
        run = run_ns - before[task][1]
        whole += run
        print(f"{name:16} {100 * run / 1e9 / elapsed:5.2f} % of a core, "
              f"{(slices - before[task][2]) / elapsed:4.0f} wake-ups/s")
    print(f"whole            {100 * whole / 1e9 / elapsed:5.2f} % of a core ; CHANGEMENT={changes}, "
          f"{reports:.1f} reports/s, load {os.getloadavg()[0]:.2f} ({folder})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
