#!/usr/bin/env python3
"""The whole program against the simulators: station latency from the first byte on the
line to the record at the server, idle CPU and wake-ups beside socat, and resident memory
after 10 000 records. Prints one line per figure as "key value", for bench/run.

    bench/program_bench.py BIN_DIR [IDLE_WINDOWS] [IDLE_SECONDS]

The program runs on Qt's offscreen platform in a fresh directory, with the station port and
the CSM port started unattended. server-sim answers everything (the link polls it twice a
second once ready, as designed), csm-sim keeps the CSM session alive with a silence frame
every 2 s, station-sim plays the station receiver on a pseudo-terminal under a fixed name,
so that one simulator can follow another (the program reopens the port every 3 s).
"""
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time


def end(proc, bound, sig=signal.SIGTERM):
    """Ends a child process: `sig` (unless it has ended), a wait of at most `bound` seconds,
    then SIGKILL. Returns its exit status, or None when it had to be killed."""
    if proc.poll() is None:
        proc.send_signal(sig)
    try:
        return proc.wait(bound)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        return None


class Peer:
    """A simulator whose output lines are stamped with the monotonic clock as they come."""

    def __init__(self, args, cwd=None, env=None):
        self.lines = []
        self.cv = threading.Condition()
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     cwd=cwd, env=env, text=True, bufsize=1)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            now = time.monotonic()
            with self.cv:
                self.lines.append((now, line.rstrip("\n")))
                self.cv.notify_all()

    def wait_for(self, predicate, timeout):
        """Waits (bounded) until predicate(lines) holds; returns its value or raises."""
        deadline = time.monotonic() + timeout
        with self.cv:
            while True:
                value = predicate(self.lines)
                if value:
                    return value
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"{self.proc.args[0]}: gave up after {timeout} s; "
                                       f"last lines: {self.lines[-5:]}")
                self.cv.wait(left)

    def first(self, prefix, timeout=15):
        return self.wait_for(lambda ls: next((l for _, l in ls if l.startswith(prefix)), None),
                             timeout)

    def stop(self):
        end(self.proc, 5)


def records(lines):
    return [t for t, l in lines if "RecordType" in l]


def thread_sample(pid):
    """ns on the CPU and context switches, summed over the threads of pid, and per thread."""
    per = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            base = f"/proc/{pid}/task/{tid}"
            comm = open(f"{base}/comm").read().strip()
            ns = int(open(f"{base}/schedstat").read().split()[0])
            switches = 0
            for line in open(f"{base}/status"):
                if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                    switches += int(line.split()[1])
            per[tid] = (comm, ns, switches)
        except (FileNotFoundError, ProcessLookupError):
            pass
    return per


def usage(before, after, seconds):
    cpu = sum(after[t][1] - before[t][1] for t in after if t in before) / 1e9
    wakes = sum(after[t][2] - before[t][2] for t in after if t in before)
    return 100 * cpu / seconds, wakes / seconds


def rss_kib(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def main():
    bin_dir = os.path.abspath(sys.argv[1])
    windows = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    window_s = float(sys.argv[3]) if len(sys.argv) > 3 else 15
    work = tempfile.mkdtemp(prefix="rodirazid-bench-")
    peers = []
    others = []  # the program and the socat relay: ended whatever happens
    try:
        server = Peer([f"{bin_dir}/server-sim", "--port", "0"])
        csm = Peer([f"{bin_dir}/csm-sim", "--silence", "2000"])
        peers += [server, csm]
        port = server.first("listening").rsplit(":", 1)[1]
        csm_pty = csm.first("pty:").split()[1]
        link = f"{work}/station-tty"

        def station(*args):
            p = Peer([f"{bin_dir}/station-sim", "--link", link, "--baud", "0", "--seed", "7",
                      *args])
            peers.append(p)
            p.first("link ")
            return p

        # Lone messages a little over 200 ms apart, so that they fall all over the 10 ms grid.
        first = station("--random", "0", "--interval", "213")
        app_dir = f"{work}/app"
        os.makedirs(f"{app_dir}/spool")
        # RODIRAZID_PROGRAM runs another build of the program against the same simulators.
        shutil.copy(os.environ.get("RODIRAZID_PROGRAM", f"{bin_dir}/rodirazid"),
                    f"{app_dir}/rodirazid")
        with open(f"{app_dir}/rodirazid.ini", "w", newline="") as f:
            f.write("\r\n".join([
                "[main]", "FirstNumber=19", "PathForSoob=spool/", "AutoStart=1", "ComPort=COM3",
                "[Ports]", f"COM3={link}", f"COM4={csm_pty}",
                "[ServerHost]", "Address=127.0.0.1", f"Port={port}",
                "[CSM]", "Enable=1", "ComPort=COM4", ""]))
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen", XDG_RUNTIME_DIR=f"{work}/xdg")
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
        app = subprocess.Popen(["./rodirazid"], cwd=app_dir, env=env,
                               stdout=subprocess.DEVNULL, stderr=open(f"{work}/status.log", "w"))
        others.append((app, 10))
        server.first("connected")
        rss_start = rss_kib(app.pid)

        # 1. Latency: the time of each "sent" line (written in one go, so its first byte) to
        # the time its record line comes from the server, in order. The first few may meet
        # a link that is still shaking hands, so they are left out.
        total = 65
        first.wait_for(lambda ls: sum(1 for _, l in ls if l.startswith("sent")) >= total, 60)
        server.wait_for(lambda ls: len(records(ls)) >= total, 20)
        first.stop()
        sent = [t for t, l in first.lines if l.startswith("sent")]
        got = records(server.lines)
        latencies = sorted((g - s) * 1000 for s, g in zip(sent[5:total], got[5:total]))
        print(f"latency_p50_ms {statistics.median(latencies):.1f}")
        print(f"latency_p99_ms {latencies[min(len(latencies) - 1, int(len(latencies) * 0.99))]:.1f}")
        print(f"latency_count {len(latencies)}")

        # 2. Idle: a station simulator that sends one message and then nothing for an hour;
        # the session alive, the link polling. socat relays a pseudo-terminal to TCP.
        before = len(records(server.lines))
        station("--random", "2", "--interval", "3600000")
        server.wait_for(lambda ls: len(records(ls)) > before, 20)
        relay_port = 20000 + os.getpid() % 20000
        relay = subprocess.Popen(["socat", f"pty,link={work}/relay-tty,raw,echo=0",
                                  f"tcp-listen:{relay_port},bind=127.0.0.1,reuseaddr"])
        others.append((relay, 5))
        for _ in range(100):
            if os.path.exists(f"{work}/relay-tty"):
                break
            time.sleep(0.1)
        hold = os.open(f"{work}/relay-tty", os.O_RDWR | os.O_NOCTTY)
        client = subprocess.Popen(["socat", "-u", f"tcp:127.0.0.1:{relay_port},retry=50",
                                   "/dev/null"])
        others.append((client, 5))
        time.sleep(3)
        figures = []
        for _ in range(windows):
            a, sa = thread_sample(app.pid), thread_sample(relay.pid)
            time.sleep(window_s)
            b, sb = thread_sample(app.pid), thread_sample(relay.pid)
            figures.append((usage(a, b, window_s), usage(sa, sb, window_s), (a, b)))
        figures.sort(key=lambda f: f[0][0])
        (cpu, wakes), (scpu, swakes), (a, b) = figures[len(figures) // 2]
        print(f"idle_cpu_pct {cpu:.3f}")
        print(f"idle_wakeups {wakes:.1f}")
        print(f"socat_cpu_pct {scpu:.3f}")
        print(f"socat_wakeups {swakes:.1f}")
        for tid in sorted(b, key=int):
            if tid in a:
                print(f"idle_thread {b[tid][0]} {100 * (b[tid][1] - a[tid][1]) / 1e9 / window_s:.3f} "
                      f"{(b[tid][2] - a[tid][2]) / window_s:.1f}")
        end(client, 5)
        end(relay, 5)
        os.close(hold)

        # 3. Memory: 10 000 records at 200 a second (a 9600 bit/s line carries 80; faster
        # still, a packet of the port can reach 256 bytes, which is not a whole number of
        # messages), then RSS again once the program has taken them all in: delivered, or
        # spooled while the link's send queue was full.
        for p in peers[2:]:
            p.stop()
        before = len(records(server.lines))
        burst = station("--random", "10000", "--interval", "5")
        burst.wait_for(lambda ls: sum(1 for _, l in ls if l.startswith("sent")) >= 10000, 120)
        time.sleep(3)
        delivered = len(records(server.lines)) - before
        spooled = len([n for n in os.listdir(f"{app_dir}/spool") if n.endswith(".dd8")])
        print(f"rss_start_kib {rss_start}")
        print(f"rss_after_kib {rss_kib(app.pid)}")
        print(f"burst_delivered {delivered}")
        print(f"burst_spooled {spooled}")
        if end(app, 10) is None:
            print("app_end killed after 10 s")
    finally:
        for proc, bound in others:
            end(proc, bound)
        for p in peers:
            p.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
