#!/usr/bin/env python3
"""The main thread never waits for the disk: the whole program with the server away, station
messages written to the line one at a time, and each one's time from its first byte on the
line to its bytes in the capture log (which the main thread writes once the packet clock has
run out). Once with the spool on this machine's disk, once on a disk whose every fsync and
fsyncdir takes DELAY_MS more (bench/outbox/slow_fs.py, a FUSE pass-through). Then the server
comes back, and every record must reach it. One line per spool:

  capture_<kind>_ms p50 P p99 Q max M of N; arrived A of N, copies at most C, left L

    bench/outbox/slow_disk_bench.py BIN_DIR [MESSAGES] [DELAY_MS]   (100, 300)

Needs root for the FUSE mount (and the system's python3 with python3-fusepy; bench/run
installs it). Every wait is bounded; the mount is undone at the end whatever happens.
"""
import json
import os
import pty
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import tty

HERE = os.path.dirname(os.path.abspath(__file__))
FIRST_NUMBER = 19
SPACING_S = 0.213  # a little over 200 ms: the messages fall all over the program's grid


def wait_for(cond, bound, step=0.01):
    until = time.monotonic() + bound
    while True:
        v = cond()
        if v or time.monotonic() >= until:
            return v
        time.sleep(step)


def message(n):
    """The 12-byte station message numbered n (0..999): object n, code C5."""
    return bytes(5) + bytes.fromhex("%03dC5%03d%02d" % (n, 0, 0)) + bytes(2)


def number(record):
    obj = record.get("ObjectNumber", 0) - FIRST_NUMBER * 10000
    return obj if record.get("EventCode") == "C5" and 0 <= obj < 1000 else None


def stop(proc, bound=15):
    if proc is None or proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(bound)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def start_server(bin_dir, work, port, name):
    log = os.path.join(work, name)
    proc = subprocess.Popen([f"{bin_dir}/server-sim", "--json", "--port", str(port)],
                            stdout=open(log, "w"), stderr=subprocess.STDOUT)

    def first():
        try:
            with open(log) as f:
                line = f.readline()
            return line if line.endswith("\n") else None
        except FileNotFoundError:
            return None

    line = wait_for(first, 10)
    if not line:
        stop(proc)
        raise RuntimeError("server-sim did not start")
    return proc, log, int(json.loads(line)["address"].rsplit(":", 1)[1])


def arrivals(log):
    copies = {}
    with open(log, errors="replace") as f:
        for line in f:
            try:
                rec = json.loads(line).get("record") or {}
            except ValueError:
                continue
            n = number(rec)
            if n is not None:
                copies[n] = copies.get(n, 0) + 1
    return copies


def one_run(bin_dir, work, kind, count, delay_ms):
    spool = os.path.join(work, "spool")
    os.makedirs(spool)
    fs = None
    procs = []
    master = None
    try:
        if kind != "disk":
            backing = os.path.join(work, "backing")
            os.makedirs(backing)
            fs = subprocess.Popen(["/usr/bin/python3", f"{HERE}/slow_fs.py", backing, spool,
                                   str(delay_ms)], stdout=open(f"{work}/fs.log", "w"),
                                  stderr=subprocess.STDOUT)
            if not wait_for(lambda: os.path.ismount(spool), 10):
                raise RuntimeError("the slow disk was not mounted: " + open(f"{work}/fs.log").read())
        # The server's port, with nobody listening: the server is away.
        server, _, port = start_server(bin_dir, work, 0, "probe.log")
        stop(server)
        master, slave = pty.openpty()
        tty.setraw(slave)
        station_pty = os.ttyname(slave)
        os.close(slave)  # a hang-up on the master tells whether the program holds the port
        app_dir = os.path.join(work, "app")
        os.makedirs(app_dir)
        shutil.copy(os.environ.get("RODIRAZID_PROGRAM", f"{bin_dir}/rodirazid"), app_dir)
        with open(f"{app_dir}/rodirazid.ini", "w", newline="") as f:
            f.write("\r\n".join([
                "[main]", "FirstNumber=%d" % FIRST_NUMBER, f"PathForSoob={spool}/",
                "AutoStart=1", "ComPort=COM3", "[Ports]", f"COM3={station_pty}",
                "[ServerHost]", "Address=127.0.0.1", f"Port={port}", "[CSM]", "Enable=0", ""]))
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen", XDG_RUNTIME_DIR=f"{work}/xdg")
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
        app = subprocess.Popen(["./rodirazid", "--unattended"], cwd=app_dir, env=env,
                               stdout=subprocess.DEVNULL, stderr=open(f"{work}/status.log", "w"))
        procs.append(app)
        poller = select.poll()
        poller.register(master, select.POLLIN)
        held = wait_for(lambda: not dict(poller.poll(0)).get(master, 0) & select.POLLHUP, 15)
        if not held:
            raise RuntimeError("the program never opened the station port")
        time.sleep(0.6)  # the program drops what waits on the line when it opens the port
        capture = os.path.join(app_dir, "drvnerim.log")

        def size():
            try:
                return os.stat(capture).st_size
            except FileNotFoundError:
                return 0

        base = size()
        ms = []
        next_at = time.monotonic()
        for n in range(count):
            time.sleep(max(0.0, next_at - time.monotonic()))
            want = base + 12 * (n + 1)
            t0 = time.monotonic()
            os.write(master, message(n))
            while size() < want:
                if time.monotonic() - t0 > 10:
                    raise RuntimeError(f"message {n} never reached the capture log")
                time.sleep(0.0002)
            ms.append((time.monotonic() - t0) * 1000)
            next_at = t0 + SPACING_S

        # The server comes back: every record must reach it.
        server, log, _ = start_server(bin_dir, work, port, "server.log")
        procs.append(server)
        wait_for(lambda: len(arrivals(log)) >= count, 120, 0.2)
        time.sleep(1.0)  # time for copies, if any were to come
        copies = arrivals(log)
        stop(app)
        left = len([f for f in os.listdir(spool) if f.endswith(".dd8")])
        ms.sort()
        return (f"capture_{kind}_ms p50 {statistics.median(ms):.1f} "
                f"p99 {ms[min(len(ms) - 1, int(len(ms) * 0.99))]:.1f} max {ms[-1]:.1f} of {count}; "
                f"arrived {len(copies)} of {count}, copies at most {max(copies.values(), default=0)}, "
                f"left {left}")
    finally:
        for p in procs:
            stop(p)
        if master is not None:
            os.close(master)
        if fs is not None:
            stop(fs)  # slow_fs.py unmounts on SIGTERM
            if os.path.ismount(spool):
                subprocess.run(["umount", "-l", spool], capture_output=True)


def main():
    bin_dir = os.path.abspath(sys.argv[1])
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    delay_ms = int(sys.argv[3]) if len(sys.argv) > 3 else 300
    top = tempfile.mkdtemp(prefix="rodirazid-slow-disk-")
    try:
        for kind in ("disk", f"slow{delay_ms}"):
            work = os.path.join(top, kind)
            os.makedirs(work)
            try:
                print(one_run(bin_dir, work, kind, count, delay_ms), flush=True)
            except Exception as e:  # the other run still runs
                print(f"capture_{kind}_ms failed: {e}", flush=True)
    finally:
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    main()
