'use strict';
// The deck controls' rules without a page: texts and numbers of the deck
// view, the loop ladder, hot-cue pads with and without SHIFT, the SHIFT
// latch, and the controller entry points, over a small stand-in deck.
const test = require('node:test');
const assert = require('node:assert');
const { loadPageScripts } = require('./support/page-script');

const page = loadPageScripts(['online/js/deck-view.js', 'online/js/deck-controls.js'], {
  performance: { now: () => page.clockMs },
});
page.clockMs = 1000;
const V = page.VantzDeckView;
const C = page.VantzDeckControls;

// Just enough of a deck runtime: position, hot cues, a beat loop, slip.
class StandInDeck {
  constructor(id) {
    Object.assign(this, { id, loaded: true, playing: true, position: 10, durationSec: 100, bpm: 120, quantize: false, slip: false,
      hotCues: new Array(8).fill(null), loopActive: false, loopBeats: 4, loop: null, headphoneCue: false, effectId: null, effectWet: 0.35,
      stutterActive: false, pitchPercent: 0 });
  }
  predictedPositionSec() { return this.position; }
  quantizeTime(t) { const beat = 60 / this.bpm; return Math.round(t / beat) * beat; }
  seek(t) { this.position = t; }
  setBeatLoopLength(b) { this.loopBeats = b; }
  engageBeatLoop() { this.loopActive = true; this.loop = { beats: this.loopBeats }; return true; }
  releaseBeatLoop() { this.loopActive = false; this.loop = null; }
  setLoop(inSec, outSec) { this.loopActive = true; this.loop = { inSec, outSec }; }
  setHeadphoneCue(on) { this.headphoneCue = on; }
  setSlip(on) { this.slip = on; }
  slipReturn() { this.slipReturns = (this.slipReturns || 0) + 1; }
  startStutter(len) { this.stutterActive = true; this.stutterLen = len; return true; }
  stopStutter() { this.stutterActive = false; }
  setEffect(id, wet) { this.effectId = id || null; if (wet !== undefined) this.effectWet = wet; }
  publicState() { return { ...this }; }
}

function studioWith(...ids) {
  const decks = new Map(ids.map((id) => [id, new StandInDeck(id)]));
  const saves = [];
  return {
    engine: { decks, deck: (id) => decks.get(id) || null, emit() {}, hpMode: 'off' },
    root: { querySelector: () => null },
    visible: ids,
    statusMsg: '',
    activeLoadDeck: ids[0],
    scheduleSave: () => saves.push(1),
    saves,
  };
}
const pad = (n) => ({ getAttribute: (name) => (name === 'data-pad' ? String(n) : null) });
const click = (extra = {}) => ({ type: 'click', detail: 1, ...extra });

test('deck view texts and numbers', () => {
  const rows = [
    // [state, effective BPM text, pitch label, confidence]
    [{ bpm: 120, pitchPercent: 0, bpmConfidence: 0.9 }, '120.00', 'Pitch 0.0% · 120.00 BPM', 'High confidence'],
    [{ bpm: 120, pitchPercent: 60, bpmConfidence: 0.6 }, '180.00', 'Pitch 60.0% · 180.00 BPM', 'Medium confidence'],
    [{ bpm: 120, pitchPercent: -70, bpmConfidence: 0.2 }, '60.00', 'Pitch -70.0% · 60.00 BPM', 'Low confidence'],
    [{ bpm: 120, manualBpmOverride: 100, pitchPercent: 10 }, '110.00', 'Pitch 10.0% · 110.00 BPM', 'Manual'],
    [{ bpm: 120, manualBpmOverride: 1, pitchPercent: 0, bpmConfidence: 0.85 }, '120.00', 'Pitch 0.0% · 120.00 BPM', 'High confidence'],
    [{ bpm: null, pitchPercent: 2.25 }, '—', 'Pitch 2.3%', 'Low confidence'],
  ];
  for (const [s, bpm, pitch, conf] of rows) {
    assert.strictEqual(V.bpmText(s), bpm, JSON.stringify(s));
    assert.strictEqual(V.pitchText(s), pitch, JSON.stringify(s));
    assert.strictEqual(V.confidenceText(s), conf, JSON.stringify(s));
  }
  assert.deepStrictEqual([[0, 0], [65.4, 200], [NaN, 10], [-3, 10], [61, 60.5]].map(([p, d]) => V.timeText(p, d)),
    ['0:00 / -0:00', '1:05 / -2:14', '0:00 / -0:10', '0:00 / -0:13', '1:01 / -0:00']);
  assert.strictEqual(V.platterText({ bpm: 128, sync: true, isMaster: true, manualBpmOverride: 130 }), '128.00 · MANUAL · SYNC · PRIMARY');
  assert.strictEqual(V.platterText({ bpm: null }), '—');
  assert.deepStrictEqual([1, 2].map((p) => V.hotCueTitle(p, p === 1)),
    ['Hot Cue 1 — click jump · Shift+click clear', 'Hot Cue 2 — click to set']);
});

test('loop ladder and stutter lengths', () => {
  const steps = [[0.125, -1, 0.125], [0.125, 1, 0.25], [32, 1, 32], [32, -1, 16], [4, 1, 8], [3, 1, 8], [3, -1, 2], [undefined, -1, 2]];
  for (const [from, dir, to] of steps) assert.strictEqual(V.loopStep(from, dir), to, `${from} ${dir}`);
  assert.deepStrictEqual(Array.from(V.LOOP_LADDER, V.loopLabel),
    ['⅛ BEAT', '¼ BEAT', '½ BEAT', '1 BEAT', '2 BEATS', '4 BEATS', '8 BEATS', '16 BEATS', '32 BEATS']);
  assert.deepStrictEqual(Array.from(V.STUTTER_LENGTHS, V.stutterLabel), ['1', '½', '¼', '⅛', '1/16']);
  assert.strictEqual(V.nextStutter(0.0625), 1, 'the stutter list wraps');
  assert.strictEqual(V.stutterSeconds(0.25, 0), 0.125, '120 BPM stands in');
  assert.strictEqual(V.stutterSeconds(1, 60), 1);
});

test('zoom window: 8 beats round a hot cue for 4 s, kept inside the track', () => {
  const s = { durationSec: 100, bpm: 120 };
  const at = (center, bpm, now = 1000) => V.zoomWindow({ center, until: 5000 }, { ...s, bpm }, now);
  assert.deepStrictEqual({ ...at(50, 120) }, { start: 48, end: 52 });
  assert.deepStrictEqual({ ...at(1, 120) }, { start: 0, end: 4 });
  assert.deepStrictEqual({ ...at(99.5, 120) }, { start: 96, end: 100 });
  assert.deepStrictEqual({ ...at(50, null) }, { start: 48, end: 52 }, '± 2 s without a BPM');
  assert.strictEqual(at(50, 120, 5000), null, 'over after its time');
  assert.strictEqual(V.waveSeekTarget(0.5, s, { start: 48, end: 52 }), 50);
  assert.strictEqual(V.waveSeekTarget(0.25, s, null), 25);
});

test('manual BPM field: 30 to 300', () => {
  const rows = [['30', 30], ['300', 300], ['29.9', null], ['300.1', null], ['', null], ['abc', null], [' 128.5 ', 128.5], ['Infinity', null]];
  for (const [text, want] of rows) assert.strictEqual(C.manualBpmValue(text), want, text);
});

test('hot-cue pads: set, jump, SHIFT clears a set pad and sets an empty one', () => {
  const studio = studioWith('deck1');
  const d = studio.engine.deck('deck1');
  const steps = [
    // [position, pad, shift held?, status, cue 1 after, position after]
    [10, 1, false, 'Hot Cue 1 set — DECK 1', 10, 10],
    [30, 1, false, 'Hot Cue 1 — jumped (DECK 1)', 10, 10],
    [30, 1, true, 'Hot Cue 1 cleared — DECK 1', null, 30],
    [42, 1, true, 'Hot Cue 1 set — DECK 1', 42, 42],
  ];
  for (const [pos, p, shift, status, cue, after] of steps) {
    d.position = pos;
    assert.strictEqual(C.run(studio, 'hot-cue', 'deck1', pad(p), click({ shiftKey: shift })), true);
    assert.strictEqual(studio.statusMsg, status);
    assert.deepStrictEqual([d.hotCues[0], d.position], [cue, after], status);
  }
  assert.strictEqual(studio.saves.length, 4, 'every pad press saves');
  d.quantize = true;
  d.hotCues[2] = 10.2;
  C.run(studio, 'hot-cue', 'deck1', pad(3), click());
  assert.strictEqual(studio.statusMsg, 'Hot Cue 3 — jumped (quantized) (DECK 1)');
  assert.strictEqual(d.position, 10);
  d.loaded = false;
  C.run(studio, 'hot-cue', 'deck1', pad(1), click());
  assert.strictEqual(studio.statusMsg, 'Load a track before setting a hot cue');
});

test('on-screen SHIFT: a tap latches it for one button, a hold lasts while held', () => {
  const studio = studioWith('deck1', 'deck2');
  const d = studio.engine.deck('deck1');
  const shifted = (id = 'deck1') => C.isShifted(studio, id);
  // Tap: latched, with its note.
  C.pointerDown(studio, 'shift', 'deck1');
  C.pointerUp(studio);
  assert.strictEqual(shifted(), true);
  assert.strictEqual(studio.statusMsg, 'SHIFT on (DECK 1) — hot cue: delete · CUE: back to start · SYNC: sync off');
  assert.strictEqual(shifted('deck2'), false, 'only its own deck');
  // The next button uses it up.
  d.hotCues[0] = 5;
  C.run(studio, 'hot-cue', 'deck1', pad(1), click());
  assert.strictEqual(d.hotCues[0], null);
  assert.strictEqual(shifted(), false);
  // Held: every button while held is shifted; releasing does not latch.
  C.pointerDown(studio, 'shift', 'deck1');
  d.hotCues[0] = 5; d.hotCues[1] = 6;
  C.run(studio, 'hot-cue', 'deck1', pad(1), click());
  C.run(studio, 'hot-cue', 'deck1', pad(2), click());
  assert.deepStrictEqual([d.hotCues[0], d.hotCues[1]], [null, null]);
  C.pointerUp(studio);
  assert.strictEqual(shifted(), false);
  // A lit SHIFT pressed again goes off on release.
  C.pointerDown(studio, 'shift', 'deck1'); C.pointerUp(studio);
  C.pointerDown(studio, 'shift', 'deck1');
  assert.strictEqual(shifted(), true, 'on while held');
  C.pointerUp(studio);
  assert.strictEqual(shifted(), false);
  // Enter or Space toggles it.
  C.run(studio, 'shift', 'deck1', null, { type: 'click', detail: 0 });
  assert.strictEqual(shifted(), true);
  C.run(studio, 'shift', 'deck1', null, { type: 'click', detail: 0 });
  assert.strictEqual(shifted(), false);
  C.run(studio, 'shift', 'deck1', null, { type: 'click', detail: 0 });
  C.clearShift(studio);
  assert.strictEqual(shifted(), false, 'a mount starts with SHIFT off');
});

test('a slip stab: the press jumps, the release returns, the click after is swallowed', () => {
  const studio = studioWith('deck1');
  const d = studio.engine.deck('deck1');
  Object.assign(d, { slip: true, position: 30 });
  d.hotCues[0] = 12;
  C.pointerDown(studio, 'hot-cue', 'deck1', pad(1), { pointerId: 3 });
  assert.deepStrictEqual([d.position, studio.statusMsg], [12, 'Hot Cue 1 — jumped (DECK 1)']);
  C.pointerUp(studio, { type: 'pointerup', pointerId: 4 });
  assert.strictEqual(d.slipReturns, undefined, 'another finger does not end the stab');
  C.pointerUp(studio, { type: 'pointerup', pointerId: 3 });
  assert.strictEqual(d.slipReturns, 1);
  d.position = 31;
  C.run(studio, 'hot-cue', 'deck1', pad(1), click());
  assert.strictEqual(d.position, 31, 'the click of the stab does not jump again');
  C.run(studio, 'hot-cue', 'deck1', pad(1), click());
  assert.strictEqual(d.position, 12, 'the next click does');
});

test('loop buttons: engage, release, ladder ends', () => {
  const studio = studioWith('deck1');
  const d = studio.engine.deck('deck1');
  C.run(studio, 'loop-len', 'deck1', null, click());
  assert.strictEqual(studio.statusMsg, 'Looping 4 BEATS — DECK 1 (click again to release)');
  C.run(studio, 'loop-double', 'deck1', null, click());
  assert.strictEqual(studio.statusMsg, 'Loop length: 8 BEATS (live loop resized)');
  d.slip = true;
  C.run(studio, 'loop-len', 'deck1', null, click());
  assert.strictEqual(studio.statusMsg, 'Loop released — DECK 1 (snapped back in time)');
  d.loopBeats = 0.125;
  C.run(studio, 'loop-half', 'deck1', null, click());
  assert.strictEqual(studio.statusMsg, 'Loop length: ⅛ BEAT');
  d.loopBeats = 32;
  C.run(studio, 'loop-double', 'deck1', null, click());
  assert.strictEqual(d.loopBeats, 32);
  d.loaded = false;
  C.run(studio, 'loop-len', 'deck1', null, click());
  assert.strictEqual(studio.statusMsg, 'Load a track to use loops');
});

test('stutter length and deck texts of the small toggles', () => {
  const studio = studioWith('deck1');
  const texts = [];
  for (let i = 0; i < 5; i++) { C.run(studio, 'stutter-rate', 'deck1', null, click()); texts.push(studio.statusMsg); }
  assert.deepStrictEqual(texts, ['Stutter length: ⅛ beats — DECK 1', 'Stutter length: 1/16 beats — DECK 1',
    'Stutter length: 1 beat — DECK 1', 'Stutter length: ½ beats — DECK 1', 'Stutter length: ¼ beats — DECK 1']);
  const d = studio.engine.deck('deck1');
  C.pointerDown(studio, 'stutter', 'deck1');
  assert.strictEqual(studio.statusMsg, 'Stutter — DECK 1 repeating, release to continue');
  assert.strictEqual(d.stutterLen, 0.125, '¼ beat at 120 BPM');
  C.pointerUp(studio);
  assert.strictEqual(studio.statusMsg, 'Stutter off — DECK 1');
  assert.strictEqual(d.stutterActive, false);
  C.run(studio, 'hp-cue', 'deck1', null, click());
  assert.strictEqual(studio.statusMsg, 'Deck cued — choose Headphone Out or Split Cue in the Mixer\'s Phones section to hear it');
  assert.strictEqual(studio.hpOpen, true, 'the phones section opens');
  const fx = { getAttribute: () => 'echo' };
  C.run(studio, 'deck-fx-toggle', 'deck1', fx, click());
  assert.deepStrictEqual([d.effectId, studio.statusMsg], ['echo', 'DECK 1 → echo']);
  C.run(studio, 'deck-fx-toggle', 'deck1', fx, click());
  assert.deepStrictEqual([d.effectId, studio.statusMsg], [null, 'DECK 1 effect off']);
  studio.root.querySelector = () => ({ value: '29.9' });
  C.run(studio, 'bpm-manual-apply', 'deck1', null, click());
  assert.strictEqual(studio.statusMsg, 'Enter a BPM between 30 and 300');
});

test('controller entry points', () => {
  const studio = studioWith('deck1', 'deck2');
  const d = studio.engine.deck('deck1');
  assert.deepStrictEqual({ ...C.controllerHotcue(studio, 1, 9, { mode: 'hotcue' }) }, { ok: false, error: 'Pad out of range' });
  assert.deepStrictEqual({ ...C.controllerHotcue(studio, 1, 2, { mode: 'hotcue' }) }, { ok: true });
  assert.strictEqual(d.hotCues[1], 10);
  C.controllerHotcue(studio, 'deck1', 2, { mode: 'hotcue_delete' });
  assert.strictEqual(d.hotCues[1], null);
  assert.strictEqual(C.controllerHotcue(studio, 1, 1, { mode: 'weird' }).deferred, true);
  C.controllerHotcue(studio, 1, 1, { mode: 'beatjump', beats: 4 });
  assert.deepStrictEqual([d.position, studio.statusMsg], [12, 'Beat jump +4 — DECK 1']);
  C.controllerHotcue(studio, 1, 1, { mode: 'beatjump', beats: -64 });
  assert.strictEqual(d.position, 0, 'clamped to the track');
  // Roll: slip on while held, back off after.
  C.controllerHotcue(studio, 1, 1, { mode: 'roll', beats: 0.5 });
  assert.deepStrictEqual([d.slip, d.stutterActive, d.stutterLen], [true, true, 0.25]);
  C.controllerHotcue(studio, 1, 1, { mode: 'roll', pressed: false });
  assert.deepStrictEqual([d.slip, d.stutterActive], [false, false]);
  // Loop in and out: a real loop, or a beat loop when out comes too soon.
  d.position = 20;
  C.controllerLoop(studio, 'deck.loop_in', { deck: 1 });
  d.position = 22;
  C.controllerLoop(studio, 'deck.loop_out', { deck: 1 });
  assert.deepStrictEqual({ ...d.loop }, { inSec: 20, outSec: 22 });
  assert.strictEqual(studio.statusMsg, 'Loop set — DECK 1');
  C.controllerLoop(studio, 'deck.loop_out', { deck: 1 });
  assert.strictEqual(d.loopActive, false, 'a running loop is released');
  C.controllerLoop(studio, 'deck.loop_in', { deck: 1 });
  d.position = 22.01;
  C.controllerLoop(studio, 'deck.loop_out', { deck: 1 });
  assert.deepStrictEqual({ ...d.loop }, { beats: 4 }, 'a zero-length loop becomes a beat loop');
  C.controllerLoop(studio, 'deck.loop_size', { deck: 1, delta: 2.4 });
  assert.strictEqual(d.loopBeats, 16);
  C.controllerLoop(studio, 'deck.loop_size', { deck: 1, normalized: 0 });
  assert.strictEqual(d.loopBeats, 0.125);
  assert.deepStrictEqual({ ...C.controllerPfl(studio, 2) }, { ok: true, active: true });
  assert.strictEqual(studio.statusMsg, 'Headphone cue on — DECK 2');
  d.loaded = false;
  assert.strictEqual(C.controllerHotcue(studio, 1, 1, {}).detail, 'no track');
  assert.strictEqual(studio.statusMsg, 'Load a track to use the pads');
});

test('hold to talk: the release keeps the music ducked only while Auto hears speech', () => {
  const mixer = loadPageScripts(['online/js/deck-view.js', 'online/js/mixer-panel.js', 'online/js/mixer-view.js']).VantzMixerView;
  const rows = [
    // [mic on, auto, voice heard, talking after release, status after release]
    [true, false, false, false, 'Talkback ready — hold Hold to Talk (or T)'],
    [true, true, false, false, 'Talkback Auto — waiting for speech'],
    [true, true, true, true, 'Talkback Auto — waiting for speech'],
  ];
  for (const [enabled, auto, heard, after, text] of rows) {
    const engine = { talkbackEnabled: enabled, talkbackAuto: auto, _vadActive: heard, _pttOverride: false, talking: false,
      setTalking(on) { this.talking = on; } };
    const studio = { engine, statusMsg: '' };
    mixer.pushToTalk(studio, true);
    assert.deepStrictEqual([engine.talking, studio.statusMsg], [true, 'Talkback LIVE — music ducked']);
    mixer.pushToTalk(studio, false);
    assert.deepStrictEqual([engine.talking, studio.statusMsg], [after, text], JSON.stringify({ auto, heard }));
  }
  const off = { engine: { talkbackEnabled: false, setTalking() { throw new Error('no mic, no talking'); } }, statusMsg: '' };
  mixer.pushToTalk(off, true);
  assert.strictEqual(off.statusMsg, 'Enable Talkback mic first');
});
