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
