#!/usr/bin/env python3
"""The whole program against a message server that stalls: server-sim is stopped with
SIGSTOP for each of the given times, then continued, while station records flow. Prints one
row per stall: the connection attempts ("Соединение..." lines), the links made ("Соединение
установлено."), the connections server-sim accepted, the links dropped before an exchange on
them could fail (less than the one-second read bound after they were made, or in the same
second by the program's own time stamp), and the seconds from the stop until the link was
back. At the end, whether every record sent arrived.

    bench/server/stall_check.py BIN_DIR [STALLS] [GAP_SECONDS] [RATE]

STALLS is a comma list of seconds (default 1.5,2.5,3.5,5.5,8); GAP_SECONDS is how long the
records flow between two stalls (default 12: a reconnection may wait up to 5 s after the
previous attempt, and the replay then has to catch up); RATE is station messages a second
(default 10). STALL_VERBOSE=1 also prints the program's status lines of each stall. Exit
status 1 when a record is missing or a link was dropped at once. About 90 seconds.

A stopped server's kernel still accepts connections into its backlog, so a connection made
during a stall stands but gets no answer.
"""
import json
import os
import shutil
import signal
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from program_bench import Peer  # noqa: E402  (a child whose output lines are time-stamped)

CONNECTING = "Соединение..."
CONNECTED = "Соединение установлено."
NETWORK_ERRORS = "Ошибки по сети - переподсоединение."


def snapshot(peer):
    with peer.cv:
        return list(peer.lines)


def message_key(n):
    # object 0-999 and extra 0-99 tell up to 100 000 messages apart.
    return n % 1000, (n // 1000) % 100


def main():
    bin_dir = os.path.abspath(sys.argv[1])
    stalls = [float(s) for s in (sys.argv[2] if len(sys.argv) > 2 else "1.5,2.5,3.5,5.5,8")
              .split(",")]
    gap = float(sys.argv[3]) if len(sys.argv) > 3 else 12.0
    rate = float(sys.argv[4]) if len(sys.argv) > 4 else 10.0
    work = tempfile.mkdtemp(prefix="rodirazid-stall-")
    peers = []
    failed = False
    try:
        server = Peer([f"{bin_dir}/server-sim", "--port", "0", "--json"])
        peers.append(server)
        server.wait_for(lambda ls: ls, 10)
        port = json.loads(server.lines[0][1])["address"].rsplit(":", 1)[1]

        link = f"{work}/station-tty"
        total = int((5 + sum(stalls) + gap * len(stalls)) * rate) + 100
        messages = [f"{n % 1000},45,1,{(n // 1000) % 100}" for n in range(total)]
        station = Peer([f"{bin_dir}/station-sim", "--link", link, "--baud", "0", "--interval",
                        str(int(1000 / rate)), "--linger", "600000", *messages])
        peers.append(station)
        station.wait_for(lambda ls: any(l.startswith("link ") for _, l in ls), 10)

        app_dir = f"{work}/app"
        os.makedirs(f"{app_dir}/spool")
        shutil.copy(os.environ.get("RODIRAZID_PROGRAM", f"{bin_dir}/rodirazid"),
                    f"{app_dir}/rodirazid")
        with open(f"{app_dir}/rodirazid.ini", "w", newline="") as f:
            f.write("\r\n".join([
                "[main]", "FirstNumber=19", "PathForSoob=spool/", "AutoStart=1", "ComPort=COM3",
                "[Ports]", f"COM3={link}", "[ServerHost]", "Address=127.0.0.1", f"Port={port}",
                ""]))
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen", XDG_RUNTIME_DIR=f"{work}/xdg")
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
        app = Peer(["./rodirazid", "--unattended"], cwd=app_dir, env=env)
        peers.append(app)
        server.wait_for(lambda ls: any('"record"' in l for _, l in ls), 30)
        time.sleep(3)

        windows = []
        for stall in stalls:
            start = time.monotonic()
            server.proc.send_signal(signal.SIGSTOP)
            time.sleep(stall)
            server.proc.send_signal(signal.SIGCONT)
            time.sleep(gap)
            windows.append((stall, start, time.monotonic()))

        # The messages sent so far; the simulator goes on sending, which changes nothing.
        sent_lines = [l for _, l in snapshot(station) if l.startswith("sent")]

        def arrived(lines):
            keys = set()
            for _, l in lines:
                if '"record"' in l:
                    r = json.loads(l)["record"]
                    keys.add((r["ObjectNumber"] - 190000, r["ExtraNumber"]))
            return keys

        want = {message_key(n) for n in range(len(sent_lines))}
        try:
            server.wait_for(lambda ls: want <= arrived(ls), 30)
        except TimeoutError:
            pass
        got = arrived(snapshot(server))
        records = sum(1 for _, l in snapshot(server) if '"record"' in l)
        missing = want - got

        status = snapshot(app)
        accepted_at = [t for t, l in snapshot(server) if '"connected"' in l]
        print("per stall: attempts (\"Соединение...\" lines), links made (\"Соединение "
              "установлено.\"), connections the server accepted, links dropped before an "
              "exchange could fail, seconds from the stop to the link back")
        print(f"{'stall s':>8} {'attempts':>9} {'links made':>11} {'accepted':>9} "
              f"{'dropped at once':>16} {'link back s':>12}")
        for stall, begin, end in windows:
            lines = [(t, l) for t, l in status if begin <= t < end]
            attempts = sum(1 for _, l in lines if l.endswith(CONNECTING))
            made = [(t, l) for t, l in lines if l.endswith(CONNECTED)]
            at_once = 0
            for t, l in made:
                # The first drop after this link was made, before another was made.
                drop = next(((u, m) for u, m in status if u > t and
                             (m.endswith(NETWORK_ERRORS) or m.endswith(CONNECTED))), None)
                if drop and drop[1].endswith(NETWORK_ERRORS):
                    same_second = drop[1][:-len(NETWORK_ERRORS)] == l[:-len(CONNECTED)]
                    if drop[0] - t < 1.0 or same_second:
                        at_once += 1
            back = made[-1][0] - begin if made else float("nan")
            accepted = sum(1 for t in accepted_at if begin <= t < end)
            print(f"{stall:>8.1f} {attempts:>9} {len(made):>11} {accepted:>9} {at_once:>16} "
                  f"{back:>12.2f}")
            failed |= at_once > 0
        if os.environ.get("STALL_VERBOSE"):
            for stall, begin, end in windows:
                print(f"-- stall {stall}")
                for t, l in status:
                    if begin <= t < end:
                        print(f"  {t - begin:7.3f} {l}")
        print(f"records: {len(sent_lines)} sent, {len(got & want)} arrived, "
              f"{records - len(got)} duplicates, {len(missing)} missing")
        for key in sorted(missing, key=lambda k: k[1] * 1000 + k[0]):
            print(f"missing: message {key[1] * 1000 + key[0]} of {len(sent_lines)}")
        failed |= bool(missing)
    finally:
        for p in reversed(peers):
            if p.proc.poll() is None:
                p.proc.send_signal(signal.SIGCONT)  # a stopped server-sim ends only once it goes on
            p.stop()
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
