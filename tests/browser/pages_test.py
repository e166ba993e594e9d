#!/usr/bin/python3
"""The status pages in a real headless Chromium, driven through chromium-driver.

zemp-host polls the simulator (zemp-sim on a loopback TCP port) with the status
page on a free loopback port and its history in a new database. The test checks
that the page of the plant now shows the values and alarms zemp-host published
(its --json stream is read alongside), that each plot of /history has one point
per stored row of the period, that every time either page shows is the site's
local time with its UTC offset (zemp-host and the simulator run in one zone, the
browser in another), that the failing mark appears on the open page,
without a reload, when the simulator falls silent (it is stopped with SIGSTOP),
and that the browser's console has no errors. A screenshot of each page goes to
--screenshots.

Chromium is found on PATH or in $ZEMP_CHROMIUM, chromedriver on PATH, in
/usr/lib/chromium or in $ZEMP_CHROMEDRIVER.
"""
import argparse
import datetime
import json
import os
import queue
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import re
import urllib.request
import zoneinfo

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

# How long any one thing may take before the test fails: generous for a loaded
# two-core machine under a sanitizer.
PATIENCE_S = 60

# The site's zone (zemp-host's and the simulator's) and the browser's: apart,
# and half an hour off a whole hour, so that a time shown in the browser's zone
# or without the site's offset shows.
SITE_ZONE = 'America/St_Johns'
BROWSER_ZONE = 'Asia/Tokyo'


def fail(message):
    raise AssertionError(message)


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
    fail('none of %s found (set %s)' % (', '.join(names), env))


def site_time(ms):
    """The site's local time with its offset, as every page shows a time."""
    t = datetime.datetime.fromtimestamp(ms // 1000, zoneinfo.ZoneInfo(SITE_ZONE))
    offset = int(t.utcoffset().total_seconds()) // 60
    sign = '-' if offset < 0 else '+'
    return t.strftime('%Y-%m-%d %H:%M:%S ') + '%s%02d:%02d' % (sign, abs(offset) // 60, abs(offset) % 60)


def site_env():
    return dict(os.environ, TZ=SITE_ZONE)


def check_times(page, where):
    """Every time the page shows carries the site's offset now; none is in a
    browser's form (1/1/2027, 2:10:28 PM)."""
    text = page.execute_script('return document.body.innerText')
    offset = site_time(time.time() * 1000)[-6:]
    times = re.findall(r'\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(?: [+-]\d\d:\d\d)?', text)
    if not times:
        fail('%s shows no time: %r' % (where, text[:2000]))
    wrong = [t for t in times if not t.endswith(' ' + offset)]
    if wrong:
        fail('%s shows times without the site\'s offset %s: %s' % (where, offset, wrong))
    local = re.findall(r'\d{1,2}/\d{1,2}/\d{4}|\d:\d\d:\d\d\s?[AP]M', text)
    if local:
        fail('%s shows times in a browser\'s form: %s' % (where, local))
    return len(times)


def ms_of(text):
    """Milliseconds since the epoch of an RFC 3339 UTC time with milliseconds."""
    t = datetime.datetime.strptime(text, '%Y-%m-%dT%H:%M:%S.%fZ').replace(tzinfo=datetime.timezone.utc)
    return round(t.timestamp() * 1000)


class Host:
    """zemp-host with --json; its events are read on a thread of their own."""

    def __init__(self, program, config):
        self.proc = subprocess.Popen([program, '--config', config, '--json'], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=site_env())
        self.events = queue.Queue()
        self.lock = threading.Lock()
        self.published = {}   # (type, device) -> fields of the last publish
        self.active = {}      # (type, device) -> {key text: raised ms}
        self.complete = 0
        self.url = None
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            event = json.loads(line)
            kind = event.get('event')
            with self.lock:
                if kind == 'publish':
                    self.published[(event['type'], event['device'])] = event['fields']
                elif kind == 'alarm_change':
                    alarms = self.active.setdefault((event['type'], event['device']), {})
                    name = event['key'] + ' ' + event['text']
                    if event['change'] == 'raised':
                        alarms[name] = ms_of(event['raised'])
                    else:
                        alarms.pop(name, None)
                elif kind == 'round' and event.get('result') == 'complete':
                    self.complete += 1
                elif kind == 'notice' and event.get('what') == 'status':
                    self.url = event['text'].split(' on ', 1)[1]

    def wait(self, what, condition):
        deadline = time.monotonic() + PATIENCE_S
        while time.monotonic() < deadline:
            with self.lock:
                if condition():
                    return
            if self.proc.poll() is not None:
                fail('zemp-host ended (%d) while waiting for %s: %s' % (self.proc.returncode, what,
                                                                       self.proc.stderr.read()))
            time.sleep(0.05)
        fail('zemp-host: no ' + what)

    def stop(self):
        """Stops it as a service manager would; its exit status (0 when all went well)."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode


def browser(chromium, driver, profile):
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for flag in ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
                 '--disable-background-networking', '--disable-component-update', '--disable-sync',
                 '--user-data-dir=' + profile, '--window-size=1400,1100', '--lang=en-GB']:
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument('--no-sandbox')  # Chromium's sandbox refuses to run as root
    options.set_capability('goog:loggingPrefs', {'browser': 'ALL'})
    return webdriver.Chrome(service=Service(executable_path=driver, env=dict(os.environ, TZ=BROWSER_ZONE)),
                            options=options)


def check_now_page(page, host):
    """Every device's shown values and active alarms are the ones published,
    each value as the table shows it (an AC unit's breaker state included)."""
    with host.lock:
        published = dict(host.published)
        active = {k: dict(v) for k, v in host.active.items()}
    # One look at the page: it draws itself anew every second.
    cards = page.execute_script(
        'return [...document.querySelectorAll("section.device")].map(c => ({type: c.dataset.type, '
        'device: Number(c.dataset.device), '
        'values: [...c.querySelectorAll("tr[data-value]")].map(r => [r.dataset.value, '
        'r.querySelector("td.value").textContent]), '
        'alarms: [...c.querySelectorAll("li[data-alarm]")].map(l => [l.dataset.alarm, l.textContent])}))')
    shown = {(c['type'], c['device']): c for c in cards}
    if set(shown) != set(published):
        fail('devices shown %s, published %s' % (sorted(shown), sorted(published)))
    for key, card in shown.items():
        fields = published[key]
        compared = 0
        for name, text in card['values']:
            cell = text.split(' ')[0]
            value = fields.get(name)
            for label in ('channel', 'module'):
                if name.startswith(label + '_'):
                    _, k, field = name.split('_', 2)
                    value = fields[label + 's'][int(k) - 1][field]
            # Whole numbers and groups of them as the table prints them.
            if isinstance(value, list) and all(isinstance(v, int) for v in value):
                value = ' / '.join(str(v) for v in value)
            if isinstance(value, int):
                value = str(value)
            if isinstance(value, str) and name != 'update_time':
                if text != value:
                    fail('%s %s shows %r, published %r' % (key, name, text, value))
                compared += 1
                continue
            if not isinstance(value, float):
                continue
            decimals = len(cell.split('.')[1]) if '.' in cell else 0
            if abs(float(cell) - round(value, decimals)) > 10 ** -decimals / 2:
                fail('%s %s shows %s, published %s' % (key, name, cell, value))
            compared += 1
        if compared == 0:
            fail('%s: no values shown' % (key,))
        if key[0] == 'zemp-ac' and dict(card['values']).get('airlock_state') != str(fields['airlock_state']):
            fail('%s: the breaker shows %r, the table %r' % (key, dict(card['values']).get('airlock_state'),
                                                             fields['airlock_state']))
        alarms = dict(card['alarms'])
        expected = active.get(key, {})
        if set(alarms) != set(expected):
            fail('%s: alarms shown %s, active %s' % (key, sorted(alarms), sorted(expected)))
        for name, raised in expected.items():
            text = site_time(raised)
            if text not in alarms[name]:
                fail('%s: alarm %s does not show its raise time %s: %s' % (key, name, text, alarms[name]))
    return sum(len(v) for v in active.values())


def check_history_times(page, since, until):
    """The period and each plot's time axis in the site's time."""
    shown = page.find_element(By.ID, 'shown').text
    if shown != 'From %s to %s' % (site_time(since * 1000), site_time(until * 1000)):
        fail('the history page shows the period as %r' % shown)
    ticks = page.execute_script(
        'return [...document.querySelectorAll("canvas[data-chart]")].flatMap(c => '
        'Chart.getChart(c).scales.x.ticks.map(t => [t.value, t.label]))')
    if not ticks:
        fail('the plots have no time axis')
    for value, label in ticks:
        if label != site_time(value)[11:16]:
            fail('a plot marks %s as %r, the site\'s time %s' % (value, label, site_time(value)))


def check_period_form(page, since, until):
    """A period typed in the site's time without its offset is read in the
    site's zone, not the browser's."""
    page.execute_script('const s = document.getElementById("span"); s.value = "custom"; '
                        's.dispatchEvent(new Event("change"))')
    for field, t in (('since', since), ('until', until)):
        box = page.find_element(By.ID, field)
        box.clear()
        box.send_keys(site_time(t * 1000)[:19])
    page.find_element(By.CSS_SELECTOR, '#period button').click()
    WebDriverWait(page, PATIENCE_S).until(
        lambda p: '%3A' in p.current_url and p.find_element(By.TAG_NAME, 'body').get_attribute('data-drawn'))
    shown = page.find_element(By.ID, 'shown').text
    if shown != 'From %s to %s' % (site_time(since * 1000), site_time(until * 1000)):
        fail('the period typed as %s to %s is shown as %r' % (site_time(since * 1000)[:19],
                                                             site_time(until * 1000)[:19], shown))


def check_history_page(page, database, since, until):
    """Each plot has one point per stored row of its device in the period."""
    db = sqlite3.connect('file:' + database + '?mode=ro', uri=True)
    rows = {}
    for device, data_id, n in db.execute('SELECT device, data_id, count(*) FROM history WHERE time >= ? AND time < ? '
                                         'GROUP BY device, data_id', (since, until)):
        rows[(device, {5257: 'zemp-ac', 5258: 'zemp-dc', 5259: 'zemp-rc'}[data_id])] = n
    db.close()
    charts = page.execute_script(
        'return [...document.querySelectorAll("canvas[data-chart]")].map(c => '
        '[c.dataset.chart, Chart.getChart(c).data.datasets.map(d => d.data.length)])')
    plotted = set()
    for name, lengths in charts:
        _, kind, device, _ = name.split('/', 3)
        want = rows.get((int(device), kind))
        if want is None or any(n != want for n in lengths):
            fail('plot %s has %s points, the period holds %s rows' % (name, lengths, want))
        plotted.add((int(device), kind))
    if plotted != set(rows):
        fail('plotted %s, stored %s' % (sorted(plotted), sorted(rows)))
    return len(charts)


SEVERITIES = ['critical', 'major', 'minor', 'warning']


def check_banner(page, host):
    """The banner tells the plant's worst state in its colour and the alarm counts by severity."""
    with urllib.request.urlopen(host.url + 'api/now') as r:
        plant = json.loads(r.read())['plants'][0]
    counts = plant['alarm_counts']
    with host.lock:
        active = sum(len(v) for v in host.active.values())
    if sum(counts.values()) != active:
        fail('banner counts %s, %d alarms active' % (counts, active))
    worst = next((s for s in SEVERITIES if counts[s]), 'ok')
    if plant['worst'] != worst:
        fail('worst state %s, counts %s' % (plant['worst'], counts))
    # One look at the page: it draws itself anew every second.
    banner = page.execute_script(
        'const b = document.querySelector(".plant [data-worst]"); return {worst: b.dataset.worst, '
        'text: b.textContent, colour: getComputedStyle(b).backgroundColor, '
        'devices: [...document.querySelectorAll("section.device")].map(d => '
        '[...d.querySelectorAll("li[data-severity]")].map(l => [l.dataset.severity, '
        'getComputedStyle(l.querySelector(".severity")).backgroundColor]))}')
    if banner['worst'] != worst or not banner['text'].startswith(worst.capitalize() + ': '):
        fail('banner %s, worst %s' % (banner, worst))
    for s in SEVERITIES:
        if counts[s] and ('%d %s' % (counts[s], s)) not in banner['text']:
            fail('banner %r lacks %d %s' % (banner['text'], counts[s], s))
    colours = {'critical': 'rgb(252, 240, 241)', 'major': 'rgb(252, 242, 233)', 'minor': 'rgb(252, 249, 232)',
               'warning': 'rgb(240, 246, 252)', 'ok': 'rgb(237, 250, 239)'}
    if banner['colour'] != colours[worst]:
        fail('banner colour %s for %s' % (banner['colour'], worst))
    # Each device's alarms listed worst first, each severity in a colour of its own.
    colour_of = {}
    for alarms in banner['devices']:
        order = [SEVERITIES.index(s) for s, _ in alarms]
        if order != sorted(order):
            fail('alarms not by severity: %s' % alarms)
        for s, c in alarms:
            colour_of.setdefault(s, set()).add(c)
    if any(len(c) != 1 for c in colour_of.values()) or len(set().union(*colour_of.values())) != len(colour_of):
        fail('severities and colours: %s' % colour_of)


def check_no_sideways_scroll(page, url, ready):
    """At 390 x 844 the page is no wider than the window."""
    page.get(url)
    WebDriverWait(page, PATIENCE_S).until(ready)
    width = page.execute_script('return [document.documentElement.scrollWidth, window.innerWidth]')
    if width[0] > width[1]:
        fail('%s scrolls sideways at 390 px: %d wide in a window of %d' % (url, width[0], width[1]))


def check_overview(a, chromium, driver, work, scenario):
    """Three plants: the overview lists them worst first, each row linking to its
    section, and the filter keeps the plants whose name holds its text."""
    sim = subprocess.Popen([a.sim, '--tcp', '127.0.0.1:0', '--plants', '2'], stdin=subprocess.PIPE, env=site_env(),
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    host = page = None
    try:
        ports = [sim.stdout.readline().strip() for _ in range(2)]
        # Zulu's port answers nothing: its line fails, which is worse than the
        # critical alarm the others carry, so it comes first whatever its name.
        dead = socket.socket()
        dead.bind(('127.0.0.1', 0))
        dead.listen()
        plants = []
        for name, port in (('bravo', ports[0]), ('charlie', ports[1]), ('zulu', '127.0.0.1:%d' % dead.getsockname()[1])):
            plants.append({'name': name, 'port': 'tcp://' + port, 'interval_s': 1, 'timeout_ms': 300,
                           'data_id': scenario['data_id'],
                           'acSetting': [{'data_id': u['data_id']} for u in scenario['ac']],
                           'dcSetting': [{'data_id': u['data_id']} for u in scenario['dc']], 'rcSetting': {}})
        with open(os.path.join(work, 'plants.json'), 'w') as f:
            json.dump({'site': 'browser-test', 'metrics_listen': '127.0.0.1:0', 'plants': plants}, f)
        host = Host(a.host, os.path.join(work, 'plants.json'))
        host.wait('complete rounds', lambda: host.complete >= 4 and host.url)
        page = browser(chromium, driver, os.path.join(work, 'profile-plants'))
        page.get(host.url)
        rows = lambda p: p.execute_script(
            'return [...document.querySelectorAll(".overview tr[data-plant]")].map(r => '
            '[r.dataset.plant, r.dataset.worst, r.querySelector("a").getAttribute("href")])')
        WebDriverWait(page, PATIENCE_S).until(lambda p: [r[1] for r in rows(p)] == ['line_failing', 'critical', 'critical'])
        shown = rows(page)
        if [r[0] for r in shown] != ['zulu', 'bravo', 'charlie']:
            fail('overview order %s' % shown)
        for name, _, href in shown:
            if href != '#plant-' + name or not page.find_elements(By.ID, 'plant-' + name):
                fail('overview row %s links to %s' % (name, href))
        page.save_screenshot(os.path.join(a.screenshots, 'now-plants.png'))
        page.find_element(By.CSS_SELECTOR, '#filter input').send_keys('ar')
        WebDriverWait(page, PATIENCE_S).until(lambda p: [r[0] for r in rows(p)] == ['charlie'])
        sections = page.execute_script('return [...document.querySelectorAll("section.plant")].map(s => s.dataset.plant)')
        if sections != ['charlie']:
            fail('filter "ar" leaves the sections %s' % sections)
        errors = console_errors(page)
        if errors:
            fail('browser console errors: %s' % errors)
        dead.close()
    finally:
        if page:
            page.quit()
        if host:
            host.stop()
        sim.stdin.close()
        try:
            sim.wait(10)
        except subprocess.TimeoutExpired:
            sim.kill()


def console_errors(page):
    return [e for e in page.get_log('browser') if e['level'] == 'SEVERE']


def main():
    args = argparse.ArgumentParser()
    args.add_argument('--host', required=True)
    args.add_argument('--sim', required=True)
    args.add_argument('--screenshots', required=True)
    a = args.parse_args()
    chromium = find_program('ZEMP_CHROMIUM', ['chromium', 'chromium-browser'])
    driver = find_program('ZEMP_CHROMEDRIVER', ['chromedriver'], ['/usr/lib/chromium'])
    os.makedirs(a.screenshots, exist_ok=True)

    work = tempfile.mkdtemp(prefix='zemp-pages-')
    sim = host = page = None
    try:
        # The simulator ends when its standard input closes.
        sim = subprocess.Popen([a.sim, '--tcp', '127.0.0.1:0'], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True, env=site_env())
        line = sim.stdout.readline().strip()
        scenario = json.loads(subprocess.run([a.sim, '--print-scenario'], check=True, capture_output=True,
                                             text=True).stdout)
        database = os.path.join(work, 'history.db')
        config = {
            'site': 'browser-test', 'port': 'tcp://' + line, 'interval_s': 1, 'timeout_ms': 400,
            'history': database, 'metrics_listen': '127.0.0.1:0', 'data_id': scenario['data_id'],
            'acSetting': [{'data_id': u['data_id']} for u in scenario['ac']],
            'dcSetting': [{'data_id': u['data_id']} for u in scenario['dc']], 'rcSetting': {},
        }
        with open(os.path.join(work, 'site.json'), 'w') as f:
            json.dump(config, f)
        started = int(time.time()) - 1
        host = Host(a.host, os.path.join(work, 'site.json'))
        host.wait('three complete rounds', lambda: host.complete >= 3 and host.url)
        page = browser(chromium, driver, os.path.join(work, 'profile'))

        page.get(host.url)
        WebDriverWait(page, PATIENCE_S).until(lambda p: len(p.find_elements(By.CSS_SELECTOR, 'section.device')) ==
                                              len(host.published))
        WebDriverWait(page, PATIENCE_S).until(
            lambda p: p.find_element(By.CSS_SELECTOR, '.plant [data-state]').get_attribute('data-state') == 'ok')
        alarms = check_now_page(page, host)
        times = check_times(page, 'the page of the plant now')
        check_banner(page, host)
        errors = console_errors(page)
        page.save_screenshot(os.path.join(a.screenshots, 'now.png'))

        # A period that ends at a second whose rows are all stored: the newest
        # row of every device is later still.
        db = sqlite3.connect('file:' + database + '?mode=ro', uri=True)
        until = db.execute('SELECT min(t) FROM (SELECT max(time) AS t FROM history GROUP BY device, data_id)').fetchone()[0]
        db.close()
        page.get('%shistory?since=%d&until=%d' % (host.url, started, until))
        WebDriverWait(page, PATIENCE_S).until(lambda p: p.find_element(By.TAG_NAME, 'body').get_attribute('data-drawn'))
        plots = check_history_page(page, database, started, until)
        times += check_times(page, 'the history page')
        check_history_times(page, started, until)
        check_period_form(page, started, until)
        if check_history_page(page, database, started, until) != plots:
            fail('the period typed in the form plots otherwise than the same period in seconds')
        errors += console_errors(page)
        page.save_screenshot(os.path.join(a.screenshots, 'history.png'))

        # A phone's window: the charts and cards stack, nothing scrolls sideways.
        page.set_window_size(390, 844)
        check_no_sideways_scroll(page, '%shistory?since=%d&until=%d' % (host.url, started, until),
                                 lambda p: p.find_element(By.TAG_NAME, 'body').get_attribute('data-drawn'))
        page.save_screenshot(os.path.join(a.screenshots, 'history-390.png'))
        check_no_sideways_scroll(page, host.url, lambda p: p.find_elements(By.CSS_SELECTOR, 'section.device'))
        page.save_screenshot(os.path.join(a.screenshots, 'now-390.png'))
        page.set_window_size(1400, 1100)
        errors += console_errors(page)

        # The simulator falls silent: the open page marks the line failing by
        # itself, and every device's card is still there.
        page.get(host.url)
        WebDriverWait(page, PATIENCE_S).until(
            lambda p: p.find_element(By.CSS_SELECTOR, '.plant [data-state]').get_attribute('data-state') == 'ok')
        sim.send_signal(signal.SIGSTOP)
        WebDriverWait(page, PATIENCE_S).until(
            lambda p: p.find_element(By.CSS_SELECTOR, '.plant [data-state]').get_attribute('data-state') == 'failing')
        page.save_screenshot(os.path.join(a.screenshots, 'now-failing.png'))
        sim.send_signal(signal.SIGCONT)

        errors += console_errors(page)
        if errors:
            fail('browser console errors: %s' % errors)
        status = host.stop()
        if status != 0:
            fail('zemp-host ended with status %d: %s' % (status, host.proc.stderr.read()[-4000:]))
        check_overview(a, chromium, driver, work, scenario)
        print('pages checked: %d devices, %d active alarms, %d plots, %d times; screenshots in %s' %
              (len(host.published), alarms, plots, times, a.screenshots))
    finally:
        if page:
            page.quit()
        if host:
            host.stop()
        if sim:
            sim.send_signal(signal.SIGCONT)
            sim.stdin.close()
            try:
                sim.wait(10)
            except subprocess.TimeoutExpired:
                sim.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    try:
        main()
    except AssertionError as e:
        print('FAILED: %s' % e, file=sys.stderr)
        sys.exit(1)
