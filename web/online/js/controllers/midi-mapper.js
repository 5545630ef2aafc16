// The profile mapper: runs the rows of the active compiled profile on every
// message of the controller bus. It finds the rows of a message, honours
// layered rows through one controller state, builds the action parameters
// the way the controller core's dispatcher builds them (the deck action API
// cannot tell the two apart), lights per-row feedback lamps and drives
// motor-driven platters. Everything runs synchronously in the MIDI callback.
(function (root) {
  'use strict';

  const MOTOR_SWITCH_KEY = 'vantz.platterMotors';
  const NOMINAL_RPM = 100 / 3;
  const FIXED_STEP_ACTIONS = ['deck.pitch_nudge', 'deck.pitch_bend', 'deck.loop_size'];
  const ANALOG_RE = /volume|fader|crossfader|pitch|eq_|filter|gain|wet|headphone/i;
  const PIONEER_RE = /pioneer|\b(?:ddj|xdj|djm)\b/i;
  const JOG_ROLES = { plattervinyl: 'platterVinyl', platternonvinyl: 'platterNonVinyl', wheelside: 'wheelSide', plattertouch: 'platterTouch' };
  const PLAY_ROWS = ['deck.play_toggle', 'deck.play'];
  const SYNC_ROWS = ['deck.sync_toggle', 'deck.sync_on'];
  const JOG_TWINS = { 0x22: 0x23, 0x23: 0x22 };

  const finite = (v) => typeof v === 'number' && Number.isFinite(v);
  const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
  const safe = (fn) => { try { return fn(); } catch (_) { return null; } };
  const now = () => (root.performance && typeof root.performance.now === 'function' ? root.performance.now() : Date.now());
  const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

  const state = {
    profile: null,
    rows: [],
    index: new Map(),
    repeats: new Map(),
    lamps: new Map(),
    motors: {},
    enabled: true,
    learn: null,
    trace: null,
    controllerState: null,
    lastActivity: null,
  };

  // ---- pure helpers -----------------------------------------------------------------

  function canonicalJogRole(role) {
    if (typeof role !== 'string') return role;
    return JOG_ROLES[role.replace(/[-_\s]/g, '').toLowerCase()] || role;
  }

  // Raw bytes as {type, channel, number, value}, or null.
  function parseMidi(data) {
    if (!data || data.length < 2) return null;
    const status = data[0] & 0xf0;
    const channel = data[0] & 0x0f;
    const number = data[1] & 0x7f;
    const v = data.length > 2 ? data[2] & 0x7f : 0;
    switch (status) {
      case 0x90: return v > 0 ? { type: 'note', channel, number, value: v } : { type: 'note_off', channel, number, value: 0 };
      case 0x80: return { type: 'note_off', channel, number, value: 0 };
      case 0xb0: return { type: 'cc', channel, number, value: v };
      case 0xe0: return { type: 'pitchbend', channel, number: 0, value: number | (v << 7) };
      default: return null;
    }
  }

  // The controller core's decoding, except "incdec", which rows here never
  // declare and which reads as "auto".
  function relativeDelta(value, encoding) {
    const dec = root.VantzControllerDecoder;
    const enc = String(encoding || 'auto').toLowerCase() === 'incdec' ? 'auto' : encoding;
    return dec && typeof dec.relativeDelta === 'function' ? dec.relativeDelta(value, enc) : value - 64;
  }

  const pioneerJogTwinNumber = (number) => (JOG_TWINS[number] === undefined ? null : JOG_TWINS[number]);
  const rowType = (t) => (t === 'note_on' || t === 'note_off' ? 'note' : (t || 'cc'));
  const keyOf = (type, channel, number) => rowType(type) + ':' + (channel || 0) + ':' + (type === 'pitchbend' ? 0 : (number || 0));
  const isJogRow = (row) => row.action === 'deck.jog' || row.control === 'jog';
  function isAbsAction(action) {
    const d = root.VantzControllerDispatcher;
    return !!(d && typeof d.isAbsAction === 'function' && d.isAbsAction(action));
  }

  // Not relative; a fader or knob, or an action that reads as a level.
  function isAbsoluteAnalogMapping(row) {
    if (!row || row.relative || isJogRow(row)) return false;
    return row.control === 'fader' || row.control === 'knob' || ANALOG_RE.test(String(row.action || ''));
  }
  function isPioneerHiResLsb(row) {
    if (!row || rowType(row.type) !== 'cc' || !(row.number >= 0x20 && row.number <= 0x3f)) return false;
    if (row.acceptLsb || row.fourteenBit === 'lsb') return false;
    return isAbsoluteAnalogMapping(row);
  }
  const MAKER_KEYS = ['manufacturer', 'vendor', 'displayName', 'model', 'name', 'portName'];
  function isPioneerHiResContext(row, profile, device) {
    const texts = [];
    const read = (o, keys) => { if (isObject(o)) for (const k of keys) if (typeof o[k] === 'string') texts.push(o[k]); };
    read(row, MAKER_KEYS);
    read(profile, MAKER_KEYS.concat(['profileId', 'id']));
    read(device, MAKER_KEYS);
    return texts.some((t) => PIONEER_RE.test(t));
  }
  // High-resolution Pioneer faders send an MSB and an LSB 0x20 above it: a
  // row on the LSB would make a volume hunt up and down. Other makers put
  // whole 7-bit controls on CC 32 to 63, so only Pioneer rows move.
  function coerceAbsoluteMapping(row, context) {
    const c = context || {};
    if (!isPioneerHiResLsb(row) || !isPioneerHiResContext(row, c.profile, c.device)) return row;
    return { ...row, number: row.number - 0x20, coerced: true };
  }

  function canonicalProfile(profile) {
    if (!isObject(profile) || !Array.isArray(profile.mappings)) return profile;
    let changed = false;
    const mappings = profile.mappings.map((row) => {
      if (!isObject(row) || typeof row.jogRole !== 'string') return row;
      const role = canonicalJogRole(row.jogRole);
      if (role === row.jogRole) return row;
      changed = true;
      return { ...row, jogRole: role };
    });
    return changed ? { ...profile, mappings } : profile;
  }

  function mappingCoverage(profile) {
    if (!isObject(profile)) return { status: 'none', total: 0, mapped: 0 };
    const n = Array.isArray(profile.mappings) ? profile.mappings.length : 0;
    return { status: n === 0 ? 'unmapped' : (n < 8 ? 'partial' : 'mapped'), total: n, mapped: n };
  }

  // ---- outputs ------------------------------------------------------------------------

  function activeDevice() {
    const session = root.VantzControllerSession;
    return session && typeof session.getActiveDevice === 'function' ? safe(() => session.getActiveDevice()) : null;
  }
  // The active device's own ports when it has any, else every output that
  // is not a software synthesizer (a controller whose output port is named
  // unlike its input keeps its lamps).
  function controllerOutputs() {
    const midi = root.VantzMidiManager;
    const devices = midi && typeof midi.getDevices === 'function' ? safe(() => midi.getDevices()) : null;
    const cap = root.VantzMidiCapability;
    const synth = cap && typeof cap.isSoftwareSynth === 'function' ? cap.isSoftwareSynth : () => false;
    const outs = ((devices && devices.outputs) || []).filter((o) => o && !synth(o.name));
    const device = activeDevice();
    const own = device && cap && typeof cap.ownOutputPorts === 'function' ? cap.ownOutputPorts(outs, device, devices && devices.inputs) : [];
    return own.length ? own : outs;
  }
  function sendToController(bytes) {
    const midi = root.VantzMidiManager;
    if (!midi || typeof midi.send !== 'function') return false;
    let sent = false;
    for (const out of controllerOutputs()) if (safe(() => midi.send(out.id, bytes))) sent = true;
    return sent;
  }

  function lampBytes(feedback, on) {
    const fb = isObject(feedback) ? feedback : {};
    const status = (fb.type === 'cc' ? 0xb0 : 0x90) + ((fb.channel || 0) & 0x0f);
    const value = on ? (finite(fb.on) ? fb.on : 127) : (finite(fb.off) ? fb.off : 0);
    return [status, (fb.number || 0) & 0x7f, value & 0x7f];
  }
  // A failed send is not repeated.
  function lamp(row, on) {
    state.lamps.set(row, on);
    return sendToController(lampBytes(row.feedback, on));
  }
  function outputOwnsFeedback() {
    const live = root.VantzControllerLive;
    return !!(live && typeof live.outputOwnsFeedback === 'function' && safe(() => live.outputOwnsFeedback(state.profile)));
  }

  // ---- motors ----------------------------------------------------------------------------

  function motorSpec(profile) {
    const caps = isObject(profile) && isObject(profile.capabilities) ? profile.capabilities : null;
    const m = caps && isObject(caps.platter) ? caps.platter.motor : null;
    return isObject(m) && m.enabled && isObject(m.decks) ? m : null;
  }
  function motorValue(spec, ratio) {
    const sp = isObject(spec) ? spec : {};
    const lo = finite(sp.ratioMin) ? sp.ratioMin : 0.5;
    const hi = finite(sp.ratioMax) ? sp.ratioMax : 1.5;
    const full = finite(sp.fullScale) ? sp.fullScale : 16384;
    const center = finite(sp.center) ? sp.center : 8192;
    const r = clamp(finite(ratio) ? ratio : 1, lo, hi);
    return clamp(Math.round(r * full - center), 0, 16383);
  }
  function motorsEnabled() {
    try { return root.localStorage.getItem(MOTOR_SWITCH_KEY) !== 'off'; } catch (_) { return true; }
  }
  function reportMotor(deck, active, ratio) {
    const api = root.VantzDeckActions;
    if (api && typeof api.invoke === 'function') safe(() => api.invoke('deck.motor_state', { deck, active, ratio }));
  }
  function motorOff(spec, n) {
    const rec = state.motors[n];
    const m = spec.decks[n] || spec.decks[String(n)];
    if (!rec || !rec.on || !m || !isObject(m.onOff)) return;
    if (sendToController([m.onOff.status & 0xff, m.onOff.number & 0x7f, (finite(spec.off) ? spec.off : 0) & 0x7f])) {
      state.motors[n] = { on: false, value: rec.value };
      reportMotor(n, false, 0);
    }
  }
  function motorsOff() {
    const spec = motorSpec(state.profile);
    if (!spec) return;
    for (const k of Object.keys(state.motors)) motorOff(spec, Number(k));
  }
  function syncMotors(deckState) {
    const spec = motorSpec(state.profile);
    if (!spec) return 0;
    const api = root.VantzDeckActions;
    const st = deckState || (api && typeof api.getState === 'function' ? api.getState() : null);
    const decks = (st && st.decks) || {};
    const nominal = finite(spec.nominalRpm) && spec.nominalRpm > 0 ? spec.nominalRpm : NOMINAL_RPM;
    const full = finite(spec.fullScale) ? spec.fullScale : 16384;
    const center = finite(spec.center) ? spec.center : 8192;
    let sent = 0;
    for (const key of Object.keys(spec.decks)) {
      const n = Number(key);
      const m = spec.decks[key];
      if (!Number.isInteger(n) || !isObject(m)) continue;
      const d = decks[n];
      const rec = state.motors[n] || { on: false, value: null };
      if (!(motorsEnabled() && d && d.loaded && d.playing)) { if (rec.on) { motorOff(spec, n); sent++; } continue; }
      const rpm = finite(d.scratchRpm) && d.scratchRpm > 0 ? d.scratchRpm : nominal;
      const value = motorValue(spec, (1 + (finite(d.pitchPercent) ? d.pitchPercent : 0) / 100) * rpm / nominal);
      if (rec.on && rec.value === value) continue;
      const speed = isObject(m.speed) ? m.speed : {};
      let ok = sendToController([speed.status & 0xff, speed.msb & 0x7f, value >> 7]);
      ok = sendToController([speed.status & 0xff, speed.lsb & 0x7f, value & 0x7f]) && ok;
      if (!rec.on && isObject(m.onOff)) ok = sendToController([m.onOff.status & 0xff, m.onOff.number & 0x7f, (finite(spec.on) ? spec.on : 127) & 0x7f]) && ok;
      sent++;
      if (!ok) continue;
      state.motors[n] = { on: true, value };
      reportMotor(n, true, (value + center) / full);
    }
    return sent;
  }
  function setMotorsEnabled(on) {
    try { root.localStorage.setItem(MOTOR_SWITCH_KEY, on ? 'on' : 'off'); } catch (_) { /* storage off: the switch lasts for the page */ }
    if (!on) motorsOff();
    return motorsEnabled();
  }

  // ---- feedback from state ----------------------------------------------------------------

  function deckOfRow(row) {
    const d = row.deck;
    if (typeof d === 'number') return d;
    const m = /^(?:deck)?(\d+)$/.exec(String(d || ''));
    return m ? Number(m[1]) : 1;
  }
  function syncFeedbackFromState(deckState) {
    syncMotors(deckState);
    if (!state.profile || outputOwnsFeedback()) return;
    const decks = (deckState && deckState.decks) || {};
    const anySynced = Object.keys(decks).some((k) => decks[k] && decks[k].loaded && decks[k].syncFollower);
    for (const row of state.rows) {
      if (!isObject(row.feedback)) continue;
      const d = decks[deckOfRow(row)];
      if (!d) continue;
      let on;
      if (PLAY_ROWS.includes(row.action)) on = !!d.playing;
      else if (SYNC_ROWS.includes(row.action)) on = !!d.sync || (!!d.isMaster && anySynced);
      else continue;
      if (state.lamps.get(row) !== on) lamp(row, on);
    }
  }

  // ---- the profile --------------------------------------------------------------------------

  function setProfile(profile) {
    const next = isObject(profile) ? canonicalProfile(profile) : null;
    if (next !== state.profile) motorsOff();
    state.profile = next;
    state.rows = [];
    state.index = new Map();
    state.repeats = new Map();
    state.lamps = new Map();
    if (next && Array.isArray(next.mappings)) {
      const context = { profile: next, device: activeDevice() };
      for (const raw of next.mappings) {
        if (!isObject(raw) || typeof raw.action !== 'string' || !raw.action) continue;
        const row = coerceAbsoluteMapping(raw, context);
        state.rows.push(row);
        const key = keyOf(row.type, row.channel, row.number);
        if (!state.index.has(key)) state.index.set(key, []);
        state.index.get(key).push(row);
      }
      // Pioneer-style platters send one CC in vinyl mode and the other in
      // non-vinyl mode; a twin on a CC the profile uses would fire a phantom jog.
      for (const row of state.rows.slice()) {
        const twin = rowType(row.type) === 'cc' && isJogRow(row) ? pioneerJogTwinNumber(row.number) : null;
        if (twin === null || state.rows.some((r) => rowType(r.type) === 'cc' && (r.channel || 0) === (row.channel || 0) && r.number === twin)) continue;
        const key = keyOf('cc', row.channel, twin);
        if (!state.index.has(key)) state.index.set(key, []);
        state.index.get(key).push({ ...row, id: (row.id || 'jog') + '-twin-' + twin, number: twin });
      }
    }
    const api = root.VantzDeckActions;
    if (api && typeof api.resetJogState === 'function') safe(() => api.resetJogState());
    return state.profile;
  }

  // ---- handling a message ------------------------------------------------------------------

  function controllerState() {
    if (!state.controllerState) {
      const S = root.VantzControllerState;
      state.controllerState = S && typeof S.create === 'function' ? S.create({ decks: 4 }) : null;
    }
    return state.controllerState;
  }
  function rowRuns(row) {
    if (row.when === undefined && row.unless === undefined) return true;
    const core = root.VantzControllerCore;
    if (!core || typeof core.filterRow !== 'function') return row.when === undefined;
    return core.filterRow(row, controllerState());
  }
  function tellIdle() {
    const idle = root.VantzIdleLogout;
    if (idle && typeof idle.controllerInput === 'function') safe(() => idle.controllerInput());
  }
  function invoke(action, params) {
    try { root.VantzDeckActions.invoke(action, params); return 1; } catch (_) { return 0; }
  }
  function repeatKey(row, key) { return row.id || key + ':' + row.action + ':' + row.deck; }

  // A row's range on the 7-bit scale reads a pitchbend's 14 bits across it.
  function normalized(row, parsed) {
    let min = finite(row.valueMin) ? row.valueMin : 0;
    let max = finite(row.valueMax) ? row.valueMax : 127;
    if (parsed.type === 'pitchbend' && max <= 127) { min *= 128; max = max * 128 + 127; }
    const n = clamp((parsed.value - min) / ((max - min) || 1), 0, 1);
    return row.invert ? 1 - n : n;
  }

  function runRow(row, parsed, env, key) {
    if (!rowRuns(row)) return 0;
    const action = row.action;
    const isNote = parsed.type === 'note' || parsed.type === 'note_off';
    // A note row without a control word is a button.
    const control = row.control || (isNote ? 'button' : undefined);
    const pressKind = isNote || (parsed.type === 'cc' && (control === 'button' || control === 'pad' || control === 'scratch_touch'));
    const pressed = pressKind && parsed.value > 0;
    const released = pressKind && !pressed;
    if (control === 'button' && released && !row.triggerOnRelease && !row.momentary && action !== 'deck.scratch') return 0;
    if (action === 'deck.jog' && isNote) return invoke('deck.scratch', { deck: row.deck, active: pressed, rate: 0 });
    const p = { deck: row.deck, padIndex: row.padIndex, fxId: row.fxId, paramIndex: row.paramIndex, padMode: row.padMode,
      shift: env.shift === true, midiTimeStamp: finite(env.timeStamp) ? env.timeStamp : null };
    if (row.beats !== undefined) p.beats = Number(row.beats);
    if (row.stem !== undefined) p.stem = String(row.stem);
    if (Array.isArray(row.rangeSteps)) p.rangeSteps = row.rangeSteps.slice();
    const jogRow = isJogRow(row);
    if (finite(row.delta) && FIXED_STEP_ACTIONS.includes(action)) {
      p.delta = row.delta;
    } else if (row.positionRange && jogRow) {
      p.value = parsed.value;
      p.positionRange = row.positionRange;
      if (row.sensitivity !== undefined) p.sensitivity = row.sensitivity;
      if (row.ticksPerRevolution) p.ticksPerRevolution = row.ticksPerRevolution;
      if (row.jogRole) p.jogRole = row.jogRole;
      if (row.motorized) p.motorized = true;
    } else if ((row.relative || control === 'jog' || control === 'encoder') && !(isNote && control === 'jog')) {
      const encoding = row.relativeEncoding || (jogRow ? 'offset64' : 'auto');
      const raw = parsed.type === 'note_off' ? 0 : relativeDelta(parsed.value, encoding);
      p.delta = raw * (finite(row.scale) ? row.scale : 1);
      if (row.sensitivity !== undefined) p.sensitivity = row.sensitivity;
      if (row.ticksPerRevolution) p.ticksPerRevolution = row.ticksPerRevolution;
      if (row.jogRole) p.jogRole = row.jogRole;
      // A centre tick must never engage a scratch or stop a motor.
      if (jogRow && p.delta === 0) return 0;
    } else if (isAbsAction(action)) {
      // Noisy pots repeat themselves.
      if (parsed.type === 'cc' && isAbsoluteAnalogMapping(row)) {
        const k = repeatKey(row, key);
        if (state.repeats.get(k) === parsed.value) return 0;
        state.repeats.set(k, parsed.value);
      }
      p.normalized = normalized(row, parsed);
      if (row.rangeMin !== undefined) p.rangeMin = Number(row.rangeMin);
      if (row.rangeMax !== undefined) p.rangeMax = Number(row.rangeMax);
      if (action === 'deck.pitch' && row.rangeMin !== undefined && row.rangeMax !== undefined) p.value = p.rangeMin + p.normalized * (p.rangeMax - p.rangeMin);
    }
    if (action === 'deck.scratch' && pressKind) { p.active = pressed; p.rate = 0; }
    if (pressKind && row.momentary) { p.active = pressed; return invoke(action, p); }
    if (pressKind && row.triggerOnRelease && action !== 'deck.scratch') return released ? invoke(action, p) : 0;
    if (control === 'button' || control === 'pad') {
      if (action === 'deck.scratch') return invoke(action, p);
      if (!pressed) return 0;
      if (action === 'pad.set_mode') {
        const core = root.VantzControllerCore;
        if (core && typeof core.applyRowEffects === 'function' && controllerState()) safe(() => core.applyRowEffects(row, controllerState(), true));
      }
      const ran = invoke(action, p);
      // Sync is a group latch: a blind "on" would overwrite the group's state.
      if (SYNC_ROWS.includes(action)) {
        const api = root.VantzDeckActions;
        if (api && typeof api.getState === 'function') safe(() => syncFeedbackFromState(api.getState()));
      } else if (isObject(row.feedback) && !outputOwnsFeedback()) {
        lamp(row, true);
      }
      return ran;
    }
    return invoke(action, p);
  }

  function handleMessage(envelope) {
    const env = envelope || {};
    const parsed = parseMidi(env.data);
    if (!parsed) return null;
    if (state.trace) safe(() => state.trace('decoded', parsed, env));
    state.lastActivity = { parsed, at: finite(env.timeStamp) ? env.timeStamp : now(), portName: env.portName || '' };
    if (state.learn) {
      safe(() => state.learn({ ...parsed, portId: env.portId, portName: env.portName }));
      tellIdle();
      return { learned: true, parsed };
    }
    const api = root.VantzDeckActions;
    if (!state.enabled || !state.profile || !api || typeof api.invoke !== 'function') return { handled: false, parsed };
    const key = keyOf(parsed.type, parsed.channel, parsed.number);
    const rows = state.index.get(key);
    let ran = 0;
    if (rows) for (let i = 0; i < rows.length; i++) ran += runRow(rows[i], parsed, env, key);
    // Only a hand on real hardware keeps the page signed in.
    if (ran && env.source === 'midi') tellIdle();
    return { handled: ran > 0, parsed };
  }

  if (typeof root.addEventListener === 'function') root.addEventListener('pagehide', (e) => { if (!e || !e.persisted) motorsOff(); });

  root.VantzMidiMapper = {
    setProfile,
    getProfile: () => state.profile,
    setEnabled(on) { state.enabled = !!on; return state.enabled; },
    setLearnHandler(fn) { state.learn = typeof fn === 'function' ? fn : null; },
    handleMessage,
    syncFeedbackFromState,
    syncMotors,
    motorsOff,
    setMotorsEnabled,
    motorsEnabled,
    motorValue,
    sendToController,
    mappingCoverage,
    getLastActivity: () => state.lastActivity,
    setTraceHook(fn) { state.trace = typeof fn === 'function' ? fn : null; },
    canonicalJogRole,
    parseMidi,
    relativeDelta,
    pioneerJogTwinNumber,
    isPioneerHiResLsb,
    isPioneerHiResContext,
    coerceAbsoluteMapping,
    isAbsoluteAnalogMapping,
  };
})(typeof window !== 'undefined' ? window : globalThis);
