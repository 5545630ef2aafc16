#!/usr/bin/env node
// The studio's controller input path for a jog wheel: 100,000 jog ticks
// through the controller bus, the profile mapper and "deck.jog" of the deck
// action API onto a deck that only counts what it is told, so what is timed
// is the path itself (parsing, the row, the parameters, the jog physics and
// its timers). Two wheels: a calibrated one (720 ticks a turn, position
// moves) and a speed-only one. It prints the cost per tick and that cost as
// a fraction of 1 ms (a fast hand on a calibrated platter sends a tick
// every millisecond or two).
//
// Run: node bench/controller-input/jog-ticks.js
// (a Node script, not part of ./test; run it on a quiet machine)
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const REPO = path.resolve(__dirname, '..', '..');
const JS = path.join(REPO, 'web', 'online', 'js');
const FILES = ['scratch/scratch-math.js', 'controller-core/state.js', 'controller-core/decoder.js', 'controller-core/mapping-engine.js',
  'controller-core/dispatcher.js', 'controller-core/core.js', 'controllers/deck-action-api.js', 'controllers/midi-capability.js',
  'controllers/controller-bus.js', 'controllers/midi-mapper.js'].map((f) => path.join(JS, f));
const TICKS = 100000;
const RUNS = 7;

const ctx = vm.createContext({ console, setTimeout, clearTimeout, Date, Math, Promise, performance });
ctx.window = ctx;
for (const f of FILES) vm.runInContext(fs.readFileSync(f, 'utf8'), ctx, { filename: f });

// A deck that counts; the engine around it.
const deck = { id: 'deck1', loaded: true, playing: true, held: false, scratchRpm: 100 / 3, scratchCalibration: 1, moves: 0,
  get scratchActive() { return this.held; },
  setScratch(active) { this.held = !!active; }, scratchMove() { this.moves++; return true; }, nudgePitch() {} };
const engine = { ctx: { sampleRate: 48000 }, _scratchPrefs: { controllerSensitivity: 1, maxScratchSpeed: 16 }, decks: new Map([['deck1', deck]]),
  deck: (id) => (id === 'deck1' ? deck : null), deckIds: () => ['deck1'], onChange: () => () => {}, emit() {} };
ctx.VantzDeckActions.bind({ engine, studio: { setControllerScratchVisual() {}, nudgeVinylVisual() {} } });

const bus = ctx.VantzControllerBus;
const mapper = ctx.VantzMidiMapper;
const jogRow = (extra) => ({ id: 'd1-jog', action: 'deck.jog', type: 'cc', channel: 0, number: 33, deck: 1, control: 'jog', relative: true,
  relativeEncoding: 'offset64', jogRole: 'platterVinyl', ...extra });
const messages = Array.from({ length: TICKS }, (_, i) => ({ data: [0xb0, 33, i % 50 < 25 ? 65 : 63], timeStamp: 0, source: 'midi' }));

function run(row) {
  mapper.setProfile({ profileId: 'bench', mappings: [row] });
  deck.moves = 0;
  let t = 1000;
  const start = process.hrtime.bigint();
  for (let i = 0; i < messages.length; i++) { messages[i].timeStamp = (t += 1); bus.emit(messages[i]); }
  const ns = Number(process.hrtime.bigint() - start);
  ctx.VantzDeckActions.resetJogState();
  return { ns, moves: deck.moves };
}

for (const [name, row] of [['calibrated (720 ticks a turn)', jogRow({ ticksPerRevolution: 720 })], ['speed-only', jogRow()]]) {
  run(row); // warm-up: let the JIT settle
  const results = [];
  for (let r = 0; r < RUNS; r++) results.push(run(row));
  const perTick = results.map((x) => x.ns / TICKS).sort((a, b) => a - b);
  const median = perTick[Math.floor(RUNS / 2)];
  console.log(`controller input, ${name} wheel: ${TICKS} ticks, ${results[0].moves} record moves, ${RUNS} runs`);
  console.log(`  per tick: median ${(median / 1000).toFixed(3)} us, best ${(perTick[0] / 1000).toFixed(3)} us`);
  console.log(`  as a fraction of 1 ms: ${(median / 1e6).toExponential(2)}`);
}
