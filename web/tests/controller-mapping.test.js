'use strict';
// The mapping engine, the dispatcher and the per-device pipeline on the
// fixture package: which actions a message runs, with which parameters, and
// the modes the controller's own buttons change.
const test = require('node:test');
const assert = require('node:assert');
const { loadControllerCore, fixturePackage, plain, CONTROLLER_CORE_FILES } = require('./support/controller-core');
const { loadPageScripts } = require('./support/page-script');

const page = loadControllerCore();
const Core = page.VantzControllerCore;
const Engine = page.VantzControllerMappingEngine;

const PLAY1 = [0x90, 11];
const PLAY2 = [0x91, 11];
const SYNC1 = [0x90, 88];
const CUE1 = [0x90, 12];
const SHIFT = [0x90, 63];
const SHIFT_THUMB = [0x90, 64];
const LAYER1 = [0x90, 114];
const PAD1 = [0x97, 0];
const MODE_SAMPLER = [0x96, 30];
const MODE_ROLL2 = [0x91, 30];
const JOG1 = [0xb0, 33];
const TOUCH1 = [0x90, 54];
const EQ_HI1 = [0xb0, 7];
const XF_MSB = [0xb6, 31];
const XF_LSB = [0xb6, 63];
const BROWSE = [0xb6, 64];
const on = (msg) => [...msg, 127];
const off = (msg) => [...msg, 0];

// An attachment that records every invoke as [action, params] (params
// without the fields every call carries, unless `full`).
function rig(options = {}) {
  const pkg = fixturePackage();
  const calls = [];
  const core = Core.attach({
    definition: pkg.definition,
    mapping: pkg.mapping,
    latency: null,
    invoke: (action, params) => { calls.push([action, plain(params)]); return { ok: true }; },
    ...options,
  });
  let t = 0;
  const send = (bytes, time = ++t) => core.handleMidi(bytes, time);
  const take = ({ full = false } = {}) => calls.splice(0).map(([action, params]) => {
    if (full) return [action, params];
    const { shift, midiTimeStamp, ...rest } = params;
    return [action, rest];
  });
  return { core, pkg, send, take, state: core.state };
}

test('pads: hot cue in hot cue mode, the layered sampler pad in sampler mode, the most specific layer with SHIFT', () => {
  const { send, take, state } = rig();
  send(on(PAD1));
  assert.deepStrictEqual(take(), [['pad.hotcue', { deck: 1, padIndex: 1 }]]);
  send(on(MODE_SAMPLER));
  assert.deepStrictEqual(take(), [['pad.set_mode', { padMode: 'sampler' }]]);
  assert.deepStrictEqual([state.getDeck(1, 'padMode'), state.getDeck(2, 'padMode')], ['sampler', 'sampler'], 'a deck-less mode button sets every deck');
  send(on(PAD1));
  send(off(PAD1));
  assert.deepStrictEqual(take(), [['sampler.trigger', { padIndex: 1 }]], 'a layered match beats the plain entry; releases do nothing');
  send(on(SHIFT));
  send(on(PAD1));
  assert.deepStrictEqual(take(), [['sampler.stop_all', {}]], 'of two holding layers only the one with two conditions runs');
  send(off(SHIFT));
  send(on(PAD1));
  assert.deepStrictEqual(take(), [['sampler.trigger', { padIndex: 1 }]]);
});

test('mode buttons: two SHIFT buttons on one deck, a pad-mode button for one deck, the deck layer toggle', () => {
  const { send, take, state } = rig();
  const shifts = () => [state.getGlobal('shift'), state.getDeck(1, 'shift'), state.getDeck(2, 'shift')];
  const steps = [
    [on(SHIFT), [true, true, false]],
    [on(SHIFT_THUMB), [true, true, false]],
    [off(SHIFT), [true, true, false]],
    [off(SHIFT_THUMB), [false, false, false]],
  ];
  for (const [bytes, expected] of steps) { send(bytes); assert.deepStrictEqual(shifts(), expected, JSON.stringify(bytes)); }

  send(on(SHIFT));
  send(on(PLAY1));
  assert.strictEqual(take({ full: true }).pop()[1].shift, true, 'actions hear SHIFT');
  send(off(SHIFT));

  send(on(MODE_ROLL2));
  send(off(MODE_ROLL2));
  assert.deepStrictEqual([state.getDeck(1, 'padMode'), state.getDeck(2, 'padMode')], ['hotcue', 'roll']);

  const layers = [];
  for (let i = 0; i < 2; i++) { send(on(LAYER1)); send(off(LAYER1)); layers.push(state.getDeck(1, 'deckLayer')); }
  assert.deepStrictEqual(layers, [3, 1]);
});

test('a `when` nobody can meet never runs; shared controls run both; a throwing action stops nothing', () => {
  const errors = [];
  const ran = [];
  const { core, send } = rig({
    invoke: (action) => { if (action === 'deck.cue') throw new Error('no cue'); ran.push(action); },
    onError: (err, action) => errors.push([err.message, action]),
  });
  const take = () => ran.splice(0);
  for (let i = 0; i < 3; i++) send(on(PLAY2));
  assert.deepStrictEqual(take(), ['deck.play_toggle', 'deck.play_toggle', 'deck.play_toggle']);
  assert.deepStrictEqual(plain(core.mappingErrors()), [{ id: 'd2-eject-never', error: 'invalid entry' }]);
  assert.strictEqual(send(on(CUE1)), 1, 'the throwing action is not counted');
  assert.deepStrictEqual(take(), ['mixer.pfl']);
  assert.deepStrictEqual(errors, [['no cue', 'deck.cue']]);
});

test('parameters, built as the profile mapper builds them', () => {
  // Routes an overlay adds beside the factory ones, to reach every branch.
  const overlay = {
    kind: 'personal',
    controls: {
      DECK2_PLATTER: { kind: 'jog', deck: 2, input: { type: 'cc', channel: 1, number: 40 }, positionRange: 128, ticksPerRevolution: 1024, jogRole: 'platterVinyl', motorized: true },
      DECK2_JOG_NOTE: { kind: 'jog', deck: 2, input: { type: 'note', channel: 1, number: 41 } },
    },
    add: [
      { id: 'hold-fx', control: 'DECK1_SYNC', action: 'fx.hold', params: { deck: 1, momentary: true } },
      { id: 'on-release', control: 'DECK1_SYNC', action: 'deck.loop_out', params: { deck: 1, triggerOnRelease: true } },
      { id: 'nudge', control: 'BROWSE', action: 'deck.pitch_nudge', params: { deck: 2, delta: 0.25 } },
      { id: 'scaled', control: 'DECK1_JOG', action: 'deck.pitch_bend', params: { deck: 1, scale: 0.5, beats: '4', stem: 7, rangeSteps: [8, 16] } },
      { id: 'platter', control: 'DECK2_PLATTER', action: 'deck.jog', params: { deck: 2, sensitivity: 0.8 } },
      { id: 'jog-touch', control: 'DECK2_JOG_NOTE', action: 'deck.jog', params: { deck: 2 } },
    ],
  };
  const { send, take } = rig({ overlays: overlay });
  const cases = [
    { bytes: on(SYNC1), runs: [['deck.sync_toggle', { deck: 1 }], ['fx.hold', { deck: 1, active: true }]] },
    { bytes: off(SYNC1), runs: [['fx.hold', { deck: 1, active: false }], ['deck.loop_out', { deck: 1 }]] },
    { bytes: [...BROWSE, 66], runs: [['library.scroll', { delta: 2 }], ['deck.pitch_nudge', { deck: 2, delta: 0.25 }]] },
    // An encoder's centre value still runs: only jog routes drop a zero movement.
    { bytes: [...BROWSE, 64], runs: [['library.scroll', { delta: 0 }], ['deck.pitch_nudge', { deck: 2, delta: 0.25 }]] },
    { bytes: [...JOG1, 64], runs: [] },
    { bytes: [...JOG1, 62], runs: [['deck.jog', { deck: 1, delta: -2, sensitivity: 0.5, jogRole: 'platterVinyl' }],
      ['deck.pitch_bend', { deck: 1, beats: 4, stem: '7', rangeSteps: [8, 16], delta: -1, jogRole: 'platterVinyl' }]] },
    { bytes: [0xb1, 40, 126], runs: [['deck.jog', { deck: 2, value: 126, positionRange: 128, sensitivity: 0.8, ticksPerRevolution: 1024, jogRole: 'platterVinyl', motorized: true }]] },
    { bytes: [0x91, 41, 127], runs: [['deck.scratch', { deck: 2, active: true, rate: 0 }]] },
    { bytes: [0x81, 41, 0], runs: [['deck.scratch', { deck: 2, active: false, rate: 0 }]] },
    { bytes: on(TOUCH1), runs: [['deck.scratch', { deck: 1, active: true, rate: 0 }]] },
    { bytes: off(TOUCH1), runs: [['deck.scratch', { deck: 1, active: false, rate: 0 }]] },
    { bytes: [0xe0, 0x00, 0x40], runs: [['deck.pitch', { deck: 1, normalized: 1 - 8192 / 16383, rangeMin: -8, rangeMax: 8, value: -8 + (1 - 8192 / 16383) * 16 }]] },
  ];
  for (const { bytes, runs } of cases) {
    send(bytes);
    // Parameters the route does not declare are present but undefined; JSON drops them.
    assert.deepStrictEqual(take(), runs, JSON.stringify(bytes));
  }
});

test('analog controls drop repeated values; 14-bit pairs run when complete or when the window passes', () => {
  const { core, send, take } = rig();
  for (const v of [100, 100, 101]) send([...EQ_HI1, v]);
  assert.deepStrictEqual(take(), [['deck.eq_hi', { deck: 1, normalized: 100 / 127 }], ['deck.eq_hi', { deck: 1, normalized: 101 / 127 }]]);

  send([...XF_MSB, 64], 100);
  assert.deepStrictEqual(take(), [['mixer.crossfader', { normalized: 64 / 127 }]], 'before any LSB, the MSB runs alone');
  send([...XF_LSB, 5], 101);
  send([...XF_MSB, 32], 102);
  assert.deepStrictEqual(take().map(([, p]) => p.normalized), [(64 * 128 + 5) / 16383], 'the MSB now waits for its LSB');
  send([...XF_LSB, 16], 103);
  assert.deepStrictEqual(take().map(([, p]) => p.normalized), [(32 * 128 + 16) / 16383]);
  send([...XF_MSB, 16], 110);
  assert.strictEqual(core.tick(115), 0);
  assert.strictEqual(core.tick(120), 1, 'no LSB within 10 ms: the held MSB runs');
  assert.deepStrictEqual(take({ full: true }), [['mixer.crossfader', { shift: false, midiTimeStamp: 110, normalized: 16 / 127 }]]);
  send([...XF_MSB, 8], 130);
  send(on(PLAY1), 145);
  assert.deepStrictEqual(take().map(([a]) => a), ['mixer.crossfader', 'deck.play_toggle'], 'a later message runs the stale MSB first');
});

test('overlays swap, Restore Factory gives back exactly the factory routes', () => {
  const pkg = fixturePackage();
  const engine = Engine.createMappingEngine({ mapping: pkg.mapping });
  const factory = JSON.stringify([plain(engine.entries()), ...['DECK1_PLAY', 'DECK1_PAD_1', 'MIXER_CROSSFADER'].map((n) => plain(engine.routesFor(n)))]);
  const personal = { kind: 'personal', add: [{ id: 'd1-play', control: 'DECK1_PLAY', action: 'deck.play' }, { id: 'x', control: 'DECK1_PAD_1', action: 'deck.cue', when: { shift: true } }], remove: ['xfader'] };
  engine.setOverlays(personal);
  assert.deepStrictEqual(plain(engine.routesFor('DECK1_PLAY').map((r) => r.action)), ['deck.play']);
  assert.strictEqual(engine.routesFor('MIXER_CROSSFADER').length, 0);
  engine.setOverlays(null);
  assert.strictEqual(JSON.stringify([plain(engine.entries()), ...['DECK1_PLAY', 'DECK1_PAD_1', 'MIXER_CROSSFADER'].map((n) => plain(engine.routesFor(n)))]), factory);

  const { core, send, take } = rig({ overlays: personal });
  send(on(PLAY1));
  core.setOverlays(null);
  send(on(PLAY1));
  assert.deepStrictEqual(take().map(([a]) => a), ['deck.play', 'deck.play_toggle']);
});

test('the pipeline: unknown messages, activity, the latency probe, the deck actions found at attach, detach', () => {
  const unknown = [];
  const activity = [];
  const records = [];
  let clock = 0;
  const probe = { now: () => ++clock, record: (...args) => records.push(args), summary: () => ({ count: records.length }) };
  const { core, send, take } = rig({ latency: probe, onUnknown: (ev) => unknown.push(ev.kind || ev.type), onActivity: (n) => activity.push(n) });
  send([0xf0, 1, 0xf7], 1);
  send([0x95, 5, 5], 2);
  send(on(CUE1), 3);
  assert.deepStrictEqual([unknown, activity], [['sysex', 'note'], [2]]);
  assert.deepStrictEqual(records[2], [7, 8, 9, 10, 3], 'receive, decoded, resolved, returned and the event time');
  assert.deepStrictEqual(plain(core.latencySummary()), { count: 3 });
  assert.deepStrictEqual(take({ full: true })[0], ['deck.cue', { deck: 1, shift: false, midiTimeStamp: 3 }]);
  send(on(CUE1), NaN);
  assert.strictEqual(take({ full: true })[0][1].midiTimeStamp, null);

  // Every call after detach does nothing and answers 0.
  assert.strictEqual(core.isAttached(), true);
  core.detach();
  assert.deepStrictEqual([core.handleMidi(on(PLAY1), 9), core.tick(100), core.setAppState({}), core.setOverlays(null), core.ready(), core.detach(), core.isAttached()],
    [0, 0, 0, 0, 0, 0, false]);
  assert.deepStrictEqual(take(), []);

  // The deck actions and the latency module are looked up when attach runs.
  const pkg = fixturePackage();
  const other = loadControllerCore();
  const invoked = [];
  other.VantzDeckActions = { invoke: (action) => invoked.push(action) };
  other.VantzControllerLatency = { create: () => probe };
  const found = other.VantzControllerCore.attach({ definition: pkg.definition, mapping: pkg.mapping });
  found.handleMidi(on(PLAY1), 1);
  assert.deepStrictEqual([invoked, records.length], [['deck.play_toggle'], 5]);
  const errors = [];
  delete other.VantzDeckActions;
  const without = other.VantzControllerCore.attach({ definition: pkg.definition, mapping: pkg.mapping, latency: null, onError: (e) => errors.push(e.message) });
  assert.strictEqual(without.handleMidi(on(PLAY1), 1), 0);
  assert.deepStrictEqual(errors, ['controller-core: no deck action API']);

  const partial = loadPageScripts(CONTROLLER_CORE_FILES.filter((f) => !f.endsWith('dispatcher.js')));
  assert.throws(() => partial.VantzControllerCore.attach({ definition: pkg.definition, mapping: pkg.mapping }), /^Error: controller-core: missing module dispatcher$/);
});

test('conditions read a live state or its snapshot, per deck for the deck keys', () => {
  const state = page.VantzControllerState.create({ decks: 2 });
  state.setDeck(2, 'padMode', 'roll');
  state.setGlobal('samplerBank', 2);
  const clean = Engine.cleanWhen;
  const cases = [
    [{ padMode: 'roll' }, 2, true],
    [{ padMode: 'roll' }, 1, false],
    [{ padMode: 'roll' }, null, false],
    [{ samplerBank: '2' }, 1, true],
    [{ deckLayer: '2' }, 2, true],
    [{ shift: false, padMode: 'hotcue' }, 1, true],
  ];
  for (const [when, deck, holds] of cases) {
    for (const s of [state, state.snapshot()]) assert.strictEqual(Engine.whenMatches(clean(when), deck, s), holds, JSON.stringify([when, deck]));
  }
  assert.deepStrictEqual([clean(null), clean({}), clean({ foo: 1 }), clean([1]), clean('shift')], [null, null, false, false, false]);
});
