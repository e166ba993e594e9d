#!/usr/bin/env python3
"""One zemp-host polling many plants while its listener is scraped, measured.

The plants are those of bench/plants_run.py: zemp-sim serves N plants on
consecutive loopback TCP ports, each paced at 9600 baud, and one zemp-host polls
them all with interval 0. Each plant count is run three ways:

  - off:     no listener ("metrics_listen" not given);
  - idle:    the listener on, never asked;
  - scraped: curl asks for /metrics, then /api/now, every PERIOD seconds
             (2 by default), as a scraper and an open status page would.

For each run, over the measuring window after a warm-up: the share of complete
rounds within 1.02 x the round's line time and the worst ratio (from
zemp-host's own round lines), the CPU of the zemp-host process (utime + stime),
its resident memory (VmRSS sampled every second: the largest and the last, and
VmHWM), and for each scraped page the time curl took for the whole answer and
its size.

Usage: bench/scrape_run.py BUILD_DIR [--seconds S] [--warmup S] [--period S]
                           [--modes off,idle,scraped] [--host-env NAME=VALUE] N [N ...]
       bench/scrape_run.py BUILD_DIR --pair WINDOWS [--control | --idle-first] [--seconds S] [--warmup S] N [N ...]

With --pair, the listener's idle cost is measured side by side instead: two
zemp-host processes poll N plants each at the same time, one with the listener
on and never asked, one without it, so that the machine's load falls on both
alike; each window of S seconds prints the CPU of both and their ratio
(--control: both without the listener, how far two alike set-ups differ;
--idle-first: the one with the listener started first, as the other is
otherwise, to see what the order of starting weighs).
Prints one table row per run, and writes the rows as JSON lines to
BUILD_DIR/results/scrape.jsonl.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import plants_run  # noqa: E402


def fetch(url):
    """(seconds, bytes, HTTP status) of one GET by curl."""
    out = subprocess.run(["curl", "-s", "-o", "/dev/null", "--max-time", "30",
                          "-w", "%{time_total} %{size_download} %{http_code}", url],
                         capture_output=True, text=True).stdout.split()
    if len(out) != 3:
        return None, 0, 0
    return float(out[0]), int(out[1]), int(out[2])


def pct(values, q):
    return values[int(q * (len(values) - 1))] if values else None


HOST_ENV = []  # NAME=VALUE for zemp-host's environment


PAGES = ["/metrics", "/api/now"]


def measure(build, count, mode, seconds, warmup, period, line_ms):
    first = plants_run.free_port_range(count)
    sim = plants_run.start_sim(build, first, count)
    path = os.path.join(build, "results", f"scrape-{count}-{mode}.json")
    plants_run.plant_config(build, first, count, path)
    listen_port = None
    if mode != "off":
        listen_port = plants_run.free_port_range(1)
        config = json.load(open(path))
        config["metrics_listen"] = f"127.0.0.1:{listen_port}"
        json.dump(config, open(path, "w"))
    args = [os.path.join(build, "zemp-host"), "--config", path, "--plugin", os.path.join(build, "zemp.so")]
    env = dict(os.environ, **dict(e.split("=", 1) for e in HOST_ENV))
    host = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, bufsize=1 << 16,
                            env=env)
    rounds = []  # (arrival time, plant, result, ms)
    lock = threading.Lock()

    def read():
        for line in host.stdout:
            m = plants_run.ROUND_LINE.match(line)
            if not m:
                continue
            with lock:
                rounds.append((time.monotonic(), m.group(1), m.group(3), int(m.group(5))))

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    stop = threading.Event()
    scrapes = {"/metrics": [], "/api/now": []}  # (seconds, bytes, status)

    def scrape():
        next_at = time.monotonic()
        while not stop.is_set():
            for page in PAGES:
                t, size, status = fetch(f"http://127.0.0.1:{listen_port}{page}")
                if t is not None and time.monotonic() >= t0_box[0]:
                    scrapes[page].append((t, size, status))
            next_at += period
            stop.wait(max(0.0, next_at - time.monotonic()))

    t0_box = [float("inf")]
    scraper = None
    if mode == "scraped":
        scraper = threading.Thread(target=scrape, daemon=True)
        scraper.start()
    time.sleep(warmup)
    t0, c0 = time.monotonic(), plants_run.cpu_seconds(host.pid)
    t0_box[0] = t0
    rss = []
    while time.monotonic() < t0 + seconds:
        rss.append(plants_run.memory_kb(host.pid).get("VmRSS", 0))
        time.sleep(1)
    t1, c1 = time.monotonic(), plants_run.cpu_seconds(host.pid)
    mem = plants_run.memory_kb(host.pid)
    stop.set()
    if scraper:
        scraper.join(timeout=60)
    plants_run.stop(host, sim, reader)

    with lock:
        window = [r for r in rounds if t0 <= r[0] <= t1]
    complete = [r for r in window if r[2] == "complete"]
    ratios = sorted(r[3] / line_ms for r in complete)
    within = sum(1 for x in ratios if x <= 1.02)
    row = {
        "plants": count,
        "mode": mode,
        "seconds": round(t1 - t0, 1),
        "rounds": len(window),
        "complete": len(complete),
        "within_1_02": round(within / len(ratios), 5) if ratios else 0.0,
        "median_ratio": round(statistics.median(ratios), 4) if ratios else None,
        "p99_ratio": round(pct(ratios, 0.99), 4) if ratios else None,
        "max_ratio": round(ratios[-1], 4) if ratios else None,
        "cpu_cores": round((c1 - c0) / (t1 - t0), 3),
        "rss_max_kb": max(rss) if rss else None,
        "rss_end_kb": mem.get("VmRSS"),
        "hwm_kb": mem.get("VmHWM"),
    }
    for page, name in (("/metrics", "metrics"), ("/api/now", "now")):
        got = scrapes[page]
        times = sorted(t for t, _, s in got if s == 200)
        row[f"{name}_scrapes"] = len(got)
        row[f"{name}_failed"] = sum(1 for _, _, s in got if s != 200)
        row[f"{name}_median_s"] = round(statistics.median(times), 4) if times else None
        row[f"{name}_max_s"] = round(times[-1], 4) if times else None
        row[f"{name}_bytes"] = got[-1][1] if got else None
    return row


def start(build, count, listen):
    """zemp-sim and zemp-host for `count` plants, the listener on when `listen`."""
    first = plants_run.free_port_range(count)
    sim = plants_run.start_sim(build, first, count)
    path = os.path.join(build, "results", f"scrape-pair-{count}-{'idle' if listen else 'off'}.json")
    plants_run.plant_config(build, first, count, path)
    if listen:
        config = json.load(open(path))
        config["metrics_listen"] = f"127.0.0.1:{plants_run.free_port_range(1)}"
        json.dump(config, open(path, "w"))
    host = subprocess.Popen([os.path.join(build, "zemp-host"), "--config", path, "--plugin",
                             os.path.join(build, "zemp.so")], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return sim, host


def pair(build, count, seconds, warmup, windows, control=False, idle_first=False):
    """The listener's idle cost, off and idle measured side by side in the same windows.

    Two zemp-host processes (and two simulators) poll `count` plants each at the
    same time, one with the listener on and never asked, one without it: the
    machine's load falls on both alike. Each window gives the CPU of each and
    their ratio. With `control`, both without the listener: how far two alike
    set-ups differ."""
    if idle_first:
        idle = start(build, count, not control)
        off = start(build, count, False)
    else:
        off, idle = start(build, count, False), start(build, count, not control)
    time.sleep(warmup)
    ratios = []
    for _ in range(windows):
        a0, b0 = plants_run.cpu_seconds(off[1].pid), plants_run.cpu_seconds(idle[1].pid)
        time.sleep(seconds)
        a1, b1 = plants_run.cpu_seconds(off[1].pid), plants_run.cpu_seconds(idle[1].pid)
        ratios.append((round((a1 - a0) / seconds, 3), round((b1 - b0) / seconds, 3), round((b1 - b0) / (a1 - a0), 4)))
        print(f"{count} plants, {seconds:.0f} s: off {ratios[-1][0]} cores, idle {ratios[-1][1]} cores, "
              f"idle/off {ratios[-1][2]}", flush=True)
    for sim, host in (off, idle):
        plants_run.stop(host, sim)
    off_total, idle_total = sum(r[0] for r in ratios), sum(r[1] for r in ratios)
    print(f"{count} plants, {len(ratios)} windows: idle/off median {statistics.median(r[2] for r in ratios)}, "
          f"over all windows {idle_total / off_total:.4f}", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--warmup", type=float, default=10)
    ap.add_argument("--period", type=float, default=2, help="seconds between scrapes")
    ap.add_argument("--modes", default="off,idle,scraped")
    ap.add_argument("--pages", default="/metrics,/api/now", help="the pages scraped, in order")
    ap.add_argument("--host-env", action="append", default=[], metavar="NAME=VALUE",
                    help="zemp-host's environment, e.g. MALLOC_ARENA_MAX=2 (may be given more than once)")
    ap.add_argument("--pair", type=int, metavar="WINDOWS", default=0,
                    help="instead: off and idle side by side, WINDOWS windows of --seconds each")
    ap.add_argument("--control", action="store_true", help="with --pair: both without the listener")
    ap.add_argument("--idle-first", action="store_true",
                    help="with --pair: start the one with the listener first (the other is started first otherwise)")
    ap.add_argument("counts", type=int, nargs="+")
    a = ap.parse_args()
    HOST_ENV.extend(a.host_env)
    PAGES[:] = a.pages.split(",")
    results = os.path.join(a.build, "results")
    os.makedirs(results, exist_ok=True)
    if a.pair:
        print(f"nproc {os.cpu_count()}, load {open('/proc/loadavg').read().split()[:3]}")
        for n in a.counts:
            pair(a.build, n, a.seconds, a.warmup, a.pair, a.control, a.idle_first)
        print(f"load {open('/proc/loadavg').read().split()[:3]}")
        return
    line_ms, line_bytes = plants_run.probe_line_time(a.build, results, "scrape")
    print(f"line time of a round: {line_bytes} bytes both ways at {plants_run.BAUD} baud = {line_ms:.1f} ms")
    header = ("plants", "mode", "rounds", "complete", "within_1_02", "median_ratio", "p99_ratio", "max_ratio",
              "cpu_cores", "rss_max_kb", "rss_end_kb", "hwm_kb", "metrics_median_s", "metrics_max_s",
              "metrics_bytes", "now_median_s", "now_max_s", "now_bytes", "metrics_failed", "now_failed")
    print(" ".join(header))
    with open(os.path.join(results, "scrape.jsonl"), "a") as out:
        for n in a.counts:
            for mode in a.modes.split(","):
                load = open("/proc/loadavg").read().split()[:3]
                row = measure(a.build, n, mode, a.seconds, a.warmup, a.period, line_ms)
                row["line_ms"] = round(line_ms, 1)
                row["host_env"] = " ".join(a.host_env)
                row["load_before"] = " ".join(load)
                row["load_after"] = " ".join(open("/proc/loadavg").read().split()[:3])
                out.write(json.dumps(row) + "\n")
                print(" ".join(str(row[h]) for h in header), f"load {row['load_before']} -> {row['load_after']}",
                      flush=True)


if __name__ == "__main__":
    main()
