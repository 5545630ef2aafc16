#!/usr/bin/env node
// Two costs of the studio's side of the second screen, each printed as a
// fraction measured in one run:
//
// - one tick of the feed with four loaded decks (the state message built
//   from the engine's decks and copied as the channel copies it), against
//   the 33 ms between ticks;
// - the three-band waveform of a 6-minute 44.1 kHz song, all its slices of
//   work, against the song's length.
//
// Run: node bench/second-screen/feed-and-waveform.js
// (not part of ./test; run it on a quiet machine)
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

// In Node's own context: a vm context's global look-ups would be measured too.
vm.runInThisContext(fs.readFileSync(path.join(__dirname, '..', '..', 'web', 'online', 'desktop', 'second-screen.js'), 'utf8'));
const rules = globalThis.VantzDesktopScreen.rules;
const TICKS = 20000;
const RATE = 44100;
const SONG_SEC = 360;

// Decks shaped as the page engine's: fields, a transport and the functions the feed calls.
function engineWithFourDecks() {
  const decks = new Map();
  for (let i = 1; i <= 4; i++) {
    decks.set('deck' + i, {
      loaded: true, trackId: 't' + i, title: 'Song ' + i, artist: 'Artist', durationSec: 360, offsetSec: 30 * i, playing: i < 3,
      positionSec() { return this.offsetSec; }, currentRate: () => 1.02, pitchPercent: 2, musicalKey: '8A', sync: true, isMaster: i === 1,
      keyLock: false, loopActive: i === 2, loopInSec: 32, loopOutSec: 40, cuePointSec: 1.5,
      hotCues: [1, null, { sec: 20 }, null, { positionSec: 90 }, null, null, null], volume: 0.8, crossfaderAssign: i % 2 ? 'left' : 'right',
      channelLevel: () => 0.42, transport: { baseBpm: 124, firstBeatSeconds: 0.12, effectiveBpm: () => 126.48 },
    });
  }
  return { crossfader: 0.5, masterVolume: 1, masterPeaksLR: () => ({ l: 0.5, r: 0.48 }), deck: (id) => decks.get(id) };
}

function feedTickMs() {
  const studio = { engine: engineWithFourDecks(), visible: ['deck1', 'deck2', 'deck3', 'deck4'] };
  const colours = { deck1: '#e07070', deck2: '#6eb5ff', deck3: '#f0a040', deck4: '#a8d08d' };
  const run = () => {
    const t0 = performance.now();
    for (let i = 0; i < TICKS; i++) structuredClone(rules.snapshotOf(studio, colours, i));
    return (performance.now() - t0) / TICKS;
  };
  run();
  return Math.min(run(), run(), run());
}

async function waveformMs() {
  const samples = new Float32Array(RATE * SONG_SEC);
  let seed = 1;
  for (let i = 0; i < samples.length; i++) { seed = (seed * 1103515245 + 12345) & 0x7fffffff; samples[i] = Math.sin(i * 0.01) * 0.5 + (seed / 0x7fffffff - 0.5) * 0.3; }
  const once = async () => {
    const t0 = performance.now();
    await rules.buildWave(samples, RATE, { pause: async () => {} });
    return performance.now() - t0;
  };
  await once();
  return Math.min(await once(), await once());
}

(async () => {
  const tick = feedTickMs();
  const wave = await waveformMs();
  console.log(`feed tick, four decks: ${tick.toFixed(4)} ms = ${(tick / rules.TICK_MS).toFixed(5)} of the 33-ms tick`);
  console.log(`waveform of a 6-minute song: ${wave.toFixed(1)} ms = ${(wave / (SONG_SEC * 1000)).toFixed(5)} of the song's length`);
})();
