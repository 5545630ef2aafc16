// An observation panel for one controller, the Pioneer DDJ-SB3: while a
// named physical test runs it records the SB3's raw jog and touch messages
// before mapping, what the mapper made of them, the deck actions and
// engine scratch calls they caused, and both decks' scratch state every
// 25 ms, so a slow platter turn that stays silent can be followed from
// wheel to read head. It changes nothing it watches. It does nothing at all
// unless the page address has ddjAudit=1, and what it captured leaves the
// page only when the DJ downloads it.
(function (root) {
  'use strict';

  const loc = root.location;
  let enabled = false;
  try { enabled = !!loc && new URLSearchParams(loc.search || '').get('ddjAudit') === '1'; } catch (_) { enabled = false; }
  if (!enabled) return;

  const VERSION = 'ddj-sb3-root-audit-1';
  const TESTS = Object.freeze([
    '01 Touch platter top without moving', '02 Release platter top', '03 Platter top extremely slow clockwise',
    '04 Platter top extremely slow counter-clockwise', '05 Platter top medium speed', '06 Platter top fast (currently audible)',
    '07 Outer wheel edge slowly', '08 Outer wheel edge quickly', '09 Slow-to-fast audible boundary sweep',
  ]);
  const RELEVANT = new Set([33, 34, 35, 53, 54]);
  const SB3_PORT = /DDJ[-_ ]?SB3/i;
  const AFTER_MS = [25, 50, 100, 250, 650];
  const HOOK_RETRY_MS = 250;
  const SAMPLE_MS = 25;
  const PANEL_MS = 100;
  const MAX_EVENTS = 20000;
  const MAX_TIMELINE = 24000;  // ten minutes at 25 ms

  const isObject = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
  const fn = (o, name) => !!o && typeof o[name] === 'function';
  const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : null);
  const perfNow = () => (root.performance && fn(root.performance, 'now') ? root.performance.now() : Date.now());
  const safe = (f, fallback = null) => { try { return f(); } catch (_) { return fallback; } };
  // Plain data only: what a hook receives may hold functions or cycles.
  const data = (v) => safe(() => JSON.parse(JSON.stringify(v === undefined ? null : v)), null);
  const hex2 = (b) => (b & 0xff).toString(16).padStart(2, '0');

  const state = {
    version: VERSION, page: String(loc.href), openedAt: new Date().toISOString(), tests: [], events: [],
    boundary: { lastNoSoundEventId: null, firstAudibleEventId: null },
  };
  const run = { test: null, sampler: null, ticks: new Map(), handling: null, lastJog: new Map(), eventSeq: 0, testSeq: 0 };

  // ---- what is read -------------------------------------------------------------------

  const studio = () => root.__vantzStudio || null;
  const engine = () => { const s = studio(); return s && s.engine ? s.engine : null; };
  const engineDeck = (n) => { const e = engine(); return e && fn(e, 'deck') ? safe(() => e.deck('deck' + n)) : null; };

  function deckState(n) {
    const d = engineDeck(n);
    const diag = d && fn(d, 'scratchDiag') ? safe(() => d.scratchDiag()) || {} : {};
    const api = root.VantzDeckActions;
    const platter = fn(api, 'getPlatterState') ? safe(() => api.getPlatterState(n)) : null;
    const s = studio();
    const angle = s && isObject(s.vinylAngles) ? num(s.vinylAngles['deck' + n]) : null;
    const vinyl = safe(() => root.document.querySelector(`[data-el="deck"][data-deck="deck${n}"] [data-el="vinyl"]`));
    return {
      deckId: 'deck' + n, available: !!d, scratchActive: d ? !!d.scratchActive : null,
      hardwareTouchHold: platter ? !!platter.touch : null, scratchMode: diag.mode || null, scratchRate: d ? num(d.scratchRate) : null,
      useVinylWorklet: d && typeof d.useVinyl === 'boolean' ? d.useVinyl : null, offsetSec: d ? num(d.offsetSec) : null,
      readHeadSamples: num(diag.playheadSample), gestureTargetSamples: num(diag.gestureTarget), renderRate: num(diag.renderRate),
      gestureRate: num(diag.gestureRate), correctionRate: num(diag.correctionRate), positionErrorSamples: num(diag.positionError),
      touchState: diag.touchState || null, worklet: diag.worklet || null, workletRms: num(diag.rms), visualAngleDeg: angle,
      visualTransform: vinyl ? vinyl.style.transform || null : null,
    };
  }

  function activeProfile() {
    const m = root.VantzMidiMapper;
    const p = fn(m, 'getProfile') ? safe(() => m.getProfile()) : null;
    if (!isObject(p)) return null;
    return {
      id: p.profileId || p.id || null, displayName: p.displayName || null, source: p.source || null, listTier: p.listTier || null,
      compatibility: p.compatibility || null, jogCalibration: data(p.jogCalibration || null), rows: data(Array.isArray(p.mappings) ? p.mappings : []),
    };
  }
  const profileRows = () => { const p = fn(root.VantzMidiMapper, 'getProfile') ? safe(() => root.VantzMidiMapper.getProfile()) : null; return isObject(p) && Array.isArray(p.mappings) ? p.mappings : []; };
  function sessionStatus() {
    const s = root.VantzControllerSession;
    return fn(s, 'getStatus') ? data(safe(() => s.getStatus())) : null;
  }
  function devices() {
    const m = root.VantzMidiManager;
    const snap = fn(m, 'getDevices') ? safe(() => m.getDevices()) : null;
    const ports = snap ? [].concat(snap.inputs || [], snap.outputs || []) : [];
    return data(ports.filter((p) => isObject(p) && SB3_PORT.test(String(p.name || '')))
      .map((p) => ({ id: p.id, name: p.name, manufacturer: p.manufacturer, type: p.type, state: p.state })));
  }
  const audioTime = () => { const e = engine(); return e && e.ctx ? num(e.ctx.currentTime) : null; };
  // The id a Test My Controller run in this page publishes, so both records join up.
  function testSessionId() {
    const t = root.VantzControllerTestSession;
    return isObject(t) && typeof t.id === 'string' && t.id ? t.id : null;
  }

  // ---- events -------------------------------------------------------------------------

  const rowType = (t) => (t === 'note_off' ? 'note' : t);
  function decode(bytes) {
    const status = bytes[0] & 0xff;
    const hi = status & 0xf0;
    const value = bytes.length > 2 ? bytes[2] & 0x7f : 0;
    const type = hi === 0x90 ? (value === 0 ? 'note_off' : 'note') : hi === 0x80 ? 'note_off' : hi === 0xb0 ? 'cc' : null;
    return { status, type, channel: status < 0xf0 ? status & 0x0f : null, number: bytes.length > 1 ? bytes[1] & 0x7f : null, value,
      statusClass: '0x' + hex2(hi) };
  }

  function candidates(ev) {
    const M = root.VantzMidiMapper;
    return profileRows().filter((r) => isObject(r) && rowType(r.type === 'note_on' ? 'note' : r.type) === rowType(ev.type)
      && (Number(r.channel) || 0) === ev.channel && Number(r.number) === ev.number).map((r) => {
      const jog = r.action === 'deck.jog' || r.control === 'jog';
      const enc = r.relativeEncoding || r.encoding || (jog ? 'offset64' : null);
      const scale = num(Number(r.scale)) !== null ? Number(r.scale) : 1;
      const delta = (r.relative || jog) && ev.type === 'cc' && fn(M, 'relativeDelta') ? safe(() => M.relativeDelta(ev.rawValue, enc) * scale) : null;
      return { id: r.id || null, action: r.action || null, deck: num(r.deck), control: r.control || null, jogRole: r.jogRole || r.role || null,
        relativeEncoding: enc, ticksPerRevolution: num(r.ticksPerRevolution), decodedSignedDelta: num(delta) };
    });
  }

  function isSb3(portName) { return !portName || SB3_PORT.test(String(portName)); }

  // A raw message while a test runs, from the SB3 (or an unnamed port): a new event.
  function recordMessage(env) {
    const t = run.test;
    if (!t || !env || !env.data || !isSb3(env.portName) || state.events.length >= MAX_EVENTS) return null;
    const bytes = Array.from(env.data).map((b) => Number(b) & 0xff);
    if (!bytes.length) return null;
    const d = decode(bytes);
    if (!d.type) return null;
    const ev = {
      id: 'midi-' + (++run.eventSeq), testId: t.id, capturedPreMapping: true, midiTimeStamp: num(env.timeStamp), receivedPerformanceNow: perfNow(),
      statusByte: d.status, statusHex: hex2(d.status), statusClass: d.statusClass, channel: d.channel, type: d.type, number: d.number,
      rawValue: d.value, bytes, portId: env.portId || null, portName: env.portName || null, manufacturer: env.manufacturer || null,
      source: env.source || null, activeProfileId: (activeProfile() || {}).id || null, mappingCandidates: [], mapperResult: null, mapperError: null,
      invocations: [], engineCalls: [], beforeMappingDeckState: null, afterMappingDeckState: null, mappedAction: null, jogRole: null,
      decodedSignedDelta: null, accumulatedTicks: null, ticksPerRevolution: null, deltaDeg: null, sampleDelta: null, calculatedRate: null,
      authorityMode: null, scratchState: null, readHeadChangeImmediate: null, visualPlatterChangeImmediate: null,
    };
    ev.mappingCandidates = candidates(ev);
    state.events.push(ev);
    t.eventIds.push(ev.id);
    return ev;
  }

  // The event a message already made, among the current test's last 8.
  function findEvent(env) {
    const t = run.test;
    if (!t) return null;
    const bytes = env && env.data ? Array.from(env.data).map((b) => Number(b) & 0xff).join(',') : '';
    const ids = new Set(t.eventIds.slice(-8));
    for (let i = state.events.length - 1; i >= 0 && i >= state.events.length - 8; i--) {
      const ev = state.events[i];
      if (ids.has(ev.id) && ev.midiTimeStamp === num(env.timeStamp) && ev.bytes.join(',') === bytes) return ev;
    }
    return null;
  }
  const eventDeck = (ev) => { const c = ev.mappingCandidates.find((r) => r.deck); return c ? c.deck : 1; };

  function authorityFor(action, role, tpr) {
    if (action === 'deck.scratch') return 'TOUCH_GATE';
    if (role === 'wheelSide' || role === 'platterNonVinyl') return 'BEND_ONLY';
    return tpr > 0 ? 'POSITION_AUTH' : 'VELOCITY_ONLY';
  }

  function noteInvocation(ev, action, params) {
    if (action !== 'deck.jog' && action !== 'deck.scratch') return;
    const p = isObject(params) ? params : {};
    const deck = num(Number(p.deck)) || eventDeck(ev);
    const role = p.jogRole || p.role || (ev.mappingCandidates[0] && ev.mappingCandidates[0].jogRole) || null;
    const tpr = num(p.ticksPerRevolution) !== null ? p.ticksPerRevolution : (ev.mappingCandidates[0] && ev.mappingCandidates[0].ticksPerRevolution) || null;
    const delta = num(p.delta);
    ev.mappedAction = action;
    ev.jogRole = role;
    ev.decodedSignedDelta = delta;
    ev.ticksPerRevolution = tpr;
    ev.authorityMode = authorityFor(action, role, tpr);
    if (action === 'deck.jog' && delta !== null) {
      const key = deck + '|' + role + '|' + ev.number;
      const sum = (run.ticks.get(key) || 0) + delta;
      run.ticks.set(key, sum);
      ev.accumulatedTicks = sum;
      run.lastJog.set(deck, ev);
    }
  }

  function noteEngineCall(n, method, args, before, after, error) {
    const ev = run.handling || run.lastJog.get(n);
    if (!ev || !run.test || ev.testId !== run.test.id) return;
    ev.engineCalls.push({ method, performanceNow: perfNow(), args: data(args), before, after, error });
    if (method === 'scratchMove') {
      const opts = isObject(args[2]) ? args[2] : {};
      ev.deltaDeg = num(args[0]);
      ev.calculatedRate = num(args[1]);
      ev.sampleDelta = num(opts.sampleDelta);
      ev.authorityMode = ev.sampleDelta !== null || opts.target !== undefined || (ev.deltaDeg !== null && ev.deltaDeg !== 0) ? 'POSITION_AUTH' : 'VELOCITY_ONLY';
    } else if (method === 'scratchJog') ev.authorityMode = 'BEND_ONLY';
    ev.scratchState = { active: after.scratchActive, touchHold: after.hardwareTouchHold, touchState: after.touchState };
    const diff = (a, b) => (a !== null && b !== null ? b - a : null);
    ev.readHeadChangeImmediate = diff(before.readHeadSamples, after.readHeadSamples);
    ev.visualPlatterChangeImmediate = diff(before.visualAngleDeg, after.visualAngleDeg);
  }

  // ---- hooks --------------------------------------------------------------------------

  const hooks = { bus: false, mapper: false, actions: false, decks: new Set() };
  let retry = null;

  function installHooks() {
    const bus = root.VantzControllerBus;
    if (!hooks.bus && fn(bus, 'onMessage')) { bus.onMessage(recordMessage); hooks.bus = true; }
    const mapper = root.VantzMidiMapper;
    if (!hooks.mapper && fn(mapper, 'handleMessage')) {
      const original = mapper.handleMessage;
      mapper.handleMessage = function (env) {
        const ev = run.test && isSb3(env && env.portName) ? findEvent(env) || recordMessage(env) : null;
        if (!ev) return original.apply(this, arguments);
        const n = eventDeck(ev);
        ev.beforeMappingDeckState = deckState(n);
        const outer = run.handling;
        run.handling = ev;
        try {
          const r = original.apply(this, arguments);
          ev.mapperResult = data(r);
          return r;
        } catch (err) {
          ev.mapperError = String((err && err.message) || err);
          throw err;
        } finally {
          run.handling = outer;
          ev.afterMappingDeckState = deckState(n);
        }
      };
      hooks.mapper = true;
    }
    const api = root.VantzDeckActions;
    if (!hooks.actions && fn(api, 'invoke')) {
      const original = api.invoke;
      api.invoke = function (action, params) {
        const ev = run.handling;
        if (!ev) return original.apply(this, arguments);
        const n = isObject(params) && num(Number(params.deck)) ? Number(params.deck) : eventDeck(ev);
        const before = deckState(n);
        const r = original.apply(this, arguments);
        ev.invocations.push({ performanceNow: perfNow(), action: String(action), params: data(params), before, after: deckState(n), result: data(r) });
        noteInvocation(ev, String(action), params);
        return r;
      };
      hooks.actions = true;
    }
    for (let n = 1; n <= 4; n++) {
      const d = engineDeck(n);
      if (!d || hooks.decks.has(n)) continue;
      hooks.decks.add(n);
      for (const method of ['scratchMove', 'scratchJog', 'setScratch']) {
        if (!fn(d, method)) continue;
        const original = d[method];
        d[method] = function () {
          const args = Array.from(arguments);
          const watching = !!run.test;
          const before = watching ? deckState(n) : null;
          try {
            const r = original.apply(this, arguments);
            if (watching) noteEngineCall(n, method, args, before, deckState(n), null);
            return r;
          } catch (err) {
            if (watching) noteEngineCall(n, method, args, before, deckState(n), String((err && err.message) || err));
            throw err;
          }
        };
      }
    }
    // Every engine deck the studio has (four in four-deck layouts), at least two.
    const e = engine();
    const deckCount = e && fn(e, 'deckIds') ? Math.min(4, safe(() => e.deckIds().length, 2)) : 2;
    const done = hooks.bus && hooks.mapper && hooks.actions && hooks.decks.size >= Math.max(2, deckCount);
    if (done && retry) { clearInterval(retry); retry = null; }
    return done;
  }

  // ---- tests --------------------------------------------------------------------------

  function sample() {
    const t = run.test;
    if (!t || t.timeline.length >= MAX_TIMELINE) return;
    t.timeline.push({ performanceNow: perfNow(), audioTime: audioTime(), decks: { 1: deckState(1), 2: deckState(2) } });
  }

  function stopTest(audibility, note) {
    const t = run.test;
    if (!t) return null;
    if (run.sampler) { clearInterval(run.sampler); run.sampler = null; }
    sample();
    t.stoppedAt = new Date().toISOString();
    t.stopPerformanceNow = perfNow();
    t.audibility = ['none', 'heard', 'not_applicable', 'not_marked'].includes(audibility) ? audibility : 'not_marked';
    t.note = typeof note === 'string' ? note.slice(0, 2000) : '';
    run.test = null;
    return t;
  }

  function startTest(label) {
    if (run.test) stopTest('not_marked', 'superseded by next test');
    installHooks();
    const t = {
      id: 'test-' + (++run.testSeq), label: String(label || TESTS[0]).slice(0, 200), startedAt: new Date().toISOString(), startPerformanceNow: perfNow(),
      stoppedAt: null, stopPerformanceNow: null, audibility: null, note: '', activeProfile: activeProfile(), sessionStatus: sessionStatus(),
      devices: devices(), eventIds: [], timeline: [],
    };
    state.tests.push(t);
    run.test = t;
    run.ticks.clear();
    run.lastJog.clear();
    sample();
    run.sampler = setInterval(sample, SAMPLE_MS);
    return t;
  }

  const lastRelevant = () => { for (let i = state.events.length - 1; i >= 0; i--) if (RELEVANT.has(state.events[i].number)) return state.events[i]; return null; };
  function markLastNoSound() { const ev = lastRelevant(); state.boundary.lastNoSoundEventId = ev ? ev.id : null; return ev ? ev.id : null; }
  function markFirstAudible() { const ev = lastRelevant(); state.boundary.firstAudibleEventId = ev ? ev.id : null; return ev ? ev.id : null; }

  // ---- export -------------------------------------------------------------------------

  function later(ev, n) {
    const t = state.tests.find((x) => x.id === ev.testId);
    const before = ev.beforeMappingDeckState;
    const out = {};
    for (const ms of AFTER_MS) {
      const at = ev.receivedPerformanceNow + ms;
      const entry = t ? t.timeline.find((x) => x.performanceNow >= at) : null;
      const s = entry ? entry.decks[n] || null : null;
      const diff = (k) => (s && before && s[k] !== null && before[k] !== null ? s[k] - before[k] : null);
      out[ms + 'ms'] = { state: s, readHeadChange: diff('readHeadSamples'), platterAngleChange: diff('visualAngleDeg') };
    }
    return out;
  }

  function exportPayload() {
    const events = state.events.map((ev) => ({ ...ev, after: later(ev, eventDeck(ev)) }));
    const byId = (id) => events.find((e) => e.id === id) || null;
    return data({
      auditVersion: VERSION, controllerTestSessionId: testSessionId(), exportedAt: new Date().toISOString(), openedAt: state.openedAt, page: state.page,
      userAgent: root.navigator ? root.navigator.userAgent : null, crossOriginIsolated: !!root.crossOriginIsolated, activeProfileAtExport: activeProfile(),
      sessionStatus: sessionStatus(), devices: devices(),
      boundary: { ...state.boundary, slowEvent: byId(state.boundary.lastNoSoundEventId), fastEvent: byId(state.boundary.firstAudibleEventId) },
      tests: state.tests, events,
    });
  }

  const fileName = (iso) => 'ddj-sb3-root-audit-' + String(iso).replace(/[:.]/g, '-') + '.json';

  // The only way the capture leaves the page: a file the DJ saves.
  function download() {
    const doc = root.document;
    const payload = exportPayload();
    const name = fileName(payload.exportedAt);
    if (!doc || typeof root.Blob !== 'function' || !root.URL || !fn(root.URL, 'createObjectURL')) return { ok: false, name };
    const url = root.URL.createObjectURL(new root.Blob([JSON.stringify(payload, null, 2)], { type: 'application/json' }));
    const a = doc.createElement('a');
    a.href = url;
    a.download = name;
    a.hidden = true;
    doc.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(() => root.URL.revokeObjectURL(url), 10000);
    return { ok: true, name };
  }

  function reset(options) {
    const ask = !(options && options.confirm === false);
    if (ask && fn(root, 'confirm') && !root.confirm('Reset the DDJ-SB3 audit capture?')) return false;
    if (run.sampler) { clearInterval(run.sampler); run.sampler = null; }
    run.test = null;
    run.handling = null;
    run.ticks.clear();
    run.lastJog.clear();
    state.tests = [];
    state.events = [];
    state.boundary = { lastNoSoundEventId: null, firstAudibleEventId: null };
    return true;
  }

  // ---- the panel ----------------------------------------------------------------------

  let panel = null;
  function jogRowLines() {
    return profileRows().filter((r) => isObject(r) && (r.action === 'deck.jog' || r.action === 'deck.scratch' || r.control === 'jog'))
      .map((r) => `${r.id}: ch${(Number(r.channel) || 0) + 1} ${String(r.type || '').toUpperCase()}${r.number} ${r.action} role=${r.jogRole || r.role || 'NONE'} tpr=${num(r.ticksPerRevolution) || '—'}`);
  }
  function panelText() {
    const t = run.test;
    const last = lastRelevant();
    const rows = jogRowLines();
    return [
      'Jog rows: ' + (rows.length ? '' : 'none'), ...rows.map((l) => '  ' + l),
      t ? 'RECORDING · ' + t.label : 'Not recording',
      `Tests ${state.tests.length} · events ${state.events.length}` + (t ? ` · this test ${t.eventIds.length}` : ''),
      'Boundary: last no-sound ' + (state.boundary.lastNoSoundEventId || '—') + ' · first audible ' + (state.boundary.firstAudibleEventId || '—'),
      'Last relevant: ' + (last ? `${last.id} ${last.statusHex} #${last.number} v=${last.rawValue}` : '—'),
    ].join('\n');
  }
  function buildPanel() {
    const doc = root.document;
    if (!doc || !doc.body || panel) return;
    panel = doc.createElement('div');
    panel.className = 'vantz-ddj-audit';
    panel.setAttribute('role', 'region');
    panel.setAttribute('aria-label', 'DDJ-SB3 root audit');
    panel.style.cssText = 'position:fixed;right:8px;bottom:8px;z-index:9500;width:430px;max-height:60vh;overflow:auto;padding:8px;background:#101010e8;'
      + 'color:#d8f5d0;border:1px solid #3a5;border-radius:6px;font:11px/1.35 ui-monospace,monospace';
    const h = doc.createElement('b');
    h.textContent = 'DDJ-SB3 ROOT AUDIT · observation only';
    const select = doc.createElement('select');
    select.setAttribute('data-audit', 'test');
    for (const label of TESTS) { const o = doc.createElement('option'); o.value = label; o.textContent = label; select.appendChild(o); }
    const note = doc.createElement('input');
    note.type = 'text';
    note.placeholder = 'Note';
    note.setAttribute('data-audit', 'note');
    const buttons = doc.createElement('div');
    const button = (label, key, act) => {
      const b = doc.createElement('button');
      b.type = 'button';
      b.textContent = label;
      b.setAttribute('data-audit', key);
      b.addEventListener('click', () => act());
      buttons.appendChild(b);
    };
    button('Start test', 'start', () => startTest(select.value));
    button('Stop · NO sound', 'stop-none', () => stopTest('none', note.value));
    button('Stop · HEARD sound', 'stop-heard', () => stopTest('heard', note.value));
    button('Stop · N/A', 'stop-na', () => stopTest('not_applicable', note.value));
    button('Mark last NO-SOUND event (N)', 'mark-no-sound', markLastNoSound);
    button('Mark first AUDIBLE event (A)', 'mark-audible', markFirstAudible);
    button('Download JSON', 'download', download);
    button('Reset capture', 'reset', () => reset());
    const pre = doc.createElement('pre');
    pre.style.cssText = 'margin:6px 0 0;white-space:pre-wrap';
    panel.append(h, doc.createElement('br'), select, note, buttons, pre);
    doc.body.appendChild(panel);
    const paint = () => { const text = panelText(); if (pre.textContent !== text) pre.textContent = text; };
    paint();
    setInterval(paint, PANEL_MS);
  }

  function onKey(e) {
    if (e.ctrlKey || e.metaKey || e.altKey || e.shiftKey) return;
    const t = e.target;
    if (t && (t.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(t.tagName || ''))) return;
    const k = String(e.key || '').toLowerCase();
    if (k === 'n') markLastNoSound();
    else if (k === 'a') markFirstAudible();
  }

  if (!installHooks()) retry = setInterval(installHooks, HOOK_RETRY_MS);
  if (fn(root, 'addEventListener')) root.addEventListener('keydown', onKey, true);
  const doc = root.document;
  if (doc && doc.readyState === 'loading') doc.addEventListener('DOMContentLoaded', buildPanel, { once: true });
  else buildPanel();

  root.VantzDDJSB3Audit = {
    version: VERSION,
    get state() { return state; },
    startTest,
    stopTest,
    markLastNoSound,
    markFirstAudible,
    exportPayload,
    download,
    reset,
    activeProfile,
    TESTS,
    fileName,
  };
})(typeof window !== 'undefined' ? window : globalThis);
