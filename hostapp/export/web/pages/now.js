// The plant now: /api/now read again every few seconds and drawn anew.
'use strict';
// kinds and el() come from page.js.

// Every time as the server gives it: the site's local time with its UTC offset.
function when(local) { return local || 'never'; }

function number(v, decimals) {
  if (v === null) return '—';
  return typeof v === 'number' ? v.toFixed(decimals) : String(v);
}

function shown(value) {
  // A stamp of the plant's clock; one that names no time as it came.
  if (value.value_local !== undefined) return value.value_local || String(value.value);
  const v = value.value;
  if (Array.isArray(v) && !v.length) return '—';
  const text = Array.isArray(v) ? v.map(x => number(x, value.decimals)).join(' / ') : number(v, value.decimals);
  return value.unit ? text + ' ' + value.unit : text;
}

function valuesTable(device) {
  const rows = [];
  let group = null;
  for (const v of device.values) {
    if (v.group !== group) {
      group = v.group;
      if (group) rows.push(el('tr', { class: 'group' }, el('th', { colspan: '2' }, group)));
    }
    rows.push(el('tr', { 'data-value': (v.group ? v.group.replace(' ', '_') + '_' : '') + v.name },
      el('td', {}, v.label), el('td', { class: 'value' }, shown(v))));
  }
  return el('table', { class: 'values' }, ...rows);
}

const severities = ['critical', 'major', 'minor', 'warning'];
const worstWords = { line_failing: 'Line failing', critical: 'Critical', major: 'Major', minor: 'Minor',
  warning: 'Warning', ok: 'OK' };

// The active alarms, the worst first, each with its severity's colour and the
// English name beside the original.
function alarmList(device) {
  if (!device.alarms.length) return el('ul', { class: 'alarms' }, el('li', { class: 'none' }, 'No active alarms'));
  const sorted = [...device.alarms].sort((a, b) => (a.severity_rank || 9) - (b.severity_rank || 9));
  return el('ul', { class: 'alarms' }, ...sorted.map(a =>
    el('li', { 'data-alarm': a.key + ' ' + a.text, 'data-severity': a.severity || '', class: 'sev-' + (a.severity || 'major') },
      el('span', { class: 'severity' }, a.severity || ''), ' ',
      a.text + ' (' + a.name + (a.name_en ? ' · ' + a.name_en : '') + '), raised ' + when(a.raised_local))));
}

function countsText(counts) {
  if (!counts) return '';
  const n = severities.reduce((sum, s) => sum + counts[s], 0);
  if (!n) return 'no active alarms';
  return severities.filter(s => counts[s]).map(s => counts[s] + ' ' + s).join(', ');
}

function deviceCard(plant, d) {
  const title = el('h3', {}, (kinds[d.type] || d.type) + ' ' + d.device);
  if (d.stale) title.append(el('span', { class: 'mark stale-mark' }, 'stale'));
  return el('section', {
    class: 'device' + (d.stale ? ' stale' : ''), 'data-plant': plant.name, 'data-type': d.type,
    'data-device': String(d.device), 'data-stale': String(d.stale)
  }, title,
  el('p', { class: 'quiet' }, d.updated_ms ? 'values of ' + when(d.updated_local) + ' (' + d.age_s + ' s ago)' : 'no values yet'),
  valuesTable(d), alarmList(d));
}

function plantSection(plant, many) {
  // The plant's worst state first, then its alarms by severity, then the line's own words.
  const worst = plant.worst || (plant.state === 'ok' ? 'ok' : 'line_failing');
  const state = el('p', { class: 'banner ' + plant.state + ' worst-' + worst, 'data-state': plant.state, 'data-worst': worst },
    el('span', { class: 'worst' }, worstWords[worst]), ': ' + countsText(plant.alarm_counts) + '. ' + plant.state_text);
  const last = el('p', { class: 'quiet last-round' },
    'Last complete round: ' + when(plant.last_complete_round_local) +
    (plant.last_round ? '; last round ' + plant.last_round.n + ': ' + plant.last_round.result : ''));
  const devices = el('div', { class: 'devices' }, ...plant.devices.map(d => deviceCard(plant, d)));
  const section = el('section', { class: 'plant', 'data-plant': plant.name, id: 'plant-' + plant.name });
  if (many || plant.name) section.append(el('h2', {}, plant.name || 'Plant'));
  section.append(state, last, devices);
  return section;
}

function rank(p) { return p.worst_rank === undefined ? 5 : p.worst_rank; }

// With several plants, one row each, the worst first, linking to its section;
// the filter keeps the rows and sections whose name holds its text.
function overview(plants, filter) {
  const rows = [...plants].sort((a, b) => rank(a) - rank(b) || a.name.localeCompare(b.name))
    .filter(p => p.name.toLowerCase().includes(filter))
    .map(p => el('tr', { 'data-plant': p.name, 'data-worst': p.worst || '', class: 'worst-' + (p.worst || 'ok') },
      el('td', {}, el('a', { href: '#plant-' + p.name }, p.name)),
      el('td', { class: 'worst' }, worstWords[p.worst] || p.state),
      el('td', {}, countsText(p.alarm_counts)),
      el('td', { class: 'quiet' }, when(p.last_complete_round_local))));
  return el('table', { class: 'overview' },
    el('tr', {}, el('th', {}, 'Plant'), el('th', {}, 'State'), el('th', {}, 'Active alarms'), el('th', {}, 'Last complete round')),
    ...rows);
}

function render(now) {
  document.getElementById('site').textContent = now.site;
  document.getElementById('updated').textContent = 'As of ' + when(now.time_local) + '; refreshed every ' + now.refresh_s + ' s';
  const many = now.plants.length > 1;
  const filterBox = document.getElementById('filter');
  filterBox.hidden = !many;
  const filter = filterBox.querySelector('input').value.trim().toLowerCase();
  document.getElementById('overview').replaceChildren(...(many ? [overview(now.plants, filter)] : []));
  const plants = document.getElementById('plants');
  const shown = now.plants.filter(p => !many || p.name.toLowerCase().includes(filter));
  plants.replaceChildren(...shown.map(p => plantSection(p, many)));
}

let last = null;
document.getElementById('filter').querySelector('input').addEventListener('input', () => { if (last) render(last); });

// The page spends at most a tenth of the browser's time reading and drawing: with
// hundreds of plants a reading and its drawing take long enough that reading at
// the plants' pace would keep a slow browser busy all the time.
const kBusyShare = 0.1;
let pace = 5;  // seconds until the next reading, as the last one set it
let timer = null;  // the next reading's, while one waits
let reading = false;

async function refresh() {
  timer = null;
  reading = true;
  const banner = document.getElementById('unreachable');
  const started = performance.now();
  let wait = 5;
  try {
    const response = await fetch('/api/now', { cache: 'no-store' });
    if (!response.ok) throw new Error('it answered ' + response.status);
    const now = await response.json();
    last = now;
    render(now);
    banner.hidden = true;
    wait = Math.max(now.refresh_s, (performance.now() - started) / 1000 / kBusyShare);
  } catch (e) {
    banner.textContent = 'zemp-host does not answer: ' + e.message + '. What is shown may be old.';
    banner.hidden = false;
  }
  reading = false;
  pace = wait;
  if (!document.hidden) timer = setTimeout(refresh, wait * 1000);
}

// A page nobody sees reads nothing; shown again, it reads at once.
document.addEventListener('visibilitychange', () => {
  if (document.hidden) {
    clearTimeout(timer);
    timer = null;
  } else if (timer === null && !reading) {
    refresh();
  }
});

refresh();
