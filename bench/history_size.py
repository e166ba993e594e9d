#!/usr/bin/python3
"""The room a stored round takes in the history: DAYS days of the built-in plant
at a 5 s interval (every device's record of a short zemp-host run; 4 records a
round), written in the format of rows only as before runs, then packed into runs
as zemp-host packs them in its idle time (zemp_history_bench pack). Two plants:
"steady", whose records are the same bytes every round, and "changing", whose DC
voltage and current and rectifier output voltage change every round. Bytes per
round are the room the records take (the file's pages less its free ones) over
the rounds; the last column is what 90 days of 5 s rounds would take.

Usage: bench/history_size.py BUILD_DIR BENCH_BUILD_DIR [DAYS]   (default 7)
"""
import json
import os
import random
import shutil
import sqlite3
import struct
import subprocess
import sys
import tempfile


def used(path):
    db = sqlite3.connect(path)
    pages, free, size = (db.execute('PRAGMA %s' % p).fetchone()[0] for p in ('page_count', 'freelist_count', 'page_size'))
    db.close()
    return (pages - free) * size


def make(host, work, days, changing):
    seed = os.path.join(work, 'seed.db')
    if not os.path.exists(seed):
        subprocess.run([host, '--simulate', '--rounds', '2', '--interval', '0', '--history', seed], check=True,
                       capture_output=True)
    db = sqlite3.connect(seed)
    records = db.execute('SELECT device, data_id, bytes FROM history GROUP BY device, data_id').fetchall()
    db.close()
    path = os.path.join(work, 'changing.db' if changing else 'steady.db')
    db = sqlite3.connect(path, isolation_level=None)
    db.execute('PRAGMA synchronous = OFF')
    db.executescript(
        "CREATE TABLE history (id INTEGER PRIMARY KEY, device INTEGER NOT NULL, data_id INTEGER NOT NULL,"
        " time INTEGER NOT NULL, bytes BLOB NOT NULL, plant TEXT NOT NULL DEFAULT '');"
        "CREATE INDEX history_device ON history(device, data_id, id);"
        "CREATE INDEX history_time ON history(device, data_id, time);"
        "CREATE INDEX history_plant ON history(plant, device, data_id, id);")
    db.execute('BEGIN')
    rng = random.Random(1)
    start = 1766000000
    rounds = days * 86400 // 5
    for k in range(rounds):
        t = start + 5 * k
        for device, data_id, blob in records:
            b = bytearray(blob)
            if changing and data_id == 5258:  # DC voltage and current
                struct.pack_into('<ff', b, 4, 53.5 + rng.uniform(-0.3, 0.3), 20.0 + rng.uniform(-2, 2))
            elif changing and data_id == 5259:  # rectifier output voltage
                struct.pack_into('<f', b, 49, 53.5 + rng.uniform(-0.3, 0.3))
            db.execute('INSERT INTO history(device, data_id, time, bytes) VALUES (?, ?, ?, ?)', (device, data_id, t, bytes(b)))
    db.execute('COMMIT')
    db.close()
    return path, rounds, len(records)


def main():
    build, bench = sys.argv[1], sys.argv[2]
    days = int(sys.argv[3]) if len(sys.argv) > 3 else 7
    host = os.path.join(build, 'zemp-host')
    tool = os.path.join(bench, 'bench', 'zemp_history_bench')
    work = tempfile.mkdtemp(prefix='zemp-history-size-')
    try:
        print('| plant | rounds | records a round | rows only: bytes a round | runs: bytes a round | packing (s) | 90 days in runs (MB) |')
        print('|---|---|---|---|---|---|---|')
        for changing in (False, True):
            path, rounds, per = make(host, work, days, changing)
            out = json.loads(subprocess.run([tool, 'pack', path], check=True, capture_output=True, text=True).stdout)
            after = out['after'] / rounds
            print('| %s | %d | %d | %.0f | %.1f | %.1f | %.0f |' % (
                'changing' if changing else 'steady', rounds, per, out['before'] / rounds, after, out['seconds'],
                after * 90 * 86400 / 5 / 2**20))
            os.remove(path)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    main()
