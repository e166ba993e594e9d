#!/usr/bin/env python3
"""One zemp-host polling many plants, with and without its SNMP subagent attached.

As bench/plants_run.py: zemp-sim serves N plants (default 256) on loopback TCP
ports paced at 9600 baud, one zemp-host polls them all with interval 0. An
snmpd of the test's own (generated configuration, UDP agent address on a free
loopback port, AgentX socket in a temporary folder) is the master agent. Two
runs, each a warm-up and a window: without "snmp", then with the subagent
attached and no manager asking; for each, the CPU time of zemp-host per
plant-round and the rounds' times against their line time. Then, with the
subagent still attached, snmpwalk and snmpbulkwalk of the whole MIB (ZEMP-MIB's
objects, entPhysicalTable and entPhySensorTable): the objects and the wall time.

Usage: bench/snmp_run.py BUILD_DIR [--seconds S] [--warmup S] [--plants N]
Prints the rows, and writes them as JSON lines to BUILD_DIR/results/snmp.jsonl.
"""

import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import plants_run as pr  # noqa: E402

TREES = [".1.3.6.1.4.1.32473.1", ".1.3.6.1.2.1.47.1.1.1", ".1.3.6.1.2.1.99.1.1"]


def free_udp_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def start_snmpd(folder):
    port = free_udp_port()
    sock = os.path.join(folder, "agentx")
    conf = os.path.join(folder, "snmpd.conf")
    with open(conf, "w") as f:
        f.write(f"[snmp] persistentDir {folder}/state\nagentaddress udp:127.0.0.1:{port}\nmaster agentx\n"
                f"agentXSocket {sock}\nrocommunity public 127.0.0.1\n")
    proc = subprocess.Popen(["/usr/sbin/snmpd", "-f", "-Lo", "-C", "-c", conf, "-M", "/nonexistent", "-m", ""],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(100):
        if os.path.exists(sock):
            return proc, port, sock
        time.sleep(0.05)
    raise SystemExit("snmpd did not start")


def agent_seconds(pid):
    """The CPU time of the subagent's thread ("zemp-snmp"), 0 without one."""
    total = 0.0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            if open(f"/proc/{pid}/task/{tid}/comm").read().strip() != "zemp-snmp":
                continue
            fields = open(f"/proc/{pid}/task/{tid}/stat").read().rsplit(")", 1)[1].split()
            total += (int(fields[11]) + int(fields[12])) / pr.TICKS
        except OSError:
            pass
    return total


def run(build, count, seconds, warmup, line_ms, agentx):
    first = pr.free_port_range(count)
    sim = pr.start_sim(build, first, count)
    path = os.path.join(build, "results", f"snmp-{count}.json")
    pr.plant_config(build, first, count, path)
    if agentx:
        config = json.load(open(path))
        config["snmp"] = {"agentx_socket": agentx, "ping_interval_s": 5}
        json.dump(config, open(path, "w"))
    host = subprocess.Popen([os.path.join(build, "zemp-host"), "--config", path, "--plugin",
                             os.path.join(build, "zemp.so")],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, bufsize=1 << 16)
    rounds, lock = [], threading.Lock()

    def read():
        for line in host.stdout:
            m = pr.ROUND_LINE.match(line)
            if m:
                with lock:
                    rounds.append((time.monotonic(), m.group(3), int(m.group(5))))

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    time.sleep(warmup)
    t0, c0, a0 = time.monotonic(), pr.cpu_seconds(host.pid), agent_seconds(host.pid)
    time.sleep(seconds)
    t1, c1, a1 = time.monotonic(), pr.cpu_seconds(host.pid), agent_seconds(host.pid)
    with lock:
        window = [r for r in rounds if t0 <= r[0] <= t1]
    ratios = sorted(r[2] / line_ms for r in window if r[1] == "complete")
    row = {
        "plants": count,
        "snmp": bool(agentx),
        "rounds": len(window),
        "complete": len(ratios),
        "within_1_02": round(sum(1 for x in ratios if x <= 1.02) / len(ratios), 4) if ratios else 0.0,
        "max_ratio": round(ratios[-1], 4) if ratios else None,
        "cpu_cores": round((c1 - c0) / (t1 - t0), 3),
        "cpu_us_per_plant_round": round((c1 - c0) * 1e6 / len(window), 1) if window else None,
        "rss_kb": pr.memory_kb(host.pid).get("VmRSS"),
        "agent_thread_cores": round((a1 - a0) / (t1 - t0), 4),
    }
    return host, sim, reader, row


def walks(port):
    rows = []
    for tool in ("snmpwalk", "snmpbulkwalk"):
        objects, start = 0, time.monotonic()
        for tree in TREES:
            out = subprocess.run([tool, "-v2c", "-c", "public", "-On", "-t", "10", "-M", "/nonexistent", "-m", "",
                                  f"udp:127.0.0.1:{port}", tree], capture_output=True, text=True, timeout=600)
            objects += sum(1 for line in out.stdout.splitlines() if line.startswith(".") and " = " in line)
        rows.append({"walk": tool, "objects": objects, "seconds": round(time.monotonic() - start, 2)})
    return rows


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--warmup", type=float, default=10)
    ap.add_argument("--plants", type=int, default=256)
    a = ap.parse_args()
    results = os.path.join(a.build, "results")
    os.makedirs(results, exist_ok=True)
    line_ms, _ = pr.probe_line_time(a.build, results, "snmp")
    print(f"nproc {os.cpu_count()}, load {open('/proc/loadavg').read().split()[:3]}, line time {line_ms:.1f} ms")
    folder = tempfile.mkdtemp(prefix="zemp-snmp-bench-")
    snmpd, port, sock = start_snmpd(folder)
    out = open(os.path.join(results, "snmp.jsonl"), "a")
    try:
        host, sim, reader, row = run(a.build, a.plants, a.seconds, a.warmup, line_ms, None)
        pr.stop(host, sim, reader)
        print(json.dumps(row), flush=True)
        out.write(json.dumps(row) + "\n")
        host, sim, reader, row = run(a.build, a.plants, a.seconds, a.warmup, line_ms, sock)
        print(json.dumps(row), flush=True)
        out.write(json.dumps(row) + "\n")
        for w in walks(port):
            w["plants"] = a.plants
            print(json.dumps(w), flush=True)
            out.write(json.dumps(w) + "\n")
        pr.stop(host, sim, reader)
    finally:
        snmpd.send_signal(signal.SIGTERM)
        snmpd.wait(timeout=30)
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
