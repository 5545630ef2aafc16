#!/usr/bin/env node
// The controller core's input path: 100,000 MIDI messages through one
// attached controller's handleMidi (decode, resolve, dispatch) with an
// invoke that does nothing, so what is timed is the core alone. The stream
// is mostly jog ticks, with a swept knob, a 14-bit crossfader, pads and
// clock bytes. It prints the cost per message and that cost as a fraction
// of 2.5 ms: the spacing of a motor platter's ticks (720 a revolution at
// 33 1/3 rpm is 400 ticks a second), the busiest message stream a
// controller sends.
//
// Run: node bench/controller-core/handle-midi.js
// (a Node script, not part of ./test; run it on a quiet machine)
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const REPO = path.resolve(__dirname, '..', '..');
const FILES = ['state', 'decoder', 'mapping-engine', 'dispatcher', 'output-engine', 'core']
  .map((n) => path.join(REPO, 'web', 'online', 'js', 'controller-core', n + '.js'));
const FIXTURE = path.join(REPO, 'web', 'tests', 'fixtures', 'controller-package.json');
const MESSAGES = 100000;
const TICK_MS = 2.5;
const RUNS = 7;

const ctx = vm.createContext({ console, setTimeout, clearTimeout, Date, Math });
ctx.window = ctx;
for (const f of FILES) vm.runInContext(fs.readFileSync(f, 'utf8'), ctx, { filename: f });
const pkg = JSON.parse(fs.readFileSync(FIXTURE, 'utf8'));

function stream(n) {
  const out = [];
  for (let i = 0; i < n; i++) {
    const k = i % 20;
    if (k < 12) out.push([0xb0, 33, i & 1 ? 65 : 63]);
    else if (k < 15) out.push([0xb0, 7, (i >> 2) & 127]);
    else if (k === 15) out.push([0xb6, 31, (i >> 4) & 127]);
    else if (k === 16) out.push([0xb6, 63, i & 127]);
    else if (k === 17) out.push([0x97, 0, i & 2 ? 127 : 0]);
    else if (k === 18) out.push([0x90, 12, i & 2 ? 127 : 0]);
    else out.push([0xf8]);
  }
  return out;
}

function run(messages) {
  let invoked = 0;
  const core = ctx.VantzControllerCore.attach({
    definition: pkg.definition, mapping: pkg.mapping, latency: null, invoke: () => { invoked++; },
  });
  const start = process.hrtime.bigint();
  let t = 0;
  for (let i = 0; i < messages.length; i++) core.handleMidi(messages[i], (t += TICK_MS));
  const ns = Number(process.hrtime.bigint() - start);
  core.detach();
  return { ns, invoked };
}

const messages = stream(MESSAGES);
run(stream(20000)); // warm-up: let the JIT settle
const results = [];
for (let r = 0; r < RUNS; r++) results.push(run(messages));
const perMessage = results.map((x) => x.ns / MESSAGES).sort((a, b) => a - b);
const median = perMessage[Math.floor(RUNS / 2)];
console.log(`controller core: ${MESSAGES} messages, ${results[0].invoked} actions invoked, ${RUNS} runs`);
console.log(`  per message: median ${(median / 1000).toFixed(3)} us, best ${(perMessage[0] / 1000).toFixed(3)} us`);
console.log(`  as a fraction of a ${TICK_MS} ms motor-platter tick: ${(median / (TICK_MS * 1e6)).toExponential(2)}`);
