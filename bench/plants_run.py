#!/usr/bin/env python3
"""One zemp-host polling many plants over loopback TCP, measured.

For each plant count: zemp-sim serves that many plants on consecutive TCP ports,
each paced at 9600 baud (both ways, ten bit times per byte); one zemp-host polls
them all with interval 0 through tcp:// ports. After a warm-up, for a measuring
window, it reads:

  - every plant's round times against the round's line time (every byte of the
    round's requests and answers at 9600 baud), from zemp-host's own round lines;
  - the CPU time of the zemp-host process (utime + stime from /proc) per
    plant-round, and the share of one core it took;
  - its resident memory (VmRSS, VmHWM) per plant.

Usage: bench/plants_run.py BUILD_DIR [--seconds S] [--warmup S] [--json] N [N ...]
Prints one table row per plant count, and writes the rows as JSON lines to
BUILD_DIR/results/plants.jsonl.
"""

import argparse
import json
import os
import re
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time

BAUD = 9600
ROUND_LINE = re.compile(r"^(\S+): round (\d+): (\w+), (\d+) requests, (\d+) ms")
TICKS = os.sysconf("SC_CLK_TCK")


def free_port_range(count):
    """A first port with `count` free ports from it (checked by binding each)."""
    for first in range(20000, 60000 - count, 997):
        sockets = []
        try:
            for p in range(first, first + count):
                s = socket.socket()
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                s.bind(("127.0.0.1", p))
                sockets.append(s)
            return first
        except OSError:
            continue
        finally:
            for s in sockets:
                s.close()
    raise SystemExit("no range of free ports")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime, stime


def memory_kb(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                out[key] = int(value.split()[0])
    return out


SIM_NICE = 0


def start_sim(build, first, count):
    prefix = ["nice", "-n", str(SIM_NICE)] if SIM_NICE else []
    sim = subprocess.Popen(
        prefix + [os.path.join(build, "zemp-sim"), "--tcp", f"127.0.0.1:{first}", "--plants", str(count), "--baud", str(BAUD)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    for _ in range(count):
        if not sim.stdout.readline():
            raise SystemExit("zemp-sim did not start")
    return sim


def plant_config(build, first, count, path):
    scenario = json.loads(subprocess.run([os.path.join(build, "zemp-sim"), "--print-scenario"],
                                         capture_output=True, text=True, check=True).stdout)
    plants = []
    for i in range(count):
        plants.append({
            "name": f"p{i:03d}",
            "port": f"tcp://127.0.0.1:{first + i}",
            "baud": BAUD,
            "timeout_ms": 1000,
            "interval_s": 0,
            "data_id": scenario.get("data_id", 1),
            "acSetting": [{"data_id": u["data_id"]} for u in scenario.get("ac", [])],
            "dcSetting": [{"data_id": u["data_id"]} for u in scenario.get("dc", [])],
            "rcSetting": {},
        })
    with open(path, "w") as f:
        json.dump({"plants": plants}, f)


def line_time_ms(build, first, path):
    """The line time of one round: every frame both ways, '\\r' included, at 9600 baud."""
    one = json.load(open(path))
    one["plants"] = one["plants"][:1]
    single = path + ".one.json"
    json.dump(one, open(single, "w"))
    out = subprocess.run([os.path.join(build, "zemp-host"), "--config", single, "--json", "--rounds", "2",
                          "--plugin", os.path.join(build, "zemp.so")],
                         capture_output=True, text=True, timeout=60).stdout
    rounds, chars = [], 0
    for line in out.splitlines():
        e = json.loads(line)
        if e["event"] in ("tx", "rx"):
            chars += len(e["frame"]) + 1
        elif e["event"] == "round":
            rounds.append((e["result"], chars))
            chars = 0
    result, last = rounds[-1]
    if result != "complete":
        raise SystemExit(f"the measuring round did not complete: {rounds}")
    return last * 10 * 1000.0 / BAUD, last


def probe_line_time(build, results, name):
    """The line time of one round of a single simulated plant: (ms, bytes both ways)."""
    first = free_port_range(1)
    sim = start_sim(build, first, 1)
    probe = os.path.join(results, f"{name}-probe.json")
    plant_config(build, first, 1, probe)
    measured = line_time_ms(build, first, probe)
    sim.stdin.close()
    sim.wait(timeout=30)
    return measured


def stop(host, sim, reader=None):
    """zemp-host stopped as SIGINT asks, its output read to the end, then the simulator."""
    host.send_signal(signal.SIGINT)
    host.wait(timeout=60)
    if reader:
        reader.join(timeout=10)
    sim.stdin.close()
    sim.wait(timeout=30)


def measure(build, count, seconds, warmup, as_json, line_ms):
    first = free_port_range(count)
    sim = start_sim(build, first, count)
    path = os.path.join(build, "results", f"plants-{count}.json")
    plant_config(build, first, count, path)
    args = [os.path.join(build, "zemp-host"), "--config", path, "--plugin", os.path.join(build, "zemp.so")]
    if as_json:
        args.append("--json")
    host = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, bufsize=1 << 16)
    rounds = []  # (arrival time, plant, result, ms)
    lock = threading.Lock()

    def read():
        for line in host.stdout:
            if as_json:
                if '"event":"round"' not in line:
                    continue
                e = json.loads(line)
                item = (time.monotonic(), e["plant"], e["result"], e["ms"])
            else:
                m = ROUND_LINE.match(line)
                if not m:
                    continue
                item = (time.monotonic(), m.group(1), m.group(3), int(m.group(5)))
            with lock:
                rounds.append(item)

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    time.sleep(warmup)
    t0, c0 = time.monotonic(), cpu_seconds(host.pid)
    s0 = cpu_seconds(sim.pid)
    time.sleep(seconds)
    t1, c1 = time.monotonic(), cpu_seconds(host.pid)
    s1 = cpu_seconds(sim.pid)
    mem = memory_kb(host.pid)
    threads = len(os.listdir(f"/proc/{host.pid}/task"))
    stop(host, sim, reader)

    with lock:
        window = [r for r in rounds if t0 <= r[0] <= t1]
    complete = [r for r in window if r[2] == "complete"]
    ratios = sorted(r[3] / line_ms for r in complete)
    within = sum(1 for x in ratios if x <= 1.02)
    per_plant = {}
    for r in window:
        per_plant.setdefault(r[1], []).append(r)
    worst_plant = min((sum(1 for r in rs if r[2] == "complete" and r[3] / line_ms <= 1.02) / len(rs))
                      for rs in per_plant.values()) if per_plant else 0.0
    cpu = c1 - c0
    row = {
        "plants": count,
        "output": "json" if as_json else "table",
        "seconds": round(t1 - t0, 1),
        "rounds": len(window),
        "complete": len(complete),
        "plants_seen": len(per_plant),
        "rounds_per_plant_per_s": round(len(window) / count / (t1 - t0), 3),
        "within_1_02": round(within / len(ratios), 4) if ratios else 0.0,
        "worst_plant_within_1_02": round(worst_plant, 4),
        "median_ratio": round(statistics.median(ratios), 4) if ratios else None,
        "p99_ratio": round(ratios[int(0.99 * (len(ratios) - 1))], 4) if ratios else None,
        "max_ratio": round(ratios[-1], 4) if ratios else None,
        "cpu_cores": round(cpu / (t1 - t0), 3),
        "cpu_us_per_plant_round": round(cpu * 1e6 / len(window), 1) if window else None,
        "rss_kb": mem.get("VmRSS"),
        "hwm_kb": mem.get("VmHWM"),
        "rss_kb_per_plant": round(mem.get("VmRSS", 0) / count, 1),
        "threads": threads,
        "sim_cpu_cores": round((s1 - s0) / (t1 - t0), 3),
    }
    return row


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--warmup", type=float, default=10)
    ap.add_argument("--json", action="store_true", help="zemp-host --json instead of the table output")
    ap.add_argument("--sim-nice", type=int, default=0,
                    help="the simulator's nice value (negative: ahead of the machine's other work)")
    ap.add_argument("counts", type=int, nargs="+")
    a = ap.parse_args()
    global SIM_NICE
    SIM_NICE = a.sim_nice
    results = os.path.join(a.build, "results")
    os.makedirs(results, exist_ok=True)
    line_ms, line_bytes = probe_line_time(a.build, results, "plants")
    print(f"line time of a round: {line_bytes} bytes both ways at {BAUD} baud = {line_ms:.1f} ms")
    print(f"nproc {os.cpu_count()}, load {open('/proc/loadavg').read().split()[:3]}")
    header = ("plants", "output", "rounds", "complete", "within_1_02", "worst_plant_within_1_02", "median_ratio",
              "p99_ratio", "max_ratio", "cpu_cores", "cpu_us_per_plant_round", "rss_kb", "rss_kb_per_plant",
              "threads", "sim_cpu_cores")
    print(" ".join(header))
    with open(os.path.join(results, "plants.jsonl"), "a") as out:
        for n in a.counts:
            row = measure(a.build, n, a.seconds, a.warmup, a.json, line_ms)
            row["line_ms"] = round(line_ms, 1)
            out.write(json.dumps(row) + "\n")
            print(" ".join(str(row[h]) for h in header), flush=True)


if __name__ == "__main__":
    main()
