// The studio's controller input path in one vm context, in the page's order
// (controller core, deck action API, MIDI capability and manager, bus,
// mapper, virtual controller), with a clock and timers the test moves by
// hand, over a small recording stand-in of the engine, its decks and the
// studio.
'use strict';
const { webcrypto } = require('node:crypto');
const { loadPageScripts, memoryStorage } = require('./page-script');
const { CONTROLLER_CORE_FILES } = require('./controller-core');

const PATH_FILES = [
  'online/js/fx-registry.js',
  'online/js/scratch/scratch-math.js',
  ...CONTROLLER_CORE_FILES,
  'online/js/controllers/deck-action-api.js',
  'online/js/controllers/midi-capability.js',
  'online/js/controllers/midi-manager.js',
  'online/js/controllers/controller-bus.js',
  'online/js/controllers/midi-mapper.js',
  'online/js/controllers/virtual-profile.js',
  'online/js/controllers/virtual-controller.js',
];

// Timers fire in time order as the clock is moved on; a timer set while
// others fire runs in the same move when it falls due.
function virtualTime(start = 1000) {
  let now = start;
  let next = 1;
  const timers = new Map();
  return {
    now: () => now,
    setTimeout: (fn, ms) => { const id = next++; timers.set(id, { fn, at: now + Math.max(0, Number(ms) || 0) }); return id; },
    clearTimeout: (id) => { timers.delete(id); },
    advance(ms) {
      const until = now + ms;
      for (;;) {
        let due = null;
        for (const [id, t] of timers) if (t.at <= until && (!due || t.at < due[1].at)) due = [id, t];
        if (!due) break;
        timers.delete(due[0]);
        now = due[1].at;
        due[1].fn();
      }
      now = until;
    },
    pending: () => timers.size,
  };
}

// A deck that records what it was told.
class FakeDeck {
  constructor(engine, id) {
    Object.assign(this, {
      engine, id, loaded: true, playing: false, bpm: 120, pitchPercent: 0, held: false, sync: false, isMaster: false, syncPhaseTrim: 0,
      hotCues: new Array(8).fill(null), eq: { high: 0, mid: 0, low: 0 }, filter: 0, gain: 1, volume: 0.8, effectId: null, effectWet: 0.35,
      keyLock: false, slip: false, quantize: false, loopActive: false, headphoneCue: false, stemGains: { vocals: 1, drums: 1, bass: 1, other: 1 },
      stemsReady: false, scratchRpm: 100 / 3, scratchCalibration: 1, calls: [],
    });
  }
  get scratchActive() { return this.held; }
  log(...call) { this.calls.push(call); }
  take() { return this.calls.splice(0); }
  play() { this.playing = true; this.log('play'); }
  pause() { this.playing = false; this.log('pause'); }
  cue() { this.log('cue'); }
  setPitch(v, o) { this.pitchPercent = v; this.log('pitch', v, !!(o && o.silent)); }
  nudgePitch(d) { this.pitchPercent += d; this.log('nudge', Math.round(d * 1e6) / 1e6); }
  setScratch(active, rate) { this.held = !!active; this.log('scratch', !!active, rate); }
  scratchMove(deg, rate, o) { this.log('move', deg, rate, o && o.sampleDelta !== undefined ? o.sampleDelta : null); return true; }
  scratchJog(deg, rate) { this.held = true; this.log('edge', rate); return true; }
  startPitchBend(dir, o) { this.log('bend', dir, o.amount, o.key); return true; }
  endPitchBend(key) { this.log('bendEnd', key); }
  applyGains() { this.log('gains'); }
  setEffect(id, wet) { this.effectId = id || null; if (wet !== undefined) this.effectWet = wet; this.log('effect', this.effectId, this.effectWet); }
  applyEffect() { this.log('effect', this.effectId, this.effectWet); }
  setKeyLock(on) { this.keyLock = !!on; }
  setSlip(on) { this.slip = !!on; }
  setStemGains(g) { this.stemGains = { ...g }; this.log('stems', { ...g }); return Promise.resolve(true); }
  unload() { this.loaded = false; this.playing = false; }
}

// Just enough of the page's engine: decks, levels, the sync operations.
function fakeEngine(ids = ['deck1', 'deck2', 'deck3', 'deck4']) {
  const listeners = new Set();
  const e = {
    decks: new Map(), crossfader: 0.5, masterVolume: 1, masterGain: { gain: { value: 1 } }, hpMix: 0.5, hpVolume: 1, autoSyncOnPlay: true,
    emits: 0, _scratchPrefs: { controllerSensitivity: 1, maxScratchSpeed: 16 }, ctx: { sampleRate: 48000 },
    deck: (id) => e.decks.get(id) || null,
    deckIds: () => [...e.decks.keys()],
    onChange(fn) { listeners.add(fn); return () => listeners.delete(fn); },
    emit() { e.emits++; for (const fn of [...listeners]) fn({ decks: {} }); },
    setCrossfader(v, o) { e.crossfader = v; e.crossfaderSource = o && o.source; },
    setHeadphoneMix(v) { e.hpMix = v; },
    setHeadphoneVolume(v) { e.hpVolume = v; },
    unloadDeck(id) { e.deck(id).unload(); },
    resolveMasterDeck(pool) { return (pool || []).find((d) => d.playing) || (pool || [])[0] || null; },
    // Follows when both decks have a BPM; force-off stops following.
    syncDeck(id, o) {
      const d = e.deck(id);
      if (o && o.forceOff) { d.sync = false; return { ok: true, following: false }; }
      const m = [...e.decks.values()].find((x) => x.isMaster && x !== d && x.loaded);
      if (!m || !(d.bpm > 1) || !(m.bpm > 1)) return { ok: false, error: 'Both decks need a BPM to sync' };
      const was = d.sync;
      d.sync = true;
      return { ok: true, following: true, master: m.id, resnapped: was };
    },
    syncAll() {
      const loaded = [...e.decks.values()].filter((d) => d.loaded);
      if (loaded.length < 2) return false;
      for (const d of loaded) if (!d.isMaster) d.sync = true;
      return true;
    },
    syncOff() { for (const d of e.decks.values()) d.sync = false; },
  };
  for (const id of ids) e.decks.set(id, new FakeDeck(e, id));
  return e;
}

// The studio's side: the controller handlers record their calls.
function fakeStudio() {
  const calls = [];
  return {
    calls, statusMsg: '',
    setControllerScratchVisual: (deck, on) => calls.push(['visual', deck, on]),
    nudgeVinylVisual: (deck, ticks) => calls.push(['nudgeVisual', deck, ticks]),
    controllerHotcue: (deck, pad, p) => { calls.push(['hotcue', deck, pad, p.mode, p.pressed]); return { ok: true }; },
    controllerLoop: (action, p) => { calls.push(['loop', action, p.deck]); return { ok: true }; },
    controllerPfl: (deck) => { calls.push(['pfl', deck]); return { ok: true, active: true }; },
    controllerLibrary: (action) => { calls.push(['library', action]); return { ok: true }; },
    controllerSampler: (pad, p) => { calls.push(['sampler', pad, p.action]); return { ok: true }; },
  };
}

// The path loaded and bound to a fresh stand-in; `files` load after it and
// `globals` go into the page.
function controllerPath({ globals = {}, bind = true, ids, files = [] } = {}) {
  const time = virtualTime();
  const page = loadPageScripts(PATH_FILES.concat(files), {
    crypto: webcrypto, TextEncoder, Promise, localStorage: memoryStorage(),
    performance: { now: time.now }, setTimeout: time.setTimeout, clearTimeout: time.clearTimeout, ...globals,
  });
  const engine = fakeEngine(ids);
  const studio = fakeStudio();
  if (bind) page.VantzDeckActions.bind({ engine, studio });
  const invoke = (action, params) => page.VantzDeckActions.invoke(action, params);
  return { page, time, engine, studio, invoke, deck: (n) => engine.deck('deck' + n) };
}

// Values made in the page's context have its own prototypes: compare as data.
const plain = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));

module.exports = { PATH_FILES, controllerPath, fakeEngine, fakeStudio, virtualTime, plain };
