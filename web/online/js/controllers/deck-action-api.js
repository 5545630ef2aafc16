// The one layer through which controllers act on the studio: a catalogue of
// named actions behind one `invoke`, a state snapshot for lamps and tools,
// and change notifications. It also owns the controller-side physics no
// other part knows: jog ticks turned into platter motion, absolute platters
// with rollover, jog roles, touch, motor-driven platters and who moved them,
// the sync group latch, pad modes, tempo ranges, stems pads and held effects.
//
// Everything runs on the page's main thread inside the MIDI callback, so a
// continuous control changes the sound at once and tells the studio only
// once the movement has settled. A missing studio part or engine feature
// answers {ok: true, deferred: true}, never an error, so every mapping row
// stays valid where the studio cannot act yet.
(function (root) {
  'use strict';

  // [id, group, label, declared parameters], in catalogue order.
  const CATALOGUE = [
    ['deck.play_toggle', 'deck', 'Play / Pause', ['deck']],
    ['deck.play', 'deck', 'Play', ['deck']],
    ['deck.pause', 'deck', 'Pause', ['deck']],
    ['deck.cue', 'deck', 'Cue', ['deck']],
    ['deck.sync_toggle', 'deck', 'Sync Join / Leave', ['deck']],
    ['deck.sync_on', 'deck', 'Sync On', ['deck']],
    ['deck.sync_off', 'deck', 'Sync Off', ['deck']],
    ['deck.pitch', 'deck', 'Pitch / Tempo', ['deck', 'value']],
    ['deck.pitch_nudge', 'deck', 'Pitch Nudge', ['deck', 'delta']],
    ['deck.jog', 'deck', 'Jog Wheel', ['deck', 'delta']],
    ['deck.scratch', 'deck', 'Scratch', ['deck', 'active', 'rate']],
    ['deck.vinyl_toggle', 'deck', 'Vinyl Mode', ['deck']],
    ['deck.eq_hi', 'eq', 'EQ High', ['deck', 'value']],
    ['deck.eq_mid', 'eq', 'EQ Mid', ['deck', 'value']],
    ['deck.eq_low', 'eq', 'EQ Low', ['deck', 'value']],
    ['deck.filter', 'eq', 'Filter', ['deck', 'value']],
    ['deck.gain', 'mixer', 'Channel Gain', ['deck', 'value']],
    ['mixer.channel_fader', 'mixer', 'Channel Fader', ['deck', 'value']],
    ['mixer.crossfader', 'mixer', 'Crossfader', ['value']],
    ['mixer.master_volume', 'mixer', 'Master Volume', ['value']],
    ['pad.hotcue', 'pads', 'Hot Cue Pad', ['deck', 'padIndex']],
    ['pad.trigger', 'pads', 'Performance Pad', ['deck', 'padIndex']],
    ['pad.set_mode', 'pads', 'Pad Mode', ['padMode']],
    ['sampler.trigger', 'sampler', 'Sampler Pad', ['padIndex']],
    ['sampler.bank_prev', 'sampler', 'Sampler Bank Prev', []],
    ['sampler.bank_next', 'sampler', 'Sampler Bank Next', []],
    ['sampler.page_prev', 'sampler', 'Sampler Page Prev', []],
    ['sampler.page_next', 'sampler', 'Sampler Page Next', []],
    ['sampler.stop_all', 'sampler', 'Sampler Stop All', []],
    ['sampler.volume', 'sampler', 'Sampler Volume', ['value']],
    ['fx.select', 'effects', 'Select Effect', ['deck', 'fxId']],
    ['fx.select_next', 'effects', 'Next Effect', ['deck']],
    ['fx.toggle', 'effects', 'FX On/Off', ['deck']],
    ['fx.wet', 'effects', 'Effect Wet', ['deck', 'value']],
    ['fx.param', 'effects', 'FX Parameter', ['deck', 'paramIndex', 'value']],
    ['deck.eject', 'deck', 'Eject', ['deck']],
    ['deck.keylock_toggle', 'deck', 'Key Lock', ['deck']],
    ['deck.slip_toggle', 'deck', 'Slip', ['deck']],
    ['deck.quantize_toggle', 'deck', 'Quantize', ['deck']],
    ['deck.loop_in', 'deck', 'Loop In', ['deck']],
    ['deck.loop_out', 'deck', 'Loop Out', ['deck']],
    ['deck.loop_toggle', 'deck', 'Loop Toggle', ['deck']],
    ['deck.loop_size', 'deck', 'Loop Size', ['deck', 'value']],
    ['mixer.pfl', 'mixer', 'Channel Cue / PFL', ['deck']],
    ['mixer.headphone_volume', 'mixer', 'Headphone Volume', ['value']],
    ['mixer.headphone_mix', 'mixer', 'Headphone Mix', ['value']],
    ['library.browse_up', 'library', 'Browse Up', []],
    ['library.browse_down', 'library', 'Browse Down', []],
    ['library.load_deck', 'library', 'Load Deck', ['deck']],
    ['library.back', 'library', 'Library Back', []],
    ['library.preview', 'library', 'Preview', []],
    ['library.quickload_add', 'library', 'Add to Quick Load', []],
    ['transport.sync_all', 'transport', 'Beat Sync All', []],
    ['transport.sync_off_all', 'transport', 'Sync Off All', []],
    ['deck.tempo_range_cycle', 'deck', 'Tempo Range', ['deck', 'rangeSteps']],
    ['deck.pitch_bend', 'deck', 'Pitch Bend (held)', ['deck', 'delta', 'active']],
    ['deck.stem_toggle', 'stems', 'Stem On / Off', ['deck', 'stem']],
    ['deck.stem_solo', 'stems', 'Stem Solo', ['deck', 'stem']],
    ['deck.motor_state', 'deck', 'Platter Motor State', ['deck', 'active', 'ratio']],
    ['library.scroll', 'library', 'Browse (encoder)', ['delta']],
    ['fx.hold', 'effects', 'FX While Held', ['deck', 'active']],
  ].map(([id, group, label, params]) => Object.freeze({ id, group, label, params: Object.freeze(params) }));

  const SOURCE_KEY = '__vantzSyncSourceDeckId';
  const RPM_33 = 100 / 3;
  const TURNS_PER_SEC_33 = RPM_33 / 60;
  const DEFAULT_RANGE_STEPS = Object.freeze([8, 16, 50]);
  const PADS_PER_PAGE = 8;
  const MAX_SAMPLER_PADS = 64;
  // Timers of a deck (a touch press cancels every one of them).
  const JOG_PARK_MS = 70;
  const JOG_IDLE_MS = 600;
  const BEND_EDGE_MS = 70;
  const BEND_PULSE_MS = 400;
  const RELEASE_TAIL_MS = 150;
  const NOTIFY_MS = 32;
  // Motor platters: who turns the record.
  const SETTLE_MS = 400;
  const SAMPLE_WINDOW_MS = 40;
  const MIN_SPAN_MS = 16;
  const RELEASE_READINGS = 6;
  const LEARN_WINDOW_MS = 100;
  const LEARN_READINGS = 5;
  const LEARN_AGREEMENT = 0.03;
  const LEARN_STALL_MS = 250;
  const STEMS = ['vocals', 'drums', 'bass', 'other'];
  const STEM_NAMES = { vocal: 'vocals', vocals: 'vocals', drum: 'drums', drums: 'drums', bass: 'bass', other: 'other',
    instrument: 'other', instruments: 'other', instrumental: 'other', melody: 'other' };
  const STEMS_NOT_PREPARED = 'Stems pads: prepare stems for this track first (Stems on the deck)';
  const KNOWN = new Set(CATALOGUE.map((a) => a.id));
  const EMPTY = Object.freeze({});

  const finite = (v) => typeof v === 'number' && Number.isFinite(v);
  const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
  const map01 = (n, min, max) => (finite(n) ? min + clamp(n, 0, 1) * (max - min) : min);
  const now = () => (root.performance && typeof root.performance.now === 'function' ? root.performance.now() : Date.now());
  const later = (fn, ms) => root.setTimeout(fn, ms);
  const cancel = (t) => { if (t !== null && t !== undefined) root.clearTimeout(t); };
  const safe = (fn) => { try { return fn(); } catch (_) { return null; } };
  const deferred = (detail) => ({ ok: true, deferred: true, detail });
  const fn = (o, name) => !!o && typeof o[name] === 'function';
  const positiveSteps = (list) => {
    const steps = Array.isArray(list) ? list.filter((x) => finite(x) && x > 0) : [];
    return steps.length ? steps : DEFAULT_RANGE_STEPS;
  };
  const valueOr = (p) => (finite(p.value) ? p.value : p.normalized);
  const eventTime = (p) => (finite(p.midiTimeStamp) && p.midiTimeStamp > 0 ? p.midiTimeStamp : null);

  // ---- the session ------------------------------------------------------------------

  const s = {
    engine: null,
    studio: null,
    gen: 0,
    offEngine: null,
    offSampler: null,
    samplerSig: null,
    listeners: new Set(),
    notifyQueued: false,
    emitTimer: null,
    flags: {},
    padMode: 'hotcue',
    padModes: {},
    jog: {},
    platter: {},
    trimMs: 0,
  };

  // 1 to 4 or "deck1" to "deck4"; anything else is deck 1, above 4 deck 4.
  function deckNumber(v) {
    let n = v;
    if (typeof v === 'string') { const m = /^(?:deck)?(\d+)$/.exec(v.trim()); n = m ? Number(m[1]) : NaN; }
    if (!Number.isInteger(n) || n < 1) return 1;
    return n > 4 ? 4 : n;
  }
  // The engine's deck ids in order (the common case allocates nothing).
  function deckIdFromIndex(index, engine) {
    const e = engine || s.engine;
    const n = deckNumber(index);
    const plain = 'deck' + n;
    if (!e || !fn(e, 'deck') || e.deck(plain)) return plain;
    const ids = fn(e, 'deckIds') ? e.deckIds() : [];
    return ids[n - 1] || plain;
  }
  function decksOf(e) {
    if (e && e.decks && typeof e.decks.values === 'function') return Array.from(e.decks.values());
    if (!e || !fn(e, 'deckIds')) return [];
    return e.deckIds().map((id) => e.deck(id)).filter(Boolean);
  }
  const loadedDecks = (e) => decksOf(e).filter((d) => d.loaded);

  function flagsOf(key) {
    if (!s.flags[key]) s.flags[key] = { rangeIndex: 0, keyLock: false, slip: false, quantize: false, heldWet: null, vinyl: false };
    return s.flags[key];
  }
  function jogOf(key) {
    if (!s.jog[key]) {
      s.jog[key] = { lastTickAt: null, lastAbs: null, interval: null, jitter: null, releaseAt: null, hold: false, engaged: null,
        parkTimer: null, idleTimer: null, bendTimer: null, pulseTimer: null, pulseKey: null, pulseDeck: null };
    }
    return s.jog[key];
  }
  const newPlatter = () => ({ motor: 'off', motorRatio: 0, touch: 'none', position: 0, scratch: false, release: 'idle', calibrationRequired: false,
    lastVerdict: null, inTolerance: 0, samples: [], settleArmed: false, settleUntil: -Infinity,
    learn: { start: null, ticks: 0, lastAt: null, rates: [] }, learnedTicksPerRevolution: null });
  function platterOf(key) {
    if (!s.platter[key]) s.platter[key] = newPlatter();
    return s.platter[key];
  }

  // ---- notifications ----------------------------------------------------------------

  function publish(snapshot) {
    for (const listener of Array.from(s.listeners)) { try { listener(snapshot); } catch (_) { /* a subscriber's fault stays its own */ } }
  }
  // State that lives here changed: one snapshot at the end of this task,
  // built from the deck objects alone.
  function queueNotify() {
    if (!s.listeners.size || s.notifyQueued) return;
    s.notifyQueued = true;
    const gen = s.gen;
    Promise.resolve().then(() => {
      if (gen !== s.gen || !s.notifyQueued) return;
      s.notifyQueued = false;
      if (s.listeners.size) publish(getState());
    });
  }
  // A continuous control: the engine tells its listeners once the hand stops.
  function settleNotify(e) {
    cancel(s.emitTimer);
    s.emitTimer = later(() => { s.emitTimer = null; if (fn(e, 'emit')) e.emit(); }, NOTIFY_MS);
  }

  function samplerSignature(snap) {
    if (!snap || !snap.bank || !Array.isArray(snap.bank.pads)) return '';
    const page = finite(snap.page) ? snap.page : 0;
    let loaded = '';
    let playing = '';
    for (let i = 0; i < PADS_PER_PAGE; i++) {
      const pad = snap.bank.pads[page * PADS_PER_PAGE + i];
      loaded += pad && pad.loaded ? '1' : '0';
      playing += pad && pad.playing ? '1' : '0';
    }
    return page + ':' + loaded + ':' + playing;
  }
  function watchSampler() {
    const sampler = root.VantzSampler;
    if (!fn(sampler, 'subscribe')) return;
    s.samplerSig = safe(() => samplerSignature(sampler.snapshot()));
    s.offSampler = sampler.subscribe((snap) => {
      try {
        const sig = samplerSignature(snap);
        if (sig === s.samplerSig) return;
        s.samplerSig = sig;
        queueNotify();
      } catch (_) { /* a bad snapshot changes nothing */ }
    });
  }

  // The scratch timers of a deck. A pending bend pulse is left to end its
  // bend: cancelled, the bend would stay on.
  function clearDeckTimers(js) {
    cancel(js.parkTimer); cancel(js.idleTimer); cancel(js.bendTimer);
    js.parkTimer = js.idleTimer = js.bendTimer = null;
  }
  // Lets go of what this layer still holds, so no stale movement plays on.
  function dropJog(key) {
    const js = s.jog[key];
    if (!js) return;
    clearDeckTimers(js);
    if (js.pulseTimer !== null) { cancel(js.pulseTimer); safe(() => js.pulseDeck.endPitchBend(js.pulseKey)); }
    if (js.engaged && js.engaged.held) safe(() => js.engaged.setScratch(false, 0));
    if (js.engaged) showScratch(key, false);
    delete s.jog[key];
  }

  function bind(options) {
    const o = options || {};
    s.gen++;
    if (s.offEngine) safe(s.offEngine);
    if (s.offSampler) safe(s.offSampler);
    s.offEngine = null;
    s.offSampler = null;
    cancel(s.emitTimer);
    s.emitTimer = null;
    for (const key of Object.keys(s.jog)) dropJog(key);
    s.jog = {};
    s.platter = {};
    for (const key of Object.keys(s.flags)) s.flags[key].vinyl = false;
    s.notifyQueued = false;
    s.engine = o.engine || null;
    s.studio = o.studio || null;
    const e = s.engine;
    if (fn(e, 'onChange')) {
      const off = e.onChange((snap) => { if (s.listeners.size) publish(getState(snap)); });
      s.offEngine = typeof off === 'function' ? off : null;
    }
    watchSampler();
    return { ok: !!e };
  }

  function subscribe(listener) {
    if (typeof listener !== 'function') return () => {};
    s.listeners.add(listener);
    return () => { s.listeners.delete(listener); };
  }

  function resetJogState(deck) {
    if (deck === undefined || deck === null || deck === 'all') {
      for (const key of Object.keys(s.jog)) dropJog(key);
      s.platter = {};
      return true;
    }
    const key = 'deck' + deckNumber(deck);
    dropJog(key);
    delete s.platter[key];
    return true;
  }

  function setJogTimingTrimMs(ms) {
    const v = Math.round(Number(ms));
    s.trimMs = Number.isFinite(v) ? clamp(v, -12, 30) : 0;
    return s.trimMs;
  }

  // ---- the state snapshot -------------------------------------------------------------

  function samplerState() {
    const sampler = root.VantzSampler;
    const snap = fn(sampler, 'snapshot') ? safe(() => sampler.snapshot()) : null;
    if (!snap || !snap.bank || !Array.isArray(snap.bank.pads)) return null;
    const page = finite(snap.page) ? snap.page : 0;
    const perPage = Math.min(MAX_SAMPLER_PADS, (sampler.constructor && sampler.constructor.PADS_PER_PAGE) || PADS_PER_PAGE);
    const loaded = [];
    const playing = [];
    for (let n = 1; n <= perPage; n++) {
      const pad = snap.bank.pads[page * perPage + n - 1];
      loaded.push(!!(pad && pad.loaded));
      playing.push(!!(pad && pad.playing));
    }
    return { page, loaded, playing };
  }

  function deckState(d, key, full, sourceId, masterId) {
    const eq = d.eq || {};
    const out = {
      id: d.id, loaded: !!d.loaded, playing: !!d.playing,
      sync: !!(d.loaded && (d.id === sourceId || d.sync)), syncFollower: !!d.sync, syncSource: sourceId,
      pitchPercent: finite(d.pitchPercent) ? d.pitchPercent : 0, scratchRpm: finite(d.scratchRpm) ? d.scratchRpm : RPM_33,
      volume: finite(d.volume) ? d.volume : 0, eq: { high: eq.high || 0, mid: eq.mid || 0, low: eq.low || 0 },
      filter: finite(d.filter) ? d.filter : 0, isMaster: !!d.isMaster || (masterId !== null && d.id === masterId),
    };
    if (full && typeof full.atCuePoint === 'boolean') out.cueing = full.atCuePoint;
    if (typeof d.keyLock === 'boolean') out.keyLock = d.keyLock;
    if (typeof d.loopActive === 'boolean') out.loopActive = d.loopActive;
    if (typeof d.headphoneCue === 'boolean') out.pfl = d.headphoneCue;
    if (typeof d.slip === 'boolean') out.slip = d.slip;
    out.vinyl = !!(s.flags[key] && s.flags[key].vinyl);
    out.hotcues = Array.isArray(d.hotCues) ? d.hotCues.map((t) => finite(t)) : [];
    out.padMode = s.padModes[key] || s.padMode;
    const gains = d.stemGains || {};
    out.stemMuted = {};
    for (const k of STEMS) out.stemMuted[k] = !!d.stemsReady && finite(gains[k]) && gains[k] <= 0.05;
    if (fn(d, 'setEffect')) out.fxEnabled = !!d.effectId;
    return out;
  }

  function getState(engineSnapshot) {
    const e = s.engine;
    const full = engineSnapshot && typeof engineSnapshot === 'object' ? engineSnapshot : null;
    const out = { crossfader: 0.5, masterVolume: 0.8, masterDeckId: null, decks: {}, platform: 'web' };
    if (!e) return out;
    const xf = full && finite(full.crossfader) ? full.crossfader : e.crossfader;
    const mv = full && finite(full.masterVolume) ? full.masterVolume : e.masterVolume;
    if (finite(xf)) out.crossfader = xf;
    if (finite(mv)) out.masterVolume = mv;
    const source = sourceDeck(e);
    const sourceId = source ? source.id : null;
    const master = full && typeof full.masterDeckId === 'string' ? full.masterDeckId
      : ((loadedDecks(e).find((d) => d.isMaster) || {}).id || null);
    out.masterDeckId = master;
    for (let n = 1; n <= 4; n++) {
      const d = e.deck(deckIdFromIndex(n, e));
      if (!d) continue;
      out.decks[n] = deckState(d, 'deck' + n, full && full.decks ? full.decks[d.id] : null, sourceId, master);
    }
    const sampler = samplerState();
    if (sampler) out.sampler = sampler;
    return out;
  }

  // ---- the sync group ---------------------------------------------------------------------

  // The remembered reference while it is loaded; after a rebind, the loaded
  // master of a running group.
  function sourceDeck(e) {
    let ref = e[SOURCE_KEY] && fn(e, 'deck') ? e.deck(e[SOURCE_KEY]) : null;
    if (e[SOURCE_KEY] && (!ref || !ref.loaded)) { ref = null; e[SOURCE_KEY] = null; }
    if (!ref) {
      const loaded = loadedDecks(e);
      if (loaded.some((d) => d.sync)) {
        ref = loaded.find((d) => d.isMaster) || null;
        e[SOURCE_KEY] = ref ? ref.id : null;
      }
    }
    return ref;
  }
  function makeReference(e, d) {
    e[SOURCE_KEY] = d.id;
    for (const x of decksOf(e)) x.isMaster = x === d;
    d.sync = false;
    d.syncPhaseTrim = 0;
    if (fn(d, 'applyGains')) safe(() => d.applyGains());
  }
  function groupFacts(e) {
    const ref = sourceDeck(e);
    const members = loadedDecks(e).filter((d) => d === ref || d.sync).map((d) => d.id);
    return { sourceId: ref ? ref.id : null, members };
  }
  const answer = (e, fields) => ({ ...fields, ...groupFacts(e) });

  function groupOff(e) {
    e[SOURCE_KEY] = null;
    if (fn(e, 'syncOff')) e.syncOff();
    else {
      for (const d of decksOf(e)) { d.sync = false; d.syncPhaseTrim = 0; }
      if (fn(e, 'emit')) e.emit();
    }
    return { ok: true, syncOffAll: true, sourceId: null, members: [] };
  }
  function choose(e, pool) {
    return pool.find((x) => x.isMaster) || (fn(e, 'resolveMasterDeck') ? safe(() => e.resolveMasterDeck(pool)) : null) || pool[0];
  }
  function join(e, id) {
    const d = e.deck(id);
    if (!d || !d.loaded) return answer(e, { ok: false, error: 'No loaded deck' });
    let ref = sourceDeck(e);
    if (!ref) { ref = choose(e, loadedDecks(e)) || d; makeReference(e, ref); }
    if (ref === d) { if (fn(e, 'emit')) e.emit(); return answer(e, { ok: true, armed: true }); }
    const was = !!d.sync;
    const r = safe(() => e.syncDeck(id, {}));
    if (r && r.ok && d.sync) return answer(e, { ok: true, joined: true, resnapped: was });
    return answer(e, { ok: false, error: (r && r.error) || 'Could not sync' });
  }
  function memberOff(e, id) {
    const d = e.deck(id);
    if (d && sourceDeck(e) === d) return groupOff(e);
    if (d) safe(() => e.syncDeck(id, { forceOff: true }));
    return answer(e, { ok: true, followerOff: true });
  }
  function toggle(e, id) {
    const d = e.deck(id);
    if (d && sourceDeck(e) === d) return groupOff(e);
    if (d && d.loaded && d.sync) return memberOff(e, id);
    return join(e, id);
  }
  function syncAll(e) {
    const loaded = loadedDecks(e);
    if (!loaded.length) return answer(e, { ok: false, error: 'No loaded deck' });
    makeReference(e, choose(e, loaded));
    let ok;
    if (fn(e, 'syncAll')) {
      ok = !!safe(() => e.syncAll());
      // The engine may pick its own master (a pinned deck): the group follows it.
      const m = loadedDecks(e).find((d) => d.isMaster);
      if (m) e[SOURCE_KEY] = m.id;
    } else {
      ok = loaded.filter((d) => d.id !== e[SOURCE_KEY]).map((d) => join(e, d.id).ok).every(Boolean);
    }
    return answer(e, { ok });
  }
  const hasBeat = (d) => (fn(d, 'hasBeat') ? !!d.hasBeat() : finite(d.bpm) && d.bpm > 1);
  const transportPlaying = (d) => (fn(d, 'transportPlaying') ? !!d.transportPlaying() : !!d.playing);

  // Smart Play: a deck started while another plays joins the group.
  function smartPlay(e, id) {
    const d = e.deck(id);
    if (!d) return { ok: false, error: 'No deck' };
    const was = transportPlaying(d);
    d.play();
    const plain = () => ({ ok: true, autoSynced: false, sourceId: groupFacts(e).sourceId });
    if (!e.autoSyncOnPlay || was || !d.loaded || !d.playing || d.sync || d.scratchActive || !hasBeat(d)) return plain();
    const playing = loadedDecks(e).filter((o) => o !== d && o.playing && hasBeat(o));
    if (!playing.length) return plain();
    let ref = sourceDeck(e);
    if (ref && !playing.includes(ref)) return plain();
    if (!ref) { ref = choose(e, playing); makeReference(e, ref); }
    const r = join(e, id);
    return { ok: true, autoSynced: !!(r.ok && r.joined), sourceId: ref.id };
  }

  // Each takes an optional engine, by default the bound one.
  function withEngine(engine, run) {
    const e = engine || s.engine;
    if (!e) return { ok: false, error: 'Engine not bound' };
    return run(e);
  }
  const deckOf = (deck, e) => deckIdFromIndex(deck, e);
  const VantzSyncGroup = Object.freeze({
    state: (engine) => withEngine(engine, (e) => ({ ok: true, ...groupFacts(e) })),
    sourceId: (engine) => { const e = engine || s.engine; return e ? groupFacts(e).sourceId : null; },
    isMember: (deck, engine) => { const e = engine || s.engine; return !!e && groupFacts(e).members.includes(deckOf(deck, e)); },
    on: (deck, engine) => withEngine(engine, (e) => join(e, deckOf(deck, e))),
    memberOff: (deck, engine) => withEngine(engine, (e) => memberOff(e, deckOf(deck, e))),
    toggle: (deck, engine) => withEngine(engine, (e) => toggle(e, deckOf(deck, e))),
    play: (deck, engine) => withEngine(engine, (e) => smartPlay(e, deckOf(deck, e))),
    all: (engine) => withEngine(engine, syncAll),
    off: (engine) => withEngine(engine, groupOff),
  });

  // ---- the studio's scratch display ----------------------------------------------------

  function showScratch(key, on) {
    const studio = s.studio;
    if (fn(studio, 'setControllerScratchVisual')) safe(() => studio.setControllerScratchVisual(Number(key.slice(4)), on));
  }
  function nudgeVisual(n, ticks) {
    const studio = s.studio;
    if (fn(studio, 'nudgeVinylVisual')) safe(() => studio.nudgeVinylVisual(n, ticks, 'controller'));
  }
  function endScratch(c, js) {
    if (fn(c.d, 'setScratch') && c.d.held) c.d.setScratch(false, 0);
    js.engaged = null;
    showScratch(c.key, false);
  }
  function userSensitivity(e) {
    const v = e._scratchPrefs ? Number(e._scratchPrefs.controllerSensitivity) : NaN;
    return v > 0 ? v : 1;
  }
  function maxScratchSpeed(e) {
    const v = e._scratchPrefs ? Math.abs(Number(e._scratchPrefs.maxScratchSpeed)) : NaN;
    return v > 0 ? v : 16;
  }
  const canScratch = (d) => fn(d, 'setScratch') && fn(d, 'scratchMove');
  const nudge = (d, delta) => {
    if (fn(d, 'nudgePitch')) d.nudgePitch(delta);
    else if (fn(d, 'setPitch')) d.setPitch((d.pitchPercent || 0) + delta);
  };

  // ---- motor platters ----------------------------------------------------------------------

  function resetLearner(ps) { ps.learn.start = null; ps.learn.ticks = 0; ps.learn.lastAt = null; ps.learn.rates = []; }
  // Ticks per second over windows of at least 100 ms; five that agree within
  // 3 % give the wheel's resolution at the motor's speed.
  function learnFromMotor(ps, move, t) {
    const l = ps.learn;
    if (l.lastAt !== null && t - l.lastAt > LEARN_STALL_MS) resetLearner(ps);
    l.lastAt = t;
    if (l.start === null) { l.start = t; l.ticks = 0; return; }
    l.ticks += move;
    const span = t - l.start;
    if (span < LEARN_WINDOW_MS) return;
    l.rates.push(l.ticks / (span / 1000));
    if (l.rates.length > LEARN_READINGS) l.rates.shift();
    l.start = t;
    l.ticks = 0;
    if (l.rates.length < LEARN_READINGS || !(ps.motorRatio > 0)) return;
    const mean = l.rates.reduce((a, b) => a + b, 0) / l.rates.length;
    if (!(mean > 0) || !l.rates.every((r) => Math.abs(r - mean) <= LEARN_AGREEMENT * mean)) return;
    ps.learnedTicksPerRevolution = mean / ps.motorRatio / TURNS_PER_SEC_33;
    ps.calibrationRequired = false;
  }

  // Who moved the record: "motor", "user", "release" or "unclassified".
  function classifyTick(ps, move, t, ticksPerRevolution) {
    const verdict = (v) => { ps.lastVerdict = v; return v; };
    ps.position += move;
    if (ps.touch === 'sensor') return verdict('user');
    if (ps.motor !== 'running' || !(ps.motorRatio > 0)) { ps.samples = []; return verdict('user'); }
    if (ps.settleArmed) { ps.settleArmed = false; ps.settleUntil = t + SETTLE_MS; }
    const hand = ps.touch === 'inferred';
    const settling = t < ps.settleUntil;
    if (settling || hand) resetLearner(ps);
    else learnFromMotor(ps, move, t);
    const resolution = finite(ticksPerRevolution) && ticksPerRevolution > 0 ? ticksPerRevolution : ps.learnedTicksPerRevolution;
    if (!(resolution > 0)) { ps.calibrationRequired = true; return verdict('unclassified'); }
    if (settling && !hand) { ps.samples = []; return verdict('motor'); }
    ps.samples.push({ t, ticks: move });
    while (ps.samples.length > 2 && ps.samples[0].t < t - SAMPLE_WINDOW_MS) ps.samples.shift();
    const span = t - ps.samples[0].t;
    if (span < MIN_SPAN_MS) return verdict(hand || ps.lastVerdict === 'user' ? 'user' : 'motor');
    let ticks = 0;
    for (let i = 1; i < ps.samples.length; i++) ticks += ps.samples[i].ticks;
    const seconds = span / 1000;
    const expected = resolution * TURNS_PER_SEC_33 * ps.motorRatio;
    const deviation = Math.abs(ticks / seconds / expected - 1);
    // One tick of quantisation at each end of the window.
    const allowance = 0.08 + 2 / Math.max(1, expected * seconds);
    if (deviation > allowance) {
      ps.inTolerance = 0;
      if (!hand) { ps.touch = 'inferred'; ps.release = 'idle'; }
      return verdict('user');
    }
    if (!hand) return verdict('motor');
    ps.inTolerance++;
    if (ps.inTolerance < RELEASE_READINGS) return verdict('user');
    ps.inTolerance = 0;
    ps.touch = 'none';
    ps.release = 'released';
    ps.scratch = false;
    return verdict('release');
  }

  function motorState(p, c) {
    const ps = platterOf(c.key);
    const motor = p.active ? 'running' : 'off';
    const ratio = motor === 'running' ? (finite(p.ratio) && p.ratio > 0 ? p.ratio : 1) : 0;
    if (motor !== ps.motor || Math.abs(ratio - ps.motorRatio) > 0.000001) {
      ps.settleArmed = true;
      ps.samples = [];
      ps.inTolerance = 0;
    }
    ps.motor = motor;
    ps.motorRatio = ratio;
    return { ok: true, detail: motor === 'running' ? 'motor running' : 'motor off' };
  }

  // ---- jog ------------------------------------------------------------------------------------

  function canonicalRole(role) {
    const m = root.VantzMidiMapper;
    return m && typeof m.canonicalJogRole === 'function' ? m.canonicalJogRole(role) : role;
  }

  // Every tick restarts the 70 ms timer: a calibrated wheel parks the record
  // with position authority kept and then waits 600 ms for more (slow hands
  // space ticks far apart on a fine wheel); a speed-only wheel parks the rate
  // while a touch holds it, else lets go at once.
  function armParkTimer(c, js, positional) {
    cancel(js.parkTimer);
    cancel(js.idleTimer);
    js.idleTimer = null;
    const gen = s.gen;
    js.parkTimer = later(() => {
      js.parkTimer = null;
      if (gen !== s.gen || !c.d.held) return;
      if (positional) {
        c.d.scratchMove(0, 0, { mode: 'relative', zone: 'surface', inputSource: 'controller', sampleDelta: 0, gestureRate: 0,
          timestamp: now(), platterTouched: true });
        if (!js.hold) js.idleTimer = later(() => { js.idleTimer = null; if (gen === s.gen && !js.hold) endScratch(c, js); }, JOG_IDLE_MS);
      } else if (js.hold) {
        c.d.setScratch(true, 0, { silent: true });
      } else {
        endScratch(c, js);
      }
    }, JOG_PARK_MS);
  }

  function jogMovement(p, js) {
    if (finite(p.positionRange) && p.positionRange > 1 && finite(p.value)) {
      const range = p.positionRange;
      const previous = js.lastAbs;
      js.lastAbs = p.value;
      if (previous === null) return 0;
      let diff = p.value - previous;
      if (diff > range / 2) diff -= range;
      else if (diff < -range / 2) diff += range;
      return diff * (finite(p.scale) ? p.scale : 1);
    }
    return finite(p.delta) ? p.delta : 0;
  }

  function jog(p, c) {
    const { d, e } = c;
    const js = jogOf(c.key);
    const move = jogMovement(p, js);
    if (!move) return { ok: true, movement: 0 };
    let held = false;
    let ticksPerRevolution = finite(p.ticksPerRevolution) && p.ticksPerRevolution > 0 ? p.ticksPerRevolution : null;
    const at = eventTime(p);
    if (p.motorized) {
      const ps = platterOf(c.key);
      const verdict = classifyTick(ps, move, at !== null ? at : now(), ticksPerRevolution);
      if (verdict === 'motor' || verdict === 'unclassified') return { ok: true, platter: verdict, movement: move };
      if (verdict === 'release') {
        js.hold = false;
        clearDeckTimers(js);
        endScratch(c, js);
        return { ok: true, platter: 'release', movement: move };
      }
      // A held still record sends no ticks, so silence is no release.
      if (ps.motor === 'running' && ps.touch === 'inferred') { held = true; ps.scratch = true; }
      if (!ticksPerRevolution && ps.learnedTicksPerRevolution > 0) ticksPerRevolution = ps.learnedTicksPerRevolution;
    }
    if (p.active === false) { endScratch(c, js); return { ok: true, movement: move }; }
    const sensitivity = (finite(p.sensitivity) ? p.sensitivity : 0.55) * userSensitivity(e);
    const rate = clamp(move * sensitivity, -8, 8);
    const role = canonicalRole(p.jogRole);
    const bendRole = role === 'wheelSide' || role === 'platterNonVinyl';
    const t = at !== null ? at : now();
    // Lifting a hand off a touch platter turns it a tick or two after the
    // touch-off: those ticks must not grab the record again.
    if ((!bendRole || role === 'wheelSide') && !js.hold && js.releaseAt !== null) {
      if (t >= js.releaseAt && t <= js.releaseAt + RELEASE_TAIL_MS) return { ok: true, suppressed: 'surface_release_tail', movement: move };
      if (role === 'wheelSide' && t > js.releaseAt + RELEASE_TAIL_MS) js.releaseAt = null;
    }
    // A rate-only wheel that no hand holds nudges the record as its edge
    // does: a grab would stop a playing record and lose an isolated tick.
    if (bendRole || (!ticksPerRevolution && !js.hold && !held)) {
      if (fn(d, 'scratchJog')) {
        d.scratchJog(0, rate);
        js.engaged = d;
        cancel(js.bendTimer);
        const gen = s.gen;
        js.bendTimer = later(() => { js.bendTimer = null; if (gen === s.gen && !js.hold) endScratch(c, js); }, BEND_EDGE_MS);
      } else {
        nudge(d, move * 0.08);
      }
      nudgeVisual(c.n, move);
      return { ok: true, movement: move, bend: true };
    }
    if (!canScratch(d)) { nudge(d, move * 0.08); return { ok: true, movement: move, nudged: true }; }
    let angle = 0;
    let moveRate = rate;
    let opts = null;
    if (ticksPerRevolution) {
      let dt = js.lastTickAt === null ? 0 : (t - js.lastTickAt) / 1000;
      if (!(dt > 0)) dt = 0.008;
      dt = clamp(dt, 0.001, 0.25);
      js.lastTickAt = t;
      angle = move / ticksPerRevolution * 360;
      const M = root.VantzScratchMath;
      const rpm = finite(d.scratchRpm) && d.scratchRpm > 0 ? d.scratchRpm : RPM_33;
      const sampleRate = (d.buffer && d.buffer.sampleRate) || (e.ctx && e.ctx.sampleRate) || 44100;
      const calibration = finite(d.scratchCalibration) && d.scratchCalibration > 0 ? d.scratchCalibration : 1;
      const samples = M ? M.angularDeltaDegToSamples(angle, rpm, sampleRate, 1, calibration) : angle / 360 * 60 / rpm * sampleRate * calibration;
      const sampleMs = dt * 1000;
      const previous = js.interval;
      js.interval = M ? M.estimateEventInterval(previous, sampleMs) : clamp(sampleMs, 4, 40);
      js.jitter = M ? M.estimateEventJitter(js.jitter, previous === null ? js.interval : previous, sampleMs) : clamp(finite(js.jitter) ? js.jitter : 2, 0, 40);
      const allowance = M ? M.jitterAllowanceFromEstimate(js.jitter) : clamp(js.jitter * 1.5, 1, 6);
      const window = M ? M.predictionWindowFromInterval(js.interval, allowance) : clamp(js.interval * 1.35 + allowance, 8, 42);
      const max = maxScratchSpeed(e);
      moveRate = clamp(samples / sampleRate / dt, -max, max);
      opts = { mode: 'relative', zone: 'surface', inputSource: 'controller', sampleDelta: samples, gestureRate: moveRate, dtSec: dt,
        timestamp: t, platterTouched: true, holdMs: clamp(window + s.trimMs, 4, 72) };
    }
    // Audio first: the platter picture costs a DOM round trip per tick.
    if (!d.held) {
      d.setScratch(true, opts ? 0 : rate, { silent: true });
      if (js.engaged !== d) showScratch(c.key, true);
      js.engaged = d;
      if (opts) d.scratchMove(angle, moveRate, opts);
    } else if (opts) {
      d.scratchMove(angle, moveRate, opts);
    } else {
      d.scratchMove(0, rate, { inputSource: 'controller' });
    }
    if (!held) armParkTimer(c, js, !!opts);
    nudgeVisual(c.n, move);
    return { ok: true, movement: move, rate: moveRate, positional: !!opts };
  }

  // The touch sensor: the hand on the platter holds the record.
  function touch(p, c) {
    const { d } = c;
    if (!canScratch(d)) return { ok: false, error: 'No scratch' };
    const js = jogOf(c.key);
    const active = !!p.active;
    js.releaseAt = active ? null : eventTime(p);
    d.setScratch(active, finite(p.rate) ? p.rate : 0, { silent: true });
    const ps = s.platter[c.key];
    if (ps) {
      ps.touch = active ? 'sensor' : 'none';
      ps.scratch = active;
      ps.release = active ? 'idle' : 'released';
    }
    clearDeckTimers(js);
    js.hold = active;
    js.engaged = active ? d : null;
    showScratch(c.key, active);
    settleNotify(c.e);
    return { ok: true, active };
  }

  // ---- the other actions ------------------------------------------------------------------------

  function pitchBend(p, c) {
    const { d } = c;
    const js = jogOf(c.key);
    const delta = finite(p.delta) ? p.delta : 0;
    if (!fn(d, 'startPitchBend')) { nudge(d, p.active === false ? -delta : delta); return { ok: true, detail: 'nudged' }; }
    if (!delta) return { ok: false, error: 'No bend amount' };
    const key = (p.source || 'ctl') + (delta < 0 ? '-' : '+');
    if (p.active === false) {
      if (js.pulseKey === key) { cancel(js.pulseTimer); js.pulseTimer = null; js.pulseKey = null; }
      d.endPitchBend(key);
      return { ok: true, detail: 'bend released' };
    }
    d.startPitchBend(Math.sign(delta), { amount: Math.abs(delta), key });
    if (p.active === undefined) {
      // A mapping that reports presses only: a pulse of bend.
      cancel(js.pulseTimer);
      js.pulseKey = key;
      js.pulseDeck = d;
      const gen = s.gen;
      js.pulseTimer = later(() => { js.pulseTimer = null; js.pulseKey = null; if (gen === s.gen) d.endPitchBend(key); }, BEND_PULSE_MS);
    }
    return { ok: true, detail: delta < 0 ? 'bend down' : 'bend up' };
  }

  function pitch(p, c) {
    let v;
    if (!finite(p.value) && Array.isArray(p.rangeSteps)) {
      const steps = positiveSteps(p.rangeSteps);
      const r = steps[flagsOf(c.key).rangeIndex % steps.length];
      v = map01(p.normalized, -r, r);
    } else {
      v = finite(p.value) ? p.value : map01(p.normalized, finite(p.rangeMin) ? p.rangeMin : -8, finite(p.rangeMax) ? p.rangeMax : 8);
    }
    c.d.setPitch(v, { silent: true });
    settleNotify(c.e);
    return { ok: true, value: c.d.pitchPercent };
  }

  function tempoRange(p, c) {
    const steps = positiveSteps(p.rangeSteps);
    const f = flagsOf(c.key);
    f.rangeIndex = ((finite(f.rangeIndex) ? f.rangeIndex : 0) + 1) % steps.length;
    const range = steps[f.rangeIndex];
    return { ok: true, range, detail: 'tempo range ±' + range + '%' };
  }

  const eqValue = (p) => (finite(p.value) ? clamp(p.value, -1, 1) : map01(p.normalized, -1, 1));
  function eq(band) {
    return (p, c) => {
      if (!c.d.eq) c.d.eq = { high: 0, mid: 0, low: 0 };
      c.d.eq[band] = eqValue(p);
      if (fn(c.d, 'applyGains')) c.d.applyGains();
      settleNotify(c.e);
      return { ok: true, value: c.d.eq[band] };
    };
  }
  // A deck field written straight through to its gains; the studio hears later.
  function deckLevel(field, value) {
    return (p, c) => {
      c.d[field] = value(p);
      if (fn(c.d, 'applyGains')) c.d.applyGains();
      settleNotify(c.e);
      return { ok: true, value: c.d[field] };
    };
  }

  function unitValue(p) {
    const v = valueOr(p);
    return finite(v) ? clamp(v, 0, 1) : null;
  }
  // The headphone mix (0 cue only, 1 master only) or volume (1 unity).
  function headphone(setter, detail) {
    return (p, c) => {
      const v = unitValue(p);
      if (v === null) return { ok: false, error: 'No value' };
      if (!fn(c.e, setter)) return deferred(detail);
      c.e[setter](v);
      return { ok: true, value: v };
    };
  }

  function stemPad(solo) {
    return (p, c) => {
      const { d } = c;
      const stem = STEM_NAMES[String(p.stem === undefined || p.stem === null ? '' : p.stem).trim().toLowerCase()];
      if (!stem) return { ok: false, error: 'Unknown stem' };
      if (!d.stemGains || !fn(d, 'setStemGains')) return deferred('stems unavailable');
      if (!d.stemsReady) {
        if (s.studio) s.studio.statusMsg = STEMS_NOT_PREPARED;
        return deferred('stems not prepared for this track');
      }
      const g = {};
      for (const k of STEMS) g[k] = finite(d.stemGains[k]) ? d.stemGains[k] : 1;
      let next;
      if (!solo) {
        next = { ...g, [stem]: g[stem] > 0.05 ? 0 : 1 };
        d._stemSoloKey = null;
      } else if (STEMS.every((k) => (k === stem) === (g[k] > 0.05))) {
        next = { vocals: 1, drums: 1, bass: 1, other: 1 };
        d._stemSoloKey = null;
      } else {
        next = { vocals: 0, drums: 0, bass: 0, other: 0, [stem]: 1 };
        d._stemSoloKey = stem;
      }
      const r = d.setStemGains(next);
      if (r && typeof r.catch === 'function') r.catch(() => null);
      return { ok: true, stem, gains: next };
    };
  }

  const hasSlot = (d) => fn(d, 'setEffect');
  const effectKnown = (id) => {
    const fx = root.VantzFx;
    if (!fx || !fx.EFFECTS) return true;
    return Object.prototype.hasOwnProperty.call(fx.EFFECTS, id);
  };
  function setWet(d, wet) {
    if (d.effectId) d.setEffect(d.effectId, wet);
    else { d.effectWet = wet; if (fn(d, 'applyEffect')) d.applyEffect(); }
  }

  function toggleFlag(field, setter, label) {
    return (p, c) => {
      const { d } = c;
      const want = !d[field];
      let r = true;
      if (setter && fn(d, setter)) r = d[setter](want);
      else d[field] = want;
      const f = flagsOf(c.key);
      f[field] = !!d[field];
      if (!setter && fn(c.e, 'emit')) c.e.emit();
      return { ok: r !== false, detail: label + '=' + f[field], active: f[field] };
    };
  }

  // The active controller's own outputs (software synthesizers left out, so
  // a lamp message never plays a note on one).
  function sendToControllers(bytes) {
    const mapper = root.VantzMidiMapper;
    if (fn(mapper, 'sendToController')) return !!mapper.sendToController(bytes);
    const midi = root.VantzMidiManager;
    const cap = root.VantzMidiCapability;
    const devices = fn(midi, 'getDevices') ? safe(() => midi.getDevices()) : null;
    let sent = false;
    for (const out of (devices && devices.outputs) || []) {
      if (cap && fn(cap, 'isSoftwareSynth') && cap.isSoftwareSynth(out.name)) continue;
      if (safe(() => midi.send(out.id, bytes))) sent = true;
    }
    return sent;
  }

  function studioCall(name, args, detail) {
    const studio = s.studio;
    if (!fn(studio, name)) return deferred(detail);
    return studio[name](...args) || { ok: true };
  }
  function samplerCall(action, p, method, run) {
    if (fn(s.studio, 'controllerSampler')) return s.studio.controllerSampler(p.padIndex, { ...p, action }) || { ok: true };
    const sampler = root.VantzSampler;
    if (fn(sampler, method)) return run(sampler) || { ok: true };
    return deferred(action);
  }
  function libraryCall(action, p) {
    return studioCall('controllerLibrary', [action, p], action);
  }

  // Deck-scoped actions whose deck must exist.
  const NEEDS_DECK = new Set(['deck.play_toggle', 'deck.play', 'deck.pause', 'deck.cue', 'deck.pitch', 'deck.pitch_nudge', 'deck.jog',
    'deck.eq_hi', 'deck.eq_mid', 'deck.eq_low', 'deck.filter', 'deck.gain', 'mixer.channel_fader', 'deck.eject', 'deck.keylock_toggle',
    'deck.slip_toggle', 'deck.quantize_toggle', 'deck.tempo_range_cycle', 'deck.pitch_bend', 'deck.stem_toggle', 'deck.stem_solo',
    'deck.sync_toggle', 'deck.sync_on', 'deck.sync_off']);

  const ACTIONS = {
    'deck.play_toggle': (p, c) => {
      if (transportPlaying(c.d)) { c.d.pause(); return { ok: true, playing: false }; }
      return smartPlay(c.e, c.id);
    },
    'deck.play': (p, c) => smartPlay(c.e, c.id),
    'deck.pause': (p, c) => { c.d.pause(); return { ok: true }; },
    'deck.cue': (p, c) => { c.d.cue(); return { ok: true }; },
    'deck.sync_toggle': (p, c) => toggle(c.e, c.id),
    'deck.sync_on': (p, c) => join(c.e, c.id),
    'deck.sync_off': (p, c) => memberOff(c.e, c.id),
    'deck.pitch': pitch,
    'deck.tempo_range_cycle': tempoRange,
    'deck.pitch_nudge': (p, c) => { nudge(c.d, finite(p.delta) ? p.delta : 0); return { ok: true, value: c.d.pitchPercent }; },
    'deck.pitch_bend': pitchBend,
    'deck.jog': jog,
    'deck.scratch': (p, c) => (c.d ? touch(p, c) : { ok: false, error: 'No scratch' }),
    'deck.motor_state': motorState,
    'deck.vinyl_toggle': (p, c) => {
      const f = flagsOf(c.key);
      f.vinyl = !f.vinyl;
      queueNotify();
      safe(() => sendToControllers([0x90 + (c.n - 1), 23, f.vinyl ? 127 : 0]));
      return { ok: true, active: f.vinyl };
    },
    'deck.stem_toggle': stemPad(false),
    'deck.stem_solo': stemPad(true),
    'deck.eq_hi': eq('high'),
    'deck.eq_mid': eq('mid'),
    'deck.eq_low': eq('low'),
    'deck.filter': deckLevel('filter', (p) => clamp(finite(p.value) ? p.value : map01(p.normalized, -1, 1), -1, 1)),
    'deck.gain': deckLevel('gain', (p) => (finite(p.value) ? p.value : map01(p.normalized, 0, 2))),
    'mixer.channel_fader': deckLevel('volume', (p) => { const v = valueOr(p); return finite(v) ? clamp(v, 0, 1) : 0; }),
    'mixer.crossfader': (p, c) => {
      const v = finite(p.value) ? p.value : (finite(p.normalized) ? clamp(p.normalized, 0, 1) : null);
      if (v === null) return { ok: false, error: 'No value' };
      c.e.setCrossfader(v, { silent: true, source: 'controller' });
      settleNotify(c.e);
      return { ok: true, value: c.e.crossfader };
    },
    'mixer.master_volume': (p, c) => {
      const v = unitValue(p);
      if (v === null) return { ok: false, error: 'No value' };
      // Straight to the gain: the engine's setter would render everything.
      c.e.masterVolume = v;
      if (c.e.masterGain && c.e.masterGain.gain) safe(() => { c.e.masterGain.gain.value = v; });
      settleNotify(c.e);
      return { ok: true, value: v };
    },
    'mixer.headphone_mix': headphone('setHeadphoneMix', 'headphone mix'),
    'mixer.headphone_volume': headphone('setHeadphoneVolume', 'headphone volume'),
    'pad.hotcue': (p, c) => pad(p, c),
    'pad.trigger': (p, c) => pad(p, c),
    'pad.set_mode': (p, c) => {
      const mode = typeof p.padMode === 'string' && p.padMode ? p.padMode : 'hotcue';
      s.padMode = mode;
      if (p.deck !== undefined && p.deck !== null) s.padModes[c.key] = mode;
      queueNotify();
      return { ok: true, detail: mode, padMode: mode };
    },
    'sampler.trigger': (p) => samplerCall('sampler.trigger', p, 'trigger', (x) => x.trigger(samplerPad(p.padIndex), p)),
    'sampler.bank_prev': (p) => samplerCall('sampler.bank_prev', p, 'bankPrev', (x) => { x.bankPrev(); }),
    'sampler.bank_next': (p) => samplerCall('sampler.bank_next', p, 'bankNext', (x) => { x.bankNext(); }),
    'sampler.page_prev': (p) => samplerCall('sampler.page_prev', p, 'pagePrev', (x) => { x.pagePrev(); }),
    'sampler.page_next': (p) => samplerCall('sampler.page_next', p, 'pageNext', (x) => { x.pageNext(); }),
    'sampler.stop_all': (p) => samplerCall('sampler.stop_all', p, 'stopAll', (x) => { x.stopAll(); }),
    'sampler.volume': (p) => samplerCall('sampler.volume', p, 'setVolume', (x) => { const v = valueOr(p); if (finite(v)) x.setVolume(v); }),
    'fx.select': (p, c) => {
      const { d } = c;
      if (!d || !hasSlot(d) || !p.fxId || !effectKnown(p.fxId)) return { ok: false, error: 'FX unavailable' };
      try { d.setEffect(p.fxId, d.effectWet); } catch (_) { return { ok: false, error: 'FX select failed' }; }
      return { ok: true, fxId: d.effectId };
    },
    'fx.select_next': (p, c) => studioCall('controllerNextEffect', [c.n, p], 'fx.select_next'),
    'fx.toggle': (p, c) => {
      if (!c.d || !hasSlot(c.d)) return deferred('fx.toggle');
      const wet = c.d.effectWet > 0.05 ? 0 : 0.5;
      setWet(c.d, wet);
      return { ok: true, wet };
    },
    'fx.wet': (p, c) => {
      if (!c.d || !hasSlot(c.d)) return { ok: false, error: 'FX wet unavailable' };
      const wet = unitValue(p);
      if (wet === null) return { ok: false, error: 'No value' };
      c.d.effectWet = wet;
      if (fn(c.d, 'applyEffect')) c.d.applyEffect();
      settleNotify(c.e);
      return { ok: true, wet };
    },
    'fx.param': (p) => deferred('fx.param ' + p.paramIndex),
    'fx.hold': (p, c) => {
      if (!c.d || !hasSlot(c.d)) return deferred('fx.hold');
      const f = flagsOf(c.key);
      if (p.active) {
        if (f.heldWet === null) f.heldWet = finite(c.d.effectWet) ? c.d.effectWet : 0;
        if (!(c.d.effectWet > 0.05)) setWet(c.d, 0.5);
      } else if (f.heldWet !== null) {
        setWet(c.d, f.heldWet);
        f.heldWet = null;
      }
      return { ok: true, wet: c.d.effectWet };
    },
    'deck.eject': (p, c) => {
      if (fn(s.studio, 'controllerEject')) return s.studio.controllerEject(c.n, p) || { ok: true };
      if (fn(c.e, 'unloadDeck')) { c.e.unloadDeck(c.id); return { ok: true }; }
      if (fn(c.d, 'unload')) { c.d.unload(); return { ok: true }; }
      return deferred('deck.eject');
    },
    'deck.keylock_toggle': toggleFlag('keyLock', 'setKeyLock', 'keylock'),
    'deck.slip_toggle': toggleFlag('slip', 'setSlip', 'slip'),
    'deck.quantize_toggle': toggleFlag('quantize', null, 'quantize'),
    'deck.loop_in': (p, c) => studioCall('controllerLoop', ['deck.loop_in', { ...p, deck: c.n }], 'deck.loop_in'),
    'deck.loop_out': (p, c) => studioCall('controllerLoop', ['deck.loop_out', { ...p, deck: c.n }], 'deck.loop_out'),
    'deck.loop_toggle': (p, c) => studioCall('controllerLoop', ['deck.loop_toggle', { ...p, deck: c.n }], 'deck.loop_toggle'),
    'deck.loop_size': (p, c) => studioCall('controllerLoop', ['deck.loop_size', { ...p, deck: c.n }], 'deck.loop_size'),
    'mixer.pfl': (p, c) => studioCall('controllerPfl', [c.n], 'mixer.pfl'),
    'library.browse_up': (p) => libraryCall('library.browse_up', p),
    'library.browse_down': (p) => libraryCall('library.browse_down', p),
    'library.load_deck': (p, c) => libraryCall('library.load_deck', { ...p, deck: c.n }),
    'library.back': (p) => libraryCall('library.back', p),
    'library.preview': (p) => libraryCall('library.preview', p),
    'library.quickload_add': (p) => libraryCall('library.quickload_add', p),
    'library.scroll': (p) => {
      const n = Math.round(finite(p.delta) ? p.delta : 0);
      if (!n) return { ok: true, steps: 0 };
      if (!fn(s.studio, 'controllerLibrary')) return deferred('library.scroll');
      const action = n > 0 ? 'library.browse_down' : 'library.browse_up';
      const steps = Math.min(Math.abs(n), 20);
      let last = null;
      for (let i = 0; i < steps; i++) last = s.studio.controllerLibrary(action, p);
      return { ...(last || { ok: true }), steps };
    },
    'transport.sync_all': (p, c) => syncAll(c.e),
    'transport.sync_off_all': (p, c) => groupOff(c.e),
  };

  // Controller pads count from 1.
  function samplerPad(index) {
    const svc = root.VantzSamplerService;
    if (fn(svc, 'normalizePadIndex')) return svc.normalizePadIndex(index, { fromController: true });
    const n = Math.trunc(Number(index));
    return Number.isFinite(n) ? Math.max(0, n - 1) : 0;
  }

  function pad(p, c) {
    const mode = s.padModes[c.key] || s.padMode;
    if (!fn(s.studio, 'controllerHotcue')) return deferred('Pad ' + p.padIndex + ' (' + mode + ')');
    const pressed = p.pressed !== undefined ? p.pressed : p.active !== false;
    return s.studio.controllerHotcue(c.n, p.padIndex, { ...p, mode, pressed }) || { ok: true };
  }

  function perfProbe() {
    const perf = root.VantzRuntimePerf;
    return perf && perf.enabled && typeof perf.mark === 'function' ? perf : null;
  }

  function run(action, p) {
    const e = s.engine;
    if (!e) return { ok: false, error: 'Engine not bound' };
    if (!KNOWN.has(action)) return { ok: false, error: 'Unknown action: ' + action };
    const n = deckNumber(p.deck);
    const id = deckIdFromIndex(n, e);
    const d = fn(e, 'deck') ? e.deck(id) : null;
    if (!d && NEEDS_DECK.has(action)) return { ok: false, error: 'No deck' };
    return ACTIONS[action](p, { n, id, d, e, key: 'deck' + n }) || { ok: true };
  }

  function invoke(action, params) {
    const p = params && typeof params === 'object' ? params : EMPTY;
    const id = String(action);
    const perf = perfProbe();
    if (perf) safe(() => perf.mark('controller.input', { action: id.slice(0, 80) }));
    let r;
    try { r = run(id, p); } catch (err) { r = { ok: false, error: (err && err.message) || 'Action failed' }; }
    if (perf) safe(() => perf.mark('controller.invoked', { action: id.slice(0, 80), ok: !!r.ok }));
    return r;
  }

  function getPlatterState(deck) {
    const key = 'deck' + deckNumber(deck);
    const ps = s.platter[key] || newPlatter();
    return { motor: ps.motor, motorRatio: ps.motorRatio, touch: ps.touch, position: ps.position, scratch: ps.scratch, release: ps.release,
      calibrationRequired: ps.calibrationRequired, lastVerdict: ps.lastVerdict, learnedTicksPerRevolution: ps.learnedTicksPerRevolution };
  }

  root.VantzDeckActions = {
    bind,
    invoke,
    resetJogState,
    setJogTimingTrimMs,
    getJogTimingTrimMs: () => s.trimMs,
    getState,
    subscribe,
    listActions: () => CATALOGUE.map((a) => ({ id: a.id, group: a.group, label: a.label, params: a.params.slice() })),
    deckIdFromIndex,
    getPlatterState,
    isBound: () => !!s.engine,
  };
  root.VantzSyncGroup = VantzSyncGroup;
})(typeof window !== 'undefined' ? window : globalThis);
