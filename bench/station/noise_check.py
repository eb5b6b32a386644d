#!/usr/bin/env python3
"""Line noise against the whole program, from outside: station-sim plays a station receiver
on a noisy line (noise glued before, between and after messages, messages broken off, bursts
with and without noise, noise alone), the program runs unattended against server-sim, and
the records at the server are compared with what was sent. Prints what each kind of damage
cost and fails (exit 1) on any record for an object or code that was never sent, or on an
undamaged message that did not arrive.

    bench/station/noise_check.py BIN_DIR [TRANSMISSIONS] [SEED]

Each transmission is written at the pace of a 9600 bit/s line, with a quiet line (250 ms)
between two transmissions. A message is undamaged when it stands between quiet lines, or
in a burst with no noise and nothing broken off. Every message is unique (object, item and
extra digits), so a record that matches no message sent was made from a wrong cut.
"""
import json
import os
import random
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from lone_latency import start_program  # noqa: E402
from program_bench import Peer, end  # noqa: E402


def message(n):
    """Message number n: object, item and extra digits from n; event code C5."""
    obj, item, extra = n % 1000, n // 1000 % 1000, n // 1000000 % 100
    digits = f"{obj:03d}C5{item:03d}{extra:02d}"
    return bytes(5) + bytes.fromhex(digits) + bytes(2), (obj, "C5", item % 256, extra)


def main():
    bin_dir = os.path.abspath(sys.argv[1])
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 300
    rng = random.Random(int(sys.argv[3]) if len(sys.argv) > 3 else 17)
    kinds = ["clean", "noise before", "noise after", "noise between", "broken off",
             "clean burst", "noise alone", "clean"]
    plan = []  # (kind, bytes, [(fields, undamaged)])
    n = rng.randrange(1000, 50000)
    for _ in range(count):
        kind = rng.choice(kinds)
        noise = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 12)))
        msgs = []
        for _ in range(2 if kind in ("noise between", "clean burst", "broken off") else 1):
            n += rng.randrange(1, 50)
            msgs.append(message(n))
        if kind == "clean" or kind == "clean burst":
            data = b"".join(m for m, _ in msgs)
        elif kind == "noise before":
            data = noise + msgs[0][0]
        elif kind == "noise after":
            data = msgs[0][0] + noise
        elif kind == "noise between":
            data = msgs[0][0] + noise + msgs[1][0]
        elif kind == "broken off":
            data = msgs[0][0] + msgs[1][0][:rng.randrange(1, 12)]
            msgs = msgs[:1]
        else:
            data, msgs = noise, []
        plan.append((kind, data, [(f, kind.startswith("clean")) for _, f in msgs]))

    work = tempfile.mkdtemp(prefix="rodirazid-noise-")
    peers = []
    try:
        server = Peer([f"{bin_dir}/server-sim", "--port", "0", "--json"])
        peers.append(server)
        listening = server.wait_for(
            lambda ls: next((l for _, l in ls if '"listening"' in l), None), 15)
        port = json.loads(listening)["address"].rsplit(":", 1)[1]
        link = f"{work}/station-tty"
        args = [f"{bin_dir}/station-sim", "--link", link, "--interval", "250", "--baud", "9600"]
        args += ["raw:" + d.hex() for _, d, _ in plan]
        station = Peer(args)
        peers.append(station)
        station.first("link ")
        os.makedirs(f"{work}/spool")
        status = open(f"{work}/status.log", "w")
        app = start_program(bin_dir, work, link, port, f"{work}/spool", stderr=status)
        try:
            station.wait_for(lambda ls: sum(1 for _, l in ls if l.startswith("sent")) >= count,
                             count * 0.3 + 120)
            time.sleep(1.0)  # the last quiet line, and the link's turn
        finally:
            end(app, 15)
            status.close()
    finally:
        for p in peers:
            p.stop()

    got = []
    for _, line in server.lines:
        try:
            frame = json.loads(line)
        except ValueError:
            continue
        rec = frame.get("record") if isinstance(frame, dict) else None
        if isinstance(rec, dict) and "ObjectNumber" in rec:
            got.append((rec["ObjectNumber"] - 190000, rec["EventCode"], rec["ItemNumber"],
                        rec["ExtraNumber"]))
    lines = open(f"{work}/status.log", encoding="utf-8", errors="replace").read().splitlines()
    reports = [l for l in lines if "границы сообщений неизвестны" in l]
    shutil.rmtree(work, ignore_errors=True)

    sent = {f for _, _, ms in plan for f, _ in ms}
    foreign = [g for g in got if g not in sent]
    got_set = set(got)
    print(f"{count} transmissions, {len(got)} records at the server, {len(reports)} damaged "
          f"runs reported, {len(foreign)} records for an object or code never sent")
    print(f"{'kind':<14} {'sent':>5} {'messages':>9} {'arrived':>8} {'lost':>5}")
    bad = bool(foreign)
    for kind in dict.fromkeys(k for k, _, _ in plan):
        rows = [ms for k, _, ms in plan if k == kind]
        msgs = [f for ms in rows for f, _ in ms]
        arrived = sum(1 for f in msgs if f in got_set)
        print(f"{kind:<14} {len(rows):>5} {len(msgs):>9} {arrived:>8} {len(msgs) - arrived:>5}")
        if kind.startswith("clean") and arrived != len(msgs):
            bad = True
    dup = len(got) - len(got_set)
    print(f"duplicates {dup}")
    if foreign:
        print("records never sent:", foreign[:10])
    damaged = sum(1 for k, _, _ in plan if not k.startswith("clean"))
    if len(reports) != damaged:
        print(f"expected {damaged} damaged runs reported, saw {len(reports)}")
        bad = True
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
