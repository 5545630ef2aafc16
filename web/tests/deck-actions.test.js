'use strict';
// The deck action API over a recording stand-in of the engine, its decks and
// the studio, with a clock and timers moved by hand: the catalogue and its
// errors, jog physics (absolute platters, roles, release tails, calibrated
// and speed-only wheels, touch), the motor classifier and its learner,
// tempo ranges, bends, the sync group, levels, stems, effects and the state
// the lamps read.
const test = require('node:test');
const assert = require('node:assert');
const { controllerPath, plain } = require('./support/controller-path');

test('the catalogue: 61 actions in order, each answered; errors and deferred answers', () => {
  const { page, invoke, engine } = controllerPath({ ids: ['deck1', 'deck2'] });
  const A = page.VantzDeckActions;
  const ids = A.listActions().map((a) => a.id);
  assert.strictEqual(ids.length, 61);
  assert.strictEqual(new Set(ids).size, 61);
  assert.deepStrictEqual(plain([ids.slice(0, 4), ids.slice(-6)]), [['deck.play_toggle', 'deck.play', 'deck.pause', 'deck.cue'],
    ['deck.pitch_bend', 'deck.stem_toggle', 'deck.stem_solo', 'deck.motor_state', 'library.scroll', 'fx.hold']]);
  assert.deepStrictEqual(plain(A.listActions()[7]), { id: 'deck.pitch', group: 'deck', label: 'Pitch / Tempo', params: ['deck', 'value'] });
  A.listActions()[0].params.push('changed');
  assert.deepStrictEqual(plain(A.listActions()[0].params), ['deck'], 'a copy');

  engine.deck('deck1').cue = () => { throw new Error('worklet gone'); };
  const rows = [
    ['nope', {}, { ok: false, error: 'Unknown action: nope' }],
    ['deck.play', { deck: 3 }, { ok: false, error: 'No deck' }],
    ['deck.cue', { deck: 'deck1' }, { ok: false, error: 'worklet gone' }],
    ['fx.param', { deck: 1, paramIndex: 2 }, { ok: true, deferred: true, detail: 'fx.param 2' }],
    ['fx.select_next', { deck: 1 }, { ok: true, deferred: true, detail: 'fx.select_next' }],
    ['fx.select', { deck: 1, fxId: 'kazoo' }, { ok: false, error: 'FX unavailable' }],
    ['deck.scratch', { deck: 4, active: true }, { ok: false, error: 'No scratch' }],
    ['mixer.master_volume', {}, { ok: false, error: 'No value' }],
  ];
  for (const [action, params, want] of rows) assert.deepStrictEqual(plain(invoke(action, params)), want, action);
  // Without the studio's handlers every catalogue action still answers.
  const bare = controllerPath({ ids: ['deck1', 'deck2'], bind: false });
  assert.deepStrictEqual(plain(bare.invoke('deck.play', { deck: 1 })), { ok: false, error: 'Engine not bound' });
  bare.page.VantzDeckActions.bind({ engine: bare.engine, studio: {} });
  assert.deepStrictEqual(plain(bare.invoke('pad.hotcue', { deck: 2, padIndex: 3 })), { ok: true, deferred: true, detail: 'Pad 3 (hotcue)' });
  assert.deepStrictEqual(plain(bare.invoke('library.load_deck', { deck: 1 })), { ok: true, deferred: true, detail: 'library.load_deck' });
  const decks = [[1, 'deck1'], ['deck2', 'deck2'], ['2', 'deck2'], [9, 'deck4'], ['deck7', 'deck4'], ['left', 'deck1'], [0, 'deck1'], [1.5, 'deck1']];
  for (const [given, want] of decks) assert.strictEqual(A.deckIdFromIndex(given), want, String(given));
});

test('absolute platters fold the shorter way round; the first reading only sets the baseline', () => {
  const { invoke, deck } = controllerPath();
  const readings = [[126, 0], [2, 4], [126, -4], [127, 1], [127, 0]];
  for (const [value, move] of readings) {
    assert.strictEqual(invoke('deck.jog', { deck: 1, value, positionRange: 128 }).movement, move, 'reading ' + value);
  }
  assert.strictEqual(invoke('deck.jog', { deck: 2, value: 10, positionRange: 128, scale: 2 }).movement, 0, 'decks never share a baseline');
  assert.strictEqual(invoke('deck.jog', { deck: 2, value: 13, positionRange: 128, scale: 2 }).movement, 6);
  assert.ok(deck(1).calls.some((c) => c[0] === 'edge'), 'a platter no hand holds nudges the record');
});

test('a touch release: surface ticks in its 150 ms tail are dropped; a wheel-side tick after it bends', () => {
  const { invoke, deck, studio } = controllerPath();
  const d = deck(1);
  invoke('deck.scratch', { deck: 1, active: true, midiTimeStamp: 1900 });
  invoke('deck.scratch', { deck: 1, active: false, midiTimeStamp: 2000 });
  assert.deepStrictEqual(studio.calls.splice(0), [['visual', 1, true], ['visual', 1, false]]);
  d.take();
  const rows = [
    [{ jogRole: 'wheelSide', midiTimeStamp: 2100 }, { suppressed: 'surface_release_tail' }],
    [{ jogRole: 'platterVinyl', midiTimeStamp: 2140 }, { suppressed: 'surface_release_tail' }],
    [{ jogRole: 'wheel-side', midiTimeStamp: 2200 }, { bend: true }],
  ];
  for (const [p, want] of rows) {
    const r = plain(invoke('deck.jog', { deck: 1, delta: 2, ...p }));
    for (const [k, v] of Object.entries(want)) assert.strictEqual(r[k], v, JSON.stringify(p));
  }
  assert.deepStrictEqual(d.take(), [['edge', 1.1]], 'the bend is a rate-only edge jog: 2 ticks × 0.55');
});

test('a calibrated wheel keeps the scratch between slow ticks until 600 ms idle; a speed-only wheel nudges and lets go 70 ms after a tick', () => {
  const { invoke, deck, time } = controllerPath();
  const d = deck(1);
  const tick = (extra) => invoke('deck.jog', { deck: 1, delta: 1, midiTimeStamp: time.now(), ...extra });
  tick({ ticksPerRevolution: 720 });
  // Half a degree of a 33⅓ record at 48 kHz is 120 frames, over the first tick's 8 ms.
  assert.deepStrictEqual(d.take(), [['scratch', true, 0], ['move', 0.5, 0.3125, 120]]);
  for (let i = 0; i < 5; i++) { time.advance(300); tick({ ticksPerRevolution: 720 }); }
  const teardowns = () => d.calls.filter((c) => c[0] === 'scratch' && c[1] === false).length;
  assert.strictEqual(teardowns(), 0, 'no teardown between ticks 300 ms apart');
  time.advance(600);
  assert.strictEqual(d.held, true);
  time.advance(100);
  assert.deepStrictEqual([d.held, teardowns()], [false, 1]);

  d.take();
  tick();
  assert.deepStrictEqual(d.take(), [['edge', 0.55]], 'no hand holds it: the tick nudges the record');
  time.advance(60);
  assert.strictEqual(d.held, true);
  time.advance(10);
  assert.deepStrictEqual(d.take(), [['scratch', false, 0]], 'released 70 ms after the tick');
  // With the hand on the touch sensor the same tick scratches at its rate.
  invoke('deck.scratch', { deck: 1, active: true });
  d.take();
  tick();
  assert.deepStrictEqual(d.take(), [['move', 0, 0.55, null]]);
});

test('a hand on the touch sensor holds the record; letting go ends the scratch at once', () => {
  const { invoke, deck, time } = controllerPath();
  const d = deck(1);
  invoke('deck.scratch', { deck: 1, active: true });
  for (let i = 0; i < 3; i++) { invoke('deck.jog', { deck: 1, delta: -3 }); time.advance(500); }
  assert.strictEqual(d.held, true, 'no timer ends a held scratch');
  invoke('deck.scratch', { deck: 1, active: false });
  assert.strictEqual(d.held, false);
  assert.strictEqual(time.pending(), 1, 'only the settle notification is left');
});

// Ticks of a motor platter at `rate` ticks a second for `ms`, each with its
// event time; answers the verdicts.
function spin(invoke, time, rate, ms, extra = {}) {
  const verdicts = [];
  const step = 1000 / rate;
  for (let t = 0; t < ms; t += step) {
    const r = invoke('deck.jog', { deck: 1, delta: 1, motorized: true, midiTimeStamp: time.now(), ...extra });
    verdicts.push(r.platter || 'user');
    time.advance(step);
  }
  return verdicts;
}

test('motor platter at ratio 1 and 720 ticks a turn: 400 ticks/s is the motor, 300 a hand, steady motor speed lets the hand go', () => {
  const { page, invoke, deck, time } = controllerPath();
  const A = page.VantzDeckActions;
  assert.deepStrictEqual(plain(invoke('deck.motor_state', { deck: 1, active: true, ratio: 1 })), { ok: true, detail: 'motor running' });
  const tpr = { ticksPerRevolution: 720 };
  assert.ok(spin(invoke, time, 400, 500, tpr).every((v) => v === 'motor'), 'the settle window, then the motor');
  assert.strictEqual(deck(1).held, false, 'the motor never grabs the record');
  const slowed = spin(invoke, time, 300, 100, tpr);
  assert.strictEqual(slowed[slowed.length - 1], 'user');
  assert.deepStrictEqual([A.getPlatterState(1).touch, deck(1).held], ['inferred', true]);
  time.advance(300);
  assert.strictEqual(deck(1).held, true, 'a held still record sends no ticks: silence is no release');
  const back = spin(invoke, time, 400, 100, tpr);
  const released = back.indexOf('release');
  assert.ok(released > 0 && back.slice(0, released).every((v) => v === 'user') && back.slice(released + 1).every((v) => v === 'motor'), back.join());
  assert.deepStrictEqual([A.getPlatterState(1).touch, A.getPlatterState(1).release, deck(1).held], ['none', 'released', false]);
  assert.deepStrictEqual(plain(invoke('deck.motor_state', { deck: 1, active: false })), { ok: true, detail: 'motor off' });
  assert.strictEqual(A.getPlatterState(1).motorRatio, 0);
});

test('a motor platter with no known resolution learns it from five steady 100 ms readings', () => {
  const { page, invoke, time } = controllerPath();
  const A = page.VantzDeckActions;
  invoke('deck.motor_state', { deck: 1, active: true, ratio: 1 });
  const first = spin(invoke, time, 400, 600);
  assert.ok(first.every((v) => v === 'unclassified'));
  assert.strictEqual(A.getPlatterState(1).calibrationRequired, true);
  const later = spin(invoke, time, 400, 600);
  assert.strictEqual(later[later.length - 1], 'motor');
  assert.ok(Math.abs(A.getPlatterState(1).learnedTicksPerRevolution - 720) < 1e-6, String(A.getPlatterState(1).learnedTicksPerRevolution));
  // A speed change restarts the agreement; the value learned is kept.
  invoke('deck.motor_state', { deck: 1, active: true, ratio: 1.35 });
  assert.strictEqual(spin(invoke, time, 540, 100)[0], 'motor', 'the new settle window');
});

test('tempo ranges cycle 8 → 16 → 50 → 8, and a ranged pitch fader follows the range', () => {
  const { invoke, deck } = controllerPath();
  const ranges = [1, 2, 3, 4].map(() => plain(invoke('deck.tempo_range_cycle', { deck: 1 })));
  assert.deepStrictEqual(ranges.map((r) => r.range), [16, 50, 8, 16]);
  assert.strictEqual(ranges[0].detail, 'tempo range ±16%');
  invoke('deck.pitch', { deck: 1, normalized: 1, rangeSteps: [8, 16, 50] });
  assert.strictEqual(deck(1).pitchPercent, 16);
  assert.deepStrictEqual(invoke('deck.tempo_range_cycle', { deck: 2, rangeSteps: [-1, 6, 'x', 10] }).range, 10, 'only positive steps count');
  const pitches = [[{ value: 3.5 }, 3.5], [{ normalized: 0.25 }, -4], [{ normalized: 0.5, rangeMin: -50, rangeMax: 50 }, 0], [{}, -8]];
  for (const [p, want] of pitches) { invoke('deck.pitch', { deck: 2, ...p }); assert.strictEqual(deck(2).pitchPercent, want, JSON.stringify(p)); }
});

test('pitch bends: held by press and release, a press-only bend lasts 400 ms; without the deck\'s bend it nudges', () => {
  const { invoke, deck, time, engine } = controllerPath();
  const d = deck(1);
  const rows = [
    [{ delta: 4, active: true, source: 'screen' }, 'bend up', [['bend', 1, 4, 'screen+']]],
    [{ delta: 4, active: false, source: 'screen' }, 'bend released', [['bendEnd', 'screen+']]],
    [{ delta: -2 }, 'bend down', [['bend', -1, 2, 'ctl-']]],
  ];
  for (const [p, detail, calls] of rows) {
    assert.strictEqual(invoke('deck.pitch_bend', { deck: 1, ...p }).detail, detail);
    assert.deepStrictEqual(d.take(), calls);
  }
  time.advance(399);
  assert.deepStrictEqual(d.take(), []);
  time.advance(1);
  assert.deepStrictEqual(d.take(), [['bendEnd', 'ctl-']]);
  assert.deepStrictEqual(plain(invoke('deck.pitch_bend', { deck: 1, delta: 0 })), { ok: false, error: 'No bend amount' });
  const plainDeck = engine.deck('deck2');
  plainDeck.startPitchBend = undefined;
  invoke('deck.pitch_bend', { deck: 2, delta: 0.5, active: true });
  invoke('deck.pitch_bend', { deck: 2, delta: 0.5, active: false });
  assert.deepStrictEqual(plainDeck.take(), [['nudge', 0.5], ['nudge', -0.5]]);
});

test('the sync group: SYNC on the reference ends the group, on a follower only that follower leaves; Smart Play joins a playing deck', () => {
  const { page, invoke, engine } = controllerPath();
  const G = page.VantzSyncGroup;
  const facts = (r) => ({ ...plain(r), error: undefined });
  engine.deck('deck3').loaded = false;
  engine.deck('deck4').loaded = false;
  const steps = [
    ['deck.sync_toggle', 1, { ok: true, armed: true, sourceId: 'deck1', members: ['deck1'] }],
    ['deck.sync_toggle', 2, { ok: true, joined: true, resnapped: false, sourceId: 'deck1', members: ['deck1', 'deck2'] }],
    ['deck.sync_on', 2, { ok: true, joined: true, resnapped: true, sourceId: 'deck1', members: ['deck1', 'deck2'] }],
    ['deck.sync_toggle', 2, { ok: true, followerOff: true, sourceId: 'deck1', members: ['deck1'] }],
    ['deck.sync_toggle', 2, { ok: true, joined: true, resnapped: false, sourceId: 'deck1', members: ['deck1', 'deck2'] }],
    ['deck.sync_toggle', 1, { ok: true, syncOffAll: true, sourceId: null, members: [] }],
    ['deck.sync_toggle', 3, { ok: false, error: 'No loaded deck', sourceId: null, members: [] }],
  ];
  for (const [action, n, want] of steps) assert.deepStrictEqual(plain(invoke(action, { deck: n })), want, action + ' ' + n);
  assert.deepStrictEqual([engine.deck('deck1').sync, engine.deck('deck2').sync], [false, false]);
  const state = invoke('transport.sync_all', {});
  assert.deepStrictEqual(facts(state), { ok: true, sourceId: 'deck1', members: ['deck1', 'deck2'], error: undefined });
  assert.strictEqual(G.isMember('deck2', engine), true);
  invoke('transport.sync_off_all', {});
  // Smart Play: deck 1 plays, deck 2 starts in sync with it.
  invoke('deck.play', { deck: 1 });
  assert.deepStrictEqual(plain(invoke('deck.play_toggle', { deck: 2 })), { ok: true, autoSynced: true, sourceId: 'deck1' });
  assert.strictEqual(engine.deck('deck2').sync, true);
  assert.deepStrictEqual(plain(invoke('deck.play_toggle', { deck: 2 })), { ok: true, playing: false });
  engine.autoSyncOnPlay = false;
  G.off(engine);
  assert.strictEqual(G.play('deck2', engine).autoSynced, false);
});

test('levels change the sound at once and tell the studio once, 32 ms after the last input', () => {
  const { invoke, deck, engine, time } = controllerPath();
  const d = deck(1);
  const rows = [
    ['deck.eq_hi', { value: 2 }, () => d.eq.high, 1],
    ['deck.eq_mid', { normalized: 0.25 }, () => d.eq.mid, -0.5],
    ['deck.filter', { value: -3 }, () => d.filter, -1],
    ['deck.gain', { normalized: 1 }, () => d.gain, 2],
    ['mixer.channel_fader', { normalized: 1.4 }, () => d.volume, 1],
    ['mixer.crossfader', { normalized: 0.75 }, () => [engine.crossfader, engine.crossfaderSource], [0.75, 'controller']],
    ['mixer.master_volume', { value: 0.6 }, () => [engine.masterVolume, engine.masterGain.gain.value], [0.6, 0.6]],
    ['mixer.headphone_mix', { normalized: 0.2 }, () => engine.hpMix, 0.2],
  ];
  const before = engine.emits;
  for (const [action, p, read, want] of rows) {
    assert.ok(invoke(action, { deck: 1, ...p }).ok, action);
    assert.deepStrictEqual(read(), want, action);
    time.advance(10);
  }
  assert.strictEqual(engine.emits, before, 'nothing told while the hands move');
  time.advance(22);
  assert.strictEqual(engine.emits, before + 1);
  assert.deepStrictEqual(plain(invoke('mixer.headphone_volume', { deck: 1 })), { ok: false, error: 'No value' });
});

test('stem pads: names, toggle, solo and back, not prepared, no stems', () => {
  const { invoke, deck, studio } = controllerPath();
  const d = deck(1);
  assert.deepStrictEqual(plain(invoke('deck.stem_toggle', { deck: 1, stem: 'vocal' })), { ok: true, deferred: true, detail: 'stems not prepared for this track' });
  assert.strictEqual(studio.statusMsg, 'Stems pads: prepare stems for this track first (Stems on the deck)');
  d.stemsReady = true;
  const gains = (g) => [g.vocals, g.drums, g.bass, g.other];
  const rows = [
    ['deck.stem_toggle', 'Vocals', [0, 1, 1, 1]],
    ['deck.stem_toggle', 'vocal', [1, 1, 1, 1]],
    ['deck.stem_solo', 'drum', [0, 1, 0, 0]],
    ['deck.stem_solo', 'drums', [1, 1, 1, 1]],
    ['deck.stem_solo', 'melody', [0, 0, 0, 1]],
    ['deck.stem_toggle', 'instrumental', [0, 0, 0, 0]],
  ];
  for (const [action, stem, want] of rows) assert.deepStrictEqual(gains(invoke(action, { deck: 1, stem }).gains), want, action + ' ' + stem);
  assert.deepStrictEqual(plain(invoke('deck.stem_solo', { deck: 1, stem: 'kazoo' })), { ok: false, error: 'Unknown stem' });
  deck(2).stemGains = null;
  assert.deepStrictEqual(plain(invoke('deck.stem_toggle', { deck: 2, stem: 'bass' })), { ok: true, deferred: true, detail: 'stems unavailable' });
});

test('effects, flags, pads and the studio handlers', () => {
  const { invoke, deck, studio } = controllerPath();
  const d = deck(1);
  const rows = [
    ['fx.select', { fxId: 'echo' }, () => [d.effectId, d.effectWet], ['echo', 0.35]],
    ['fx.toggle', {}, () => d.effectWet, 0],
    ['fx.toggle', {}, () => d.effectWet, 0.5],
    ['fx.wet', { normalized: 0.04 }, () => d.effectWet, 0.04],
    ['fx.hold', { active: true }, () => d.effectWet, 0.5],
    ['fx.hold', { active: false }, () => d.effectWet, 0.04],
    ['deck.keylock_toggle', {}, () => d.keyLock, true],
    ['deck.quantize_toggle', {}, () => d.quantize, true],
    ['deck.slip_toggle', {}, () => d.slip, true],
  ];
  for (const [action, p, read, want] of rows) { invoke(action, { deck: 1, ...p }); assert.deepStrictEqual(read(), want, action); }
  assert.strictEqual(invoke('deck.keylock_toggle', { deck: 1 }).detail, 'keylock=false');
  // A deck without a mode of its own plays the last one set.
  invoke('pad.set_mode', { padMode: 'sampler', deck: 2 });
  invoke('pad.set_mode', { padMode: 'roll' });
  invoke('pad.hotcue', { deck: 1, padIndex: 2 });
  invoke('pad.trigger', { deck: 2, padIndex: 5, active: false });
  invoke('deck.loop_size', { deck: 2, delta: 1 });
  invoke('mixer.pfl', { deck: 'deck2' });
  invoke('sampler.page_next', {});
  invoke('library.load_deck', { deck: 2 });
  invoke('library.scroll', { delta: 35 });
  invoke('library.scroll', { delta: -2.6 });
  invoke('library.scroll', { delta: 0.2 });
  const calls = studio.calls.splice(0);
  assert.deepStrictEqual(calls.slice(0, 6), [['hotcue', 1, 2, 'roll', true], ['hotcue', 2, 5, 'sampler', false], ['loop', 'deck.loop_size', 2],
    ['pfl', 2], ['sampler', undefined, 'sampler.page_next'], ['library', 'library.load_deck']]);
  const browse = calls.slice(6).map((c) => c[1]);
  assert.deepStrictEqual([browse.length, browse.filter((a) => a === 'library.browse_down').length], [23, 20], 'delta 35 moves 20 rows down, −2.6 three up');
});

test('the state snapshot, its coalesced notifications, and a new session', async () => {
  const { page, invoke, engine, time } = controllerPath({ ids: ['deck1', 'deck2'] });
  const A = page.VantzDeckActions;
  const seen = [];
  const off = A.subscribe((s) => seen.push(s));
  A.subscribe(() => { throw new Error('a broken lamp listener'); });
  engine.deck('deck1').hotCues[2] = 12.5;
  engine.deck('deck2').stemsReady = true;
  engine.deck('deck2').stemGains.bass = 0;
  invoke('deck.sync_toggle', { deck: 1 });
  seen.length = 0;
  invoke('pad.set_mode', { padMode: 'loop', deck: 1 });
  invoke('deck.vinyl_toggle', { deck: 2 });
  invoke('deck.vinyl_toggle', { deck: 7 });
  assert.strictEqual(seen.length, 0, 'told at the end of the task');
  await Promise.resolve();
  assert.strictEqual(seen.length, 1);
  const s = plain(seen[0]);
  assert.deepStrictEqual(Object.keys(s.decks), ['1', '2']);
  assert.deepStrictEqual([s.crossfader, s.masterVolume, s.platform], [0.5, 1, 'web']);
  assert.deepStrictEqual([s.decks[1].sync, s.decks[1].syncSource, s.decks[1].syncFollower, s.decks[1].padMode, s.decks[2].padMode],
    [true, 'deck1', false, 'loop', 'loop']);
  assert.deepStrictEqual([s.decks[1].hotcues[2], s.decks[1].hotcues[0], s.decks[2].vinyl], [true, false, true]);
  assert.deepStrictEqual(s.decks[2].stemMuted, { vocals: false, drums: false, bass: true, other: false });
  assert.strictEqual(s.decks[1].cueing, undefined, 'only in a full snapshot');
  assert.strictEqual(s.decks[1].fxEnabled, false);
  // A new session: vinyl modes cleared, a pending notification dropped.
  invoke('deck.vinyl_toggle', { deck: 1 });
  A.bind({ engine, studio: {} });
  await Promise.resolve();
  assert.strictEqual(seen.length, 1);
  assert.deepStrictEqual([A.getState().decks[1].vinyl, A.getState().decks[2].vinyl], [false, false]);
  assert.deepStrictEqual([A.setJogTimingTrimMs(40.4), A.setJogTimingTrimMs(-3.6), A.setJogTimingTrimMs('x'), A.getJogTimingTrimMs()], [30, -4, 0, 0]);
  off();
  engine.emit();
  assert.strictEqual(seen.length, 1);
  time.advance(1000);
});
