#!/usr/bin/python3
"""How long zemp-host takes from its start to its first round with a large
history: a database of DAYS days of the built-in plant at a 5 s interval (every
device's record of a short zemp-host run, its voltages moved a little row by
row), then zemp-host started on it RUNS times with the file's pages dropped from
the page cache (cold) and RUNS times right after another start (warm), and once
without a history for comparison. The time is from the launch to the first
request of the first round (the first "tx" event on its standard output).

The cache is dropped with /proc/sys/vm/drop_caches where that may be written,
else with posix_fadvise(DONTNEED) on the database and its -wal, which drops the
file's own clean pages (what the start reads) but not the file system's.

Usage: bench/history_start.py BUILD_DIR [DAYS] [--host OTHER_ZEMP_HOST ...]
       (default 23 days, about 256 MB; each --host is measured on the same file)
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

from history_fixture import make_history

RUNS = 3


def drop_cache(path):
    try:
        os.sync()
        with open('/proc/sys/vm/drop_caches', 'w') as f:
            f.write('3\n')
        return 'drop_caches'
    except OSError:
        pass
    for p in (path, path + '-wal'):
        if os.path.exists(p):
            fd = os.open(p, os.O_RDONLY)
            os.fsync(fd)
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
            os.close(fd)
    return 'fadvise'


def first_round(host, config):
    began = time.monotonic()
    proc = subprocess.Popen([host, '--simulate', '--config', config, '--json', '--rounds', '1', '--interval', '0'],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    took = None
    errors = []
    for line in proc.stdout:
        event = json.loads(line)
        if event.get('event') == 'error':
            errors.append(event.get('text'))
        if event.get('event') == 'tx' and took is None:  # the first request of the first round
            took = time.monotonic() - began
    proc.wait()
    return took, errors


def main():
    args = sys.argv[1:]
    hosts = []
    while '--host' in args:
        i = args.index('--host')
        hosts.append(args[i + 1])
        del args[i:i + 2]
    build = args[0]
    days = int(args[1]) if len(args) > 1 else 23
    host = os.path.join(build, 'zemp-host')
    hosts.insert(0, host)
    work = tempfile.mkdtemp(prefix='zemp-history-start-')
    try:
        path, rows, _, _ = make_history(host, work, days)
        print('history: %d days, %d rows, %.0f MB' % (days, rows, os.path.getsize(path) / 1e6))
        config = os.path.join(work, 'site.json')
        plain = os.path.join(work, 'plain.json')
        site = {'acSetting': [{'data_id': 11}, {'data_id': 12}], 'dcSetting': [{'data_id': 21}], 'rcSetting': {},
                'history_keep_days': 0, 'history_max_mb': 0}
        with open(config, 'w') as f:
            json.dump(dict(site, history=path), f)
        with open(plain, 'w') as f:
            json.dump(site, f)
        print('| zemp-host | no history (s) | cold, median of %d (s) | warm, median of %d (s) |' % (RUNS, RUNS))
        print('|---|---|---|---|')
        how = None
        for h in hosts:
            none, _ = first_round(h, plain)
            cold, warm, errors = [], [], []
            for _ in range(RUNS):
                how = drop_cache(path)
                took, e = first_round(h, config)
                cold.append(took)
                errors += e
                took, e = first_round(h, config)
                warm.append(took)
                errors += e
            print('| %s | %.3f | %.3f | %.3f |' % (h, none, sorted(cold)[RUNS // 2], sorted(warm)[RUNS // 2]))
            if errors:
                print('errors: %s' % errors[:3])
        print('cache dropped with %s' % how)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    main()
