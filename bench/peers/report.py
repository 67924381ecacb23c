#!/usr/bin/env python3
"""Turns the side-by-side benchmark's raw results into bench/RESULTS.md and a bar chart.

Usage: report.py RESULTS.tsv RESULTS.md CHART.png PS_START PS_END REPETITIONS SECONDS
RESULTS.tsv has one line per measurement: row, proxy, repetition, value.
"""
import os
import platform
import statistics
import subprocess
import sys
from collections import defaultdict

# row -> (higher is better, goal for ours / best peer or None, goal text)
ROWS = [
    ("256 MiB download via SOCKS5 (MB/s)", True, 1.3),
    ("256 MiB download via CONNECT (MB/s)", True, 1.3),
    ("256 MiB download via GET forwarding (MB/s)", True, 1.3),
    ("new connections/s, SOCKS5 + 1 KiB GET + close, 50 in flight", True, 1.25),
    ("new connections/s, SOCKS5 + 1 KiB GET + close, 50 in flight p99 ms", False, None),
    ("new connections/s, CONNECT + 1 KiB GET + close, 50 in flight", True, 1.25),
    ("new connections/s, CONNECT + 1 KiB GET + close, 50 in flight p99 ms", False, None),
    ("small GET forwarded, new connection each (wrk, req/s)", True, 1.0),
    ("small GET latency p50 (ms)", False, None),
    ("small GET latency p99 (ms)", False, None),
    ("40000-byte keep-alive round trips/s through CONNECT", True, None),
    ("40000-byte keep-alive round trips/s through SOCKS5", True, None),
    ("memory per idle SOCKS5 tunnel (PSS KiB, 500 held)", False, 0.75),
]
PROXIES = ["ours", "direct", "microsocks", "dante", "tinyproxy", "squid"]
NAMES = {"ours": "proxyd", "direct": "direct (no proxy)", "microsocks": "microsocks", "dante": "Dante",
         "tinyproxy": "tinyproxy", "squid": "Squid"}


def machine_facts():
    facts = []
    try:
        model = [l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")]
        facts.append(f"CPU: {model[0] if model else '?'}, {os.cpu_count()} cores")
    except OSError:
        pass
    try:
        mem = next(l for l in open("/proc/meminfo") if l.startswith("MemTotal"))
        facts.append(f"Memory: {int(mem.split()[1]) // 1024} MiB")
    except (OSError, StopIteration):
        pass
    facts.append(f"Kernel: {platform.release()}")
    try:
        pretty = next(l for l in open("/etc/os-release") if l.startswith("PRETTY_NAME"))
        facts.append("System: " + pretty.split("=", 1)[1].strip().strip('"'))
    except (OSError, StopIteration):
        pass
    facts.append("Load average at the end: " + " ".join(open("/proc/loadavg").read().split()[:3]))
    return facts


def main():
    tsv, md, png, ps_start, ps_end, reps, seconds = sys.argv[1:8]
    values = defaultdict(list)
    for line in open(tsv):
        parts = line.rstrip("\n").split("\t")
        if len(parts) != 4 or parts[3] == "":
            continue
        values[(parts[0], parts[1])].append(float(parts[3]))
    med = {k: statistics.median(v) for k, v in values.items()}

    lines = ["# Side-by-side benchmark: proxyd and the proxies people use instead", "",
             "Made by `bench/peers/run.sh` (one command: installs the peers from Debian, runs every row with "
             f"proxyd and each peer in turns, {reps} repetitions, medians). Client, proxy and origin (nginx) "
             f"share one machine over loopback; every peer runs with logging off. Rate rows run {seconds} s "
             "each with 50 exchanges in flight (our epoll load client `bench_loadclient`; wrk for the "
             "forwarded-GET row). Ratio = proxyd / best peer (for latency and memory lower is better, so "
             "a ratio below 1 is ours ahead).", "", "## Machine", ""]
    lines += [f"- {f}" for f in machine_facts()]
    lines += ["- Busiest processes at the start and the end of the run (other work shared the machine):", "",
              "```"] + open(ps_start).read().splitlines()[:8] + ["..."] + open(ps_end).read().splitlines()[:8] + ["```", ""]

    header = "| test | " + " | ".join(NAMES[p] for p in PROXIES) + " | ours / best peer | goal | met |"
    lines += ["## Results (medians)", "", header, "|" + "---|" * (len(PROXIES) + 4)]
    chart = []
    for row, higher, goal in ROWS:
        cells = []
        for p in PROXIES:
            v = med.get((row, p))
            cells.append("" if v is None else f"{v:g}")
        peers = [med[(row, p)] for p in PROXIES if p not in ("ours", "direct") and (row, p) in med]
        ours = med.get((row, "ours"))
        ratio = None
        if ours is not None and peers:
            best = max(peers) if higher else min(peers)
            ratio = ours / best if best else None
        goal_text, met = "", ""
        if row.endswith("p99 ms"):
            goal_text = "p99 < 20 ms"
            met = "" if ours is None else ("yes" if ours < 20 else "no")
        elif goal is not None and ratio is not None:
            goal_text = (">= " if higher else "<= ") + f"{goal:g}"
            met = "yes" if (ratio >= goal if higher else ratio <= goal) else "no"
        lines.append(f"| {row} | " + " | ".join(cells) +
                     f" | {'' if ratio is None else f'{ratio:.2f}'} | {goal_text} | {met} |")
        if ratio is not None and not row.endswith("p99 ms"):
            chart.append((row, ratio if higher else (1 / ratio if ratio else 0), goal if higher else
                          (1 / goal if goal else None)))
    lines += ["", "![proxyd against the best peer per row](ratios.png)", ""]
    errors = [(r, p, v) for (r, p), v in med.items() if r.endswith("errors") and v > 0]
    if errors:
        lines += ["Failed exchanges (median per run): " +
                  ", ".join(f"{NAMES.get(p, p)} {v:g} in '{r[:-7]}'" for r, p, v in errors), ""]
    analysis = os.path.join(os.path.dirname(os.path.abspath(__file__)), "analysis.md")
    if os.path.exists(analysis):
        lines += ["", open(analysis).read()]
    open(md, "w").write("\n".join(lines) + "\n")

    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib missing: no chart", file=sys.stderr)
        return
    fig, ax = plt.subplots(figsize=(10, 0.55 * len(chart) + 1.5))
    labels = [c[0] for c in chart]
    bars = [c[1] for c in chart]
    colors = ["#3a7" if (c[2] is None and c[1] >= 1) or (c[2] is not None and c[1] >= c[2]) else "#d64"
              for c in chart]
    y = range(len(chart))
    ax.barh(list(y), bars, color=colors)
    for i, c in enumerate(chart):
        if c[2] is not None:
            ax.plot([c[2], c[2]], [i - 0.4, i + 0.4], color="black", linewidth=2)
        ax.text(c[1], i, f" {c[1]:.2f}", va="center", fontsize=8)
    ax.axvline(1.0, color="grey", linestyle="--", linewidth=1)
    ax.set_yticks(list(y))
    ax.set_yticklabels(labels, fontsize=8)
    ax.invert_yaxis()
    ax.set_xlabel("proxyd against the best peer (> 1: proxyd ahead; black mark: goal)")
    ax.set_title("proxyd vs tinyproxy, Squid, microsocks, Dante (medians)")
    fig.tight_layout()
    fig.savefig(png, dpi=100)


if __name__ == "__main__":
    main()
