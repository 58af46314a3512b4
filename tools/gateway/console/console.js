// The devlink console: a page over the gateway's HTTP API. It logs in with
// a token (the session then rides on a cookie, so the live view's
// WebSocket and the pictures come with it), lists the fleet a page at a
// time, follows the events stream for live state, and drives one device:
// live view, PTZ, capture, search and replay, upgrade. Nothing is fetched
// from anywhere but the gateway.
'use strict';

const PAGE = 50;
const EVENT_LINES = 300;
const $ = (id) => document.getElementById(id);

const state = {
  me: null,
  allowed: new Set(),
  query: { state: 'all', prefix: '' },
  pages: [''],      // the "after" of each page seen
  rows: new Map(),  // id -> row of the list
  device: null,     // the device shown
  search: null,     // the running search's handle
  job: null,
  events: null,
};

async function api(method, path, body) {
  const options = { method, credentials: 'same-origin', headers: {} };
  if (method !== 'GET') {
    options.headers['X-Devlink-Console'] = '1';
    options.headers['Content-Type'] = 'application/json';
    options.body = JSON.stringify(body || {});
  }
  const r = await fetch(path, options);
  let data = null;
  try { data = await r.json(); } catch (e) { data = { ok: false, error: r.statusText }; }
  if (r.status === 401 && path !== '/api/login') showLogin();
  return { status: r.status, data };
}

function text(el, value) { el.textContent = value === undefined || value === null ? '' : String(value); }

function fmtPosition(p) {
  return p ? p.lat.toFixed(5) + ', ' + p.lng.toFixed(5) : '–';
}

function fmtBytes(n) {
  if (n >= 1e9) return (n / 1e9).toFixed(1) + ' GB';
  if (n >= 1e6) return (n / 1e6).toFixed(1) + ' MB';
  if (n >= 1e3) return (n / 1e3).toFixed(1) + ' kB';
  return String(n);
}

// ---- login ----

function showLogin() {
  $('app').hidden = true;
  $('logout').hidden = true;
  $('login').hidden = false;
  text($('who'), '');
  if (state.events) { state.events.close(); state.events = null; }
  $('token').focus();
}

async function start() {
  const r = await api('GET', '/api/me');
  if (r.status !== 200) { showLogin(); return; }
  state.me = r.data;
  state.allowed = new Set(r.data.commands || []);
  text($('who'), r.data.user + ' (' + r.data.role + ')');
  $('login').hidden = true;
  $('app').hidden = false;
  $('logout').hidden = false;
  applyRole();
  listDevices(0);
  figures();
  follow();
}

function applyRole() {
  for (const el of document.querySelectorAll('[data-needs]')) {
    const ok = state.allowed.has(el.dataset.needs);
    el.disabled = !ok;
    el.title = ok ? el.title : 'needs the operator role';
  }
}

$('login-form').addEventListener('submit', async (e) => {
  e.preventDefault();
  const r = await api('POST', '/api/login', { token: $('token').value.trim() });
  $('token').value = '';
  if (r.status !== 200) { text($('login-error'), r.data.error || 'login failed'); return; }
  text($('login-error'), '');
  start();
});

$('logout').addEventListener('click', async () => { await api('POST', '/api/logout'); showLogin(); });

// ---- the fleet ----

async function listDevices(page) {
  const after = state.pages[page] || '';
  const q = new URLSearchParams({ state: state.query.state, limit: String(PAGE) });
  if (state.query.prefix) q.set('prefix', state.query.prefix);
  if (after) q.set('after', after);
  const r = await api('GET', '/api/devices?' + q.toString());
  if (r.status !== 200) return;
  const d = r.data;
  state.page = page;
  state.pages.length = page + 1;
  if (d.next) state.pages[page + 1] = d.next;
  text($('count'), d.total + ' listed, ' + d.online + ' online, ' + d.offline + ' offline');
  text($('fig-online'), d.online);
  text($('fig-offline'), d.offline);
  text($('page'), 'page ' + (page + 1));
  $('prev').disabled = page === 0;
  $('next').disabled = !d.next;
  const body = $('devices').tBodies[0];
  body.replaceChildren();
  state.rows.clear();
  for (const dev of d.devices) body.appendChild(deviceRow(dev));
}

function deviceRow(dev) {
  const tr = document.createElement('tr');
  tr.dataset.id = dev.id;
  for (let i = 0; i < 7; ++i) tr.appendChild(document.createElement('td'));
  fillRow(tr, dev);
  tr.addEventListener('click', () => openDevice(dev.id));
  state.rows.set(dev.id, tr);
  return tr;
}

function fillRow(tr, dev) {
  const c = tr.cells;
  text(c[0], dev.id);
  text(c[1], dev.online ? 'online' : 'offline');
  c[1].className = dev.online ? 'on' : 'off';
  text(c[2], (dev.since || '').replace('T', ' ').replace('Z', ''));
  text(c[3], fmtPosition(dev.position));
  text(c[4], dev.position ? dev.position.speed + ' km/h' : '');
  text(c[5], dev.alarm ? dev.alarm.desc + ' ' + dev.alarm.time : '');
  text(c[6], dev.streams || '');
}

$('state').addEventListener('change', () => { state.query.state = $('state').value; state.pages = ['']; listDevices(0); });
let prefixTimer = null;
$('prefix').addEventListener('input', () => {
  clearTimeout(prefixTimer);
  prefixTimer = setTimeout(() => { state.query.prefix = $('prefix').value.trim(); state.pages = ['']; listDevices(0); }, 250);
});
$('prev').addEventListener('click', () => listDevices(Math.max(0, state.page - 1)));
$('next').addEventListener('click', () => listDevices(state.page + 1));

async function figures() {
  const r = await api('GET', '/api/figures');
  if (r.status === 200) {
    const f = r.data.figures || {};
    text($('fig-connections'), f.devlink_connections_open ?? '–');
    text($('fig-streams'), f.devlink_gateway_streams_open ?? '–');
    text($('fig-frames'), f.devlink_frames_delivered_total ?? '–');
    text($('fig-received'), f.devlink_received_bytes_total !== undefined ? fmtBytes(f.devlink_received_bytes_total) : '–');
  }
  if (!$('app').hidden) setTimeout(figures, 5000);
}

// ---- one device ----

async function openDevice(id) {
  const r = await api('GET', '/api/devices/' + encodeURIComponent(id));
  if (r.status !== 200) return;
  state.device = r.data.device;
  state.search = null;
  $('fleet').hidden = true;
  $('device').hidden = false;
  $('player').hidden = true;
  $('player').removeAttribute('src');
  $('catalogue').replaceChildren();
  $('picture').replaceChildren();
  text($('search-state'), '');
  text($('upgrade-state'), '');
  text($('device-error'), '');
  $('upgrade-progress').hidden = true;
  const channels = Math.max(1, state.device.channels || 1);
  $('channel').replaceChildren();
  for (let ch = 1; ch <= channels; ++ch) {
    const o = document.createElement('option');
    o.value = String(ch);
    o.textContent = String(ch);
    $('channel').appendChild(o);
  }
  showDevice();
}

function showDevice() {
  const d = state.device;
  text($('device-id'), d.id);
  text($('device-state'), d.online ? 'online' : 'offline');
  $('device-state').className = 'badge' + (d.online ? ' on' : '');
  const facts = $('facts');
  facts.replaceChildren();
  const add = (k, v) => {
    const dt = document.createElement('dt'); text(dt, k);
    const dd = document.createElement('dd'); text(dd, v);
    facts.append(dt, dd);
  };
  add('since', d.since);
  add('address', d.addr);
  add('type', d.type);
  add('channels', d.channels);
  add('firmware', d.firmware || '–');
  add('node', d.node || '–');
  add('position', fmtPosition(d.position));
  if (d.position) add('speed', d.position.speed + ' km/h, heading ' + d.position.direction + '°');
  add('last alarm', d.alarm ? d.alarm.desc + ' at ' + d.alarm.time + (d.alarm.ended ? ' (ended)' : '') : '–');
  drawTrack(d.track || []);
}

function drawTrack(track) {
  const svg = $('track');
  svg.replaceChildren();
  const ns = 'http://www.w3.org/2000/svg';
  if (track.length === 0) {
    const t = document.createElementNS(ns, 'text');
    t.setAttribute('x', '20'); t.setAttribute('y', '100');
    t.textContent = 'no position yet';
    svg.appendChild(t);
    return;
  }
  let minX = Infinity, maxX = -Infinity, minY = Infinity, maxY = -Infinity;
  for (const p of track) {
    minX = Math.min(minX, p.lng); maxX = Math.max(maxX, p.lng);
    minY = Math.min(minY, p.lat); maxY = Math.max(maxY, p.lat);
  }
  const span = Math.max(maxX - minX, maxY - minY, 1e-5);
  const xy = (p) => [20 + 260 * (p.lng - minX) / span, 180 - 160 * (p.lat - minY) / span];
  const line = document.createElementNS(ns, 'polyline');
  line.setAttribute('points', track.map((p) => xy(p).map((v) => v.toFixed(1)).join(',')).join(' '));
  svg.appendChild(line);
  const last = xy(track[track.length - 1]);
  const dot = document.createElementNS(ns, 'circle');
  dot.setAttribute('cx', last[0].toFixed(1)); dot.setAttribute('cy', last[1].toFixed(1)); dot.setAttribute('r', '4');
  svg.appendChild(dot);
}

$('back').addEventListener('click', () => {
  state.device = null;
  $('player').removeAttribute('src');
  $('device').hidden = true;
  $('fleet').hidden = false;
  listDevices(state.page || 0);
});

$('watch').addEventListener('click', () => {
  const d = state.device;
  $('player').src = '/live/' + encodeURIComponent(d.id) + '/' + $('channel').value;
  $('player').hidden = false;
});

async function deviceCommand(command, fields) {
  const r = await api('POST', '/api/devices/' + encodeURIComponent(state.device.id) + '/' + command, fields);
  if (!r.data.ok) text($('device-error'), command + ': ' + (r.data.error || r.status));
  else text($('device-error'), '');
  return r;
}

for (const b of document.querySelectorAll('[data-ptz]')) {
  b.addEventListener('click', () => deviceCommand('ptz', {
    channel: Number($('channel').value), cmd: Number(b.dataset.ptz), speed: 5, param: 0,
  }));
}

$('capture').addEventListener('click', async () => {
  $('picture').replaceChildren();
  const p = document.createElement('p'); p.className = 'muted'; text(p, 'waiting for the picture…');
  $('picture').appendChild(p);
  await deviceCommand('capture', { channel: Number($('channel').value) });
});

function showPicture(file) {
  const img = document.createElement('img');
  img.alt = 'captured picture';
  img.src = '/api/pictures/' + encodeURIComponent(file);
  $('picture').replaceChildren(img);
}

function today(hms) {
  const d = new Date();
  const two = (n) => String(n).padStart(2, '0');
  return two(d.getFullYear() % 100) + two(d.getMonth() + 1) + two(d.getDate()) + '-' + hms;
}

$('search').addEventListener('click', async () => {
  $('catalogue').replaceChildren();
  text($('search-state'), 'searching…');
  // The results may come on the event stream before the answer does.
  state.search = 'pending';
  const r = await deviceCommand('search', { channel: 0, begin: today('000000'), end: today('235959') });
  if (r.data.ok) state.search = r.data.handle;
  else { state.search = null; text($('search-state'), ''); }
});

function addRecording(result) {
  const li = document.createElement('li');
  const d = result.data || {};
  const name = document.createElement('span');
  text(name, d.filename + ' · ' + (d.beginTime || '') + ' · ' + Math.round((d.timelen || 0) / 60) + ' min');
  li.appendChild(name);
  const b = document.createElement('button');
  text(b, 'Replay');
  b.dataset.needs = 'replay';
  b.disabled = !state.allowed.has('replay');
  b.addEventListener('click', async () => {
    const r = await deviceCommand('replay', { file: d.filename });
    if (r.data.ok) {
      $('player').src = '/replay/' + encodeURIComponent(state.device.id) + '/' + encodeURIComponent(d.filename);
      $('player').hidden = false;
    }
  });
  li.appendChild(b);
  $('catalogue').appendChild(li);
}

$('upgrade').addEventListener('click', async () => {
  const fields = { file: $('upgrade-file').value.trim() };
  if ($('upgrade-version').value.trim()) fields.version = $('upgrade-version').value.trim();
  const r = await deviceCommand('upgrade', fields);
  if (!r.data.job) return;
  state.job = r.data.job;
  $('upgrade-progress').hidden = false;
  $('upgrade-progress').value = 0;
  pollJob(r.data.job);
});

async function pollJob(id) {
  if (state.job !== id) return;
  const r = await api('GET', '/api/jobs/' + id);
  if (r.status !== 200) return;
  const j = r.data.job;
  $('upgrade-progress').value = j.percent || 0;
  text($('upgrade-state'), j.state + (j.percent !== null ? ' ' + j.percent + ' %' : '') +
    (j.parts[0] && j.parts[0].reason ? ' (' + j.parts[0].reason + ')' : ''));
  if (j.state === 'running') setTimeout(() => pollJob(id), 500);
}

// ---- events ----

function follow() {
  if (state.events) state.events.close();
  // The browser resumes with Last-Event-ID by itself after a drop.
  const es = new EventSource('/api/events');
  state.events = es;
  es.onmessage = (m) => {
    let line;
    try { line = JSON.parse(m.data); } catch (e) { return; }
    logLine(m.data);
    onLine(line);
  };
}

function logLine(textLine) {
  const log = $('event-log');
  log.appendChild(document.createTextNode(textLine + '\n'));
  while (log.childNodes.length > EVENT_LINES) log.removeChild(log.firstChild);
  log.scrollTop = log.scrollHeight;
}

function onLine(line) {
  const data = line.data || {};
  const id = data.deviceid || line.deviceid;
  if (line.event === 26 || line.event === 25) {
    const tr = state.rows.get(id);
    if (tr) {
      text(tr.cells[1], line.event === 26 ? 'online' : 'offline');
      tr.cells[1].className = line.event === 26 ? 'on' : 'off';
      text(tr.cells[2], (line.time || '').replace('T', ' ').replace('Z', ''));
    }
    if (state.device && state.device.id === id) {
      state.device.online = line.event === 26;
      showDevice();
    }
    scheduleCounts();
  }
  if (!state.device || id !== state.device.id) return;
  if (line.event === 22 && data.latD !== undefined) {
    refreshDevice();
  } else if (line.record === 'picture' && line.file) {
    showPicture(line.file);
  } else if (line.search && (line.handle === state.search || state.search === 'pending')) {
    state.search = line.handle;
    if (line.search === 'result') {
      addRecording(line);
      text($('search-state'), $('catalogue').childNodes.length + ' found');
    } else if (line.search === 'end') {
      text($('search-state'), line.results + ' recordings');
    }
  }
}

let countsTimer = null;
function scheduleCounts() {
  if (countsTimer) return;
  countsTimer = setTimeout(async () => {
    countsTimer = null;
    const r = await api('GET', '/api/devices?limit=1');
    if (r.status === 200) {
      text($('fig-online'), r.data.online);
      text($('fig-offline'), r.data.offline);
    }
  }, 1000);
}

let refreshTimer = null;
function refreshDevice() {
  if (refreshTimer) return;
  refreshTimer = setTimeout(async () => {
    refreshTimer = null;
    if (!state.device) return;
    const r = await api('GET', '/api/devices/' + encodeURIComponent(state.device.id));
    if (r.status === 200 && state.device && r.data.device.id === state.device.id) {
      state.device = r.data.device;
      showDevice();
    }
  }, 1000);
}

start();
