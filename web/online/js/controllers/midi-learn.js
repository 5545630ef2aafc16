// MIDI learn: the next message from the hardware becomes a deck action. On a
// controller without a package it edits profile rows that become a learned
// user profile; with a package each capture goes into an overlay draft and
// the factory mapping and definition are never touched. A jog wheel is never
// learned as anything else: jog-like input hands over to jog setup.
(function (root) {
  'use strict';

  const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
  const safe = (f) => { try { return f(); } catch (_) { return undefined; } };
  const mapper = () => root.VantzMidiMapper || null;
  const workflows = () => root.VantzMappingWorkflows || null;
  const JOG_WINDOW_MS = 220;
  const ABS_WINDOW_MS = 180;
  const ANALOG_RE = /pitch|fader|volume|crossfader|eq_|filter|gain|wet|value/;

  const state = {
    target: null, onCapture: null, onJog: null, jogHandler: null, collected: [], timer: null,
    rows: [], learned: false, pkg: null, pkgLearned: [], draft: null,
  };

  const isJogTarget = (t) => /jog/.test(t.action || '') || t.control === 'jog';
  const isTouchTarget = (t) => t.action === 'deck.scratch' || t.control === 'scratch_touch' || t.control === 'touch';
  function isAbsoluteTarget(t) {
    if (t.relative || isJogTarget(t) || isTouchTarget(t)) return false;
    return t.control === 'fader' || t.control === 'knob' || ANALOG_RE.test(String(t.action || ''));
  }
  function guessControl(t, msg) {
    if (t.control) return t.control;
    if (msg.type === 'note') return 'button';
    const a = String(t.action || '');
    if (/jog|scratch/.test(a)) return 'jog';
    if (/pitch|fader|volume|crossfader/.test(a)) return 'fader';
    return 'knob';
  }

  function stopListening() {
    if (state.timer) clearTimeout(state.timer);
    state.timer = null;
    state.collected = [];
    const m = mapper();
    if (m && typeof m.setLearnHandler === 'function') safe(() => m.setLearnHandler(null));
  }
  function finish(row, msg, info) {
    const cb = state.onCapture;
    state.target = null; state.onCapture = null; state.onJog = null;
    stopListening();
    if (cb) safe(() => cb(row, msg, info || {}));
  }

  function pioneerContext(msg) {
    const m = mapper();
    return m && typeof m.isPioneerHiResContext === 'function' && safe(() => m.isPioneerHiResContext({ portName: msg.portName }, null, null));
  }
  // The first message per number; an MSB whose LSB partner came too wins; a
  // lone Pioneer LSB moves to its MSB; else the first.
  function bestAbsolute(list) {
    const ccs = [];
    const seen = new Set();
    for (const m of list) {
      if (m.type !== 'cc') continue;
      const k = m.channel + ':' + m.number;
      if (!seen.has(k)) { seen.add(k); ccs.push(m); }
    }
    if (!ccs.length) return list[0] || null;
    const msb = ccs.find((m) => m.number < 0x20 && seen.has(m.channel + ':' + (m.number + 0x20)));
    if (msb) return msb;
    const first = ccs[0];
    if (first.number >= 0x20 && first.number <= 0x3f && pioneerContext(first)) return { ...first, number: first.number - 0x20 };
    return first;
  }

  function conflictFor(t, msg) {
    return state.rows.find((r) => r.type === msg.type && (r.channel || 0) === msg.channel && r.number === msg.number
      && !(r.action === t.action && (r.deck || null) === (t.deck || null) && (r.padIndex || null) === (t.padIndex || null))) || null;
  }
  function confirmReplace(row) {
    const label = workflows() ? workflows().actionLabel(row.action) : row.action;
    const ask = typeof root.confirm === 'function' ? root.confirm : null;
    return ask ? !!safe(() => ask('This control is already mapped to “' + label + '”. Replace that mapping?')) : true;
  }

  function bindRow(msg) {
    const t = state.target;
    const conflict = conflictFor(t, msg);
    if (conflict && !confirmReplace(conflict)) return false;
    const control = guessControl(t, msg);
    const jog = control === 'jog';
    let row = {
      id: 'learn-' + Date.now(), action: t.action, type: msg.type, channel: msg.channel, number: msg.number,
      deck: t.deck !== undefined ? t.deck : null, padIndex: t.padIndex !== undefined ? t.padIndex : null, control,
      relative: jog || !!t.relative, valueMin: 0, valueMax: 127,
    };
    if (!jog && t.relativeEncoding) row.relativeEncoding = t.relativeEncoding;
    if (jog) { row.sensitivity = 0.4; row.calibrationStatus = 'required'; } else if (t.sensitivity !== undefined) row.sensitivity = t.sensitivity;
    if (t.rangeMin !== undefined) row.rangeMin = t.rangeMin;
    if (t.rangeMax !== undefined) row.rangeMax = t.rangeMax;
    if (t.delta !== undefined) row.delta = t.delta;
    if (t.momentary !== undefined) row.momentary = t.momentary;
    const m = mapper();
    if (m && typeof m.coerceAbsoluteMapping === 'function') row = safe(() => m.coerceAbsoluteMapping(row, { device: { name: msg.portName } })) || row;
    state.rows = state.rows.filter((r) => r !== conflict && !(r.action === row.action && r.deck === row.deck && r.padIndex === row.padIndex && !r.twin));
    state.rows.push(row);
    const twin = jog && row.type === 'cc' && m && typeof m.pioneerJogTwinNumber === 'function' ? m.pioneerJogTwinNumber(row.number) : null;
    if (twin !== null && twin !== undefined) state.rows.push({ ...row, id: row.id + '-twin', number: twin, twin: true });
    state.learned = true;
    finish(row, msg, { conflict: conflict || null });
    return true;
  }

  function captureIntoPackage(msg) {
    const w = workflows();
    const t = state.target;
    const r = w.learnIntoDraft(state.draft, msg, t);
    if (r.jogSetup) {
      const info = { jogLike: true, reason: 'unknown-jog', channel: msg.channel, number: msg.number, deck: t.deck || null, spec: null, error: r.error };
      tellJog(info);
      return finish(null, msg, info);
    }
    if (r.ok && !r.unchanged) state.pkgLearned.push({ control: r.control, kind: r.kind, action: t.action, label: t.label || '', deck: t.deck || null, time: Date.now() });
    finish(null, msg, r);
  }

  function tellJog(info) {
    for (const f of [state.onJog, state.jogHandler]) if (typeof f === 'function') safe(() => f(info));
  }

  function decide() {
    state.timer = null;
    const t = state.target;
    const list = state.collected.slice();
    state.collected = [];
    if (!t || !list.length) return;
    const w = workflows();
    if (w && !isJogTarget(t) && !isTouchTarget(t)) {
      const jog = w.detectJogLike(list);
      if (jog.jogLike) {
        const info = { ...jog, deck: t.deck || null, spec: { type: 'cc', channel: jog.channel, number: jog.number } };
        tellJog(info);
        return finish(null, list[list.length - 1], info);
      }
    }
    const pick = isAbsoluteTarget(t) ? bestAbsolute(list) : list[0];
    if (state.draft && w) return captureIntoPackage(pick);
    if (!bindRow(pick)) state.collected = [];
  }

  function onMessage(raw) {
    const t = state.target;
    if (!t || !isObject(raw)) return;
    const msg = { type: raw.type, channel: raw.channel || 0, number: raw.number, value: raw.value, portName: raw.portName || '' };
    if (msg.type === 'note_off' || (msg.type === 'note' && !msg.value)) return;
    if (isJogTarget(t) && (msg.type === 'note' || (msg.type === 'cc' && msg.value === 64))) return;
    if (isTouchTarget(t) && msg.type === 'cc') return;
    const w = workflows();
    const windowed = w ? !isJogTarget(t) && !isTouchTarget(t) : isAbsoluteTarget(t) && msg.type === 'cc';
    if (!windowed) {
      if (state.draft && w) return captureIntoPackage(msg);
      return void bindRow(msg);
    }
    state.collected.push(msg);
    if (!state.timer) state.timer = setTimeout(decide, w ? JOG_WINDOW_MS : ABS_WINDOW_MS);
  }

  function start(target, onCapture, options) {
    if (!isObject(target) || typeof target.action !== 'string') return false;
    stopListening();
    state.target = { ...target };
    state.onCapture = typeof onCapture === 'function' ? onCapture : null;
    state.onJog = isObject(options) && typeof options.onJogDetected === 'function' ? options.onJogDetected : null;
    const m = mapper();
    if (m && typeof m.setLearnHandler === 'function') m.setLearnHandler(onMessage);
    return true;
  }
  function cancel() { state.target = null; state.onCapture = null; state.onJog = null; stopListening(); }

  function findConflict(type, channel, number) {
    return state.rows.find((r) => r.type === type && (r.channel || 0) === (channel || 0) && r.number === number) || null;
  }
  function stateForAction(t) {
    if (state.target && t && state.target.action === t.action && (state.target.deck || null) === (t.deck || null)) return 'waiting';
    const rows = state.rows.filter((r) => t && r.action === t.action && (r.deck || null) === (t.deck || null) && (r.padIndex || null) === (t.padIndex || null));
    if (!rows.length) return 'unmapped';
    return rows.some((r) => state.rows.some((o) => o !== r && !o.twin && o.type === r.type && o.channel === r.channel && o.number === r.number && o.action !== r.action)) ? 'conflict' : 'mapped';
  }

  const today = () => new Date().toISOString().slice(0, 10);
  function buildProfile(meta) {
    const o = isObject(meta) ? meta : {};
    const m = mapper();
    const rows = state.rows.map((r) => (m && typeof m.coerceAbsoluteMapping === 'function' ? safe(() => m.coerceAbsoluteMapping(r, { profile: o })) || r : r));
    return {
      schemaVersion: 1,
      profileId: String(o.profileId || 'user-' + Date.now()).replace(/[^A-Za-z0-9._-]/g, '-'),
      manufacturer: o.manufacturer || 'User', model: o.model || 'Custom MIDI', displayName: o.displayName || 'User MIDI Profile',
      transport: 'midi', platforms: ['web', 'desktop'], listTier: 'midi_learn', compatibility: 'midi_learn_required',
      deviceMatch: { aliases: Array.isArray(o.aliases) ? o.aliases.slice() : [], usbVendorId: null, usbProductId: null, portNames: [] },
      capabilities: isObject(o.capabilities) ? o.capabilities : { decks: 2, jogWheels: true, mixer: true, performancePads: true, effects: true, sampler: false,
        lampFeedback: false, displayFeedback: false, audioInterface: 'separate-configuration' },
      mappings: rows.map((r) => ({ ...r })),
      scripts: [],
      metadata: { author: o.author || 'User', license: 'user', mappingVersion: o.mappingVersion || '1.0.0', testedAppVersion: '', lastVerified: today(),
        notes: o.notes || 'Created with Vantz Tolve MIDI Learn', attribution: '' },
    };
  }

  function setPackageContext(ctx) {
    const c = isObject(ctx) ? ctx : {};
    const w = workflows();
    state.pkg = { packageId: c.packageId, definition: c.definition, mapping: c.mapping, baseOverlay: c.baseOverlay || c.base || null, audio: c.audio, source: c.source };
    state.pkgLearned = [];
    state.draft = w ? w.createDraft({ packageId: c.packageId, definition: c.definition, mapping: c.mapping, base: state.pkg.baseOverlay, audio: c.audio }) : null;
    return !!state.draft;
  }

  root.VantzMidiLearn = {
    start, cancel,
    isActive: () => !!state.target,
    getPending: () => (state.target ? { ...state.target } : null),
    getLearnedMappings: () => state.rows.map((r) => ({ ...r })),
    setBaseMappings(rows) { state.rows = Array.isArray(rows) ? rows.filter(isObject).map((r) => ({ ...r })) : []; state.learned = false; },
    hasLearnedChanges: () => state.learned,
    removeMapping(id) { const n = state.rows.length; state.rows = state.rows.filter((r) => r.id !== id && r.id !== id + '-twin'); if (state.rows.length !== n) state.learned = true; return state.rows.length !== n; },
    clearLearned() { state.rows = []; state.learned = false; },
    buildProfile, findConflict, stateForAction,
    setPackageContext,
    getPackageContext: () => (state.pkg ? { ...state.pkg } : null),
    getPackageLearned: () => state.pkgLearned.map((e) => ({ ...e })),
    getPackageOverlay: (meta) => (state.draft ? state.draft.toOverlay(meta) : null),
    getPackageDraft: () => state.draft,
    clearPackageContext() { state.pkg = null; state.draft = null; state.pkgLearned = []; },
    setJogHandler(fn) { state.jogHandler = typeof fn === 'function' ? fn : null; },
  };
})(typeof window !== 'undefined' ? window : globalThis);
