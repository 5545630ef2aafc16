#!/usr/bin/env node
// The page's stem work timed in Node: the deck's instant split of a
// 3-minute song (as times real time), and the local separation's segment
// loop per segment without the model: demucs-web's spectrogram, masks and
// inverse for the four stems, the weighted overlap-add and the hand-out of
// finished ranges, with a stand-in that answers the model's output from its
// input. `node bench/stems/stems-bench.js`
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const { importWorker } = require('../../web/tests/support/tiny-demucs-model');

// In this context, not a vm one: a vm context's globals are slow to reach.
const page = {};
new Function('window', fs.readFileSync(path.join(__dirname, '..', '..', 'web', 'online', 'js', 'deck-stems.js'), 'utf8'))(page);
const RATE = 44100;

function song(seconds) {
  const n = seconds * RATE;
  const l = new Float32Array(n); const r = new Float32Array(n);
  for (let i = 0; i < n; i++) { l[i] = 0.3 * Math.sin(i / 20) + (i % 22050 < 50 ? 0.5 : 0); r[i] = 0.25 * Math.sin(i / 17); }
  return { l, r };
}
const secs = (t0) => Number(process.hrtime.bigint() - t0) / 1e9;

(async () => {
  const split = song(180);
  let best = Infinity;
  for (let k = 0; k < 3; k++) { const t0 = process.hrtime.bigint(); page.VantzDeckStems.instantSplit(split.l, split.r, RATE); best = Math.min(best, secs(t0)); }
  console.log(`instant split: 180 s song in ${best.toFixed(3)} s = ${(180 / best).toFixed(0)} x real time`);

  const W = await importWorker();
  const demucs = await import('demucs-web');
  const io = W.MODEL_IO;
  const freqSize = io.outputs.find((o) => o.kind === 'freq').dims.reduce((a, b) => a * b, 1);
  const freq = new Float32Array(freqSize);
  let modelSec = 0;
  // The model's part: its frequency output from the input spectrogram.
  const separateSegment = async (l, r) => {
    const input = demucs.prepareModelInput(l, r);
    const t0 = process.hrtime.bigint();
    for (let t = 0; t < 4; t++) freq.set(input.magSpec, t * input.magSpec.length);
    modelSec += secs(t0);
    const specs = demucs.standaloneMask(freq);
    const out = {};
    io.tracks.forEach((name, t) => { out[name] = demucs.standaloneIspec(specs[t], io.segment); });
    return out;
  };
  const s = song(30);
  let segments = 0;
  const t0 = process.hrtime.bigint();
  await W.separateSong({ jobId: 1, left: s.l, right: s.r, sampleRate: 48000, maxSeconds: 0, separateSegment,
    post: (m) => { if (m.type === 'progress' && m.phase === 'infer') segments = m.totalSegments; } });
  const total = secs(t0) - modelSec;
  console.log(`segment loop: ${segments} segments of ${(io.segment / io.rate).toFixed(2)} s (30 s song at 48 kHz, resampled both ways) in ${total.toFixed(2)} s = ${(total / segments * 1000).toFixed(0)} ms per segment without the model`);
})();
