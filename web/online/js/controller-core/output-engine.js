// A controller's lamps from studio state. Each declared output reads one
// piece of state through its bind; an update works out the value every lamp
// should show and sends only what differs from what the device was last
// sent, at most once per interval. A state that says nothing about a lamp
// leaves it as it is: unknown is never taken for off.
//
// Beside the engine, the lamp plan as pure functions: the state the binds
// read, made from the deck action state; which binds the running studio can
// feed; and which declared outputs the engine drives for a profile and which
// stay with the profile's own per-row feedback.
(function (root) {
  'use strict';
  const INIT_PHASES = ['onConnect', 'onReady', 'onDisconnect'];
  const DECK_FLAGS = {
    'deck.playing': ['playing'],
    'deck.cueing': ['cueing'],
    'deck.sync': ['sync'],
    'deck.keylock': ['keylock', 'keyLock'],
    'deck.loopActive': ['loopActive'],
    'deck.pfl': ['pfl'],
    'deck.slip': ['slip'],
    'deck.vinyl': ['vinyl'],
  };

  const own = (obj, key) => Object.prototype.hasOwnProperty.call(obj, key);
  const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
  const present = (v) => v !== undefined && v !== null;
  const byte7 = (v, fallback) => (v === undefined ? fallback : (Number.isInteger(v) && v >= 0 && v <= 127 ? v : null));
  const defaultNow = () => (root.performance && typeof root.performance.now === 'function' ? root.performance.now() : Date.now());

  // Index n (1-based) of a list, or key n of an object.
  function entryAt(coll, n) {
    if (Array.isArray(coll)) return coll[n - 1];
    return coll !== null && typeof coll === 'object' ? coll[n] : undefined;
  }
  function deckOf(state, n) {
    return state && isObject(state.decks) ? state.decks[n] : undefined;
  }
  function firstFlag(d, fields) {
    if (!isObject(d)) return undefined;
    for (const f of fields) if (present(d[f])) return !!d[f];
    return undefined;
  }
  function controllerPadMode(ctl, deck) {
    if (!ctl) return undefined;
    if (typeof ctl.getDeck === 'function') return ctl.getDeck(deck, 'padMode');
    const d = deckOf(ctl, deck);
    return d ? d.padMode : undefined;
  }

  // Each reader answers true (lit), false (unlit) or undefined (the state
  // does not say).
  function compileBind(bind) {
    if (!isObject(bind) || typeof bind.state !== 'string') return null;
    const colon = bind.state.indexOf(':');
    const family = colon < 0 ? bind.state : bind.state.slice(0, colon);
    const arg = colon < 0 ? null : bind.state.slice(colon + 1);
    const deck = Number.isInteger(bind.deck) && bind.deck >= 1 && bind.deck <= 8 ? bind.deck : null;
    const index = arg !== null && /^[1-9][0-9]{0,3}$/.test(arg) ? Number(arg) : null;
    const make = (read) => ({ state: bind.state, family, deck, arg, read });

    if (own(DECK_FLAGS, family)) {
      if (arg !== null || !deck) return null;
      const fields = DECK_FLAGS[family];
      if (family === 'deck.loopActive') {
        return make((s) => {
          const d = deckOf(s, deck);
          const v = firstFlag(d, fields);
          return v !== undefined || !isObject(d) || !isObject(d.loop) ? v : firstFlag(d.loop, ['active']);
        });
      }
      return make((s) => firstFlag(deckOf(s, deck), fields));
    }
    switch (family) {
      case 'deck.hotcueSet':
        if (!deck || !index) return null;
        return make((s) => {
          const d = deckOf(s, deck);
          if (!isObject(d)) return undefined;
          const cues = present(d.hotcues) ? d.hotcues : d.hotcueSet;
          if (cues === null || typeof cues !== 'object') return undefined;
          const e = entryAt(cues, index);
          return present(e) && e !== false;
        });
      case 'deck.stemMuted':
        if (!deck || !arg) return null;
        return make((s) => {
          const d = deckOf(s, deck);
          if (!isObject(d)) return undefined;
          if (isObject(d.stemMuted) && own(d.stemMuted, arg) && present(d.stemMuted[arg])) return !!d.stemMuted[arg];
          if (isObject(d.stemGains) && typeof d.stemGains[arg] === 'number') return d.stemGains[arg] <= 0.05;
          return undefined;
        });
      case 'deck.padMode':
        if (!deck || !arg) return null;
        return make((s, ctl) => {
          let mode = controllerPadMode(ctl, deck);
          if (mode === undefined) {
            const d = deckOf(s, deck);
            mode = isObject(d) ? d.padMode : undefined;
          }
          return present(mode) ? mode === arg : undefined;
        });
      case 'sampler.loaded':
      case 'sampler.playing': {
        if (!index) return null;
        const field = family === 'sampler.loaded' ? 'loaded' : 'playing';
        return make((s) => {
          const sampler = s && isObject(s.sampler) ? s.sampler : null;
          if (!sampler) return undefined;
          const list = sampler[field];
          if (list !== null && typeof list === 'object') return !!entryAt(list, index);
          const slot = Array.isArray(sampler.slots) ? sampler.slots[index - 1] : undefined;
          return isObject(slot) && present(slot[field]) ? !!slot[field] : undefined;
        });
      }
      case 'fx.enabled':
        if (!index) return null;
        return make((s) => {
          const units = s && isObject(s.fx) ? s.fx.enabled : undefined;
          const v = units !== null && typeof units === 'object' ? entryAt(units, index) : undefined;
          return present(v) ? !!v : firstFlag(deckOf(s, index), ['fxEnabled']);
        });
      default:
        // Anything else, a VU meter included: a continuous level has no
        // declared scale in an on/off output.
        return null;
    }
  }

  // {type, channel, number} of an output, or null when it cannot be sent.
  function messageOf(spec) {
    const m = isObject(spec) && isObject(spec.message) ? spec.message : null;
    if (!m) return null;
    const type = m.type === undefined ? 'note' : m.type;
    if (type !== 'note' && type !== 'cc' && type !== 'lamp') return null;
    const channel = m.channel === undefined ? 0 : m.channel;
    const number = byte7(m.number, 0);
    if (!Number.isInteger(channel) || channel < 0 || channel > 15 || number === null) return null;
    return { type, channel, number };
  }
  function valuesOf(spec) {
    const v = isObject(spec.values) ? spec.values : {};
    const on = byte7(v.on, 127);
    const off = byte7(v.off, 0);
    return { on: on === null ? 127 : on, off: off === null ? 0 : off };
  }
  function validSequence(bytes) {
    if (!Array.isArray(bytes) || bytes.length < 1 || bytes.length > 512) return false;
    for (const b of bytes) if (!Number.isInteger(b) || b < 0 || b > 255) return false;
    return true;
  }

  function createOutputEngine(options) {
    const o = options || {};
    const output = isObject(o.output) ? o.output : {};
    const send = typeof o.send === 'function' ? o.send : null;
    const ctl = o.controllerState || null;
    const setTimer = typeof o.setTimer === 'function' ? o.setTimer : null;
    const clearTimer = typeof o.clearTimer === 'function' ? o.clearTimer : null;
    const now = typeof o.now === 'function' ? o.now : defaultNow;
    const minIntervalMs = typeof o.minIntervalMs === 'number' && o.minIntervalMs >= 0 ? o.minIntervalMs : 16;

    let lamps = [];
    const unsupported = [];
    const outputs = isObject(output.outputs) ? output.outputs : {};
    for (const name of Object.keys(outputs)) {
      const spec = outputs[name];
      const msg = messageOf(spec);
      if (!msg) { unsupported.push({ name, reason: 'bad message' }); continue; }
      const bind = compileBind(spec.bind);
      if (!bind) { unsupported.push({ name, reason: 'unsupported bind' }); continue; }
      const values = valuesOf(spec);
      lamps.push({
        name,
        status: (msg.type === 'note' ? 0x90 : 0xb0) + msg.channel,
        number: msg.number,
        lamp: msg.type === 'lamp',
        bind,
        on: values.on,
        off: values.off,
        desired: undefined,
        sent: undefined,
      });
    }

    let last; // the last studio state, reused when an update brings none
    let dirty = false;
    let scheduled = false;
    let timer = null;
    let lastFlush = -Infinity;
    let sentTotal = 0;

    function transmit(bytes) {
      if (!send) return false;
      try {
        if (send(bytes) === false) return false;
      } catch (_) {
        return false;
      }
      sentTotal++;
      return true;
    }
    // A "lamp" message: the controller number is the command (the on or
    // off value) and the data byte the lamp's number.
    const bytesOf = (lamp, v) => (lamp.lamp ? [lamp.status, v, lamp.number] : [lamp.status, lamp.number, v]);

    function stopTimer() {
      if (!scheduled) return;
      scheduled = false;
      if (clearTimer && timer !== null) { try { clearTimer(timer); } catch (_) { /* already gone */ } }
      timer = null;
    }

    function flush() {
      stopTimer();
      dirty = false;
      lastFlush = now();
      let count = 0;
      for (const lamp of lamps) {
        if (lamp.desired === undefined || lamp.desired === lamp.sent) continue;
        // A lamp whose send failed keeps its old value and is retried at the next change.
        if (transmit(bytesOf(lamp, lamp.desired))) { lamp.sent = lamp.desired; count++; }
      }
      return count;
    }

    function update(state) {
      if (state !== undefined && state !== null) last = state;
      for (const lamp of lamps) {
        let lit;
        try { lit = lamp.bind.read(last, ctl); } catch (_) { lit = undefined; }
        if (lit === undefined) continue;
        lamp.desired = lit ? lamp.on : lamp.off;
        if (lamp.desired !== lamp.sent) dirty = true;
      }
      if (!dirty) return 0;
      if (!setTimer) return flush();
      const wait = lastFlush + minIntervalMs - now();
      if (wait <= 0) return flush();
      if (!scheduled) {
        scheduled = true;
        timer = setTimer(() => { if (scheduled) { timer = null; flush(); } }, wait);
      }
      return 0;
    }

    // A device-level init leaves the lamps in an unknown state, so after
    // "onConnect" and "onReady" the next update repaints every known lamp.
    function runInit(phase) {
      if (INIT_PHASES.indexOf(phase) < 0) return 0;
      const list = isObject(output.init) && Array.isArray(output.init[phase]) ? output.init[phase] : [];
      let count = 0;
      for (const item of list) {
        const bytes = Array.isArray(item) ? item : (isObject(item) ? item.bytes : null);
        if (validSequence(bytes) && transmit(bytes.slice())) count++;
      }
      if (phase !== 'onDisconnect') for (const lamp of lamps) lamp.sent = undefined;
      return count;
    }

    function allOff() {
      let count = 0;
      for (const lamp of lamps) {
        if (lamp.sent !== undefined && lamp.sent !== lamp.off && transmit(bytesOf(lamp, lamp.off))) { lamp.sent = lamp.off; count++; }
        lamp.desired = undefined;
      }
      return count;
    }

    return {
      update,
      flush,
      runInit,
      invalidate() { for (const lamp of lamps) lamp.sent = undefined; },
      allOff,
      cancel() { stopTimer(); dirty = false; },
      // Another driver took these lamps over: nothing is sent for them again.
      drop(names) {
        const gone = new Set(Array.isArray(names) ? names : [names]);
        const before = lamps.length;
        lamps = lamps.filter((l) => !gone.has(l.name));
        return before - lamps.length;
      },
      unsupported: () => unsupported.map((u) => Object.assign({}, u)),
      ledNames: () => lamps.map((l) => l.name),
      sentCount: () => sentTotal,
    };
  }

  // The state the binds read, from the deck action state.
  function lampStateFromDeckState(actionState) {
    const decks = actionState && isObject(actionState.decks) ? actionState.decks : {};
    const follower = (d) => (d.syncFollower !== undefined ? d.syncFollower : d.sync) === true;
    const isReference = (d) => d.syncSource === true || (present(d.syncSource) && present(d.id) && d.syncSource === d.id);
    const nums = Object.keys(decks).filter((k) => isObject(decks[k]));
    const anySynced = nums.some((k) => decks[k].loaded !== false && follower(decks[k]));
    const out = { decks: {} };
    let fx = null;
    for (const k of nums) {
      const d = decks[k];
      // The reference deck stays lit while any follower is synced.
      const o = { playing: d.playing === true, sync: follower(d) || (isReference(d) && anySynced) };
      if (typeof d.cueing === 'boolean') o.cueing = d.cueing;
      const keylock = typeof d.keyLock === 'boolean' ? d.keyLock : d.keylock;
      if (typeof keylock === 'boolean') o.keylock = keylock;
      for (const f of ['loopActive', 'pfl', 'slip', 'vinyl']) if (typeof d[f] === 'boolean') o[f] = d[f];
      if (Array.isArray(d.hotcues)) o.hotcues = d.hotcues.slice(0, 64).map((c) => present(c) && c !== false);
      if (typeof d.padMode === 'string') o.padMode = d.padMode.slice(0, 32);
      if (isObject(d.stemMuted)) {
        o.stemMuted = {};
        for (const stem of Object.keys(d.stemMuted)) if (typeof d.stemMuted[stem] === 'boolean') o.stemMuted[stem] = d.stemMuted[stem];
      }
      if (typeof d.fxEnabled === 'boolean') (fx || (fx = {}))[k] = d.fxEnabled;
      out.decks[k] = o;
    }
    if (fx) out.fx = { enabled: fx };
    const sampler = actionState && isObject(actionState.sampler) ? actionState.sampler : null;
    if (sampler && (Array.isArray(sampler.loaded) || Array.isArray(sampler.playing))) {
      out.sampler = {};
      if (Array.isArray(sampler.loaded)) out.sampler.loaded = sampler.loaded.slice(0, 256).map(Boolean);
      if (Array.isArray(sampler.playing)) out.sampler.playing = sampler.playing.slice(0, 256).map(Boolean);
    }
    return out;
  }

  // The bind families the running studio really feeds, probed on a lamp state.
  const DECK_FIELD_FAMILIES = [['cueing', 'deck.cueing'], ['keylock', 'deck.keylock'], ['loopActive', 'deck.loopActive'],
    ['pfl', 'deck.pfl'], ['slip', 'deck.slip'], ['vinyl', 'deck.vinyl'], ['hotcues', 'deck.hotcueSet'],
    ['padMode', 'deck.padMode'], ['stemMuted', 'deck.stemMuted']];
  function readableBinds(lampState) {
    const families = ['deck.playing', 'deck.sync'];
    const decks = lampState && isObject(lampState.decks) ? Object.values(lampState.decks).filter(isObject) : [];
    for (const [field, family] of DECK_FIELD_FAMILIES) if (decks.some((d) => d[field] !== undefined)) families.push(family);
    const sampler = lampState && isObject(lampState.sampler) ? lampState.sampler : {};
    if (Array.isArray(sampler.loaded)) families.push('sampler.loaded');
    if (Array.isArray(sampler.playing)) families.push('sampler.playing');
    if (lampState && isObject(lampState.fx) && isObject(lampState.fx.enabled)) families.push('fx.enabled');
    return families;
  }

  const ROW_BINDS = { 'deck.play_toggle': 'deck.playing', 'deck.play': 'deck.playing', 'deck.sync_toggle': 'deck.sync', 'deck.sync_on': 'deck.sync' };
  const messageKey = (type, channel, number) => type + ':' + channel + ':' + number;
  function rowFeedbackKey(fb) {
    const type = fb.type === undefined ? 'note' : fb.type;
    return messageKey(type, fb.channel === undefined ? 0 : fb.channel, fb.number === undefined ? 0 : fb.number);
  }

  // Which declared outputs the engine drives for the profile the mapper
  // runs. When the output profile covers every row's feedback the engine
  // owns the lamps; otherwise a lamp that some row's feedback writes stays
  // with that row, so no lamp is driven twice.
  function planLamps(output, profile, lampState) {
    const readable = readableBinds(lampState);
    const outputs = output && isObject(output.outputs) ? output.outputs : {};
    const drivable = [];
    const unreadable = [];
    for (const name of Object.keys(outputs)) {
      const spec = outputs[name];
      const msg = messageOf(spec);
      const bind = msg ? compileBind(spec.bind) : null;
      if (!bind || readable.indexOf(bind.family) < 0) { unreadable.push(name); continue; }
      drivable.push({ name, key: messageKey(msg.type, msg.channel, msg.number), bind, values: valuesOf(spec) });
    }

    const rows = profile && Array.isArray(profile.mappings) ? profile.mappings : [];
    const fed = rows.filter((r) => isObject(r) && isObject(r.feedback) && typeof r.action === 'string' && r.action);
    const covers = (row) => {
      const fb = row.feedback;
      const type = fb.type === undefined ? 'note' : fb.type;
      const family = ROW_BINDS[row.action];
      if ((type !== 'note' && type !== 'cc') || !family) return false;
      const key = rowFeedbackKey(fb);
      const on = fb.on === undefined ? 127 : fb.on;
      const off = fb.off === undefined ? 0 : fb.off;
      return drivable.some((d) => d.key === key && d.values.on === on && d.values.off === off &&
        d.bind.family === family && d.bind.deck === Number(row.deck));
    };
    const covered = fed.length > 0 && fed.every(covers);
    const written = new Set(fed.map((r) => rowFeedbackKey(r.feedback)));
    const drive = drivable.filter((d) => covered || !written.has(d.key)).map((d) => d.name);
    const legacyLamps = covered ? [] : drivable.filter((d) => written.has(d.key)).map((d) => d.name);
    const init = output && isObject(output.init) ? output.init : {};
    const hasSequence = (phase) => Array.isArray(init[phase]) && init[phase].length > 0;
    return {
      packageId: output && typeof output.packageId === 'string' ? output.packageId : null,
      covered,
      ownsFeedback: covered && drive.length > 0,
      drive,
      legacyLamps,
      unreadable,
      start: drive.length > 0 || hasSequence('onConnect') || hasSequence('onDisconnect'),
    };
  }

  root.VantzControllerOutputEngine = { createOutputEngine, compileBind, lampStateFromDeckState, readableBinds, planLamps };
})(typeof window !== 'undefined' ? window : globalThis);
