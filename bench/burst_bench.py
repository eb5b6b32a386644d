#!/usr/bin/env python3
"""Both lines at full speed: the station receiver at 9600 bit/s back to back (80 messages a
second) and the CSM sending numbered object events as fast as the driver acknowledges them,
at the same time, for SECONDS; once with the message server up, once with it away until the
burst is over (everything spooled, then replayed). Prints, per run:

  - records/s in (station messages written, CSM events acknowledged) and out (records the
    server acknowledged), per second and over the run;
  - the spool depth (*.dd8 files) once a second;
  - the main thread's turns: the time from one wait of its event loop (poll) to the next,
    traced with `perf trace` (root; longest, p99, p50), and what it was in while away from
    that wait, sampled from /proc about every millisecond;
  - after the away run, how fast the spool drains once the server is back;
  - the CSM ACK delay (the frame's last byte to the ACK, measured by csm-sim);
  - every station message written and every CSM event acknowledged that the server did not
    acknowledge (lost), and the copies it acknowledged twice (duplicates).

    bench/burst_bench.py BIN_DIR [SECONDS] [up|away|both]

CSM_BAUD sets the CSM line's pace (default 9600; 0: as fast as a terminal goes, far beyond
any real line); CSM_INTERVAL spaces the CSM's events (ms, default 0: back to back), so
CSM_BAUD=0 CSM_INTERVAL=12 gives 80 CSM events a second beside the station's 80.

RODIRAZID_PROGRAM runs another build of the program against these simulators.
"""
import collections
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from program_bench import Peer, end  # noqa: E402

FIRST_NUMBER = 19
BASE = FIRST_NUMBER * 10000
# The main thread waits for events in one of these system calls (x86-64 numbers).
LOOP_WAITS = {"7", "271", "232", "281"}  # poll, ppoll, epoll_wait, epoll_pwait


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def pct(values, p):
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))]


class StallWatch:
    """The main thread's turns away from its event loop's wait.

    With `perf trace` (root), every poll of the main thread is recorded: a turn is the time
    from the end of one poll to the start of the next, exact to the microsecond. Beside it the
    main thread's system call is sampled about every millisecond, to say what a long turn was
    spent in ("running", or a call's number: 202 futex, waiting for a lock or another thread;
    75 fdatasync; 74 fsync; 1 write)."""

    def __init__(self, pid, out_path):
        self.path = f"/proc/{pid}/task/{pid}/syscall"
        self.out_path = out_path
        self.perf = None
        if shutil.which("perf"):
            self.perf = subprocess.Popen(
                ["perf", "trace", "-t", str(pid), "-e", "poll,ppoll", "-o", out_path],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.away = collections.Counter()
        self.samples = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stop.is_set():
            try:
                with open(self.path) as f:
                    call = f.read().split(" ", 1)[0].strip()
            except OSError:
                return
            self.samples += 1
            if call not in LOOP_WAITS:
                self.away[call] += 1
            time.sleep(0.001)

    def finish(self):
        """Returns the turns as (ms since the watch began, length in ms); empty without perf."""
        self.stop.set()
        self.thread.join(2)
        if self.perf is None:
            return []
        end(self.perf, 20, signal.SIGINT)
        turns = []
        end = None
        with open(self.out_path) as f:
            for line in f:
                # "  1234.567 ( 0.031 ms): poll(...) = 1"; an entry the tracer lost shows "?".
                m = re.match(r"\s*([\d.]+)\s+\(\s*([\d.]+)\s+ms\)", line)
                if not m:
                    continue
                start, took = float(m.group(1)), float(m.group(2))
                if end is not None:
                    turns.append((end, start - end))
                end = start + took
        return turns


class ServerTally:
    """Record frames of server-sim's JSON lines and the replies that acknowledged them."""

    def __init__(self):
        self.frames = {}
        self.station = collections.Counter()  # (object, code, item, extra) -> acknowledged
        self.csm = collections.Counter()      # object -> acknowledged
        self.times = []                       # monotonic time of each acknowledged record

    def feed(self, lines):
        for t, line in lines:
            if not line.startswith("{"):
                continue
            try:
                j = json.loads(line)
            except ValueError:
                continue
            if j.get("event") == "reply":
                f = self.frames.pop(j.get("to"), None)
                if f is not None and j.get("command") == "cmdReplayAccepted":
                    kind, key = f
                    (self.station if kind == "s" else self.csm)[key] += 1
                    self.times.append(t)
                continue
            rec = j.get("record")
            if j.get("command") == "StationRecordType" and rec:
                self.frames[j["n"]] = ("s", (rec["ObjectNumber"] - BASE, rec["EventCode"],
                                             rec["ItemNumber"], rec["ExtraNumber"]))
            elif j.get("command") == "CsmRecordType" and rec:
                self.frames[j["n"]] = ("c", rec["ObjectNumber"] - BASE)


def per_second(times, t0, seconds):
    bins = [0] * (seconds + 1)
    for t in times:
        i = int(t - t0)
        if 0 <= i <= seconds:
            bins[i] += 1
    return bins


def run(bin_dir, seconds, server_up, work, csm_baud):
    tag = "up" if server_up else "away"
    port = free_port()
    app_dir = f"{work}/{tag}"
    os.makedirs(f"{app_dir}/spool")
    link = f"{app_dir}/station-tty"
    peers = []
    ended = []  # the program: ended whatever happens
    server = None

    def start_server():
        s = Peer([f"{bin_dir}/server-sim", "--port", str(port), "--json"])
        peers.append(s)
        s.first('{"event":"listening"')
        return s

    try:
        if server_up:
            server = start_server()
        count = 80 * seconds
        station = Peer([f"{bin_dir}/station-sim", "--link", link, "--baud", "9600",
                        "--interval", "0", "--seed", "11", "--random", str(count)])
        # Numbered events back to back from the session's start, as fast as the driver ACKs.
        csm = Peer([f"{bin_dir}/csm-sim", "--silence", "1000", "--ack-times", "--numbered",
                    "65000", "--interval", os.environ.get("CSM_INTERVAL", "0"),
                    "--baud", str(csm_baud)])
        peers += [station, csm]
        station.first("link ")
        csm_pty = csm.first("pty:").split()[1]
        shutil.copy(os.environ.get("RODIRAZID_PROGRAM", f"{bin_dir}/rodirazid"),
                    f"{app_dir}/rodirazid")
        with open(f"{app_dir}/rodirazid.ini", "w", newline="") as f:
            f.write("\r\n".join([
                "[main]", f"FirstNumber={FIRST_NUMBER}", "PathForSoob=spool/", "AutoStart=1",
                "ComPort=COM3", "[Ports]", f"COM3={link}", f"COM4={csm_pty}",
                "[ServerHost]", "Address=127.0.0.1", f"Port={port}",
                "[CSM]", "Enable=1", "ComPort=COM4", ""]))
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen", XDG_RUNTIME_DIR=f"{work}/xdg")
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
        app = subprocess.Popen(["./rodirazid"], cwd=app_dir, env=env, stdout=subprocess.DEVNULL,
                               stderr=open(f"{app_dir}/status.log", "w"))
        ended.append(app)
        if server_up:
            server.first('{"event":"connected"')
        # Both simulators begin once the program has opened their terminals.
        station.first("sent", 20)
        t0 = time.monotonic()
        watch = StallWatch(app.pid, f"{app_dir}/main-polls.txt")
        depth = []
        while time.monotonic() - t0 < seconds:
            depth.append(len([n for n in os.listdir(f"{app_dir}/spool") if n.endswith(".dd8")]))
            time.sleep(1)
        end(csm.proc, 5)
        t_end = time.monotonic()
        station.wait_for(lambda ls: sum(1 for _, l in ls if l.startswith("sent ")) >= count, 30)
        # Everything on disk? Wait (bounded) until the program has taken it all.
        time.sleep(1)
        if not server_up:
            depth_before = len([n for n in os.listdir(f"{app_dir}/spool") if n.endswith(".dd8")])
            t_server = time.monotonic()
            server = start_server()
        sent_station = collections.Counter()
        station_times = []
        for t, l in station.lines:
            if l.startswith("sent ") and not l.startswith("sent raw"):
                w = l.split()
                key = (int(w[w.index("object") + 1]), w[w.index("code") + 1],
                       int(w[w.index("item") + 1]) % 256, int(w[w.index("extra") + 1]))
                sent_station[key] += 1
                station_times.append(t)
        acked_csm = collections.Counter()
        csm_times = []
        ack_us = []
        for t, l in csm.lines:
            if l.startswith("tx message") and l.endswith("acknowledged") and "(object " in l:
                acked_csm[int(l.split("(object ")[1].split(")")[0])] += 1
                csm_times.append(t)
            elif l.startswith("ack after "):
                ack_us.append(int(l.split()[2]))
        want = sum(sent_station.values()) + sum(acked_csm.values())
        tally = ServerTally()
        deadline = time.monotonic() + 600
        done_at = None
        drain_depth = []
        last_depth_t = 0
        fed = 0
        while time.monotonic() < deadline:
            with server.cv:
                lines = server.lines[fed:]
            fed += len(lines)
            tally.feed(lines)
            if time.monotonic() - last_depth_t >= 1:
                last_depth_t = time.monotonic()
                drain_depth.append(len([n for n in os.listdir(f"{app_dir}/spool")
                                        if n.endswith(".dd8")]))
            got = sum(min(c, tally.station[k]) for k, c in sent_station.items()) + \
                sum(min(c, tally.csm[k]) for k, c in acked_csm.items())
            if got >= want and drain_depth[-1] == 0:
                done_at = time.monotonic()
                break
            time.sleep(0.2)
        stalls = watch.finish()
        lost_station = sum(max(0, c - tally.station[k]) for k, c in sent_station.items())
        lost_csm = sum(max(0, c - tally.csm[k]) for k, c in acked_csm.items())
        dup = sum(max(0, tally.station[k] - c) for k, c in sent_station.items()) + \
            sum(max(0, tally.csm[k] - c) for k, c in acked_csm.items())
        window = t_end - t0
        in_st = sum(1 for t in station_times if t0 <= t < t_end)
        in_csm = sum(1 for t in csm_times if t0 <= t < t_end)
        out = sum(1 for t in tally.times if t0 <= t < t_end)
        print(f"== server {tag}: {window:.0f} s of both lines at full speed")
        print(f"{tag}_in_station_per_s {in_st / window:.1f}")
        print(f"{tag}_in_csm_per_s {in_csm / window:.1f}")
        print(f"{tag}_in_total_per_s {(in_st + in_csm) / window:.1f}")
        print(f"{tag}_out_during_burst_per_s {out / window:.1f}")
        ins = [a + b for a, b in zip(per_second(station_times, t0, int(window)),
                                     per_second(csm_times, t0, int(window)))][:-1]
        outs = per_second(tally.times, t0, int(window))[:-1]
        print(f"{tag}_in_per_second {' '.join(map(str, ins))}")
        print(f"{tag}_out_per_second {' '.join(map(str, outs))}")
        print(f"{tag}_spool_depth_per_second {' '.join(map(str, depth))}")
        if not server_up:
            drained = (done_at or time.monotonic()) - t_server
            print(f"{tag}_spooled_at_server_start {depth_before} (at {t_server - t0:.1f} s)")
            print(f"{tag}_drain_s {drained:.1f}")
            print(f"{tag}_drain_per_s {depth_before / drained:.0f}")
            print(f"{tag}_drain_depth_per_second {' '.join(map(str, drain_depth))}")
        longest = max(stalls, key=lambda x: x[1]) if stalls else (0, 0)
        stalls = [x[1] for x in stalls]
        print(f"{tag}_main_turn_ms longest {longest[1]:.1f} (at {longest[0] / 1000:.1f} s) "
              f"p99 {pct(stalls, 0.99):.1f} p50 {pct(stalls, 0.5):.2f}; over 50 ms "
              f"{sum(1 for x in stalls if x > 50)} of {len(stalls)} turns")
        share = sum(watch.away.values()) / max(1, watch.samples)
        print(f"{tag}_main_away_from_loop {100 * share:.0f} % of {watch.samples} samples, in "
              f"{dict(watch.away.most_common(4))}")
        print(f"{tag}_csm_ack_ms p50 {pct(ack_us, 0.5) / 1000:.1f} p99 "
              f"{pct(ack_us, 0.99) / 1000:.1f} max {max(ack_us or [0]) / 1000:.1f} "
              f"of {len(ack_us)}")
        print(f"{tag}_station_sent {sum(sent_station.values())} csm_acked "
              f"{sum(acked_csm.values())}")
        print(f"{tag}_lost station {lost_station} csm {lost_csm}; duplicates {dup}; "
              f"{'all arrived' if done_at else 'gave up waiting'}")
        if end(app, 15) is None:
            print(f"{tag}_app_end killed after 15 s")
        return lost_station + lost_csm
    finally:
        for proc in ended:
            end(proc, 15)
        for p in peers:
            p.stop()


def main():
    bin_dir = os.path.abspath(sys.argv[1])
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 60
    which = sys.argv[3] if len(sys.argv) > 3 else "both"
    # The CSM's line: 9600 bit/s as on site; 0 lets it go as fast as the terminal takes it.
    csm_baud = int(os.environ.get("CSM_BAUD", "9600"))
    print(f"csm line {csm_baud or 'unpaced'} bit/s; station 9600 bit/s back to back")
    work = tempfile.mkdtemp(prefix="rodirazid-burst-")
    lost = 0
    try:
        if which in ("up", "both"):
            lost += run(bin_dir, seconds, True, work, csm_baud)
        if which in ("away", "both"):
            lost += run(bin_dir, seconds, False, work, csm_baud)
    finally:
        if lost == 0:
            shutil.rmtree(work, ignore_errors=True)
        else:
            print(f"kept {work}")
    sys.exit(1 if lost else 0)


if __name__ == "__main__":
    main()
