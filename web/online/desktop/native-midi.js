// Native MIDI: the page's MIDI comes from the program's own MIDI service
// (time-stamped where it was captured) in place of Web MIDI, which usually
// cannot share a port with another program. `VantzMidiManager` keeps the web
// manager's members; everything above it (profiles, learn, calibration,
// deck actions) stays as it is. It also keeps the page's clock linked to the
// native clock, which the native decks, the recorder and the latency check
// use, and offers a diagnostics window (Ctrl+Shift+M).
(function (root) {
  'use strict';
  if (!root.chrome || !root.chrome.webview) return;

  const B = root.VantzDesktopBridge;
  const esc = B.esc;
  const RING = 8192;
  const MAX_ROWS = 500;
  const STALE_OFFSET_MS = 60000;
  const BURST_GAP_MS = 12;
  const BURST_SETTLE_MS = 30;
  const KEEP_SYNCED_MS = 20000;
  const WEB_MIDI_TEXT = 'Vantz Tolve DJ reads controllers natively, not through Web MIDI.';
  const NOTE = 'Native ALSA MIDI (desktop app): controllers are read directly, with hardware timestamps.';
  const NOT_SENT_TEXT = 'Only short MIDI messages leave the program: system exclusive is never sent.';
  const NO_MIDI = 'No MIDI on this computer';
  const NO_MIDI_NOTE = 'This computer has no ALSA sequencer (/dev/snd/seq), so no controller can be read.';

  const fin = (v) => typeof v === 'number' && Number.isFinite(v);
  const now = () => (root.performance && typeof root.performance.now === 'function' ? root.performance.now() : Date.now());
  const round = (v, d) => (fin(v) ? Math.round(v * 10 ** d) / 10 ** d : v);
  const hex = (bytes) => bytes.map((b) => Number(b).toString(16).toUpperCase().padStart(2, '0')).join(' ');

  const state = {
    snapshot: { rev: 0, ports: [], transports: [] },
    byHandle: new Map(),
    byKey: new Map(),
    started: false,
    messageListeners: new Set(),
    deviceListeners: new Set(),
    lastBusy: '',
    paused: false,
    rows: [],
    current: null,
    currentAt: null,
    // Messages the native output would refuse (it carries short messages
    // only): never posted, never counted as sent.
    notSent: { count: 0, last: null },
  };
  const clock = { offsetUs: null, rttUs: Infinity, at: 0, samples: 0, pending: new Map(), next: 0 };
  const ring = { data: new Float64Array(RING), n: 0, at: 0 };

  function post(message) {
    try { root.chrome.webview.postMessage(JSON.stringify(message)); return true; } catch (_) { return false; }
  }
  const req = (url, opts) => B.requestJson(url, opts, (st) => 'MIDI request failed (' + st + ')');

  // ---- clock -----------------------------------------------------------------

  function ping() {
    const id = ++clock.next;
    clock.pending.set(id, now());
    post({ vantzMidiClock: id });
  }
  function onClockReply(id, tUs) {
    const t0 = clock.pending.get(id);
    if (t0 === undefined || !fin(tUs)) return;
    clock.pending.delete(id);
    const t1 = now();
    const rtt = (t1 - t0) * 1000;
    const offset = tUs - ((t0 + t1) / 2) * 1000;
    clock.samples++;
    // Both sides read one hardware counter: the offset with the shortest
    // round trip holds (its error is at most half of it) until it is old.
    if (rtt <= clock.rttUs || t1 - clock.at > STALE_OFFSET_MS) {
      clock.offsetUs = offset;
      clock.rttUs = rtt;
      clock.at = t1;
    }
  }
  function burst(n) {
    return new Promise((resolve) => {
      let i = 0;
      const step = () => {
        ping();
        if (++i < n) setTimeout(step, BURST_GAP_MS);
        else setTimeout(resolve, BURST_SETTLE_MS);
      };
      step();
    });
  }
  function getClock() {
    return { offsetUs: clock.offsetUs, rttUs: clock.offsetUs === null ? null : Math.round(clock.rttUs), samples: clock.samples };
  }

  // ---- latency ring --------------------------------------------------------------

  function recordLatency(ms) {
    ring.data[ring.at] = ms;
    ring.at = (ring.at + 1) % RING;
    if (ring.n < RING) ring.n++;
  }
  function getLatencyStats() {
    if (!ring.n) return { count: 0 };
    const v = Array.from(ring.data.subarray(0, ring.n)).sort((a, b) => a - b);
    const q = (p) => v[Math.min(v.length - 1, Math.floor(p * (v.length - 1)))];
    const mean = v.reduce((a, b) => a + b, 0) / v.length;
    return { count: v.length, p50: round(q(0.5), 3), p95: round(q(0.95), 3), p99: round(q(0.99), 3), max: round(v[v.length - 1], 3), mean: round(mean, 3) };
  }
  function resetLatencyStats() { ring.n = 0; ring.at = 0; }

  // ---- devices ------------------------------------------------------------------

  // Whether the machine has MIDI: its transport says so once a snapshot
  // names it (a machine without a sequencer has none).
  function midiPresent(snap) {
    const t = (snap && Array.isArray(snap.transports) ? snap.transports : []).find((x) => x && x.name === 'midi');
    return !t || t.supported !== false;
  }

  const usable = (p) => !!p && p.state === 'connected' && !(p.direction === 'output' && p.synth);

  function row(p) {
    return { id: p.key, name: p.name, manufacturer: p.manufacturer || '', version: p.driverVersion || '', state: 'connected', type: p.direction,
      connection: 'open', usbVid: p.usbVid || null, usbPid: p.usbPid || null, interfaceNumber: fin(p.interfaceNumber) ? p.interfaceNumber : null, native: true };
  }

  // Usable ports as the web manager lists them, merged into devices by
  // maker and name (inputs first).
  function listDevices(all) {
    const ports = all.filter(usable);
    const inputs = ports.filter((p) => p.direction === 'input').map(row);
    const outputs = ports.filter((p) => p.direction === 'output').map(row);
    const merged = new Map();
    for (const r of inputs.concat(outputs)) {
      const k = String(r.manufacturer).toLowerCase() + '|' + String(r.name).toLowerCase();
      let d = merged.get(k);
      if (!d) {
        d = { manufacturer: r.manufacturer, name: r.name, version: r.version, inputIds: [], outputIds: [], inputCount: 0, outputCount: 0,
          state: 'connected', usbVid: null, usbPid: null, interfaceNumber: null, native: true };
        merged.set(k, d);
      }
      if (r.type === 'input') { d.inputIds.push(r.id); d.inputCount++; if (d.interfaceNumber === null && r.interfaceNumber !== null) d.interfaceNumber = r.interfaceNumber; } else { d.outputIds.push(r.id); d.outputCount++; }
      if (!d.usbVid && r.usbVid) d.usbVid = r.usbVid;
      if (!d.usbPid && r.usbPid) d.usbPid = r.usbPid;
    }
    return { inputs, outputs, devices: [...merged.values()] };
  }
  function getDevices() {
    if (!state.started) return { started: false, inputs: [], outputs: [], devices: [] };
    return { started: true, ...listDevices(state.snapshot.ports) };
  }

  function tellDevices() {
    const d = getDevices();
    for (const fn of [...state.deviceListeners]) { try { fn(d); } catch (_) { /* a listener's fault stays its own */ } }
  }

  function applySnapshot(snap) {
    if (!snap || !Array.isArray(snap.ports)) return false;
    state.snapshot = { rev: snap.rev || 0, ports: snap.ports, transports: Array.isArray(snap.transports) ? snap.transports : [] };
    state.byHandle = new Map(snap.ports.map((p) => [p.handle, p]));
    state.byKey = new Map(snap.ports.map((p) => [p.key, p]));
    const busy = snap.ports.filter((p) => p.direction === 'input' && p.state === 'busy').map((p) => p.name);
    const notice = busy.length ? busy.join(', ') + (busy.length === 1 ? ' is' : ' are') + ' open in another program. Close it to use the controller here.' : '';
    if (notice && notice !== state.lastBusy) B.say(notice);
    state.lastBusy = notice;
    redrawDiagnostics();
    return true;
  }

  // ---- events ---------------------------------------------------------------------

  function onBatch(events) {
    const t = now();
    for (const e of events) {
      if (!Array.isArray(e) || e.length < 3) continue;
      const [handle, tUs, count] = e;
      const port = state.byHandle.get(handle);
      const ts = clock.offsetUs !== null && fin(tUs) ? (tUs - clock.offsetUs) / 1000 : t;
      const lat = t - ts;
      recordLatency(lat);
      const data = e.slice(3, 3 + Math.max(1, Math.min(3, count || 0)));
      const msg = { data, timeStamp: ts, portId: port ? port.key : 'native-' + handle, portName: port ? port.name : '',
        manufacturer: port ? port.manufacturer || '' : '', native: { tUs } };
      let r = null;
      if (!state.paused) {
        const prev = state.rows[state.rows.length - 1];
        r = { t: ts, dt: prev ? ts - prev.t : 0, port: msg.portName || msg.portId, data, lat, actions: [] };
      }
      state.current = r;
      state.currentAt = ts;
      for (const fn of [...state.messageListeners]) { try { fn(msg); } catch (_) { /* a listener's fault stays its own */ } }
      state.current = null;
      state.currentAt = null;
      if (r) { state.rows.push(r); if (state.rows.length > MAX_ROWS) state.rows.splice(0, state.rows.length - MAX_ROWS); }
    }
  }

  function onMidi(m) {
    if (!m || typeof m !== 'object') return;
    if (Array.isArray(m.e)) onBatch(m.e);
    if (m.clock !== undefined) onClockReply(m.clock, m.t);
    if (m.devices) { applySnapshot(m.devices); if (state.started) tellDevices(); }
  }

  // ---- the manager ------------------------------------------------------------------

  let syncTimer = null;
  async function start() {
    patchStudio();
    await burst(10);
    try { applySnapshot(await req('/__desktop/midi/start', { method: 'POST', body: {} })); } catch (_) { /* devices come by message */ }
    state.started = true;
    if (root.VantzDesktopApp) root.VantzDesktopApp.nativeMidi = true;
    if (!syncTimer) syncTimer = setInterval(() => { if (state.started) burst(3); }, KEEP_SYNCED_MS);
    tellDevices();
    return getDevices();
  }
  function sendStop() {
    try { root.fetch('/__desktop/midi/stop', { method: 'POST', keepalive: true }).catch(() => null); } catch (_) { /* leaving anyway */ }
  }
  function stop() {
    state.started = false;
    sendStop();
    tellDevices();
  }
  function addListener(set, fn) {
    if (typeof fn !== 'function') return () => {};
    set.add(fn);
    return () => set.delete(fn);
  }
  // The native rule: one message of the length its status byte gives (the
  // MIDI 1.0 lengths), data bytes below 0x80. System exclusive never leaves.
  function shortLength(status) {
    if (status < 0x80 || status === 0xF0 || status === 0xF4 || status === 0xF5 || status === 0xF7) return 0;
    if (status < 0xC0 || (status >= 0xE0 && status < 0xF0) || status === 0xF2) return 3;
    if (status < 0xE0 || status === 0xF1 || status === 0xF3) return 2;
    return 1;
  }
  function shortMessage(list) {
    const n = list.length ? shortLength(list[0]) : 0;
    return n > 0 && list.length === n && list.every((b, i) => Number.isInteger(b) && b >= 0 && (i === 0 ? b <= 0xFF : b < 0x80));
  }
  function outgoing(bytes) {
    const list = Array.from(bytes || []);
    if (shortMessage(list)) return list;
    state.notSent.count++;
    state.notSent.last = hex(list.slice(0, 8)) + (list.length > 8 ? ' …' : '');
    return null;
  }
  const usableOutput = (key) => usable(state.byKey.get(key)) && state.byKey.get(key).direction === 'output';

  function send(key, bytes) {
    if (!usableOutput(key)) return false;
    const b = outgoing(bytes);
    return b ? post({ vantzMidiOut: { key, b } }) : false;
  }
  function sendToAllOutputs(bytes) {
    if (!state.snapshot.ports.some((p) => p.direction === 'output' && usable(p))) return false;
    const b = outgoing(bytes);
    return b ? post({ vantzMidiOut: { b } }) : false;
  }
  // The output's memory of the values last written to this port goes, in
  // order with the messages around it: a controller whose lamps the page
  // repaints from nothing gets every lamp, none skipped as a repeat.
  function forgetRepeats(key) {
    if (!usableOutput(key)) return false;
    return post({ vantzMidiOut: { key, forget: true } });
  }
  async function rescan() {
    try { applySnapshot(await req('/__desktop/midi/rescan', { method: 'POST', body: {} })); } catch (_) { /* keep the last list */ }
    if (state.started) tellDevices();
    return getDevices();
  }

  const manager = {
    start, stop, getDevices, send, sendToAllOutputs, forgetRepeats, rescan, getClock, getLatencyStats, resetLatencyStats,
    onMessage: (fn) => addListener(state.messageListeners, fn),
    onDevicesChanged: (fn) => addListener(state.deviceListeners, fn),
    isStarted: () => state.started,
    isNative: true,
    getSnapshot: () => JSON.parse(JSON.stringify(state.snapshot)),
  };

  // ---- the page around it -----------------------------------------------------------

  function refuseWebMidi() {
    const nav = root.navigator;
    if (!nav) return;
    const refuse = () => {
      const Ex = root.DOMException;
      const err = typeof Ex === 'function' ? new Ex(WEB_MIDI_TEXT, 'NotSupportedError') : Object.assign(new Error(WEB_MIDI_TEXT), { name: 'NotSupportedError' });
      return Promise.reject(err);
    };
    try { Object.defineProperty(nav, 'requestMIDIAccess', { value: refuse, configurable: true, writable: true }); } catch (_) { /* a frozen navigator keeps its own */ }
  }

  // Offline, the desktop's forwarding answers 503 "desktop_offline"; the
  // studio checks a profile locally when the request fails, as a browser
  // offline would make it.
  function wrapValidate() {
    const own = root.fetch;
    if (typeof own !== 'function' || own.__vtdMidi) return;
    const wrapped = async function (input) {
      const res = await own.apply(this, arguments);
      const url = String(typeof input === 'string' ? input : (input && input.url) || '').split('?')[0];
      if (res && res.status === 503 && url.endsWith('/api/controllers/validate')) {
        let body = null;
        try { body = await res.clone().json(); } catch (_) { body = null; }
        if (body && body.code === 'desktop_offline') throw new TypeError('Failed to fetch (offline)');
      }
      return res;
    };
    wrapped.__vtdMidi = true;
    root.fetch = wrapped;
  }

  function controlType(m) { return m && m.type === 'note_off' ? 'note' : ((m && m.type) || 'cc'); }
  const sameControl = (a, b) => controlType(a) === controlType(b) && a.channel === b.channel && a.number === b.number;

  function amendPatch(patch) {
    if (!patch || typeof patch !== 'object') return patch;
    const rows = Array.isArray(patch.mappings) ? patch.mappings : (Array.isArray(patch.rows) ? patch.rows : []);
    const mapper = root.VantzMidiMapper;
    const profile = mapper && typeof mapper.getProfile === 'function' ? mapper.getProfile() : null;
    const existing = profile && Array.isArray(profile.mappings) ? profile.mappings : [];
    let role = null;
    let touch = null;
    for (const r of rows) {
      if (r.action === 'deck.jog') {
        const old = existing.find((m) => m.action === r.action && (m.jogRole || m.role) && sameControl(m, r));
        if (old) {
          r.jogRole = old.jogRole || old.role;
          if (old.sensitivity !== undefined) r.sensitivity = old.sensitivity;
          role = r.jogRole;
        }
      } else if (r.action === 'deck.scratch') {
        r.jogRole = 'platterTouch';
        touch = { type: 'note', channel: r.channel, number: r.number };
      }
    }
    patch.calibration = { ...(patch.calibration || {}), jogRole: role, touch, timestamps: 'native-capture', measuredWith: 'Vantz Tolve DJ desktop (native MIDI)' };
    return patch;
  }

  let patched = false;
  function patchStudio() {
    if (patched) return;
    const mapper = root.VantzMidiMapper;
    const actions = root.VantzDeckActions;
    if (!mapper || !actions) return;
    patched = true;
    B.wrapOnce(actions, 'invoke', (own) => function (action, params) {
      const r = state.current;
      if (r) {
        const p = params || {};
        const a = { a: action };
        if (p.deck !== undefined) a.deck = p.deck;
        if (fin(p.delta)) a.delta = round(p.delta, 3);
        if (p.role !== undefined || p.jogRole !== undefined) a.role = p.role !== undefined ? p.role : p.jogRole;
        if (p.active !== undefined) a.touch = !!p.active;
        if (p.ticksPerRevolution !== undefined || p.tpr !== undefined) a.tpr = p.tpr !== undefined ? p.tpr : p.ticksPerRevolution;
        if (fin(p.normalized)) a.value = round(p.normalized, 3); else if (p.value !== undefined) a.value = p.value;
        r.actions.push(a);
      }
      return own.apply(this, arguments);
    });
    B.wrapOnce(mapper, 'setLearnHandler', (own) => function (listener) {
      if (typeof listener !== 'function') return own.apply(this, arguments);
      return own.call(this, function (parsed) {
        if (state.current) state.current.actions.push({ a: 'learn' });
        const ts = state.currentAt !== null ? state.currentAt : now();
        return listener.call(this, parsed && typeof parsed === 'object' ? { ...parsed, ts } : parsed);
      });
    });
    const cal = root.VantzJogCalibration;
    if (cal) {
      B.wrapOnce(cal, 'createSession', (own) => function () {
        const session = own.apply(this, arguments);
        if (session) B.wrapOnce(session, 'toMappingPatch', (make) => function () { return amendPatch(make.apply(this, arguments)); });
        return session;
      });
    }
    const cap = root.VantzMidiCapability;
    if (cap) cap.probe = probe;
  }

  async function probe() {
    let snap = state.snapshot;
    try { const s = await req('/__desktop/midi/devices'); if (s && Array.isArray(s.ports)) snap = s; } catch (_) { /* the last snapshot */ }
    const ports = snap.ports.filter(usable);
    const ins = ports.filter((p) => p.direction === 'input').length;
    const outs = ports.filter((p) => p.direction === 'output').length;
    const cap = root.VantzMidiCapability;
    // The page runs in the program's own web view: the platform its user agent names, not a browser.
    const browser = 'Vantz Tolve DJ (' + B.platformText(root.navigator && root.navigator.userAgent) + ')';
    const present = midiPresent(snap);
    const label = !present ? NO_MIDI : cap && typeof cap.statusLabel === 'function' ? cap.statusLabel(ins, outs)
      : (ins && outs ? 'Input and output' : (ins ? 'Input only' : 'Not detected'));
    const devices = listDevices(snap.ports).devices;
    return { platform: 'desktop', browser, secureContext: true, webMidiApi: present, nativeMidi: present, sysex: false, inputs: ins, outputs: outs, devices,
      capabilityLabel: label, primarySupported: true, notes: [present ? NOTE : NO_MIDI_NOTE], desktopHints: { nativeMidi: present, hid: false, vidPid: true, hotplug: true } };
  }

  // ---- diagnostics window --------------------------------------------------------------

  const diag = { el: null, timer: null, ticks: 0, native: null };

  function parsedOf(data) {
    const mapper = root.VantzMidiMapper;
    try { return mapper && typeof mapper.parseMidi === 'function' ? mapper.parseMidi(data) : null; } catch (_) { return null; }
  }
  function mappingIds(parsed) {
    const mapper = root.VantzMidiMapper;
    const profile = mapper && typeof mapper.getProfile === 'function' ? mapper.getProfile() : null;
    if (!parsed || !profile || !Array.isArray(profile.mappings)) return '—';
    const ids = profile.mappings.filter((m) => sameControl(m, { type: controlType(parsed), channel: parsed.channel, number: parsed.number })).map((m) => m.id);
    return ids.length ? ids.join(', ') : '—';
  }
  function actionText(actions) {
    if (!actions.length) return '—';
    return actions.map((a) => [a.a, a.deck !== undefined ? 'deck ' + a.deck : null, a.delta !== undefined ? 'Δ ' + a.delta : null, a.role || null,
      a.tpr !== undefined ? a.tpr + ' t/rev' : null, a.touch !== undefined ? (a.touch ? 'touch on' : 'touch off') : null,
      a.value !== undefined ? '= ' + a.value : null].filter(Boolean).join(' · ')).join(' | ');
  }
  function messageText(parsed) {
    if (!parsed) return '—';
    let s = String(parsed.type || '');
    if (fin(parsed.channel)) s += ' ch' + (parsed.channel + 1);
    if (fin(parsed.number)) s += ' #' + parsed.number;
    if (parsed.value !== undefined) s += ' = ' + parsed.value;
    return s;
  }

  function profileSummary() {
    const mapper = root.VantzMidiMapper;
    const profile = mapper && typeof mapper.getProfile === 'function' ? mapper.getProfile() : null;
    const session = root.VantzControllerSession;
    const st = session && typeof session.getStatus === 'function' ? session.getStatus() : null;
    return { profile, session: st };
  }

  function diagnosticsHtml() {
    const lat = getLatencyStats();
    const c = getClock();
    const { profile, session } = profileSummary();
    const counts = new Map(((diag.native && diag.native.snapshot && diag.native.snapshot.ports) || []).map((p) => [p.key, p.events]));
    const ports = state.snapshot.ports.map((p) => `<tr><td>${esc(p.direction + (p.synth ? ' (synth, unused)' : ''))}</td><td>${esc(p.name)}</td>`
      + `<td>${esc(p.state + (p.error ? ' — ' + p.error : ''))}</td><td>${esc(p.manufacturer || '—')}</td>`
      + `<td>${esc(p.usbVid && p.usbPid ? p.usbVid + ':' + p.usbPid + (fin(p.interfaceNumber) ? ' · MI ' + p.interfaceNumber : '') : '—')}</td>`
      + `<td>${esc(p.serialTail || '—')}</td><td>${esc(counts.has(p.key) ? counts.get(p.key) : (p.events || 0))}</td></tr>`).join('')
      || '<tr><td colspan="7">No MIDI ports. Plug in a controller; it appears within a second.</td></tr>';
    const msgs = state.rows.slice(-80).reverse().map((r) => {
      const parsed = parsedOf(r.data);
      return `<tr><td>${r.t.toFixed(1)}</td><td>${r.dt.toFixed(1)}</td><td>${esc(r.port)}</td><td>${esc(hex(r.data))}</td><td>${esc(messageText(parsed))}</td>`
        + `<td>${esc(mappingIds(parsed))}</td><td>${esc(actionText(r.actions))}</td><td>${r.lat.toFixed(2)}</td></tr>`;
    }).join('') || '<tr><td colspan="8">Move a control to see its messages.</td></tr>';
    const support = root.VantzDesktopWindows && typeof root.VantzDesktopWindows.supportText === 'function' ? root.VantzDesktopWindows.supportText() : '';
    return '<div class="vtd-midi-box" role="dialog" aria-label="Controller diagnostics"><header><h3>Controller diagnostics</h3>'
      + `<button type="button" data-vtd-midi="pause">${state.paused ? 'Resume' : 'Pause'}</button><button type="button" data-vtd-midi="clear">Clear</button>`
      + '<button type="button" data-vtd-midi="rescan">Rescan</button><button type="button" data-vtd-midi="copy">Copy Diagnostics</button>'
      + '<button type="button" data-vtd-midi="close">Close</button></header><dl>'
      + `<dt>Latency (capture → studio)</dt><dd>${lat.count ? esc(lat.p50 + ' ms · p95 ' + lat.p95 + ' ms') : '—'} <small>${lat.count ? esc('max ' + lat.max + ' ms · ' + lat.count + ' msgs') : 'no messages yet'}</small></dd>`
      + `<dt>Clock sync</dt><dd>${c.offsetUs === null ? 'not yet' : '±' + (c.rttUs / 2000).toFixed(2) + ' ms'} <small>${c.samples} samples</small></dd>`
      + `<dt>Profile</dt><dd>${esc((profile && profile.displayName) || 'none')} <small>${esc((session && session.label) || '')}${support ? esc(' · ' + support) : ''}</small></dd>`
      + '<dt>Transport</dt><dd>ALSA MIDI (native) <small>HID: reserved</small></dd>'
      + (state.notSent.count ? `<dt>Not sent</dt><dd>${state.notSent.count} <small>${esc(NOT_SENT_TEXT + ' · last: ' + state.notSent.last)}</small></dd>` : '')
      + '</dl>'
      + `<table class="vtd-midi-ports"><tr><th>Device</th><th>Port</th><th>State</th><th>Maker</th><th>USB VID:PID</th><th>Serial</th><th>Messages</th></tr>${ports}</table>`
      + `<table class="vtd-midi-msgs"><tr><th>Time (ms)</th><th>Δt</th><th>Port</th><th>Raw</th><th>Message</th><th>Mapping</th><th>Action · deck · delta · touch</th><th>Latency</th></tr>${msgs}</table>`
      + `<p class="vtd-midi-note" data-el="vtd-midi-note">${esc(diag.note || '')}</p></div>`;
  }

  function redrawDiagnostics() {
    if (!diag.el) return;
    diag.el.innerHTML = '<div class="vtd-midi-backdrop" data-vtd-midi="close"></div>' + diagnosticsHtml();
  }

  async function fetchNativeDiagnostics() {
    try { diag.native = await req('/__desktop/midi/diagnostics'); } catch (_) { /* keep the previous data */ }
  }

  function collectDiagnostics() {
    const { profile, session } = profileSummary();
    const jogs = profile && Array.isArray(profile.mappings) ? profile.mappings.filter((m) => m.action === 'deck.jog' || m.action === 'deck.scratch')
      .map((m) => ({ id: m.id, action: m.action, deck: m.deck, type: m.type, channel: m.channel, number: m.number, role: m.jogRole || m.role,
        encoding: m.relativeEncoding || m.encoding, tpr: m.ticksPerRevolution, scale: m.scale })) : [];
    return {
      generatedAt: new Date().toISOString(),
      app: { version: root.VantzDesktopApp ? root.VantzDesktopApp.version : null, platform: B.platformText(root.navigator && root.navigator.userAgent) },
      transport: 'ALSA MIDI (native, sequencer); HID reserved',
      clock: getClock(),
      latencyMs: getLatencyStats(),
      session: session ? { code: session.code, label: session.label, deviceName: session.deviceName, profileId: session.profileId } : null,
      profile: profile ? { profileId: profile.profileId || profile.id || null, displayName: profile.displayName || null,
        source: profile.source || profile.listTier || null, mappings: Array.isArray(profile.mappings) ? profile.mappings.length : 0, jogs,
        jogCalibration: profile.jogCalibration || null } : null,
      native: diag.native,
      notSent: { count: state.notSent.count, last: state.notSent.last, why: NOT_SENT_TEXT },
      messages: state.rows.map((r) => ({ t: round(r.t, 2), dt: round(r.dt, 2), port: r.port, raw: hex(r.data),
        mapping: mappingIds(parsedOf(r.data)), actions: r.actions, latencyMs: round(r.lat, 3) })),
    };
  }

  async function copyDiagnostics() {
    const text = JSON.stringify(collectDiagnostics(), null, 2);
    let ok = false;
    try { await root.navigator.clipboard.writeText(text); ok = true; } catch (_) {
      try {
        const ta = root.document.createElement('textarea');
        ta.value = text;
        root.document.body.appendChild(ta);
        ta.select();
        ok = root.document.execCommand('copy');
        ta.remove();
      } catch (_e) { ok = false; }
    }
    diag.note = ok ? 'Diagnostics copied (no account, music or payment details).' : 'Copy failed.';
    redrawDiagnostics();
  }

  function closeDiagnostics() {
    if (diag.timer) clearInterval(diag.timer);
    diag.timer = null;
    if (diag.el) diag.el.remove();
    diag.el = null;
  }

  function openDiagnostics() {
    const doc = root.document;
    if (!doc || diag.el) return;
    diag.el = doc.createElement('div');
    diag.el.className = 'vtd-midi-diag';
    diag.el.addEventListener('click', (e) => {
      const t = e.target && e.target.closest ? e.target.closest('[data-vtd-midi]') : null;
      if (!t) return;
      const act = t.getAttribute('data-vtd-midi');
      if (act === 'close') closeDiagnostics();
      else if (act === 'pause') { state.paused = !state.paused; redrawDiagnostics(); }
      else if (act === 'clear') { state.rows = []; resetLatencyStats(); redrawDiagnostics(); }
      else if (act === 'rescan') rescan();
      else if (act === 'copy') copyDiagnostics();
    });
    doc.body.appendChild(diag.el);
    diag.ticks = 0;
    fetchNativeDiagnostics().then(redrawDiagnostics);
    redrawDiagnostics();
    diag.timer = setInterval(() => {
      if (++diag.ticks % 4 === 0) fetchNativeDiagnostics();
      redrawDiagnostics();
    }, 250);
  }

  // The DJ Controllers window speaks of browser MIDI; here MIDI is native.
  const WORDING = [
    ['.ctrl-modal__sub', 'Connect your controller in a few steps — Allow MIDI → Select → Map → Test.', 'Plug in your controller — Select → Map → Test. Controllers are read natively by ALSA.'],
    ['.ctrl-dl dt', 'Web MIDI', 'MIDI (native ALSA)'],
    ['.ctrl-dl dt', 'Permission / MIDI support', 'MIDI support'],
    ['h3', '1 · Allow MIDI in this browser', '1 · Turn on MIDI'],
    ['p', 'Chrome or Edge on a computer works best. When prompted, click Allow.',
      'Vantz Tolve DJ reads controllers through this computer\'s MIDI system (the ALSA sequencer). Plug in your controller, switch it on, then click Allow MIDI Access.'],
  ];
  const squash = (s) => String(s || '').replace(/\s+/g, ' ').trim();
  function reword(modal) {
    for (const [sel, from, to] of WORDING) for (const el of modal.querySelectorAll(sel)) if (squash(el.textContent) === from) el.textContent = to;
    const present = midiPresent(state.snapshot);
    const step = present ? 'MIDI ready (native)' : NO_MIDI;
    for (const el of modal.querySelectorAll('[data-el="ctrl-browser-status"]')) {
      const label = el.previousSibling;
      if (label && label.nodeType === 3 && squash(label.textContent) === 'Browser MIDI:') label.textContent = 'MIDI: ';
      if (!present && el.textContent !== NO_MIDI) el.textContent = NO_MIDI;
    }
    for (const li of modal.querySelectorAll('.ctrl-steps li')) {
      if (squash(li.textContent) !== '1 Allow MIDI') continue;
      const num = li.firstElementChild;
      li.textContent = '';
      if (num) { num.textContent = '1'; li.appendChild(num); li.appendChild(root.document.createTextNode(' ' + step)); } else li.textContent = '1 ' + step;
    }
  }

  function addMonitorButton() {
    const doc = root.document;
    const modal = doc && doc.querySelector('.vantz-controllers-modal, #vantz-controllers-modal');
    if (!modal) return;
    reword(modal);
    if (!modal.__vtdWords && typeof root.MutationObserver === 'function') {
      modal.__vtdWords = true;
      new root.MutationObserver(() => reword(modal)).observe(modal, { childList: true, subtree: true, characterData: true });
    }
    if (modal.querySelector('[data-vtd-midi-monitor]')) return;
    const close = modal.querySelector('[data-act="ctrl-close"], .ctrl-modal__close, [aria-label="Close"]');
    const btn = doc.createElement('button');
    btn.type = 'button';
    btn.setAttribute('data-vtd-midi-monitor', '1');
    btn.textContent = 'MIDI monitor';
    btn.title = 'Controller diagnostics: raw MIDI, timing, mapping, latency (Ctrl+Shift+M)';
    btn.addEventListener('click', openDiagnostics);
    if (close && close.parentNode) close.parentNode.insertBefore(btn, close); else modal.appendChild(btn);
  }

  function wrapControllerPanel() {
    const C = root.VantzStudioController;
    if (!C) return;
    B.wrapOnce(C.prototype, 'openControllerPanel', (own) => function () {
      const r = own.apply(this, arguments);
      setTimeout(addMonitorButton, 0);
      return r;
    });
  }

  const CSS = '.vtd-midi-diag{position:fixed;inset:0;z-index:9500}.vtd-midi-backdrop{position:absolute;inset:0;background:rgba(0,0,0,.55)}'
    + '.vtd-midi-box{position:absolute;inset:5% 8%;overflow:auto;background:#121212;color:#ddd;padding:12px;border-radius:8px;font:12px/1.4 "JetBrains Mono",monospace}'
    + '.vtd-midi-box header{display:flex;gap:6px;align-items:center}.vtd-midi-box h3{flex:1;margin:0}.vtd-midi-box table{width:100%;border-collapse:collapse;margin-top:8px}'
    + '.vtd-midi-box td,.vtd-midi-box th{border-bottom:1px solid #2a2a2a;padding:2px 4px;text-align:left}';

  function boot() {
    refuseWebMidi();
    wrapValidate();
    const doc = root.document;
    if (doc && typeof doc.addEventListener === 'function') {
      doc.addEventListener('keydown', (e) => {
        if (e.ctrlKey && e.shiftKey && String(e.key).toLowerCase() === 'm') { e.preventDefault(); if (diag.el) closeDiagnostics(); else openDiagnostics(); }
        else if (e.key === 'Escape' && diag.el) closeDiagnostics();
      });
      const ready = () => { patchStudio(); wrapControllerPanel(); };
      if (doc.readyState === 'loading') doc.addEventListener('DOMContentLoaded', ready); else ready();
      if (doc.head) { const css = doc.createElement('style'); css.id = 'vtd-midi-css'; css.textContent = CSS; doc.head.appendChild(css); }
    }
    if (typeof root.addEventListener === 'function') root.addEventListener('pagehide', () => { if (state.started) sendStop(); });
    B.onWebMessage('vantzMidi', onMidi);
  }

  root.VantzMidiManager = manager;
  root.VantzDesktopMidi = {
    openDiagnostics, collectDiagnostics, latencyStats: getLatencyStats, rows: () => state.rows.map((r) => ({ ...r, actions: r.actions.slice() })),
    _internal: { state, clock, onMidi, applySnapshot, amendPatch, probe, patchStudio, reword, ping },
  };
  boot();
})(typeof window !== 'undefined' ? window : globalThis);
