// The controller core's two halves that stand on the others.
//
// `attach` wires decoder, controller state, mapping engine, dispatcher and
// lamp output for one connected device: two identical controllers get two
// attachments, each with its own modes and lamp memory.
//
// The compilers turn a package (definition, factory mapping, overlays) into
// the rows the profile mapper runs: `compilePackage` gives the compiled
// profile exactly as the web service serves it (layered entries left out),
// `compileToLegacyRows` keeps the layered entries with `when`, `unless` and
// `whenDeck`, and `filterRow` / `applyRowEffects` honour them in the mapper.
(function (root) {
  'use strict';
  const MODULES = { state: 'VantzControllerState', decoder: 'VantzControllerDecoder', engine: 'VantzControllerMappingEngine', dispatcher: 'VantzControllerDispatcher' };
  const LEGACY_CONTROL = Object.freeze({ button: 'button', pad: 'pad', knob: 'knob', fader: 'fader', encoder: 'encoder', jog: 'jog', touch: 'scratch_touch', switch: 'button' });
  const ROW_ORDER = ['id', 'action', 'type', 'channel', 'number', 'deck', 'control', 'valueMin', 'valueMax', 'msbOnly', 'relative',
    'relativeEncoding', 'jogRole', 'positionRange', 'motorized', 'ticksPerRevolution', 'padIndex', 'padMode', 'beats', 'stem', 'fxId',
    'paramIndex', 'delta', 'scale', 'rangeMin', 'rangeMax', 'rangeSteps', 'sensitivity', 'momentary', 'triggerOnRelease', 'invert'];
  const PROFILE_ORDER = ['schemaVersion', 'profileId', 'manufacturer', 'model', 'displayName', 'transport', 'listTier', 'compatibility',
    'reviewStatus', 'deviceMatch', 'capabilities', 'audioInterface', 'outputs', 'mappings', 'scripts'];
  const FORBIDDEN_KEYS = ['__proto__', 'constructor', 'prototype'];
  const TYPE_NAMES = ['note', 'cc', 'pitchbend'];
  const WHEN_WARNING = 'has a when condition; left out of the legacy rows';

  const own = (obj, key) => Object.prototype.hasOwnProperty.call(obj, key);
  const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
  const present = (v) => v !== undefined && v !== null;

  // Looked up when used, so the page's load order does not matter.
  function need(name) {
    const mod = root[MODULES[name]];
    if (!mod) throw new Error('controller-core: missing module ' + name);
    return mod;
  }

  function copy(v) {
    if (Array.isArray(v)) return v.map(copy);
    if (!isObject(v)) return v;
    const out = {};
    for (const k of Object.keys(v)) if (FORBIDDEN_KEYS.indexOf(k) < 0) out[k] = copy(v[k]);
    return out;
  }
  // Keys in `order`; a key's value from `first` when it holds one, else from
  // `values`; keys without a value are left out.
  function ordered(order, first, values) {
    const out = {};
    for (const k of order) {
      if (typeof k !== 'string' || own(out, k) || FORBIDDEN_KEYS.indexOf(k) >= 0) continue;
      const v = own(first, k) ? first[k] : (own(values, k) ? values[k] : undefined);
      if (v !== undefined) out[k] = copy(v);
    }
    return out;
  }
  const extraKeys = (obj, known) => Object.keys(obj).filter((k) => k !== 'fieldOrder' && known.indexOf(k) < 0 && FORBIDDEN_KEYS.indexOf(k) < 0);

  function controlWord(control) {
    if (typeof control.legacyKind === 'string' && control.legacyKind) return control.legacyKind;
    return own(LEGACY_CONTROL, control.kind) ? LEGACY_CONTROL[control.kind] : control.kind;
  }
  const hasWhen = (when) => present(when) && !(isObject(when) && !Object.keys(when).length);
  const controlsOf = (definition) => (isObject(definition) && isObject(definition.controls) ? definition.controls : {});
  const controlFor = (controls, name) => (typeof name === 'string' && own(controls, name) && isObject(controls[name]) ? controls[name] : null);

  // One row of the compiled profile, in the entry's recorded field order.
  function profileRow(entry, control) {
    const input = isObject(control.input) ? control.input : {};
    const range = isObject(control.range) ? control.range : {};
    const params = isObject(entry.params) ? entry.params : {};
    const legacy = isObject(entry.legacy) ? entry.legacy : {};
    const pitchbend = typeof input.type === 'string' && input.type.toLowerCase() === 'pitchbend';
    const values = {
      id: entry.id,
      action: entry.action,
      type: input.type,
      channel: input.channel,
      number: pitchbend ? 0 : input.number,
      control: controlWord(control),
      valueMin: range.min,
      valueMax: range.max,
      msbOnly: control.msbOnly,
      relative: control.relative,
      relativeEncoding: control.encoding,
      jogRole: control.jogRole,
      positionRange: control.positionRange,
      motorized: control.motorized,
      ticksPerRevolution: control.ticksPerRevolution,
    };
    for (const k of need('engine').PARAM_KEYS) if (own(params, k)) values[k] = params[k];
    const order = Array.isArray(legacy.fieldOrder) ? legacy.fieldOrder : ROW_ORDER.concat(extraKeys(legacy, ROW_ORDER));
    return ordered(order, legacy, values);
  }

  // pkg: {package, definition, mapping, output, audio}; overlays in the order
  // they apply (community, then personal). Answers {profile, rows, warnings}.
  function compilePackage(pkg, overlays) {
    const p = isObject(pkg) ? pkg : {};
    const header = isObject(p.package) ? p.package : {};
    const definition = isObject(p.definition) ? p.definition : {};
    const Engine = need('engine');
    const controls = controlsOf(Engine.mergeDefinition(definition, overlays, p.mapping));
    const rows = [];
    const warnings = [];
    for (const entry of Engine.mergeEntries(p.mapping, overlays)) {
      if (!isObject(entry)) continue;
      if (hasWhen(entry.when)) { warnings.push({ id: entry.id, control: entry.control, warning: WHEN_WARNING }); continue; }
      const control = controlFor(controls, entry.control);
      if (!control) { warnings.push({ id: entry.id, control: entry.control, warning: 'unknown control' }); continue; }
      rows.push(profileRow(entry, control));
    }

    const ident = isObject(definition.identification) ? definition.identification : {};
    const usb = Array.isArray(ident.usb) && isObject(ident.usb[0]) ? ident.usb[0] : null;
    const transport = Array.isArray(definition.transport) && definition.transport.length === 1 ? definition.transport[0] : definition.transport;
    const values = {
      schemaVersion: 1,
      profileId: header.id,
      manufacturer: header.manufacturer,
      model: header.model,
      displayName: header.displayName,
      transport,
      listTier: header.listTier,
      compatibility: header.compatibility,
      reviewStatus: header.reviewStatus,
      deviceMatch: {
        manufacturerAliases: ident.manufacturerAliases,
        nameAliases: ident.aliases,
        usbVid: usb ? usb.vid : null,
        usbPid: usb ? usb.pid : null,
        midiInputs: ident.midiInputNames,
        midiOutputs: ident.midiOutputNames,
      },
      capabilities: definition.capabilities,
      audioInterface: isObject(p.audio) && isObject(p.audio.legacy) ? p.audio.legacy.audioInterface : undefined,
      outputs: isObject(p.output) && isObject(p.output.legacy) ? p.output.legacy.outputs : undefined,
      scripts: [],
    };
    const legacy = isObject(header.legacy) ? header.legacy : {};
    const order = Array.isArray(legacy.fieldOrder) ? legacy.fieldOrder.slice() : PROFILE_ORDER.concat(extraKeys(legacy, PROFILE_ORDER));
    if (order.indexOf('mappings') < 0) order.push('mappings');
    // Kept profile keys come from the package's legacy block; the rows are always the ones made here.
    const kept = {};
    for (const k of extraKeys(legacy, ['mappings'])) kept[k] = legacy[k];
    values.mappings = rows;
    const profile = ordered(order, kept, values);
    return { profile, rows: profile.mappings, warnings };
  }

  // The rows the profile mapper runs with layered entries kept: each row on
  // a message shared with layered siblings carries `unless` (the conditions
  // of every sibling more specific than it) and `whenDeck`, so that row by
  // row the mapper picks what the mapping engine would.
  function compileToLegacyRows(definition, mapping, overlays) {
    const Engine = need('engine');
    const Decoder = need('decoder');
    const controls = controlsOf(Engine.mergeDefinition(definition, overlays, mapping));
    const rows = [];
    const facts = [];
    for (const entry of Engine.mergeEntries(mapping, overlays)) {
      if (!isObject(entry)) continue;
      const control = controlFor(controls, entry.control);
      const input = control ? Decoder.parseInput(control.input) : null;
      const when = Engine.cleanWhen(entry.when);
      if (!input || when === false) continue;
      const params = isObject(entry.params) ? entry.params : {};
      const legacy = isObject(entry.legacy) ? entry.legacy : {};
      const is14 = input.code === 2 || control.bits === 14;
      const range = isObject(control.range) ? control.range : {};
      const min = typeof range.min === 'number' ? range.min : 0;
      const max = typeof range.max === 'number' ? range.max : (is14 ? 16383 : 127);
      const positionRange = typeof control.positionRange === 'number' && control.positionRange > 0 ? control.positionRange : null;
      const row = {
        id: entry.id,
        action: entry.action,
        type: TYPE_NAMES[input.code],
        channel: input.channel,
        number: input.number,
      };
      if (present(params.deck)) row.deck = params.deck;
      row.control = controlWord(control);
      row.valueMin = is14 ? Math.floor(min / 128) : min;
      row.valueMax = is14 ? Math.floor(max / 128) : max;
      const encoded = typeof control.encoding === 'string' && control.encoding;
      if (!positionRange && (control.kind === 'encoder' || (control.kind === 'jog' && input.code !== 0) || encoded)) row.relative = true;
      if (encoded) row.relativeEncoding = control.encoding;
      if (positionRange) row.positionRange = positionRange;
      if (control.motorized === true) row.motorized = true;
      if (typeof control.jogRole === 'string') row.jogRole = control.jogRole;
      if (typeof control.ticksPerRevolution === 'number') row.ticksPerRevolution = control.ticksPerRevolution;
      for (const k of Engine.PARAM_KEYS) if (k !== 'deck' && own(params, k) && params[k] !== undefined) row[k] = copy(params[k]);
      if (when) row.when = when;
      for (const k of extraKeys(legacy, Object.keys(row))) row[k] = copy(legacy[k]);
      rows.push(row);
      facts.push({ key: row.type + ':' + row.channel + ':' + row.number, when, spec: when ? Object.keys(when).length : 0, deck: control.deck });
    }

    const groups = new Map();
    facts.forEach((f, i) => {
      if (!groups.has(f.key)) groups.set(f.key, []);
      groups.get(f.key).push(i);
    });
    for (const members of groups.values()) {
      if (!members.some((i) => facts[i].when)) continue;
      for (const i of members) {
        const row = rows[i];
        const unless = members.filter((j) => facts[j].spec > facts[i].spec).map((j) => copy(facts[j].when));
        if (unless.length) row.unless = unless;
        const deck = facts[i].deck;
        if (Number.isInteger(deck) && deck !== row.deck) row.whenDeck = deck;
      }
    }
    return rows;
  }

  const cleaned = new WeakMap();
  function cleanedOf(Engine, when) {
    if (!isObject(when)) return Engine.cleanWhen(when);
    if (!cleaned.has(when)) cleaned.set(when, Engine.cleanWhen(when));
    return cleaned.get(when);
  }

  function filterRow(row, state) {
    if (!row || (!present(row.when) && !present(row.unless))) return true;
    const Engine = root[MODULES.engine];
    if (!Engine) return !present(row.when);
    const deck = present(row.whenDeck) ? row.whenDeck : (present(row.deck) ? row.deck : null);
    if (present(row.when)) {
      const when = cleanedOf(Engine, row.when);
      if (when === false || !Engine.whenMatches(when, deck, state)) return false;
    }
    if (Array.isArray(row.unless)) {
      for (const set of row.unless) {
        const u = cleanedOf(Engine, set);
        if (u && Engine.whenMatches(u, deck, state)) return false;
      }
    }
    return true;
  }

  function applyRowEffects(row, state, pressed) {
    if (!row || row.action !== 'pad.set_mode' || pressed === false || !state || typeof state.setDeck !== 'function') return false;
    const mode = row.padMode || 'hotcue';
    if (present(row.deck)) return state.setDeck(row.deck, 'padMode', mode);
    let changed = false;
    for (const n of state.deckNumbers()) if (state.setDeck(n, 'padMode', mode)) changed = true;
    return changed;
  }

  function deckCountOf(definition) {
    const d = isObject(definition) ? definition : {};
    if (Number.isInteger(d.decks)) return d.decks;
    return isObject(d.capabilities) && Number.isInteger(d.capabilities.decks) ? d.capabilities.decks : 2;
  }

  function defaultInvoke() {
    const api = root.VantzDeckActions;
    if (api && typeof api.invoke === 'function') return (action, params) => api.invoke(action, params);
    return () => { throw new Error('controller-core: no deck action API'); };
  }
  function defaultLatencyProbe() {
    const L = root.VantzControllerLatency;
    if (!L || typeof L.create !== 'function') return null;
    try { return L.create({}) || null; } catch (_) { return null; }
  }
  function callQuietly(fn, arg) {
    if (typeof fn !== 'function') return;
    try { fn(arg); } catch (_) { /* a caller's hook never breaks the input path */ }
  }

  function attach(options) {
    const o = options || {};
    const State = need('state');
    const Decoder = need('decoder');
    const Engine = need('engine');
    const Dispatcher = need('dispatcher');
    const definition = o.definition;
    const mapping = o.mapping;
    const invoke = typeof o.invoke === 'function' ? o.invoke : defaultInvoke();
    const state = o.state || State.create({ decks: deckCountOf(definition) });
    const makeDecoder = (overlays) => Decoder.createDecoder(Engine.mergeDefinition(definition, overlays, mapping), { pairWindowMs: o.pairWindowMs });
    let decoder = makeDecoder(o.overlays);
    const engine = Engine.createMappingEngine({ mapping, overlays: o.overlays });
    const dispatcher = Dispatcher.createDispatcher({ invoke, onError: o.onError });
    const latency = o.latency !== undefined ? o.latency : defaultLatencyProbe();
    const Output = root.VantzControllerOutputEngine;
    const output = isObject(o.output) && Output ? Output.createOutputEngine({
      output: o.output,
      send: o.send,
      controllerState: state,
      setTimer: o.setTimer || (typeof root.setTimeout === 'function' ? (fn, ms) => root.setTimeout(fn, ms) : null),
      clearTimer: o.clearTimer || (typeof root.clearTimeout === 'function' ? (id) => root.clearTimeout(id) : null),
      now: o.now,
    }) : null;
    let attached = true;

    if (output) output.runInit('onConnect');
    // Pad mode and SHIFT lamps follow the controller's own modes.
    const unsubscribe = state.onChange(() => { if (attached && output) output.update(); });

    function run(ev) {
      if (ev.control === null) { callQuietly(o.onUnknown, ev); return 0; }
      return dispatcher.dispatch(ev, engine.resolve(ev, state), state);
    }
    function runStale(now) {
      let ran = 0;
      for (const ev of decoder.takeStale(now)) ran += run(ev);
      return ran;
    }

    function handleMidi(bytes, time) {
      if (!attached) return 0;
      try {
        const receive = latency ? latency.now() : 0;
        let ran = typeof time === 'number' && decoder.pendingCount() ? runStale(time) : 0;
        const ev = decoder.decode(bytes, time);
        const decoded = latency ? latency.now() : 0;
        let resolved = decoded;
        if (ev && ev.control === null) callQuietly(o.onUnknown, ev);
        else if (ev) {
          const routes = engine.resolve(ev, state);
          if (latency) resolved = latency.now();
          ran += dispatcher.dispatch(ev, routes, state);
        }
        if (latency) { try { latency.record(receive, decoded, resolved, latency.now(), time); } catch (_) { /* timing is optional */ } }
        if (ran) callQuietly(o.onActivity, ran);
        return ran;
      } catch (_) {
        return 0;
      }
    }

    function tick(now) {
      if (!attached) return 0;
      try {
        const ran = runStale(now);
        if (ran) callQuietly(o.onActivity, ran);
        return ran;
      } catch (_) {
        return 0;
      }
    }

    function setAppState(snapshot) {
      if (!attached || !output) return 0;
      try { return output.update(snapshot); } catch (_) { return 0; }
    }

    // Restore Factory is setOverlays(null); held MSBs go with the old decoder.
    function setOverlays(overlays) {
      if (!attached) return 0;
      decoder = makeDecoder(overlays);
      engine.setOverlays(overlays);
      return 1;
    }

    function ready() {
      if (!attached || !output) return 0;
      try { return output.runInit('onReady') + output.update(); } catch (_) { return 0; }
    }

    function detach() {
      if (!attached) return 0;
      attached = false;
      let sent = 0;
      try { unsubscribe(); } catch (_) { /* already gone */ }
      if (output) {
        try {
          output.cancel();
          if (o.ledsOffOnDetach !== false) sent += output.allOff();
          sent += output.runInit('onDisconnect');
        } catch (_) { /* a failing port never stops a detach */ }
      }
      return sent;
    }

    return {
      handleMidi,
      tick,
      setAppState,
      setOverlays,
      ready,
      detach,
      state,
      decoderErrors: () => decoder.errors.map((e) => Object.assign({}, e)),
      mappingErrors: () => engine.errors.map((e) => Object.assign({}, e)),
      unsupportedOutputs: () => (output ? output.unsupported() : []),
      latencySummary: () => (latency && typeof latency.summary === 'function' ? latency.summary() : null),
      isAttached: () => attached,
    };
  }

  root.VantzControllerCore = { attach, compilePackage, compileToLegacyRows, filterRow, applyRowEffects, LEGACY_CONTROL };
})(typeof window !== 'undefined' ? window : globalThis);
