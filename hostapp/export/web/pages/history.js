// Plots of the stored records: every device zemp-host knows, over the period
// chosen, from /api/history, with the alarms raised and cleared marked.
'use strict';
// kinds and el() come from page.js.

const quantities = { V: 'voltage', A: 'current', Hz: 'frequency' };
const colours = ['#2271b1', '#d63638', '#00a32a', '#dba617', '#8c5383', '#135e96', '#e26f56', '#3c434a'];

// The site's offsets from UTC over the period, from the first answer of
// /api/history: every time is shown in the site's zone, not the browser's.
let offsets = [];
function when(ms) { return siteTime(ms, offsets); }
// A time typed in the form as zemp-host reads it: "2027-01-01 14:10:27 +01:00"
// with its offset, or without one in the site's zone.
function asQuery(text) { return text.trim().replace(/\s+([+-]\d\d:\d\d|Z)$/, '$1'); }
// An axis label: the site's time of day, with the date in a period of days.
function tick(ms, long) { return when(ms).slice(long ? 5 : 11, 16); }

// Vertical lines where alarms were raised (red) and cleared (green).
const alarmMarks = {
  id: 'alarmMarks',
  afterDatasetsDraw(chart, args, options) {
    const x = chart.scales.x;
    const area = chart.chartArea;
    const ctx = chart.ctx;
    ctx.save();
    ctx.lineWidth = 1;
    ctx.setLineDash([4, 3]);
    for (const m of options.marks || []) {
      const at = x.getPixelForValue(m.t);
      if (at < area.left || at > area.right) continue;
      ctx.strokeStyle = m.raised ? '#d63638' : '#00a32a';
      ctx.beginPath();
      ctx.moveTo(at, area.top);
      ctx.lineTo(at, area.bottom);
      ctx.stroke();
    }
    ctx.restore();
  }
};

// The period asked for: the page's own query (since and until in seconds, or
// times as the form sends them, which zemp-host reads in the site's zone when
// they carry no offset) or the last `span` seconds. zemp-host's answer gives the period
// in seconds.
function period() {
  const q = new URLSearchParams(location.search);
  const now = Date.now();
  const span = q.get('span') || '86400';
  if (q.get('since') && q.get('until')) {
    return { since: q.get('since'), until: q.get('until'), span: 'custom' };
  }
  const until = Math.ceil(now / 1000) + 1;
  return { since: until - Number(span), until, span };
}

// One chart per quantity of a channel; the modules' currents together.
function chartKey(s) {
  const group = s.group.startsWith('module') ? 'modules' : s.group;
  return group + '|' + s.unit;
}

function chartTitle(key, device) {
  const [group, unit] = key.split('|');
  const q = quantities[unit] || unit;
  if (group === 'modules') return 'Module ' + q + ' (' + unit + ')';
  if (group) return group[0].toUpperCase() + group.slice(1) + ' ' + q + ' (' + unit + ')';
  const what = { 'zemp-ac': 'Phase ', 'zemp-dc': 'DC ', 'zemp-rc': 'Output ' }[device.type] || '';
  return what + q + ' (' + unit + ')';
}

function drawRecord(container, device, record, body) {
  const marks = record.alarms.changes.map(c => ({ t: c.time_s * 1000, raised: c.change === 'raised' }));
  const groups = new Map();
  for (const s of record.series) {
    const key = chartKey(s);
    if (!groups.has(key)) groups.set(key, []);
    groups.get(key).push(s);
  }
  const charts = el('div', { class: 'charts' });
  container.append(charts);
  for (const [key, series] of groups) {
    const canvas = el('canvas', { 'data-chart': device.plant + '/' + device.type + '/' + device.device + '/' + key });
    charts.append(el('div', { class: 'chart' }, canvas));
    new Chart(canvas, {
      type: 'line',
      data: {
        datasets: series.map((s, i) => ({
          label: s.label, data: s.points.map(pt => ({ x: pt[0] * 1000, y: pt[1] })),
          borderColor: colours[i % colours.length], backgroundColor: colours[i % colours.length],
          borderWidth: 1.5, pointRadius: s.points.length > 200 ? 0 : 2, tension: 0
        }))
      },
      options: {
        animation: false, parsing: false, normalized: true, maintainAspectRatio: false,
        interaction: { mode: 'nearest', intersect: false },
        scales: {
          x: { type: 'linear', min: body.since_s * 1000, max: body.until_s * 1000,
               ticks: { maxTicksLimit: 6, callback: v => tick(v, body.until_s - body.since_s > 86400) } },
          y: { title: { display: true, text: series[0].unit } }
        },
        plugins: {
          title: { display: true, text: chartTitle(key, device) },
          tooltip: { callbacks: { title: items => items.length ? when(items[0].parsed.x) : '' } },
          alarmMarks: { marks }
        }
      },
      plugins: [alarmMarks]
    });
  }
  const changes = record.alarms.changes;
  const list = el('ul', { class: 'changes' });
  for (const a of record.alarms.active_at_start) list.append(el('li', { class: 'raised' }, 'active at the start: ' + a.text));
  for (const c of changes) {
    list.append(el('li', { class: c.change, 'data-change': c.change + ' ' + c.key + ' ' + c.time_s },
      when(c.time_s * 1000) + ' ' + c.change + ': ' + c.text + ' (' + c.name + ')'));
  }
  if (record.alarms.changes_left_out) list.append(el('li', {}, record.alarms.changes_left_out + ' more changes not listed'));
  const note = record.rows + ' stored records' + (record.thinned ? ', each line thinned to its lowest and highest value of every ' + record.records_per_run + ' records' : '');
  container.append(el('p', { class: 'quiet' }, note), list);
}

async function drawDevice(main, device, p) {
  const section = el('section', { class: 'device-history', 'data-plant': device.plant, 'data-type': device.type, 'data-device': String(device.device) },
    el('h3', {}, (kinds[device.type] || device.type) + ' ' + device.device));
  main.append(section);
  const q = new URLSearchParams({ plant: device.plant, device: device.device, type: device.type, since: p.since, until: p.until });
  const response = await fetch('/api/history?' + q, { cache: 'no-store' });
  const body = await response.json();
  if (!response.ok) {
    section.append(el('p', { class: 'banner failing' }, body.error || 'the history cannot be read'));
    return;
  }
  if (!offsets.length) shownPeriod(body);
  if (!body.records.length) section.append(el('p', { class: 'quiet' }, 'Nothing stored in this period.'));
  for (const r of body.records) drawRecord(section, device, r, body);
}

// The period as zemp-host read it, in the site's time.
function shownPeriod(body) {
  offsets = body.utc_offsets;
  document.getElementById('shown').textContent = 'From ' + when(body.since_s * 1000) + ' to ' + when(body.until_s * 1000);
  document.getElementById('since').value = when(body.since_s * 1000);
  document.getElementById('until').value = when(body.until_s * 1000);
}

function setUpForm(p) {
  const span = document.getElementById('span');
  const since = document.getElementById('since');
  const until = document.getElementById('until');
  span.value = p.span;
  const custom = () => document.querySelectorAll('.custom').forEach(e => { e.hidden = span.value !== 'custom'; });
  custom();
  span.addEventListener('change', custom);
  document.getElementById('period').addEventListener('submit', ev => {
    ev.preventDefault();
    const q = new URLSearchParams();
    if (span.value === 'custom') {
      q.set('since', asQuery(since.value));
      q.set('until', asQuery(until.value));
    } else {
      q.set('span', span.value);
    }
    location.search = q.toString();
  });
}

async function show() {
  const p = period();
  setUpForm(p);
  const problem = document.getElementById('problem');
  try {
    const response = await fetch('/api/now', { cache: 'no-store' });
    if (!response.ok) throw new Error('it answered ' + response.status);
    const now = await response.json();
    document.getElementById('site').textContent = now.site;
    const main = document.getElementById('plants');
    for (const plant of now.plants) {
      const section = el('section', { class: 'plant', 'data-plant': plant.name });
      if (now.plants.length > 1 || plant.name) section.append(el('h2', {}, plant.name || 'Plant'));
      main.append(section);
      // One device after the other: zemp-host reads few periods at a time.
      for (const d of plant.devices) await drawDevice(section, { plant: plant.name, type: d.type, device: d.device }, p);
    }
    document.body.dataset.drawn = 'true';
  } catch (e) {
    problem.textContent = 'zemp-host does not answer: ' + e.message;
    problem.hidden = false;
  }
}

show();
