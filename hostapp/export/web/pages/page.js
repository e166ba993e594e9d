// What both pages share: the device types' names and building elements.
'use strict';

const kinds = { 'zemp-ac': 'AC distribution unit', 'zemp-dc': 'DC distribution unit', 'zemp-rc': 'Rectifier group' };

function el(tag, attrs, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (k === 'class') e.className = v;
    else e.setAttribute(k, v);
  }
  for (const c of children) if (c !== null && c !== undefined) e.append(c);
  return e;
}

// A time as the site tells it: its local time with the UTC offset its zone had
// then, "2027-01-01 14:10:27 +01:00", whatever the browser's zone. `offsets`
// lists [from_s, offset_s] pairs, the oldest first, as /api/history gives them.
function siteTime(ms, offsets) {
  let offset = offsets.length ? offsets[0][1] : 0;
  for (const [from, o] of offsets) if (from * 1000 <= ms) offset = o;
  const t = new Date(Math.floor(ms / 1000) * 1000 + offset * 1000).toISOString();
  const minutes = Math.abs(offset) / 60;
  const hhmm = String(Math.floor(minutes / 60)).padStart(2, '0') + ':' + String(minutes % 60).padStart(2, '0');
  return t.slice(0, 10) + ' ' + t.slice(11, 19) + ' ' + (offset < 0 ? '-' : '+') + hhmm;
}
