"""A synthetic history for the benchmarks: every device's record of a short
zemp-host run on its built-in plant, stored again at a 5 s interval over DAYS
days up to now, the DC unit's and the rectifier group's voltage moved a little
row by row."""
import math
import os
import shutil
import sqlite3
import struct
import subprocess
import time


def make_history(host, work, days, checkpoint=True):
    """The database WORK/history.db; returns (path, rows, now, seconds the rows took)."""
    seed = os.path.join(work, 'seed.db')
    subprocess.run([host, '--simulate', '--rounds', '2', '--interval', '0', '--history', seed], check=True,
                   capture_output=True)
    db = sqlite3.connect(seed)
    records = db.execute('SELECT device, data_id, bytes FROM history GROUP BY device, data_id').fetchall()
    db.close()
    path = os.path.join(work, 'history.db')
    shutil.copy(seed, path)
    db = sqlite3.connect(path, isolation_level=None)
    db.execute('PRAGMA synchronous = OFF')
    db.execute('DELETE FROM history')
    db.execute('BEGIN')
    now = int(time.time())
    made = time.monotonic()
    rows = 0
    for t in range(now - days * 86400, now, 5):
        wave = 0.5 * math.sin(t / 3600.0)
        for device, data_id, blob in records:
            b = bytearray(blob)
            if data_id == 5258:  # DC voltage
                struct.pack_into('<f', b, 4, 53.5 + wave)
            elif data_id == 5259:  # rectifier output voltage
                struct.pack_into('<f', b, 49, 53.5 + wave)
            db.execute('INSERT INTO history(device, data_id, time, bytes) VALUES (?, ?, ?, ?)',
                       (device, data_id, t, bytes(b)))
            rows += 1
    db.execute('COMMIT')
    if checkpoint:
        db.execute('PRAGMA wal_checkpoint(TRUNCATE)')
    db.close()
    return path, rows, now, time.monotonic() - made
