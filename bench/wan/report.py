#!/usr/bin/env python3
"""The tables of bench.sh, from SCRATCH (results.tsv, events.tsv, links.tsv and each profile's
request logs): per profile, min / median of the rounds, ratios of medians, the physical floor,
and the requests each operation made.

usage: report.py SCRATCH
       report.py SCRATCH timeline PROFILE ROUND OPERATION SIDE [LINES]
         (the requests of one operation's window, with times from its start: which went in
         series and which in parallel; OPERATION as in events.tsv, SIDE ours or rclone)"""
import os, statistics, sys, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tools  # noqa: E402

S = sys.argv[1]
MiB = 1 << 20

if len(sys.argv) > 2 and sys.argv[2] == "timeline":
    prof, rnd, op, side = sys.argv[3:7]
    lines = int(sys.argv[7]) if len(sys.argv) > 7 else 60
    evs = sorted((l.rstrip("\n").split("\t") for l in open(os.path.join(S, "events.tsv")) if l.strip()), key=lambda e: float(e[4]))
    evs = [e for e in evs if e[0] == prof]
    i = next(i for i, e in enumerate(evs) if e[1] == rnd and e[2] == op and e[3] == side)
    t0, t1 = float(evs[i][4]), float(evs[i][5])
    nxt = float(evs[i + 1][4]) if i + 1 < len(evs) else t1 + 5
    if side == "ours":
        log = tools.load_ours_log(os.path.join(S, prof, "devserver.log"))
        rows = [(r[0], f"{r[1]} {r[2]} {r[3]} {r[4]}B") for r in log if t0 <= r[0] < nxt]
    else:
        log = tools.load_peer_log(os.path.join(S, prof, "rclone-serve.log"))
        rows = [(r[0], f"{r[1]} {r[2]} conn {r[4]}") for r in log if t0 <= r[0] < nxt]
    print(f"{prof} round {rnd} {op} {side}: {len(rows)} requests; operation ended at +{(t1 - t0) * 1000:.1f} ms;"
          " times: when the server finished each reply, in ms from the operation's start")
    for t, text in rows[:lines]:
        print(f"+{(t - t0) * 1000:9.1f}  {text}")
    if len(rows) > lines:
        print(f"... {len(rows) - lines} more")
    sys.exit(0)

# key, label, floor: (round trips of the reference server's API when everything that can go in
# parallel does, bytes that must cross the link) -- None: no floor (returns locally)
ROWS = [
    ("ls", "a. cold `ls -l`, 1,000 files", "ls"),
    ("find", "a. cold `find`, 2,000 files / 221 folders", "find"),
    ("ls_tail", "a. after `ls -l`: requests go on for", None),
    ("find_tail", "a. after `find`: requests go on for", None),
    ("open_first", "b. 128 MiB cold: first byte", (1, 0)),
    ("open_last", "b. 128 MiB cold: last byte", (1, None)),
    ("small_open", "b. 4 KiB cold: open + read", (1, 4096)),
    ("busy_open", "b. 4 KiB cold, right after a cold `ls -l` of 1,000 files", (1, 4096)),
    ("small_cp", "c. 200 x 4 KiB `cp -r`: cp returns", None),
    ("small_up", "c. 200 x 4 KiB: all on the server", (5, 200 * 4096)),
    ("copy_cp", "d. 64 MiB `cp`: cp returns", None),
    ("copy_up", "d. 64 MiB: complete on the server", (3, None)),
    ("save_write", "e. save-over 100 KiB: rename returns", None),
    ("save_up", "e. save-over 100 KiB: new bytes on the server", (3, 102400)),
]
# the operation (events.tsv key) each row's requests belong to
OP = {"ls": "ls", "find": "find", "ls_tail": "ls", "find_tail": "find", "open_first": "open", "open_last": "open", "small_open": "small_open", "busy_open": "busy_open",
      "small_cp": "small_up", "small_up": "small_up", "copy_cp": "copy", "copy_up": "copy",
      "save_write": "save", "save_up": "save"}


def parse_local(stamp_date, stamp_time):
    whole, _, frac = stamp_time.partition(".")
    return time.mktime(time.strptime(stamp_date + " " + whole, "%Y/%m/%d %H:%M:%S")) + float("0." + (frac or "0"))


def socat_accepts(path):
    out = []
    if not os.path.exists(path):
        return out
    for line in open(path, errors="replace"):
        if "accepting connection from" in line:
            p = line.split()
            try:
                out.append(parse_local(p[0], p[1]))
            except (ValueError, IndexError):
                pass
    return out


def mm(v, dec, lost=0):
    text = f"{min(v):.{dec}f} / {statistics.median(v):.{dec}f}" if v else "-"
    return text + (f" ({lost} not on the server in time)" if lost else "")


def med(v):
    return statistics.median(v) if v else None


def ratio(a, b):
    return f"{a / b:.2f}" if a is not None and b else "-"


results = [l.rstrip("\n").split("\t") for l in open(os.path.join(S, "results.tsv")) if l.strip()]
events = [l.rstrip("\n").split("\t") for l in open(os.path.join(S, "events.tsv")) if l.strip()]
links = {l.split("\t")[0]: l.rstrip("\n").split("\t") for l in open(os.path.join(S, "links.tsv")) if l.strip()}
profiles = list(dict.fromkeys(r[0] for r in results))

for prof in profiles:
    rtt_ms, mbit = float(links[prof][1]), float(links[prof][2])
    rtt, bw = rtt_ms / 1000, mbit * 1e6 / 8
    vals, loads, timeouts = {}, [], {}
    for p, rnd, key, side, v in results:
        if p != prof:
            continue
        if key == "load":
            loads.append(f"round {rnd}: {v}")
            continue
        if v == "timeout":
            timeouts[(key, side)] = timeouts.get((key, side), 0) + 1
        elif v:
            vals.setdefault((key, side), []).append(float(v))
    # the link's goodput: the 128 MiB curl download from rclone's server (one plain GET), else
    # `wan verify`'s shorter download (slow start weighs more in it)
    if vals.get(("open_last", "api-peer")):
        big = int(os.environ.get("BIG_MIB", "128")) * MiB
        bw = big / med(vals[("open_last", "api-peer")])
    pdir = os.path.join(S, prof)
    ours_log = tools.load_ours_log(os.path.join(pdir, "devserver.log"))
    peer_log = tools.load_peer_log(os.path.join(pdir, "rclone-serve.log"))
    conns = {"ours": socat_accepts(os.path.join(pdir, "socat-ours.log")), "rclone": socat_accepts(os.path.join(pdir, "socat-peer.log"))}
    conns["api-ours"], conns["api-peer"] = conns["ours"], conns["rclone"]
    ev = sorted((e for e in events if e[0] == prof), key=lambda e: float(e[4]))
    # requests of each operation's window: from its start to the next event's start
    req = {}
    for i, (_, rnd, key, side, t0, t1) in enumerate(ev):
        if side not in ("ours", "rclone", "api-ours", "api-peer"):
            continue
        t0 = float(t0)
        nxt = float(ev[i + 1][4]) if i + 1 < len(ev) else t0 + 5
        log = ours_log if side in ("ours", "api-ours") else peer_log
        hits = [r for r in log if t0 <= r[0] < nxt]
        kinds = {}
        for r in hits:
            k = f"{r[1]} {tools.shape(r[2])}" if side in ("ours", "api-ours") else (r[1] if r[1] != "GET-dir" else "GET dir")
            kinds[k] = kinds.get(k, 0) + 1
        nconn = sum(1 for t in conns[side] if t0 <= t < nxt)
        last = max((r[0] for r in hits), default=t0)
        nbytes = sum(r[4] for r in hits) if side in ("ours", "api-ours") else 0
        req.setdefault((key, side), []).append(dict(n=len(hits), kinds=kinds, conns=nconn, busy=last - t0, bytes=nbytes, t1=float(t1) - t0))

    def reqs(op, side, field="n"):
        v = [x[field] for x in req.get((op, side), [])]
        return med(v)

    def floor(key, spec):
        if spec is None:
            return None
        if spec in ("ls", "find"):
            b = reqs(spec, "api-ours", "bytes") or 0
            return (1 if spec == "ls" else 3) * rtt + b / bw
        trips, nbytes = spec
        if nbytes is None:
            nbytes = (128 if key == "open_last" else 64) * MiB
        return trips * rtt + nbytes / bw

    print(f"\n### profile `{prof}`: RTT {rtt_ms:.1f} ms (idle ping, average); `wan verify` curl download {mbit:.1f} Mbit/s;"
          f" goodput used for the floor {bw * 8 / 1e6:.1f} Mbit/s\n")
    print("load (uptime) at the start of each round: " + "; ".join(loads) + "\n")
    print("| workload (s) | ours min / med | rclone min / med | ours / rclone | bare API, serial (ours' server) | ours / API | floor | ours / floor | curl or serial DAV (rclone's server) | requests ours / rclone |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for key, label, spec in ROWS:
        if not any(k == key for k, _ in vals) and not any(k == key for k, _ in timeouts):
            continue
        o, p = vals.get((key, "ours"), []), vals.get((key, "rclone"), [])
        a, ap = vals.get((key, "api-ours"), []), vals.get((key, "api-peer"), [])
        fl = floor(key, spec)
        op = OP[key]
        n_o, n_p = reqs(op, "ours"), reqs(op, "rclone")
        rq = f"{n_o:.0f} / {n_p:.0f}" if n_o is not None and n_p is not None else "-"
        versus = ratio(med(o), med(p)) if not key.endswith("_tail") else "-"
        print(f"| {label} | {mm(o, 3, timeouts.get((key, 'ours'), 0))} | {mm(p, 3, timeouts.get((key, 'rclone'), 0))} | {versus} | {mm(a, 3)} | {ratio(med(o), med(a))} | "
              f"{f'{fl:.3f}' if fl is not None else '-'} | {ratio(med(o), fl)} | {mm(ap, 3)} | {rq} |")

    print(f"\nrequests per operation (median of the rounds; window: from the operation's start to the next one's start;"
          f" 'trips' = the time to the last request / RTT, beside the number of requests: equal means one after another)\n")
    print("| operation | side | requests | connections opened | time to last request (s) | trips | requests by kind (round 1) |")
    print("|---|---|---|---|---|---|---|")
    for op in ["mount", "ls", "find", "open", "small_open", "busy_open", "small_up", "copy", "save"]:
        for side in ["ours", "rclone", "api-ours", "api-peer"]:
            x = req.get((op, side))
            if not x:
                continue
            n, c, busy = med([y["n"] for y in x]), med([y["conns"] for y in x]), med([y["busy"] for y in x])
            kinds = ", ".join(f"{k} x{v}" for k, v in sorted(x[0]["kinds"].items(), key=lambda kv: -kv[1]))
            print(f"| {op} | {side} | {n:.0f} | {c:.0f} | {busy:.3f} | {busy / rtt:.0f} | {kinds} |")

# ---------------------------------------------------------------------------------------------
# The goals, every profile side by side: the figure (a ratio of medians, or a count) and
# whether it meets its goal. Added to the copy of the test bed kept in bench/wan.


def goal_figures(prof):
    vals, reqwin = {}, {}
    for p, rnd, key, side, v in results:
        if p == prof and key != "load" and v and v != "timeout":
            vals.setdefault((key, side), []).append(float(v))
    ours_log = tools.load_ours_log(os.path.join(S, prof, "devserver.log"))
    ev = sorted((e for e in events if e[0] == prof), key=lambda e: float(e[4]))
    after_ls, small_reqs = [], []
    for i, (_, rnd, key, side, t0, t1) in enumerate(ev):
        if side != "ours":
            continue
        t0, t1 = float(t0), float(t1)
        nxt = float(ev[i + 1][4]) if i + 1 < len(ev) else t0 + 5
        hits = [r for r in ours_log if t0 <= r[0] < nxt]
        if key == "ls":
            # the reply the listing waited for lands before `ls` returns; what comes later is the tail
            after_ls.append(sum(1 for r in hits if r[0] > t1))
        if key == "small_up":
            small_reqs.append(len(hits) / 200)

    def r(key, a="ours", b="rclone"):
        x, y = med(vals.get((key, a), [])), med(vals.get((key, b), []))
        return x / y if x is not None and y else None

    return {
        "find": r("find"), "small_up": r("small_up"), "small_reqs": med(small_reqs),
        "open_first": r("open_first"), "small_open": r("small_open"), "after_ls": med(after_ls),
        "save_up": r("save_up", "ours", "api-ours"), "open_last": r("open_last"), "copy_up": r("copy_up"),
    }


GOALS = [
    ("cold `find` over 2,000 files in 221 folders, ours / rclone", "find", 0.3, "<= 0.3 (broadband)"),
    ("200 x 4 KiB on the server, ours / rclone", "small_up", 0.5, "<= 0.5"),
    ("200 x 4 KiB: requests a file", "small_reqs", 4, "<= 4"),
    ("first byte of a cold 128 MiB file, ours / rclone", "open_first", 1.0, "<= 1.0"),
    ("cold 4 KiB open and read, ours / rclone", "small_open", 1.2, "<= 1.2"),
    ("requests after `ls -l` of 1,000 files that are not pictures", "after_ls", 0, "0"),
    ("save-over of 100 KiB until on the server, ours / bare API", "save_up", 1.2, "<= 1.2"),
    ("128 MiB read (last byte), ours / rclone", "open_last", 1.05, "<= 1.05, every profile"),
    ("64 MiB copy-in, ours / rclone", "copy_up", 1.05, "<= 1.05, every profile"),
]
figures = {prof: goal_figures(prof) for prof in profiles}
print("\n### goals (medians of the rounds; a figure meeting its goal is marked ok)\n")
print("| figure | goal | " + " | ".join(f"`{p}`" for p in profiles) + " |")
print("|---|---|" + "---|" * len(profiles))
for label, key, limit, text in GOALS:
    cells = []
    for prof in profiles:
        v = figures[prof][key]
        cells.append("-" if v is None else f"{v:.3f}" + (" ok" if v <= limit + 1e-9 else " not met"))
    print(f"| {label} | {text} | " + " | ".join(cells) + " |")
