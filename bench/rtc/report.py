#!/usr/bin/env python3
"""The link benchmark's table, from a run's directory (run.sh): for each path run (webrtc/,
rtmp/), the shaper's schedule, the publisher's pictures and the server's arrivals; one row per
phase and path."""
import glob
import os
import sys


def pct(values, p):
    if not values:
        return None
    v = sorted(values)
    return v[min(len(v) - 1, int(round(p / 100 * (len(v) - 1))))]


def rate_bits(text):
    units = {"kbit": 1e3, "mbit": 1e6}
    for u, f in units.items():
        if text.endswith(u):
            return float(text[: -len(u)]) * f
    return float(text)


def read_sent(work):
    sent, reconnects = {}, []
    for l in open(os.path.join(work, "sent")):
        f = l.split()
        if f[0] == "pic":
            sent.setdefault(int(f[1]), []).append((int(f[2]), float(f[3]), int(f[4]), f[5]))
        elif f[0] == "reconnect":
            reconnects.append(float(f[1]))
    return sent, reconnects


def webrtc_arrivals(work, sent):
    """(capture, arrival, bytes) of every picture that arrived, matched by RTP time."""
    files = sorted(glob.glob(os.path.join(work, "rec", "session-*.arrivals")),
                   key=lambda p: int(p.rsplit("-", 1)[1].split(".")[0]))
    arrived = []
    for session, path in zip(sorted(sent), files):
        pics = [p for p in sent[session] if p[3] == "sent"]
        lines = [l.split() for l in open(path)]
        if not pics or not lines:
            continue
        by_ts = {}
        offset = int(lines[0][0]) - pics[0][0] * 90
        for pts, cap, size, _ in pics:
            by_ts[(pts * 90 + offset) & 0xFFFFFFFF] = (cap, size)
        for ts, at, _ in lines:
            if int(ts) in by_ts:
                cap, size = by_ts[int(ts)]
                arrived.append((cap, float(at), size))
    return arrived


def rtmp_arrivals(work, sent):
    """The same over RTMP, matched by rank within the session: RTMP loses no picture."""
    arrived = []
    for l in open(os.path.join(work, "arrivals")):
        session, n, at, _ = l.split()
        pics = sent.get(int(session), [])
        if int(n) <= len(pics):
            _, cap, size, _ = pics[int(n) - 1]
            arrived.append((cap, float(at), size))
    return arrived


def rows(work, kind):
    schedule = [l.split() for l in open(os.path.join(work, "schedule"))]
    sent, reconnects = read_sent(work)
    arrived = webrtc_arrivals(work, sent) if kind == "WebRTC" else rtmp_arrivals(work, sent)
    dropped = [p[1] for s in sent.values() for p in s if p[3] == "dropped"]
    end = max(a for _, a, _ in arrived) if arrived else float(schedule[-1][0])
    out, total_bits, total_cap = [], 0, 0
    for i, (start, rate) in enumerate(schedule):
        t0 = float(start)
        t1 = float(schedule[i + 1][0]) if i + 1 < len(schedule) else end
        if t1 <= t0:
            continue
        cap = rate_bits(rate)
        inside = [(c, a, s) for c, a, s in arrived if t0 <= a < t1]
        bits = sum(s for _, _, s in inside) * 8
        total_bits += bits
        total_cap += cap * (t1 - t0)
        delays = [(a - c) * 1000 for c, a, _ in inside if a >= t0 + 3]
        reach = "-"
        for c, a, s in inside:
            window = sum(x for _, y, x in inside if a - 1 <= y <= a) * 8
            if a - t0 >= 1 and window >= 0.85 * cap:
                reach = "%.1f s" % (a - t0)
                break
        out.append((i + 1, "| %d | %s | %s | %.0f kbit/s | %.0f%% | %s | %s | %s | %d | %d |" % (
            i + 1, rate, kind, bits / (t1 - t0) / 1000, 100 * bits / cap / (t1 - t0),
            "%.0f ms" % pct(delays, 50) if delays else "-", "%.0f ms" % pct(delays, 95) if delays else "-",
            reach, sum(1 for d in dropped if t0 <= d < t1), sum(1 for r in reconnects if t0 <= r < t1))))
    use = 100 * total_bits / total_cap if total_cap else 0
    return out, use


def main(work):
    table, uses = [], []
    for sub, kind in (("webrtc", "WebRTC"), ("rtmp", "RTMP")):
        d = os.path.join(work, sub)
        if os.path.exists(os.path.join(d, "schedule")):
            r, use = rows(d, kind)
            table += r
            uses.append("%s %.0f%%" % (kind, use))
    print("| phase | link | path | delivered | link use | delay p50 | delay p95 | to 85% | dropped | reconnects |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for _, line in sorted(table, key=lambda r: r[0]):  # stable: WebRTC before RTMP in each phase
        print(line)
    print("\nlink use over the run: %s (H.264 payload only; the transports' headers add a few %%)"
          % ", ".join(uses))


if __name__ == "__main__":
    main(sys.argv[1])
