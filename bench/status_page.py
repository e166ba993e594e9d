#!/usr/bin/python3
"""The status page of one zemp-host polling many plants, measured in a real
headless Chromium (driven through chromium-driver, as the browser test does).

For each plant count: zemp-sim serves that many plants on consecutive loopback
TCP ports (unpaced); one zemp-host polls them all with "interval_s" INTERVAL and
serves the status page on a free loopback port. Once every plant has completed a
round, it measures:

  - /api/now: its size in bytes, as JSON and gzip-compressed as a browser
    takes it, and the time zemp-host takes to answer it both ways (median and
    worst of REQUESTS requests, one at a time);
  - the page of the plant now: the time from the navigation to the first full
    drawing (every plant's section on the page), the time one drawing of
    /api/now takes (render(), median and worst of a few, as the page does at
    every refresh), the same with the browser's CPU slowed fourfold (as a
    phone's), the pace the page set itself after its first reading, the
    filter's drawing after a keystroke, the page's element count and height,
    and the JavaScript heap.

Usage: bench/status_page.py BUILD_DIR [--interval S] [--requests N] [--json] N [N ...]
Prints one table row per plant count; with --json, the rows as JSON lines.
Chromium is found on PATH or in $ZEMP_CHROMIUM, chromedriver on PATH, in
/usr/lib/chromium or in $ZEMP_CHROMEDRIVER.
"""

import argparse
import json
import os
import queue
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from plants_run import free_port_range  # noqa: E402

from selenium import webdriver  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

PATIENCE_S = 180


def find_program(env, names, folders=()):
    if os.environ.get(env):
        return os.environ[env]
    for name in names:
        found = shutil.which(name)
        if found:
            return found
        for folder in folders:
            path = os.path.join(folder, name)
            if os.access(path, os.X_OK):
                return path
    raise SystemExit('none of %s found (set %s)' % (', '.join(names), env))


def start_sim(build, first, count):
    sim = subprocess.Popen([os.path.join(build, 'zemp-sim'), '--tcp', f'127.0.0.1:{first}', '--plants', str(count)],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    for _ in range(count):
        if not sim.stdout.readline():
            raise SystemExit('zemp-sim did not start')
    return sim


def write_config(build, first, count, interval, path):
    scenario = json.loads(subprocess.run([os.path.join(build, 'zemp-sim'), '--print-scenario'],
                                         capture_output=True, text=True, check=True).stdout)
    plants = [{
        'name': f'p{i:03d}', 'port': f'tcp://127.0.0.1:{first + i}', 'timeout_ms': 1000, 'interval_s': interval,
        'data_id': scenario.get('data_id', 1),
        'acSetting': [{'data_id': u['data_id']} for u in scenario.get('ac', [])],
        'dcSetting': [{'data_id': u['data_id']} for u in scenario.get('dc', [])],
        'rcSetting': {},
    } for i in range(count)]
    with open(path, 'w') as f:
        json.dump({'site': 'bench', 'metrics_listen': '127.0.0.1:0', 'plants': plants}, f)


def wait_url(host):
    """The status page's address, from zemp-host's notice on standard error,
    which a thread goes on reading so that zemp-host never waits on it."""
    found = queue.Queue()

    def read():
        for line in host.stderr:
            if 'status page on ' in line:
                found.put(line.split('status page on ', 1)[1].strip())
        found.put(None)

    threading.Thread(target=read, daemon=True).start()
    url = found.get(timeout=PATIENCE_S)
    if not url:
        raise SystemExit('zemp-host told no status page')
    return url


def get(url, gzip=False):
    t0 = time.perf_counter()
    request = urllib.request.Request(url, headers={'Accept-Encoding': 'gzip'} if gzip else {})
    with urllib.request.urlopen(request, timeout=60) as r:
        body = r.read()
    return body, time.perf_counter() - t0


def browser(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = find_program('ZEMP_CHROMIUM', ['chromium', 'chromium-browser'])
    for flag in ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
                 '--disable-component-update', '--disable-sync', '--user-data-dir=' + profile,
                 '--window-size=1400,1100', '--lang=en-GB', '--enable-precise-memory-info']:
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument('--no-sandbox')
    driver = find_program('ZEMP_CHROMEDRIVER', ['chromedriver'], ['/usr/lib/chromium'])
    return webdriver.Chrome(service=Service(executable_path=driver), options=options)


# One drawing of the last /api/now the page read, as it draws at each refresh.
DRAW = 'const t = performance.now(); render(last); return performance.now() - t;'


def measure(build, count, interval, requests, work):
    first = free_port_range(count)
    sim = start_sim(build, first, count)
    config = os.path.join(work, f'page-{count}.json')
    write_config(build, first, count, interval, config)
    host = subprocess.Popen([os.path.join(build, 'zemp-host'), '--config', config, '--plugin',
                             os.path.join(build, 'zemp.so')],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    page = None
    try:
        url = wait_url(host)
        deadline = time.monotonic() + PATIENCE_S
        while True:
            now = json.loads(get(url + 'api/now')[0])
            if all(p['last_complete_round_ms'] for p in now['plants']):
                break
            if time.monotonic() > deadline:
                raise SystemExit('not every plant completed a round')
            time.sleep(0.5)
        answers = [get(url + 'api/now') for _ in range(requests)]
        size = statistics.median(len(b) for b, _ in answers)
        served = sorted(t for _, t in answers)
        packed = [get(url + 'api/now', gzip=True) for _ in range(requests)]
        packed_size = statistics.median(len(b) for b, _ in packed)
        packed_served = sorted(t for _, t in packed)

        page = browser(os.path.join(work, f'profile-{count}'))
        page.set_page_load_timeout(PATIENCE_S)
        page.get(url)
        WebDriverWait(page, PATIENCE_S, poll_frequency=0.05).until(
            lambda p: p.execute_script('return document.querySelectorAll("section.plant").length') == count)
        first_drawn = page.execute_script('return performance.now()')
        pace = page.execute_script('return pace')
        draws = sorted(page.execute_script(DRAW) for _ in range(5))
        page.execute_cdp_cmd('Emulation.setCPUThrottlingRate', {'rate': 4})
        slow = sorted(page.execute_script(DRAW) for _ in range(3))
        page.execute_cdp_cmd('Emulation.setCPUThrottlingRate', {'rate': 1})
        box = page.find_element(By.CSS_SELECTOR, '#filter input')
        box.send_keys('p00')
        filtered = page.execute_script(DRAW) if count > 1 else None
        shown = page.execute_script('return document.querySelectorAll("section.plant").length')
        box.clear()
        page.execute_script('render(last)')
        facts = page.execute_script(
            'return {elements: document.getElementsByTagName("*").length, '
            'height: document.documentElement.scrollHeight, '
            'heap: performance.memory ? performance.memory.usedJSHeapSize : 0}')
        return {
            'plants': count,
            'api_now_bytes': int(size),
            'api_now_ms_median': round(statistics.median(served) * 1000, 1),
            'api_now_ms_worst': round(served[-1] * 1000, 1),
            'api_now_gzip_bytes': int(packed_size),
            'api_now_gzip_ms_median': round(statistics.median(packed_served) * 1000, 1),
            'first_drawn_ms': round(first_drawn),
            'draw_ms_median': round(statistics.median(draws)),
            'draw_ms_worst': round(draws[-1]),
            'slow_draw_ms_median': round(statistics.median(slow)),
            'pace_s': round(pace, 1),
            'filtered_draw_ms': round(filtered) if filtered is not None else None,
            'filtered_plants': shown,
            'refresh_s': now['refresh_s'],
            'elements': facts['elements'],
            'height_px': facts['height'],
            'heap_mb': round(facts['heap'] / 1e6, 1),
        }
    finally:
        if page:
            page.quit()
        host.send_signal(signal.SIGTERM)
        try:
            host.wait(60)
        except subprocess.TimeoutExpired:
            host.kill()
        sim.stdin.close()
        try:
            sim.wait(30)
        except subprocess.TimeoutExpired:
            sim.kill()


def main():
    args = argparse.ArgumentParser()
    args.add_argument('build')
    args.add_argument('--interval', type=float, default=5)
    args.add_argument('--requests', type=int, default=20)
    args.add_argument('--json', action='store_true')
    args.add_argument('counts', type=int, nargs='+')
    a = args.parse_args()
    work = tempfile.mkdtemp(prefix='zemp-page-bench-')
    try:
        rows = [measure(a.build, n, a.interval, a.requests, work) for n in a.counts]
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if a.json:
        for r in rows:
            print(json.dumps(r))
        return
    print('| plants | /api/now | gzip | served (median / worst; gzip median) | first drawn | a drawing (median / worst) | '
          'at a quarter of the CPU | pace | filtered to p00* | elements | page height | JS heap |')
    print('|---|---|---|---|---|---|---|---|---|---|---|---|')
    for r in rows:
        print('| %d | %.0f KB | %.0f KB | %.1f / %.1f; %.1f ms | %d ms | %d / %d ms | %d ms | %.1f s | %s | %d | %d px | %.1f MB |' % (
            r['plants'], r['api_now_bytes'] / 1000, r['api_now_gzip_bytes'] / 1000, r['api_now_ms_median'],
            r['api_now_ms_worst'], r['api_now_gzip_ms_median'], r['first_drawn_ms'], r['draw_ms_median'], r['draw_ms_worst'], r['slow_draw_ms_median'], r['pace_s'],
            '%s ms (%d plants)' % (r['filtered_draw_ms'], r['filtered_plants']) if r['filtered_draw_ms'] is not None
            else '—', r['elements'], r['height_px'], r['heap_mb']))


if __name__ == '__main__':
    main()
