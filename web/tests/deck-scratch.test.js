'use strict';
// Scratch input in Node: the platter mathematics as tables, the scratch
// command layer, a deck of the real engine wired to a real vinyl processor
// (over the port and over the shared block), what a deck tells its worklet,
// the pitch-bend stack and the on-screen bend buttons.
const test = require('node:test');
const assert = require('node:assert');
const { loadPageScripts } = require('./support/page-script');
const { manualTimers } = require('./support/desktop-page');
const { RATE, makeDeck, rampSong } = require('./support/vinyl-deck');

const plain = (v) => JSON.parse(JSON.stringify(v));
const near = (a, b, eps = 1e-9) => Math.abs(a - b) <= eps;
const M = loadPageScripts(['online/js/scratch/scratch-math.js']).VantzScratchMath;

test('platter math: turns, angles, windows and zones', () => {
  assert.ok(near(M.secPerRev(M.RPM_33), 1.8));
  assert.ok(near(M.degPerSecAtMotor(M.RPM_33), 200));
  assert.ok(near(M.secPerRev(0), 1.8), 'a bad speed counts as 33⅓');
  assert.ok(near(M.angularDeltaDegToSamples(360, M.RPM_33, 48000, 1, 1), 86400, 1e-6), 'a turn at 33⅓ is 1.8 s of song');
  assert.ok(near(M.angularDeltaToSamples(Math.PI / 2, 45, 44100, 1, 0), 14700, 1e-6), 'calibration 0 counts as 1');
  assert.ok(near(M.rotationToAudioSeconds(-90, M.RPM_33, 1), -0.45));
  const angles = [[179, -179, 2], [-179, 179, -2], [0, 350, -10], [10, -10, -20], [90, 270, -180]];
  for (const [from, to, want] of angles) assert.ok(near(M.normalizeAngleDeltaDeg(to - from), want), `${from}° → ${to}°`);
  assert.ok(near(M.normalizeAngleDeltaRad(1.9 * Math.PI), -0.1 * Math.PI));
  assert.ok(near(M.angleDegFromPointer(10, 20, 10, 10), 90), 'straight down on screen is a clockwise quarter');
  assert.strictEqual(M.sanitizeAngleDeltaRad(0.9 * Math.PI), 0);
  const windows = [[16, 2, 23.6], [40, 6, 42], [2, 1, 8], [undefined, undefined, 23.6]];
  for (const [interval, allowance, want] of windows) assert.ok(near(M.predictionWindowFromInterval(interval, allowance), want), `${interval}, ${allowance}`);
  assert.strictEqual(M.jitterAllowanceFromEstimate(10), 6);
  assert.strictEqual(M.jitterAllowanceFromEstimate(0.2), 1);
  assert.strictEqual(M.estimateEventInterval(undefined, undefined), 22, 'starts in the middle of 4..40');
  assert.ok(near(M.estimateEventInterval(10, 30), 27), 'a longer gap is followed quickly');
  assert.ok(near(M.estimateEventInterval(30, 10), 26), 'a shorter one slowly');
  const zones = [[10, 50, 'label'], [14, 50, 'label'], [30, 50, 'surface'], [41, 50, 'edge']];
  for (const [r, half, want] of zones) assert.strictEqual(M.interactionZone(r, half), want);
  assert.ok(near(M.tangentialPixels({ x: 10, y: 0 }, { x: 10, y: 3 }, { x: 0, y: 0 }), 3), 'down on the right is clockwise');
  const states = [[{ touched: false }, 'RELEASED'], [{ touched: true, renderRate: 0.5 }, 'FORWARD'], [{ touched: true, renderRate: -0.01 }, 'REVERSE'],
    [{ touched: true, renderRate: 0, gestureRate: 0, positionError: 3 }, 'HELD'], [{ touched: true, renderRate: 0, positionError: 40 }, 'SETTLING']];
  for (const [o, want] of states) assert.strictEqual(M.classifyTouchState(o), want);
  // The servo step: bounded correction, rate-only and correction-only modes.
  const s = M.hybridServoRates({ targetSamples: 48000, readHead: 0, gestureRate: 1, sampleRate: 48000 });
  assert.deepStrictEqual([s.correctionRate, s.renderRate, s.errorSec], [0.35, 1.35, 1]);
  assert.strictEqual(M.hybridServoRates({ targetSamples: 480, readHead: 0, gestureRate: 1, servoMode: 2 }).renderRate, 1);
  assert.ok(near(M.hybridServoRates({ targetSamples: 480, readHead: 0, gestureRate: 1, servoMode: 1 }).renderRate, 0.2));
  assert.strictEqual(M.filterVelocity(0, 1, 1, {}), 1 - Math.exp(-0.05 / 0.003), 'dt is clamped to 50 ms');
});

test('scratch commands: release, grab with the edge as jog, then the right operation', () => {
  const I = loadPageScripts(['online/js/scratch/scratch-input.js'], { performance: { now: () => 5000 } }).VantzScratchInput;
  const c = I.createScratchCommand({ velocity: -2, inputSource: 'bogus' });
  assert.deepStrictEqual([c.direction, c.inputSource, c.timestamp, c.sampleDelta, c.interactionZone], [-1, 'pointer', 5000, null, 'surface']);
  const deck = () => {
    const calls = [];
    return { calls, scratchActive: false, scratchMode: 'relative',
      setScratch(a, r, o) { this.scratchActive = a; calls.push(['setScratch', a, r, o && o.mode].filter((x) => x !== undefined)); },
      scratchMove(d, v, o) { calls.push(['move', d, v, o.mode, o.pointerTs]); }, scratchJog(d, v) { calls.push(['jog', d, v]); },
      scratchAbsolute(p, v) { calls.push(['absolute', p, v]); } };
  };
  const rows = [
    [{ platterTouched: false }, []],
    [{ platterTouched: true, angularDelta: 5, velocity: 1, timestamp: 2000 }, [['setScratch', true, 0, 'relative'], ['move', 5, 1, 'relative', 2]]],
    [{ platterTouched: true, angularDelta: 5, velocity: 1, interactionZone: 'edge', mode: 'vinyl' }, [['setScratch', true, 0, 'jog'], ['jog', 5, 1]]],
    [{ platterTouched: true, mode: 'absolute', absolutePosition: 12, velocity: 0.5 }, [['setScratch', true, 0, 'absolute'], ['absolute', 12, 0.5]]],
  ];
  for (const [partial, want] of rows) {
    const d = deck();
    const seen = [];
    I.applyScratchCommand(d, partial, { trackDiag: (cmd) => seen.push(cmd.platterTouched) });
    assert.deepStrictEqual(d.calls, want, JSON.stringify(partial));
    assert.strictEqual(seen.length, 1);
  }
  const held = deck();
  held.scratchActive = true;
  assert.strictEqual(I.applyScratchCommand(held, { platterTouched: false }), 'release');
  assert.deepStrictEqual(held.calls, [['setScratch', false, 0]]);
  // No timecode is decoded: the bridge gives nothing until the flag is set, then a still record.
  const storage = new Map();
  const dvs = loadPageScripts(['online/js/scratch/scratch-input.js', 'online/js/scratch/dvs-prep.js'],
    { localStorage: { getItem: (k) => storage.get(k) || null } }).VantzDvsPrep;
  const bridge = dvs.createDvsScratchBridge('deck1');
  assert.strictEqual(bridge.poll(), null);
  storage.set(dvs.FLAG_KEY, '1');
  assert.deepStrictEqual([bridge.poll().inputSource, bridge.poll().platterTouched, bridge.poll().mode], ['dvs', false, 'relative']);
  assert.deepStrictEqual(plain(bridge.decoder.handleDropout()), { action: 'hold', reason: 'not-implemented' });
});

// ---- decks of the real engine -------------------------------------------------

// A deck of the engine whose worklet is either a stand-in port that records
// what it is told, or a real vinyl processor run in step with the page.
function deckRig({ processor = false, sab = false } = {}) {
  const timers = manualTimers();
  const w = processor ? makeDeck() : null;
  const clock = { ms: 1000 };
  const pageNow = () => (w ? 1000 + w.time * 1000 : clock.ms);
  class AudioWorkletNode { constructor(port) { this.port = port; } }
  const page = loadPageScripts(['online/js/scratch/scratch-math.js', 'online/js/engine-ddj-v126.js'], {
    setTimeout: timers.setTimeout, clearTimeout: timers.clearTimeout, setInterval: timers.setInterval, clearInterval: timers.clearInterval,
    performance: { now: pageNow }, AudioWorkletNode, SharedArrayBuffer: sab ? SharedArrayBuffer : undefined, Atomics,
  });
  const engine = new page.VantzWebAudioEngine();
  engine.setDeckCount(2);
  engine.ctx = { get currentTime() { return w ? w.time : (clock.ms - 1000) / 1000; }, state: 'running', sampleRate: RATE };
  const d = engine.deck('deck1');
  const sent = [];
  d.vinyl = new AudioWorkletNode({ postMessage: (m) => { sent.push(m.type === 'buffer' ? { type: 'buffer' } : plain(m)); if (w) w.send(m); } });
  d.useVinyl = true;
  if (w) {
    const reports = w.p.reports;
    w.p.port.postMessage = (m) => { reports.push(m); d._onVinylPos(m); };
  }
  const song = rampSong(20);
  d.buffer = { sampleRate: RATE, length: song.length, numberOfChannels: 2, duration: 20, getChannelData: (c) => song.channels[c] };
  Object.assign(d, { loaded: true, durationSec: 20 });
  d.pushVinylBuffer();
  if (sab) assert.strictEqual(d._tryAttachScratchSab(), true);
  sent.length = 0;
  return { d, w, engine, sent, timers, clock };
}

test('a quarter turn back on a playing record moves it 0.45 s back; letting go plays on', () => {
  for (const sab of [false, true]) {
    const { d, w } = deckRig({ processor: true, sab });
    d.play();
    w.render(RATE);
    d.setScratch(true, 0, { mode: 'relative' });
    const grabbedAt = w.p.readHead;
    // Twelve pointer moves of 7.5° back, 8 ms apart, then the hand rests.
    for (let k = 0; k < 12; k++) {
      d.scratchMove(-7.5, -4.6875, { holdMs: 20 });
      w.render(0.008 * RATE);
    }
    d.setScratch(true, 0, { silent: true, holdMs: 20 });
    w.render(0.1 * RATE);
    const moved = (w.p.readHead - grabbedAt) / RATE;
    assert.ok(Math.abs(moved + 0.45) < 0.0001, `${sab ? 'shared block' : 'port'}: moved ${moved} s`);
    assert.strictEqual(d.scratchDiag().transport, sab ? 'sab' : 'port');
    assert.strictEqual(d.transportPlaying(), true);
    d.setScratch(false, 0);
    const released = w.p.readHead;
    w.render(0.3 * RATE);
    assert.strictEqual(d.playing, true);
    assert.strictEqual(w.p.rate, 1);
    assert.ok((w.p.readHead - released) / RATE > 0.25, 'the motor took the record again');
  }
});

test('a stop the worklet reported before it read a play is stale however late it comes; one after it stops the deck', () => {
  const { d, w } = deckRig({ processor: true });
  const late = [];
  w.p.port.postMessage = (m) => late.push(m);
  d.seek(1.3);
  d.play();
  // Half a second of page time passes before the page reads the worklet's reports.
  w.render(RATE / 2);
  assert.strictEqual(late[0].force && late[0].playing, false, 'the seek was answered by a forced report of a stopped record');
  for (const m of late.splice(0)) d._onVinylPos(m);
  assert.strictEqual(d.playing, true);
  w.p.port.postMessage = (m) => d._onVinylPos(m);
  w.render(20 * RATE);
  assert.strictEqual(d.playing, false, 'the song ended after the play: that stop holds');
});

test('a position the worklet reported before it read a jump does not put the deck back; its reports after it do count', () => {
  for (const jump of [(d) => d.seek(5), (d) => { d.cuePointSec = 5; d.cue(); }]) {
    const { d, w } = deckRig({ processor: true });
    d.play();
    w.render(RATE);
    const late = [];
    w.p.port.postMessage = (m) => late.push(m);
    // Reports on their way to a busy page when the jump is made.
    w.render(RATE / 10);
    const before = late.length;
    assert.ok(before > 0);
    jump(d);
    for (const m of late.slice(0, before)) d._onVinylPos(m);
    assert.ok(Math.abs(d.publicState().positionSec - 5) < 0.01, `at ${d.publicState().positionSec} after a jump to 5`);
    w.p.port.postMessage = (m) => d._onVinylPos(m);
    for (const m of late.slice(before)) d._onVinylPos(m);
    w.render(RATE / 2);
    const expected = d.playing ? 5.5 : 5;
    assert.ok(Math.abs(d.publicState().positionSec - expected) < 0.05, `at ${d.publicState().positionSec}, not ${expected}`);
  }
});

test('what a deck tells its worklet: grab, holds once per stillness, moves, jog, release', () => {
  const { d, sent } = deckRig();
  d.offsetSec = 2;
  d.setScratch(true, 0, { mode: 'relative' });
  const types = () => sent.splice(0).map((m) => m.type);
  assert.deepStrictEqual(types(), ['config', 'scratch', 'play']);
  assert.strictEqual(d.playing, true, 'a stopped deck plays at rate 0 under the hand');
  d.setScratch(true, 0, { silent: true, holdMs: 24 });
  d.setScratch(true, 0, { silent: true, holdMs: 24 });
  assert.deepStrictEqual(sent.map((m) => [m.type, m.gestureRate, m.holdMs]), [['scratchServo', 0, 24], ['scratchHold', undefined, undefined]]);
  sent.length = 0;
  d.scratchMove(0, 30);
  d.scratchMove(36, 1);
  d.setScratch(true, 0, { silent: true, holdMs: 20 });
  const [speedOnly, turned, hold] = sent.splice(0);
  assert.deepStrictEqual([speedOnly.gestureRate, speedOnly.velOnly, speedOnly.targetSamples], [16, true, 96000], 'moves are clamped to ±16');
  assert.deepStrictEqual([turned.velOnly, turned.targetSamples, turned.seq], [false, 96000 + 0.18 * RATE, 3]);
  assert.strictEqual(hold.type, 'scratchServo', 'a move ends the stillness');
  d.setScratch(false, 0);
  assert.deepStrictEqual(sent.splice(0).map((m) => [m.type, m.active, m.resumeMotor]), [['scratch', false, false], ['pause', undefined, undefined]]);
  // A jog rests on the motor's rate and bends it.
  d.playing = true;
  d.setScratch(true, 20, { zone: 'edge' });
  assert.deepStrictEqual(sent.splice(0).map((m) => [m.type, m.rate, m.jog]), [['config'], ['scratch', undefined, true], ['rate', 0], ['scratchRate', 1]].map((r) => [r[0], r[1], r[2]]));
  d.scratchJog(10, 30);
  d.setScratch(true, 20);
  assert.deepStrictEqual(sent.splice(0).map((m) => [m.type, m.rate]), [['scratchRate', 9], ['scratchRate', 13]], 'a bend is at most 8, a jog rate 12');
  d.setScratch(false, 0);
  assert.deepStrictEqual(sent.splice(0).map((m) => [m.type, m.rate]), [['scratch', undefined], ['rate', 1]]);
  // The engine's settings reach every deck; a release of all lets go of this one.
  d.setScratch(true, 0, {});
  sent.length = 0;
  d.engine.applyScratchPrefs({ rpm: 45, scratchEngine: 'predictive', velocityHoldMs: undefined });
  const config = sent.find((m) => m.type === 'config');
  assert.deepStrictEqual([config.rpm, config.servoMode, config.velocityHoldMs, config.keyLockMode], [45, 0, 20, 'natural']);
  d.engine.forceReleaseAllScratch();
  assert.strictEqual(d.scratchActive, false);
});

test('pitch bends stack by key and give back the pitch they found', () => {
  const { d, timers } = deckRig();
  const pitch = () => Math.round(d.pitchPercent * 1000) / 1000;
  const rows = [
    // [step, pitch after]
    [() => d.setPitch(1), 1],
    [() => d.startPitchBend(1, { key: 'a' }), 5],
    [() => d.startPitchBend(-1, { key: 'b', amount: 2 }), -1],
    [() => d.endPitchBend('b'), 5],
    [() => d.endPitchBend('a'), 1],
    [() => d.startPitchBend(-1), -3],
    [() => d.setPitch(2.5), 2.5], // the DJ moves the fader during the bend
    [() => d.endPitchBend('ui'), 2.5],
    [() => d.startPitchBend(1, { amount: -8 }), 10.5],
  ];
  for (const [step, want] of rows) { step(); assert.strictEqual(pitch(), want, String(step)); }
  assert.strictEqual(d.isPitchBending, true);
  timers.run(60000); // the fail-safe
  assert.deepStrictEqual([pitch(), d.isPitchBending], [2.5, false]);
});

test('on-screen bend: a short press nudges, a long one bends 4 % until let go', () => {
  const timers = manualTimers();
  const listeners = {};
  const on = (target) => (type, fn) => { (listeners[target + type] = listeners[target + type] || []).push(fn); };
  const fire = (target, type, ev) => { for (const fn of listeners[target + type] || []) fn(ev); return ev; };
  const engineCtx = loadPageScripts(['online/js/engine-ddj-v126.js'], { setTimeout: timers.setTimeout, clearTimeout: timers.clearTimeout });
  const engine = new engineCtx.VantzWebAudioEngine();
  engine.setDeckCount(2);
  const deck = engine.deck('deck2');
  const studio = { engine, statusMsg: '', constructor: { DECK_LABELS: { deck2: 'DECK 2' } } };
  const classes = new Set();
  const button = { title: 'nudge', getAttribute: (n) => ({ 'data-deck': 'deck2', 'data-delta': '0.1' }[n] || null), closest: () => button,
    classList: { add: (c) => classes.add(c), remove: (c) => classes.delete(c) } };
  const page = loadPageScripts(['online/js/core/boundaries.js', 'online/js/controllers/deck-action-api.js', 'online/js/pitch-bend.js'], {
    setTimeout: timers.setTimeout, clearTimeout: timers.clearTimeout, __vantzStudio: studio,
    document: { addEventListener: on('doc'), hidden: false }, addEventListener: on('win'),
  });
  // The bend goes through the deck action API, bound as the controllers start.
  page.VantzDeckActions.bind({ engine, studio });
  // A press of `ms`, then the click the browser sends, which the studio
  // turns into its 0.1 % nudge unless something swallowed it.
  const press = (ms) => {
    fire('doc', 'pointerdown', { target: button, pointerId: 1, button: 0 });
    timers.run(ms);
    const bending = classes.has('is-bending');
    const during = deck.pitchPercent;
    fire('doc', 'pointerup', { target: button, pointerId: 1 });
    let swallowed = false;
    fire('doc', 'click', { target: button, preventDefault() {}, stopImmediatePropagation() { swallowed = true; } });
    if (!swallowed) deck.nudgePitch(0.1);
    return { bending, during: Math.round(during * 1000) / 1000, after: Math.round(deck.pitchPercent * 1000) / 1000 };
  };
  assert.deepStrictEqual(press(150), { bending: false, during: 0, after: 0.1 });
  assert.deepStrictEqual(press(300), { bending: true, during: 4.1, after: 0.1 });
  assert.strictEqual(studio.statusMsg, 'DECK 2: bend released');
  assert.strictEqual(classes.size, 0);
  // Losing the window mid-bend lets go of it too.
  fire('doc', 'pointerdown', { target: button, pointerId: 2, button: 0 });
  timers.run(200);
  assert.strictEqual(Math.round(deck.pitchPercent * 1000) / 1000, 4.1);
  fire('win', 'blur', {});
  assert.strictEqual(Math.round(deck.pitchPercent * 1000) / 1000, 0.1);
  fire('doc', 'pointerover', { target: button });
  assert.strictEqual(button.title, 'Pitch up: tap = +0.1% · hold = bend faster (returns to your tempo on release)');
});
