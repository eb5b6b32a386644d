#!/usr/bin/env python3
"""What durability adds to a lone record's way: the whole program, a station message from its
first byte on the line to its record at the server, with the spool folder on this machine's
disk and, in the same run, on tmpfs (/dev/shm), where a sync costs nothing. The difference
of the two is the cost of the syncs. Runs alternate between the two folders, so that the
machine's load falls on both alike. Prints p50, p99 and max per folder, and the difference.

    bench/lone_latency.py BIN_DIR [MESSAGES_PER_RUN] [RUNS]
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from program_bench import Peer, end, records  # noqa: E402


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))]


def start_program(bin_dir, work, link, port, spool, stderr=subprocess.DEVNULL):
    """Starts the program (RODIRAZID_PROGRAM, else BIN_DIR's) unattended in WORK/app, on
    Qt's offscreen platform, with the station port on LINK, the server at PORT, spool files
    in SPOOL and the CSM link off."""
    app_dir = f"{work}/app"
    os.makedirs(app_dir)
    shutil.copy(os.environ.get("RODIRAZID_PROGRAM", f"{bin_dir}/rodirazid"),
                f"{app_dir}/rodirazid")
    with open(f"{app_dir}/rodirazid.ini", "w", newline="") as f:
        f.write("\r\n".join([
            "[main]", "FirstNumber=19", f"PathForSoob={spool}/", "AutoStart=1",
            "ComPort=COM3", "[Ports]", f"COM3={link}",
            "[ServerHost]", "Address=127.0.0.1", f"Port={port}", "[CSM]", "Enable=0", ""]))
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen", XDG_RUNTIME_DIR=f"{work}/xdg")
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
    return subprocess.Popen(["./rodirazid"], cwd=app_dir, env=env, stdout=subprocess.DEVNULL,
                            stderr=stderr)


def one_run(bin_dir, work, spool, count):
    server = Peer([f"{bin_dir}/server-sim", "--port", "0"])
    peers = [server]
    try:
        port = server.first("listening").rsplit(":", 1)[1]
        link = f"{work}/station-tty"
        # Whole messages (no pacing: the first byte is the time of the "sent" line), a little
        # over 200 ms apart: each one alone between quiet lines.
        station = Peer([f"{bin_dir}/station-sim", "--link", link, "--baud", "0", "--seed", "3",
                        "--random", str(count + 5), "--interval", "213"])
        peers.append(station)
        station.first("link ")
        app = start_program(bin_dir, work, link, port, spool)
        try:
            station.wait_for(lambda ls: sum(1 for _, l in ls if l.startswith("sent")) >= count + 5,
                             count * 0.213 + 60)
            server.wait_for(lambda ls: len(records(ls)) >= count + 5, 20)
        finally:
            end(app, 15)
        sent = [t for t, l in station.lines if l.startswith("sent")]
        got = records(server.lines)
        # The first few may meet a link still shaking hands.
        return [(g - s) * 1000 for s, g in zip(sent[5:], got[5:])]
    finally:
        for p in peers:
            p.stop()


def main():
    bin_dir = os.path.abspath(sys.argv[1])
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 2
    disk_work = tempfile.mkdtemp(prefix="rodirazid-lone-")
    shm_work = tempfile.mkdtemp(prefix="rodirazid-lone-", dir="/dev/shm")
    got = {"disk": [], "tmpfs": []}
    try:
        for r in range(runs):
            for kind, base in (("disk", disk_work), ("tmpfs", shm_work)):
                work = f"{disk_work}/{kind}-{r}"
                os.makedirs(work)
                spool = f"{base}/spool-{r}"
                os.makedirs(spool)
                got[kind] += one_run(bin_dir, work, spool, count)
        for kind, ms in got.items():
            print(f"lone_{kind}_ms p50 {statistics.median(ms):.1f} p99 {pct(ms, 0.99):.1f} "
                  f"max {max(ms):.1f} of {len(ms)}")
        d50 = statistics.median(got["disk"]) - statistics.median(got["tmpfs"])
        d99 = pct(got["disk"], 0.99) - pct(got["tmpfs"], 0.99)
        print(f"lone_durability_added_ms p50 {d50:+.1f} p99 {d99:+.1f} (goal: at most +5 at p99)")
    finally:
        shutil.rmtree(disk_work, ignore_errors=True)
        shutil.rmtree(shm_work, ignore_errors=True)


if __name__ == "__main__":
    main()
