// The plant now: /api/now read again every few seconds and drawn anew.
'use strict';
// kinds and el() come from page.js.

function when(ms) { return ms ? new Date(ms).toLocaleString() : 'never'; }

function number(v, decimals) {
  if (v === null) return '—';
  return typeof v === 'number' ? v.toFixed(decimals) : String(v);
}

function shown(value) {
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

function alarmList(device) {
  if (!device.alarms.length) return el('ul', { class: 'alarms' }, el('li', { class: 'none' }, 'No active alarms'));
  return el('ul', { class: 'alarms' }, ...device.alarms.map(a =>
    el('li', { 'data-alarm': a.key + ' ' + a.text },
      a.text + ' (' + a.name + '), raised ' + when(a.raised_ms))));
}

function deviceCard(plant, d) {
  const title = el('h3', {}, (kinds[d.type] || d.type) + ' ' + d.device);
  if (d.stale) title.append(el('span', { class: 'mark stale-mark' }, 'stale'));
  return el('section', {
    class: 'device' + (d.stale ? ' stale' : ''), 'data-plant': plant.name, 'data-type': d.type,
    'data-device': String(d.device), 'data-stale': String(d.stale)
  }, title,
  el('p', { class: 'quiet' }, d.updated_ms ? 'values of ' + when(d.updated_ms) + ' (' + d.age_s + ' s ago)' : 'no values yet'),
  valuesTable(d), alarmList(d));
}

function plantSection(plant, many) {
  const state = el('p', { class: 'banner ' + plant.state, 'data-state': plant.state }, plant.state_text);
  const last = el('p', { class: 'quiet last-round' },
    'Last complete round: ' + when(plant.last_complete_round_ms) +
    (plant.last_round ? '; last round ' + plant.last_round.n + ': ' + plant.last_round.result : ''));
  const devices = el('div', { class: 'devices' }, ...plant.devices.map(d => deviceCard(plant, d)));
  const section = el('section', { class: 'plant', 'data-plant': plant.name });
  if (many || plant.name) section.append(el('h2', {}, plant.name || 'Plant'));
  section.append(state, last, devices);
  return section;
}

function render(now) {
  document.getElementById('site').textContent = now.site;
  document.getElementById('updated').textContent = 'As of ' + when(now.time_ms) + '; refreshed every ' + now.refresh_s + ' s';
  const plants = document.getElementById('plants');
  plants.replaceChildren(...now.plants.map(p => plantSection(p, now.plants.length > 1)));
}

async function refresh() {
  const banner = document.getElementById('unreachable');
  let wait = 5;
  try {
    const response = await fetch('/api/now', { cache: 'no-store' });
    if (!response.ok) throw new Error('it answered ' + response.status);
    const now = await response.json();
    render(now);
    banner.hidden = true;
    wait = now.refresh_s;
  } catch (e) {
    banner.textContent = 'zemp-host does not answer: ' + e.message + '. What is shown may be old.';
    banner.hidden = false;
  }
  setTimeout(refresh, wait * 1000);
}

refresh();
