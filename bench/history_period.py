#!/usr/bin/python3
"""What /api/history costs on a long history: a database of DAYS days of the
built-in plant at a 5 s interval (every device's record of a short zemp-host run,
its voltages moved a little row by row), zemp-host polling its simulator with
that history (once a second, so that it stores into the history read), and the time, size and points of the answer for the last hour, day,
week and 31 days of the DC unit and the rectifier group, with zemp-host's memory
(VmHWM, VmRSS) before and after.

With --pack BENCH_BUILD_DIR the records are first packed into runs as zemp-host
packs them in its idle time (zemp_history_bench pack), the oldest of each device
then read from runs.

Usage: bench/history_period.py BUILD_DIR [DAYS] [--pack BENCH_BUILD_DIR]   (default 31)
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

from history_fixture import make_history


def memory(pid):
    out = {}
    with open('/proc/%d/status' % pid) as f:
        for line in f:
            if line.startswith(('VmHWM', 'VmRSS')):
                key, value = line.split(':')
                out[key] = int(value.split()[0])
    return out


def main():
    args = sys.argv[1:]
    pack = None
    if '--pack' in args:
        i = args.index('--pack')
        pack = args[i + 1]
        del args[i:i + 2]
    build = args[0]
    days = int(args[1]) if len(args) > 1 else 31
    host = os.path.join(build, 'zemp-host')
    work = tempfile.mkdtemp(prefix='zemp-history-bench-')
    try:
        path, rows, now, made = make_history(host, work, days, checkpoint=False)
        size_mb = os.path.getsize(path) / 1e6
        print('history: %d days, %d rows, %.0f MB, made in %.0f s' % (days, rows, size_mb, made))
        if pack:
            out = subprocess.run([os.path.join(pack, 'bench', 'zemp_history_bench'), 'pack', path], check=True,
                                 capture_output=True, text=True).stdout
            print('packed into runs: %s' % out.strip())

        config = os.path.join(work, 'site.json')
        with open(config, 'w') as f:
            json.dump({'metrics_listen': '127.0.0.1:0', 'history': path, 'interval_s': 1,
                       'acSetting': [{'data_id': 11}, {'data_id': 12}], 'dcSetting': [{'data_id': 21}],
                       'rcSetting': {}}, f)
        # It polls once a second meanwhile, storing into the history being read.
        proc = subprocess.Popen([host, '--simulate', '--config', config, '--json'], stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True)
        url = None
        for line in proc.stdout:
            event = json.loads(line)
            if event.get('what') == 'status':
                url = event['text'].split(' on ', 1)[1]
            if event.get('event') == 'round' and url:
                break
        print('zemp-host before: %s' % memory(proc.pid))
        print('| device | period | time (s) | bytes | points per series | thinned |')
        print('|---|---|---|---|---|---|')
        for device, name in ((21, 'DC unit 21'), (1, 'rectifier group 1')):
            for span, label in ((3600, '1 hour'), (86400, '1 day'), (7 * 86400, '7 days'), (days * 86400, '%d days' % days)):
                query = 'api/history?device=%d&type=%s&since=%d&until=%d' % (
                    device, 'zemp-dc' if device == 21 else 'zemp-rc', now - span, now)
                began = time.monotonic()
                try:
                    body = urllib.request.urlopen(url + query).read()
                except urllib.error.HTTPError as e:
                    print('%s %s: %d %s' % (name, label, e.code, e.read().decode()))
                    continue
                took = time.monotonic() - began
                answer = json.loads(body)
                record = answer['records'][0]
                points = max(len(s['points']) for s in record['series'])
                print('| %s | %s | %.2f | %d | %d | %s |' % (name, label, took, len(body), points, record['thinned']))
        print('zemp-host after: %s' % memory(proc.pid))
        proc.terminate()
        rest = proc.stdout.read()
        proc.wait()
        errors = [json.loads(l) for l in rest.splitlines() if '"event":"error"' in l]
        print('errors while reading: %s' % (errors or 'none'))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    main()
