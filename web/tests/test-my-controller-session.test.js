'use strict';
// The Test My Controller session in Node with a virtual clock: a small
// controller definition, a raw monitor fed by hand, and a studio whose state
// the test sets. Covers the input and studio judgements, the measured jog
// gestures, the tempo, audio level and load checks, answers, the device gate
// and that every wait ends once and leaves no timer or listener behind.
const test = require('node:test');
const assert = require('node:assert');
const { loadPageScripts } = require('./support/page-script');
const { virtualTime, plain } = require('./support/controller-path');

const FILES = ['online/js/controller-tools/raw-monitor.js', 'online/js/controller-core/jog-trace.js', 'online/js/controller-tools/test-my-controller.js'];
const flush = () => new Promise((r) => setImmediate(r));

const DEFINITION = {
  id: 'test-ctl',
  identification: { midiInputNames: ['Test CTL'] },
  controls: {
    DECK1_PLAY: { kind: 'button', input: { type: 'note', channel: 0, number: 11 } },
    DECK1_CUE: { kind: 'button', input: { type: 'note', channel: 0, number: 12 } },
    DECK1_VOLUME: { kind: 'fader', input: { type: 'cc', channel: 0, number: 19 } },
    DECK2_VOLUME: { kind: 'fader', bits: 14, input: { type: 'cc', channel: 1, number: 7 } },
    DECK1_TEMPO: { kind: 'fader', input: { type: 'cc', channel: 0, number: 0 }, tempo: { lowEnd: 'minus' } },
    DECK1_JOG: { kind: 'jog', encoding: 'twos', input: { type: 'cc', channel: 0, number: 33 } },
    DECK1_JOG_TOUCH: { kind: 'touch', input: { type: 'note', channel: 0, number: 54 } },
    DECK1_LOAD: { kind: 'button', input: { type: 'note', channel: 6, number: 70 } },
  },
};
const ROWS = [
  { type: 'note', channel: 0, number: 11, action: 'deck.play_toggle', deck: 1 },
  { type: 'note', channel: 0, number: 12, action: 'deck.cue', deck: 1 },
  { type: 'cc', channel: 0, number: 19, action: 'mixer.channel_fader', deck: 1 },
  { type: 'cc', channel: 1, number: 7, action: 'mixer.channel_fader', deck: 2 },
  { type: 'cc', channel: 0, number: 0, action: 'deck.pitch', deck: 1 },
  { type: 'cc', channel: 0, number: 33, action: 'deck.jog', deck: 1 },
];

function studioState(over = {}) {
  return { 'deck1.loaded': true, 'deck1.playing': false, 'deck1.positionSec': 10, 'deck1.cuePointSec': 10, 'deck1.atCuePoint': true,
    'deck1.volume': 0.5, 'deck1.pitchPercent': 0, 'deck1.trackId': 't1', 'deck2.volume': 0.5, 'deck2.trackId': 't2', masterVolume: 0.8, 'headphone.volume': 0.5, ...over };
}

// opts.react(state, event): how the studio answers a message.
function setup(opts = {}) {
  const time = virtualTime(1000);
  const ctx = loadPageScripts(FILES, { performance: { now: time.now } });
  const M = ctx.VantzRawMonitor;
  const mon = M.createMonitor({ subscribe: () => () => {}, now: time.now });
  const studio = { state: studioState(opts.state), readable: true };
  const session = ctx.VantzTestMyController.createSession({
    definition: opts.definition || DEFINITION, monitor: mon, now: time.now, timers: time, mapping: opts.mapping || null,
    studio: { read: () => (studio.readable ? { ...studio.state } : null), rows: () => ROWS },
    live: { getActive: () => ({ packageId: 'test-ctl' }) }, audio: opts.audio, packageId: opts.packageId,
  });
  const send = (data, port = 'Test CTL MIDI 1') => {
    const e = mon.ingest({ data, timeStamp: time.now(), portName: port, portId: port });
    if (opts.react && e) opts.react(studio.state, e, time.now());
  };
  const pass = async (ms, step = 10) => { for (let t = 0; t < ms; t += step) { time.advance(step); await flush(); } };
  const index = (id) => session.steps.findIndex((s) => s.id === id);
  return { ctx, T: ctx.VantzTestMyController, time, mon, studio, session, send, pass, index };
}

// Moves a control through its phases: each list of values, then a quiet pause.
async function phases(f, lists, toMessage) {
  for (const list of lists) {
    for (const v of list) { for (const m of toMessage(v)) f.send(m); await f.pass(20); }
    await f.pass(900);
  }
}

test('range judgement: ends, direction and the 14-bit tolerance', () => {
  const T = setup().T;
  const fader = { action: 'range', bits: 7, range: { min: 0, max: 127 }, inverted: false };
  const fourteen = { action: 'range', bits: 14, range: { min: 0, max: 16383 }, inverted: false };
  const tempo = { ...fader, tempoTest: true };
  const rows = [
    [fader, { min: 0, center: 64, max: 127 }, 'PASS', null],
    [fader, { min: 3, center: 64, max: 124 }, 'PASS', null],
    [fader, { min: 5, center: 64, max: 120 }, 'WRONG_INPUT', 'range_incomplete'],
    [fader, { min: 127, center: 64, max: 0 }, 'WRONG_INPUT', 'direction_inverted'],
    [{ ...fader, inverted: true }, { min: 127, center: 64, max: 0 }, 'PASS', null],
    [{ ...fader, inverted: true }, { min: 0, center: 64, max: 127 }, 'WRONG_INPUT', 'direction_mismatch'],
    [fader, { min: 0, center: 64 }, 'TIMEOUT', undefined],
    [fourteen, { min: 384, center: 8192, max: 15999 }, 'PASS', null],
    [fourteen, { min: 385, center: 8192, max: 16383 }, 'WRONG_INPUT', 'range_incomplete'],
    [tempo, { top: 0, center: 64, bottom: 127 }, 'PASS', null],
    [tempo, { top: 127, center: 64, bottom: 0 }, 'PASS', null],
    [tempo, { top: 64, center: 64, bottom: 64 }, 'WRONG_INPUT', 'no_movement'],
    [tempo, { top: 10, center: 64, bottom: 127 }, 'WRONG_INPUT', 'range_incomplete'],
    [tempo, { top: 0 }, 'TIMEOUT', undefined],
  ];
  for (const [step, values, status, reason] of rows) {
    const got = T.evaluateRange(step, values);
    assert.deepStrictEqual([got.status, got.observed.reason ?? (status === 'TIMEOUT' ? undefined : null)], [status, reason], JSON.stringify(values));
  }
});

test('a fader run through the session: 7-bit values, and a 14-bit fader judged on MSB × 128 + LSB', async () => {
  const rows = [
    ['DECK1_VOLUME', [[0], [64], [127]], 'PASS', null],
    ['DECK1_VOLUME', [[5], [64], [120]], 'WRONG_INPUT', 'range_incomplete'],
    ['DECK1_VOLUME', [[127], [64], [0]], 'WRONG_INPUT', 'direction_inverted'],
    // A 7-bit fader's partner (CC 19 + 32) is ignored, never another control.
    ['DECK1_VOLUME', [[[51, 5], 0], [64, [51, 9]], [127]], 'PASS', null],
    // MSB then LSB: 2 × 128 + 127 = 383 is within 384 of the bottom.
    ['DECK2_VOLUME', [[[2, 127]], [[64, 0]], [[125, 0]]], 'PASS', null],
    ['DECK2_VOLUME', [[[3, 1]], [[64, 0]], [[127, 127]]], 'WRONG_INPUT', 'range_incomplete'],
  ];
  for (const [control, lists, status, reason] of rows) {
    const f = setup({ react: (s, e) => { if (e.kind === 'cc' && e.number === 19) s['deck1.volume'] = e.value / 127; } });
    const toMessage = control === 'DECK1_VOLUME' ? (v) => (Array.isArray(v) ? [[0xB0, ...v]] : [[0xB0, 19, v]]) : ([msb, lsb]) => [[0xB1, 7, msb], [0xB1, 39, lsb]];
    const done = f.session.runStep(f.index(`control:${control}`));
    await flush();
    await phases(f, lists, toMessage);
    const out = await done;
    const r = out.result;
    assert.deepStrictEqual([r.status, r.observed.reason ?? null], [status, reason], control + JSON.stringify(lists));
    if (control === 'DECK1_VOLUME' && status === 'PASS') assert.deepStrictEqual([r.functional, plain(r.functionalChanged)], ['PASS', ['deck1.volume']]);
    if (control === 'DECK2_VOLUME') assert.deepStrictEqual(plain(r.observed.values).min, lists[0][0][0] * 128 + lists[0][0][1]);
    assert.strictEqual(f.time.pending(), 0, 'no timer left behind');
  }
});

test('presses: silence is a time-out, an empty deck needs a track, CUE at the cue point asks the DJ', async () => {
  const rows = [
    // [control, state, message, studio reaction, status, functional, reason, asks]
    ['DECK1_PLAY', {}, null, null, 'TIMEOUT', 'UNTESTED', 'input_failed', false],
    ['DECK1_PLAY', { 'deck1.loaded': false }, [0x90, 11, 127], null, 'PASS', 'UNTESTED', 'needs_track', false],
    ['DECK1_PLAY', {}, [0x90, 11, 127], (s) => { s['deck1.playing'] = true; }, 'PASS', 'PASS', null, false],
    ['DECK1_PLAY', {}, [0x90, 13, 127], null, 'WRONG_INPUT', 'UNTESTED', 'input_failed', false],
    ['DECK1_CUE', {}, [0x90, 12, 127], null, 'PASS', 'UNTESTED', 'no_visible_change', true],
  ];
  for (const [control, state, message, reaction, status, functional, reason, asks] of rows) {
    const f = setup({ state, react: reaction ? (s) => reaction(s) : null });
    const done = f.session.runStep(f.index(`control:${control}`));
    await flush();
    if (message) f.send(message);
    await f.pass(message ? 400 : 20000, message ? 10 : 100);
    const { result: r } = await done;
    assert.deepStrictEqual([r.status, r.input, r.functional, r.functionalReason, !!r.functionalQuestion], [status, status === 'PASS' ? 'PASS' : 'FAIL', functional, reason, asks],
      `${control} ${JSON.stringify(state)} ${message}`);
    assert.strictEqual(f.time.pending(), 0);
    if (asks) {
      assert.strictEqual(f.session.answerFunctional(control, 'yes'), true);
      assert.deepStrictEqual([r.functional, r.functionalSource, f.session.answerFunctional(control, 'no')], ['PASS', 'tester_observed', false]);
    }
  }
});

test('jog direction by ±0.005 s of track position', () => {
  const T = setup().T;
  const st = (pos, over = {}) => ({ 'deck1.positionSec': pos, 'deck1.loaded': true, 'deck1.playing': false, ...over });
  const rows = [
    [[10, 10.006, 10], 'PASS', null],
    [[10, 10.004, 10], 'UNTESTED', 'no_movement'],
    [[10, 9.99, 10], 'FAIL', 'direction_reversed'],
    [[10, 10.01, 10.02], 'UNTESTED', 'inconclusive'],
  ];
  for (const [[a, b, c], level, reason] of rows) {
    const v = T.evaluateJogFunctional(1, st(a), st(b), st(c));
    assert.deepStrictEqual([v.level, v.reason], [level, reason], `${a} ${b} ${c}`);
  }
  assert.strictEqual(T.evaluateJogFunctional(1, st(10), st(11, { 'deck1.playing': true }), st(10)).reason, 'deck_playing');
  assert.strictEqual(T.evaluateJogFunctional(1, st(10, { 'deck1.loaded': false }), st(11), st(10)).reason, 'needs_track');
  assert.strictEqual(T.evaluateJogFunctional(1, st(10), { 'deck1.loaded': true }, st(10)).reason, 'state_not_readable');
});

test('measured gestures: touch on a playing deck, kept playing, release, stop-and-hold stillness', () => {
  const T = setup().T;
  // A playing deck sampled every 10 ms from 0 to 3000 ms; touch at 1000 ms,
  // release at `off`; `pos(t)` gives the track position.
  const run = ({ off = 2000, pos, moves = [] }) => {
    const samples = [];
    for (let t = 0; t <= 3000; t += 10) samples.push({ t, position: pos(t), playing: t < 1000 || t > off, scratchActive: false });
    return { touch: [{ t: 1000, on: true }, { t: off, on: false }], jog: moves, samples, endedAt: 3000 };
  };
  const playing = (t) => 10 + t / 1000;
  const heldStill = (t) => (t < 1000 ? playing(t) : t < 2000 ? 11 + Math.min(t - 1000, 100) / 100000 : 11.001 + (t - 2000) / 1000);
  const rows = [
    ['touch held within 0.002 s', 'touchHoldRelease', run({ pos: heldStill }), { touch: ['PASS', 'PASS', null], release: ['PASS', 'PASS', null] }],
    ['kept playing at speed', 'touchHoldRelease', run({ pos: playing }), { touch: ['PASS', 'FAIL', 'kept_playing'] }],
    ['did not resume', 'touchHoldRelease', run({ pos: (t) => (t < 1000 ? playing(t) : 11) }), { release: ['PASS', 'FAIL', 'did_not_resume'] }],
    ['nothing at all', 'stopHold', { touch: [], jog: [], samples: [] }, { 'stopHold.stop': ['UNTESTED', 'UNTESTED', 'nothing_received'] }],
  ];
  const moves = (until) => [until - 200, until - 100, until].map((t) => ({ t, delta: 2, side: false }));
  // Stop and hold: the last move at 1100 ms, released after 900 or 1100 ms of stillness.
  for (const [still, want] of [[900, ['FAIL', 'UNTESTED', 'input_failed']], [1100, ['PASS', 'PASS', null]]]) {
    const r = run({ off: 1100 + still, pos: (t) => (t < 1000 ? playing(t) : 11), moves: moves(1100) });
    r.touch[0].t = 700;
    rows.push([`stopHold still for ${still} ms`, 'stopHold', r, { 'stopHold.stop': want }]);
  }
  // Immediate reversal on a paused deck: forward from 1000 ms, back from
  // 1200 ms, the position following the hand (or not); one stray message
  // of the other sign is no run.
  const reversal = (follows, stray) => {
    const jog = [];
    for (let t = 1000; t < 1200; t += 20) jog.push({ t, delta: 2, side: false });
    if (stray) jog.splice(3, 0, { t: 1050, delta: -1, side: false });
    for (let t = 1200; t < 1400; t += 20) jog.push({ t, delta: -2, side: false });
    const samples = [];
    for (let t = 900; t <= 1600; t += 10) samples.push({ t, position: follows ? 10 + (t < 1000 ? 0 : t < 1260 ? (t - 1000) / 1000 : 0.26 - (t - 1260) / 1000) : 10, playing: false });
    return { touch: [{ t: 990, on: true }, { t: 1500, on: false }], jog, samples, endedAt: 1600 };
  };
  rows.push(['reversal followed', 'immediateReversal', reversal(true, true), { immediateForwardReverse: ['PASS', 'PASS', null], immediateReverseForward: ['FAIL', 'UNTESTED', 'input_failed'] }]);
  rows.push(['reversal not followed', 'immediateReversal', reversal(false, false), { immediateForwardReverse: ['PASS', 'FAIL', 'did_not_follow'] }]);
  const turns = (deltas) => ({ touch: [], jog: deltas.map((delta, k) => ({ t: 1000 + k * 10, delta, side: false })), samples: [] });
  rows.push(['platter both ways', 'visualPlatterSync', turns([1, 1, -1, -1]), { visualPlatterSync: ['PASS', 'NOT_APPLICABLE', 'judged_by_eye'] }]);
  rows.push(['platter one way', 'visualPlatterSync', turns([1, 1, 1, -1]), { visualPlatterSync: ['FAIL', 'NOT_APPLICABLE', 'judged_by_eye'] }]);
  for (const [name, gesture, r, want] of rows) {
    const got = plain(T.evaluateJogGesture(gesture, r));
    for (const [key, [input, functional, reason]] of Object.entries(want)) {
      assert.deepStrictEqual([got.keys[key].input, got.keys[key].functional, got.keys[key].functionalReason], [input, functional, reason], `${name} ${key}`);
    }
    if (name === 'stopHold still for 900 ms') assert.deepStrictEqual([got.keys['stopHold.stop'].inputReason, got.details.holdMs], ['not_held_still', 900]);
  }
});

test('one level from a gesture key: an Unsure answer stays UNSURE, never a pass or a failure', () => {
  const T = setup().T;
  const rows = [
    [{ input: 'PASS', functional: 'PASS', performance: 'PASS' }, 'PASS'],
    [{ input: 'PASS', functional: 'NOT_APPLICABLE', performance: 'PASS' }, 'PASS'],
    [{ input: 'PASS', functional: 'UNTESTED', performance: 'PASS' }, 'UNTESTED'],
    [{ input: 'PASS', functional: 'PASS', performance: 'UNSURE' }, 'UNSURE'],
    [{ input: 'PASS', functional: 'FAIL', performance: 'UNSURE' }, 'FAIL'],
    [{ input: 'SKIPPED', functional: 'SKIPPED', performance: 'SKIPPED' }, 'SKIPPED'],
    [{ input: 'UNTESTED', functional: 'UNTESTED', performance: 'UNTESTED' }, 'UNTESTED'],
  ];
  for (const [levels, want] of rows) assert.strictEqual(T.gestureLevel(levels), want, JSON.stringify(levels));
});

test('a gesture step in the session: watched with the jog trace, answered Unsure', async () => {
  const definition = { ...DEFINITION, id: 'pioneer-ddj-sb3' };
  const f = setup({ definition, react: (s, e) => { if (e.number === 33) s['deck1.positionSec'] += 0.01 * (e.value < 64 ? 1 : -1); } });
  const i = f.session.steps.findIndex((s) => s.type === 'perf' && s.gesture === 'forwardScratch');
  assert.ok(i >= 0);
  const done = f.session.runStep(i);
  await flush();
  f.send([0x90, 54, 127]);
  for (let k = 0; k < 5; k++) { await f.pass(30); f.send([0xB0, 33, 2]); }
  await f.pass(300);
  f.send([0x90, 54, 0]);
  await f.pass(100);
  assert.strictEqual(f.session.finishPhase(), true);
  const out = await done;
  assert.deepStrictEqual([out.gesture.keys.forwardScratch.input, out.gesture.keys.forwardScratch.functional], ['PASS', 'PASS']);
  assert.strictEqual(f.time.pending(), 0);
  const step = f.session.steps[i];
  assert.ok(f.session.traceWindows()[step.id], 'a trace window ran alongside');
  f.session.answerPerf(step.id, 'unsure');
  assert.strictEqual(f.session.performanceTests().jog['1'].forwardScratch.performance, 'UNSURE');
  const check = f.session.criticalChecks().checks.find((c) => c.key === 'jog.forwardScratch');
  assert.strictEqual(check.status, 'UNSURE', 'deck 1 unsure, deck 2 never ran: the first value that is not a pass');
  // No mapper in this page: the window has no samples, so timing is incomplete.
  const timing = f.session.criticalChecks().checks.find((c) => c.key === 'jog.latencyMeasured');
  assert.strictEqual(timing.status, 'INCOMPLETE');
  assert.ok(plain(f.session.jogDiagnostics()).deck1.flags.includes('no_samples'));
});

test('tempo test against the factory definition', () => {
  const T = setup().T;
  const base = { top: 0, center: 64, bottom: 127, tempoTop: -8, tempoBottom: 8, invert: false, tempo: { lowEnd: 'minus' } };
  const rows = [
    [base, 'minus_top', 'matches_factory', 'PASS'],
    [base, 'plus_top', 'inverted', 'FAIL'],
    [{ ...base, tempoTop: 8, tempoBottom: -8 }, 'minus_top', 'inverted', 'FAIL'],
    [base, 'none', 'matches_factory', 'SKIPPED'],
    [{ ...base, tempoTop: null, tempoBottom: null }, 'none', 'inconclusive', 'SKIPPED'],
    [{ ...base, tempoTop: null, tempoBottom: null, tempo: {}, invert: true }, 'plus_top', 'matches_factory', 'PASS'],
    // Raw values rising upwards with + at the low-value end: − is at the top.
    [{ ...base, top: 127, bottom: 0, tempo: { lowEnd: 'plus' } }, 'minus_top', 'matches_factory', 'PASS'],
    [{ ...base, top: 64, bottom: 64 }, 'minus_top', 'inconclusive', 'UNTESTED'],
  ];
  for (const [inputs, marking, result, performance] of rows) {
    const t = T.evaluateTempoTest(inputs, marking);
    assert.deepStrictEqual([t.result, t.performance], [result, performance], `${JSON.stringify(inputs)} ${marking}`);
  }
});

test('audio level: both, hardware only, not clear; a skipped run stays out', async () => {
  const rows = [
    ['yes', true, 'both'],
    ['yes', false, 'hardware_only'],
    ['no', true, 'software_only'],
    ['unsure', true, 'inconclusive'],
    ['skip', true, null],
  ];
  for (const [answer, moves, want] of rows) {
    const definition = { ...DEFINITION, controls: { ...DEFINITION.controls, MASTER_VOLUME: { kind: 'knob', input: { type: 'cc', channel: 6, number: 8 } } } };
    const f = setup({ definition, packageId: 'pioneer-ddj-sb3', react: (s, e) => { if (moves && e.number === 8) s.masterVolume = e.value / 127; } });
    const i = f.session.steps.findIndex((s) => s.type === 'audiolevel');
    assert.ok(i >= 0);
    const done = f.session.runStep(i);
    await flush();
    f.send([0xB6, 8, 20]);
    await f.pass(200);
    f.send([0xB6, 8, 90]);
    await f.pass(1600, 50);
    const out = await done;
    assert.strictEqual(out.softwareMoved, moves);
    assert.strictEqual(f.time.pending(), 0);
    f.session.answerAudioLevel(f.session.steps[i].id, answer);
    const tests = plain(f.session.audioLevelTests()).filter((a) => !a.skipped);
    assert.deepStrictEqual(tests.map((a) => a.result), want ? [want] : [], answer);
  }
});

test('the device gate: a keyboard can fail a step until the controller was seen, then it is ignored', async () => {
  const f = setup();
  const i = f.index('control:DECK1_PLAY');
  let done = f.session.runStep(i);
  await flush();
  f.send([0x90, 60, 100], 'USB Keyboard');
  let { result } = await done;
  assert.strictEqual(result.status, 'WRONG_INPUT');

  done = f.session.runStep(i);
  await flush();
  f.send([0x90, 40, 127]); // the controller itself, another control
  ({ result } = await done);
  assert.strictEqual(result.status, 'WRONG_INPUT');

  done = f.session.runStep(i);
  await flush();
  f.send([0x90, 60, 100], 'USB Keyboard');
  await f.pass(50);
  f.send([0x90, 11, 127]);
  await f.pass(400);
  ({ result } = await done);
  assert.strictEqual(result.status, 'PASS');
  assert.deepStrictEqual(plain(f.session.portsSeen()), ['Test CTL MIDI 1']);
  assert.strictEqual(f.session.featureLevels().detection.input, 'PASS');
});

test('one step at a time: a new run cancels the old one, which records nothing; skips and answers', async () => {
  const f = setup();
  const play = f.index('control:DECK1_PLAY');
  const cue = f.index('control:DECK1_CUE');
  const first = f.session.runStep(play);
  await flush();
  const second = f.session.runStep(cue);
  assert.strictEqual((await first).cancelled, true);
  assert.strictEqual(f.session.results.DECK1_PLAY, undefined);
  f.session.cancelStep();
  assert.strictEqual((await second).cancelled, true);
  assert.strictEqual(f.time.pending(), 0);

  // Cancelled while the studio is being checked: the earlier result stands.
  f.session.skip(play);
  const judged = f.session.runStep(play);
  await flush();
  f.send([0x90, 11, 127]);
  await f.pass(100);
  f.session.cancelStep();
  assert.strictEqual((await judged).cancelled, true);
  assert.strictEqual(f.session.results.DECK1_PLAY.input, 'SKIPPED');
  assert.strictEqual(f.time.pending(), 0);

  f.session.skip(play);
  assert.deepStrictEqual([f.session.results.DECK1_PLAY.input, f.session.results.DECK1_PLAY.functional], ['SKIPPED', 'SKIPPED']);
  f.session.skip(play, 'unsupported_input');
  assert.deepStrictEqual([f.session.results.DECK1_PLAY.input, f.session.results.DECK1_PLAY.functional], ['UNTESTED', 'UNTESTED']);
  // A performance answer needs an input pass first.
  assert.strictEqual(f.session.answer('DECK1_PLAY', 'yes'), false);
  assert.strictEqual(f.session.isComplete(), false);
});

test('levels: one from many, evidence, pads per mode, the flat studio state', () => {
  const T = setup().T;
  const agg = [
    [[], 'NOT_APPLICABLE'], [['NOT_APPLICABLE'], 'NOT_APPLICABLE'], [['PASS', 'NOT_APPLICABLE'], 'PASS'], [['PASS', 'FAIL'], 'FAIL'],
    [['SKIPPED', 'SKIPPED'], 'SKIPPED'], [['PASS', 'SKIPPED'], 'UNTESTED'], [['UNSURE', 'PASS'], 'UNTESTED'],
  ];
  for (const [levels, want] of agg) assert.strictEqual(T.aggregateLevels(levels), want, JSON.stringify(levels));
  const ev = [[['PASS', 'FAIL'], 'FAIL'], [['UNTESTED', 'PASS'], 'PASS'], [['SKIPPED', 'UNTESTED'], 'SKIPPED'], [[], 'UNTESTED']];
  for (const [levels, want] of ev) assert.strictEqual(T.combineEvidence(levels), want, JSON.stringify(levels));

  const pad = (control, layer) => ({ type: 'control', pad: true, control, layer });
  const steps = [pad('P1', 'hotcue'), pad('P2', 'hotcue'), pad('P3', 'loop'), pad('P4', 'loop'), pad('P5', null), pad('P6', 'Bad Mode')];
  const res = { P1: { input: 'PASS', functional: 'PASS' }, P2: { input: 'PASS', functional: 'UNTESTED', performance: 'PASS' },
    P3: { input: 'SKIPPED' }, P4: { input: 'SKIPPED' }, P5: { input: 'PASS', functional: 'FAIL' } };
  assert.deepStrictEqual(plain(T.padModeSummary(steps, res)), {
    hotcue: { status: 'PASS', padsTested: 2, padsPassed: 2, padsTotal: 2 },
    loop: { status: 'SKIPPED', padsTested: 0, padsPassed: 0, padsTotal: 2 },
    pads: { status: 'FAIL', padsTested: 1, padsPassed: 0, padsTotal: 2 },
  });

  const flat = plain(T.flattenStudioState(
    { crossfader: 0.5, headphone: { mix: 0.3, volume: 0.7 }, decks: { deck1: { playing: true, positionSec: 3, eq: { high: 0.1 }, sync: true, hotCues: [1, null], trackId: 'x'.repeat(300) } } },
    { masterVolume: 0.9, crossfader: 0.2, decks: { 1: { syncLamp: false, id: 'deck1', eq: { mid: 0.2 }, keyLock: true, playing: false } } }));
  assert.deepStrictEqual(flat, {
    crossfader: 0.5, 'headphone.mix': 0.3, 'headphone.volume': 0.7, 'deck1.playing': true, 'deck1.trackId': 'x'.repeat(200), 'deck1.positionSec': 3,
    'deck1.sync': true, 'deck1.eq.high': 0.1, 'deck1.hotCues': '[1,null]', masterVolume: 0.9, 'deck1.syncLamp': false, 'deck1.keyLock': true, 'deck1.eq.mid': 0.2,
  });
  assert.strictEqual(T.flattenStudioState(null, null), null);
  assert.match(T.newTestSessionId(), /^cts-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
});

test('the session id: a caller\'s id only in the right form; the page global names it; no raw monitor, no session', () => {
  const ok = 'cts-12345678-abcd-4abc-8abc-123456789abc';
  for (const [given, kept] of [[ok, true], ['cts-12345678-abcd-1abc-8abc-123456789abc', false], ['session-1', false], [undefined, false]]) {
    const ctx = loadPageScripts(FILES);
    const s = ctx.VantzTestMyController.createSession({ definition: DEFINITION, testSessionId: given, studio: { read: () => null, rows: () => [] } });
    assert.strictEqual(s.testSessionId === given, kept, String(given));
    assert.match(s.testSessionId, /^cts-[0-9a-f-]{36}$/);
    assert.deepStrictEqual([ctx.VantzControllerTestSession.id, ctx.VantzControllerTestSession.packageId], [s.testSessionId, 'test-ctl']);
  }
  const bare = loadPageScripts(['online/js/controller-tools/test-my-controller.js']);
  assert.throws(() => bare.VantzTestMyController.createSession({ definition: DEFINITION }), /raw-monitor\.js must be loaded before Test My Controller/);
});

test('load safety on a playing deck, and a run that is complete', async () => {
  const T = setup().T;
  const st = (over) => ({ 'deck1.playing': true, 'deck1.trackId': 'a', ...over });
  const rows = [
    [{ before: null, pressed: true }, 'UNTESTED', 'state_not_readable', false],
    [{ before: st(), pressed: false }, 'UNTESTED', 'no_press', false],
    [{ before: st({ 'deck1.playing': false }), pressed: true, after: st() }, 'UNTESTED', 'deck_not_playing', false],
    [{ before: st(), pressed: true, after: st({ 'deck1.trackId': 'b' }) }, 'UNTESTED', 'replaced_track', true],
    [{ before: st(), pressed: true, after: st() }, 'PASS', 'kept_playing_track', false],
    [{ before: { 'deck1.trackId': 'a' }, pressed: true, after: st() }, 'UNTESTED', 'state_not_readable', false],
  ];
  for (const [run, level, reason, asks] of rows) {
    const v = T.evaluateLoadSafety({ deck: 1, ...run });
    assert.deepStrictEqual([v.level, v.reason, !!v.question], [level, reason, asks], JSON.stringify(run));
  }

  const definition = { id: 'test-ctl', identification: { midiInputNames: ['Test CTL'] }, controls: { DECK1_PLAY: DEFINITION.controls.DECK1_PLAY } };
  const f = setup({ definition, react: (s) => { s['deck1.playing'] = !s['deck1.playing']; } });
  assert.strictEqual(f.session.isComplete(), false, 'nothing run yet');
  const done = f.session.runStep(f.index('control:DECK1_PLAY'));
  await flush();
  f.send([0x90, 11, 127]);
  await f.pass(400);
  await done;
  assert.deepStrictEqual(plain(f.session.featureLevels()), {
    detection: { input: 'PASS', functional: 'PASS', performance: 'NOT_APPLICABLE' },
    transport: { input: 'PASS', functional: 'PASS', performance: 'NOT_APPLICABLE' },
  });
  assert.strictEqual(f.session.isComplete(), true);
});

test('a jog turned both ways in the session: judged on the deck position, paused or playing', async () => {
  const rows = [
    [{}, 1, 'PASS', null],
    [{}, -1, 'FAIL', 'direction_reversed'],
    [{ 'deck1.playing': true }, 1, 'UNTESTED', 'deck_playing'],
    [{ 'deck1.loaded': false }, 1, 'UNTESTED', 'needs_track'],
  ];
  for (const [state, sign, level, reason] of rows) {
    const f = setup({ state, react: (s, e) => { if (e.number === 33) s['deck1.positionSec'] += sign * 0.002 * (e.value < 64 ? e.value : e.value - 128); } });
    const done = f.session.runStep(f.index('control:DECK1_JOG'));
    await flush();
    // A jog is quiet only after 1200 ms.
    for (const list of [[1, 1, 2], [127, 127, 126]]) {
      for (const v of list) { f.send([0xB0, 33, v]); await f.pass(20); }
      await f.pass(1400);
    }
    const { result: r } = await done;
    assert.deepStrictEqual([r.status, r.functional, r.functionalReason], ['PASS', level, reason], JSON.stringify(state) + sign);
    assert.deepStrictEqual([r.observed.cwSum, r.observed.ccwSum, r.observed.cwCount], [4, -4, 3]);
    assert.strictEqual(f.time.pending(), 0);
  }
});
