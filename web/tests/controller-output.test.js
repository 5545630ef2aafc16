'use strict';
// Controller lamps: the output engine on the fixture's output profile (what
// is sent, when, and what is left alone), the readings of the binds, and the
// lamp plan that shares the lamps with the profile's per-row feedback.
const test = require('node:test');
const assert = require('node:assert');
const { loadControllerCore, fixturePackage, plain } = require('./support/controller-core');

const page = loadControllerCore();
const Out = page.VantzControllerOutputEngine;
const hex = (bytes) => Array.from(bytes, (b) => b.toString(16).toUpperCase().padStart(2, '0')).join(' ');

// A clock and timers the test moves by hand.
function fakeTime() {
  let now = 0;
  let timers = [];
  return {
    now: () => now,
    setTimer: (fn, ms) => { const t = { fn, at: now + ms }; timers.push(t); return t; },
    clearTimer: (t) => { timers = timers.filter((x) => x !== t); },
    advance(ms) {
      now += ms;
      const due = timers.filter((t) => t.at <= now);
      timers = timers.filter((t) => t.at > now);
      for (const t of due) t.fn();
    },
    pending: () => timers.length,
  };
}

function engine(options = {}) {
  const sent = [];
  const time = fakeTime();
  const out = Out.createOutputEngine({
    output: fixturePackage().output,
    send: (bytes) => { sent.push(hex(bytes)); },
    setTimer: time.setTimer,
    clearTimer: time.clearTimer,
    now: time.now,
    ...options,
  });
  return { out, time, take: () => sent.splice(0) };
}
const deck1 = (fields) => ({ decks: { 1: fields } });

test('a first update paints every lamp the state knows, unlit ones too; a "lamp" message puts the command first', () => {
  const { out, time, take } = engine();
  assert.strictEqual(out.update({ decks: { 1: { playing: true, sync: false, loopActive: true, hotcues: [false] }, 2: { playing: false } } }), 5);
  assert.deepStrictEqual(take(), ['90 0B 7F', '91 0B 00', '90 58 00', '97 00 01', 'B0 50 0C']);
  assert.strictEqual(out.update(), 0, 'a steady state sends nothing');
  time.advance(20);
  out.update(deck1({ loop: { active: false } }));
  assert.deepStrictEqual(take(), ['B0 51 0C'], 'loopActive falls back to loop.active');
  assert.deepStrictEqual(plain(out.unsupported()), [{ name: 'MASTER_VU', reason: 'unsupported bind' }]);
  assert.deepStrictEqual(plain(out.ledNames()), ['DECK1_PLAY_LED', 'DECK2_PLAY_LED', 'DECK1_SYNC_LED', 'DECK1_PFL_LED',
    'DECK1_SAMPLER_MODE_LED', 'DECK1_HOTCUE_1_LED', 'DECK1_LOOP_LAMP']);
  assert.strictEqual(out.sentCount(), 6);
});

test('a state that does not say leaves its lamp alone', () => {
  const { out, time, take } = engine();
  out.update(deck1({ playing: true, pfl: true }));
  assert.ok(take().includes('90 54 7F'));
  time.advance(20);
  out.update(deck1({ playing: false }));
  assert.deepStrictEqual(take(), ['90 0B 00'], 'no pfl field: the PFL lamp stays lit');
  out.update({});
  out.update(null);
  assert.deepStrictEqual(take(), []);
});

test('at most one flush per 16 ms: changes in between go out once, with their final values', () => {
  const { out, time, take } = engine();
  out.update(deck1({ playing: false }));
  assert.deepStrictEqual(take(), ['90 0B 00']);
  time.advance(5);
  assert.strictEqual(out.update(deck1({ playing: true })), 0);
  time.advance(5);
  out.update(deck1({ playing: false, sync: true }));
  out.update(deck1({ playing: true, sync: true }));
  assert.deepStrictEqual([take(), time.pending()], [[], 1], 'one flush scheduled');
  time.advance(6);
  assert.deepStrictEqual(take(), ['90 0B 7F', '90 58 7F']);
  time.advance(100);
  assert.strictEqual(out.update(deck1({ playing: false, sync: true })), 1, 'after the interval a change goes out at once');
  assert.deepStrictEqual(take(), ['90 0B 00']);

  out.update(deck1({ playing: true }));
  out.cancel();
  time.advance(100);
  assert.deepStrictEqual(take(), [], 'a cancelled flush never runs');

  const immediate = engine({ setTimer: undefined });
  immediate.out.update(deck1({ playing: true }));
  immediate.out.update(deck1({ playing: false }));
  assert.deepStrictEqual(immediate.take(), ['90 0B 7F', '90 0B 00'], 'without a timer every change flushes now');
});

test('init sequences; after onConnect and onReady every known lamp is sent again, unlit ones too', () => {
  const pkg = fixturePackage();
  pkg.output.init.onConnect.push([], [256], 'F0', Array(513).fill(0), { bytes: [0x90, 1, 1], note: 'kept' });
  const sent = [];
  const out = Out.createOutputEngine({ output: pkg.output, send: (b) => sent.push(hex(b)) });
  assert.strictEqual(out.runInit('onConnect'), 2);
  assert.deepStrictEqual(sent.splice(0), ['F0 00 20 7F 03 01 F7', '90 01 01']);
  out.update(deck1({ playing: false, sync: false }));
  assert.deepStrictEqual(sent.splice(0), ['90 0B 00', '90 58 00']);
  assert.strictEqual(out.runInit('onReady'), 1);
  out.update();
  assert.deepStrictEqual(sent.splice(0), ['B0 7F 7F', '90 0B 00', '90 58 00']);
  out.invalidate();
  out.update();
  assert.strictEqual(sent.splice(0).length, 2);
  assert.strictEqual(out.runInit('onDisconnect'), 1);
  assert.strictEqual(out.update(), 0, 'onDisconnect leaves the lamp memory alone');
  assert.strictEqual(out.runInit('onSomethingElse'), 0);
});

test('a failing send keeps the lamp to retry; allOff and drop', () => {
  let fail = true;
  const sent = [];
  const out = Out.createOutputEngine({ output: fixturePackage().output, send: (b) => { if (fail) throw new Error('port gone'); sent.push(hex(b)); } });
  assert.strictEqual(out.update(deck1({ playing: true, sync: true, pfl: false })), 0);
  fail = false;
  out.update(deck1({ playing: true, sync: true, pfl: false, slip: true }));
  assert.deepStrictEqual(sent.splice(0), ['90 0B 7F', '90 58 7F', '90 54 00'], 'retried at the next change');
  assert.strictEqual(out.allOff(), 2, 'only lamps sent lit are turned off');
  assert.deepStrictEqual(sent.splice(0), ['90 0B 00', '90 58 00']);
  assert.strictEqual(out.flush(), 0, 'after allOff nothing is known until the next update');
  out.drop(['DECK1_PLAY_LED']);
  out.update(deck1({ playing: true, sync: true }));
  assert.deepStrictEqual(sent.splice(0), ['90 58 7F'], 'nothing for a dropped lamp');
  assert.ok(!plain(out.ledNames()).includes('DECK1_PLAY_LED'));
});

test('bind readings', () => {
  const ctl = page.VantzControllerState.create({ decks: 2 });
  ctl.setDeck(2, 'padMode', 'roll');
  const read = (state, deckOrBind, arg, controller) => {
    const bind = typeof deckOrBind === 'string' ? { state: deckOrBind, deck: arg } : deckOrBind;
    return Out.compileBind(bind).read(state, controller);
  };
  const cases = [
    [deck1({ keyLock: true }), 'deck.keylock', 1, true],
    [deck1({ keylock: false, keyLock: true }), 'deck.keylock', 1, false],
    [deck1({ hotcues: [null, 0] }), 'deck.hotcueSet:2', 1, true],
    [deck1({ hotcues: [null, 0] }), 'deck.hotcueSet:1', 1, false],
    [deck1({ hotcues: [] }), 'deck.hotcueSet:3', 1, false],
    [deck1({ hotcueSet: { 3: 12.5 } }), 'deck.hotcueSet:3', 1, true],
    [deck1({}), 'deck.hotcueSet:1', 1, undefined],
    [deck1({ stemMuted: { drums: true } }), 'deck.stemMuted:drums', 1, true],
    [deck1({ stemGains: { drums: 0.04 } }), 'deck.stemMuted:drums', 1, true],
    [deck1({ stemGains: { drums: 0.5 } }), 'deck.stemMuted:drums', 1, false],
    [deck1({ stemGains: {} }), 'deck.stemMuted:drums', 1, undefined],
    [{ decks: { 2: { padMode: 'hotcue' } } }, 'deck.padMode:roll', 2, false],
    [{ sampler: { playing: [false, true] } }, 'sampler.playing:2', undefined, true],
    [{ sampler: { loaded: { 3: true } } }, 'sampler.loaded:3', undefined, true],
    [{ sampler: { slots: [{ loaded: true }] } }, 'sampler.loaded:1', undefined, true],
    [{ sampler: { slots: [] } }, 'sampler.loaded:1', undefined, undefined],
    [{ fx: { enabled: { 2: true } } }, 'fx.enabled:2', undefined, true],
    [{ decks: { 2: { fxEnabled: false } } }, 'fx.enabled:2', undefined, false],
    [{}, 'fx.enabled:2', undefined, undefined],
  ];
  for (const [state, bind, deck, lit] of cases) assert.strictEqual(read(state, bind, deck), lit, `${bind} ${JSON.stringify(state)}`);
  assert.strictEqual(read({ decks: { 2: { padMode: 'hotcue' } } }, 'deck.padMode:roll', 2, ctl), true, 'the controller\'s own pad mode wins');

  const refused = [{ state: 'deck.playing' }, { state: 'deck.playing', deck: 9 }, { state: 'deck.playing:1', deck: 1 }, { state: 'deck.hotcueSet:0', deck: 1 },
    { state: 'deck.stemMuted', deck: 1 }, { state: 'sampler.playing:x' }, { state: 'fx.enabled' }, { state: 'deck.vu', deck: 1 }, { state: 7 }, null];
  for (const bind of refused) assert.strictEqual(Out.compileBind(bind), null, JSON.stringify(bind));
});

test('lamp state from the deck action state: the sync reference stays lit while any follower is synced', () => {
  const state = Out.lampStateFromDeckState({
    decks: {
      1: { id: 'a', loaded: true, playing: true, sync: true, syncFollower: false, syncSource: 'a', keyLock: true, pfl: false, hotcues: [true, false, null, 3],
        padMode: 'hotcue', stemMuted: { vocals: true, drums: 'no' }, fxEnabled: true, volume: 0.8 },
      2: { id: 'b', loaded: true, playing: false, sync: true, syncFollower: true, syncSource: 'a' },
    },
    sampler: { page: 0, loaded: [1, 0], playing: [0, 0] },
  });
  assert.deepStrictEqual(plain(state), {
    decks: {
      1: { playing: true, sync: true, keylock: true, pfl: false, hotcues: [true, false, false, true], padMode: 'hotcue', stemMuted: { vocals: true } },
      2: { playing: false, sync: true },
    },
    fx: { enabled: { 1: true } },
    sampler: { loaded: [true, false], playing: [false, false] },
  });
  const alone = Out.lampStateFromDeckState({ decks: { 1: { id: 'a', loaded: true, sync: true, syncFollower: false, syncSource: 'a' }, 2: { id: 'b', loaded: true, syncFollower: false } } });
  assert.deepStrictEqual([alone.decks[1].sync, alone.decks[2].sync], [false, false], 'an armed reference with no follower is unlit');
  assert.deepStrictEqual(plain(Out.readableBinds(state)), ['deck.playing', 'deck.sync', 'deck.keylock', 'deck.pfl', 'deck.hotcueSet', 'deck.padMode',
    'deck.stemMuted', 'sampler.loaded', 'sampler.playing', 'fx.enabled']);
  assert.deepStrictEqual(plain(Out.lampStateFromDeckState(null)), { decks: {} });
});

test('lamp plan: the output profile owns the lamps only when it covers every row\'s feedback', () => {
  const output = fixturePackage().output;
  const lamps = Out.lampStateFromDeckState({ decks: { 1: { playing: false, loopActive: false, padMode: 'hotcue' }, 2: { playing: false } } });
  const play = (fb = {}, deck = 1) => ({ id: 'p' + deck, action: 'deck.play_toggle', deck, feedback: { type: 'note', channel: deck - 1, number: 11, ...fb } });
  const sync = { id: 's1', action: 'deck.sync_on', deck: 1, feedback: { number: 88 } };
  const loopIn = { id: 'li', action: 'deck.loop_in', deck: 1, feedback: { type: 'note', channel: 0, number: 16 } };
  const drivable = ['DECK1_PLAY_LED', 'DECK2_PLAY_LED', 'DECK1_SYNC_LED', 'DECK1_SAMPLER_MODE_LED', 'DECK1_LOOP_LAMP'];
  const cases = [
    { rows: [play()], covered: true, drive: drivable, legacyLamps: [] },
    { rows: [play(), play({}, 2), sync], covered: true, drive: drivable, legacyLamps: [] },
    { rows: [play(), loopIn], covered: false, drive: drivable.filter((n) => n !== 'DECK1_PLAY_LED'), legacyLamps: ['DECK1_PLAY_LED'] },
    { rows: [play({ on: 100 })], covered: false, drive: drivable.filter((n) => n !== 'DECK1_PLAY_LED'), legacyLamps: ['DECK1_PLAY_LED'] },
    { rows: [{ ...play(), deck: 2 }], covered: false, drive: drivable.filter((n) => n !== 'DECK1_PLAY_LED'), legacyLamps: ['DECK1_PLAY_LED'] },
    { rows: [play({ type: 'cc' })], covered: false, drive: drivable, legacyLamps: [] },
    { rows: [{ id: 'x', action: 'deck.play' }], covered: false, drive: drivable, legacyLamps: [] },
  ];
  for (const { rows, covered, drive, legacyLamps } of cases) {
    const plan = plain(Out.planLamps(output, { mappings: rows }, lamps));
    assert.deepStrictEqual(plan, { packageId: 'vantz-test-two-deck', covered, ownsFeedback: covered, drive, legacyLamps,
      unreadable: ['DECK1_PFL_LED', 'DECK1_HOTCUE_1_LED', 'MASTER_VU'], start: true }, JSON.stringify(rows));
  }
  const bare = { outputs: { VU: { message: { type: 'cc', number: 1 }, bind: { state: 'master.level' } } }, init: { onConnect: [], onReady: [[1]] } };
  assert.strictEqual(Out.planLamps(bare, { mappings: [] }, lamps).start, false, 'nothing to drive and no connect or disconnect sequence');
  assert.strictEqual(Out.planLamps({ ...bare, init: { onDisconnect: [[1]] } }, null, lamps).start, true);
});

test('an attached controller: connect, lamps from studio snapshots and its own pad mode, ready, detach', () => {
  const pkg = fixturePackage();
  const sent = [];
  const time = fakeTime();
  const attach = (extra) => page.VantzControllerCore.attach({
    definition: pkg.definition, mapping: pkg.mapping, output: pkg.output, latency: null, invoke: () => {},
    send: (b) => sent.push(hex(b)), setTimer: time.setTimer, clearTimer: time.clearTimer, now: time.now, ...extra,
  });
  const core = attach();
  assert.deepStrictEqual(sent.splice(0), ['F0 00 20 7F 03 01 F7']);
  core.setAppState(deck1({ playing: true, sync: false }));
  assert.deepStrictEqual(sent.splice(0), ['90 0B 7F', '90 58 00', '90 22 00']);
  time.advance(20);
  core.handleMidi([0x96, 30, 127], 1);
  assert.deepStrictEqual(sent.splice(0), ['90 22 7F'], 'the sampler-mode lamp follows the controller\'s own pad mode');
  time.advance(20);
  assert.strictEqual(core.ready(), 4);
  assert.deepStrictEqual(sent.splice(0), ['B0 7F 7F', '90 0B 7F', '90 58 00', '90 22 7F']);
  assert.deepStrictEqual(plain(core.unsupportedOutputs()), [{ name: 'MASTER_VU', reason: 'unsupported bind' }]);
  core.detach();
  assert.deepStrictEqual(sent.splice(0), ['90 0B 00', '90 22 00', 'B0 7F 00'], 'lit lamps go off, then the disconnect sequence');

  const keep = attach({ ledsOffOnDetach: false });
  keep.setAppState(deck1({ playing: true }));
  sent.splice(0);
  keep.detach();
  assert.deepStrictEqual(sent.splice(0), ['B0 7F 00']);
});
