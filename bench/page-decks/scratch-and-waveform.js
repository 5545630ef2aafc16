#!/usr/bin/env node
// Two costs of a web deck, each printed as a ratio measured in one run:
//
// - the deck waveform's drawing per animation frame for a 60-minute song
//   against a 3-minute one (grid, transients and peaks at the engine's sizes),
//   in Debian's Chromium with each frame rasterized, the two songs taking
//   turns in rounds (the first of them alternating) and the ratio printed as
//   the min, median and max of the rounds'; near 1 means a long song costs
//   what a short one does;
// - the vinyl worklet's process() per 128-frame block while a hand scratches
//   in servo mode 8 (a back-and-forth with packets every 8 ms), in Node, as a
//   fraction of the block's 2.67 ms at 48 kHz.
//
// Run: node bench/page-decks/scratch-and-waveform.js
// (not part of ./test; run it on a quiet machine)
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const { launch } = require('../../web/tests/support/browser');
const { makeDeck, rampSong, RATE } = require('../../web/tests/support/vinyl-deck');

const REPO = path.resolve(__dirname, '..', '..');
const FRAMES = 400;
const BLOCK = 128;

// A song as the engine's snapshot gives it: 512 peaks and bands, the grid, a
// transient per beat thinned to at most 240, eight hot cues.
function snapshot(minutes) {
  const durationSec = minutes * 60;
  const peaks = Array.from({ length: 512 }, (_, i) => 0.3 + 0.6 * Math.abs(Math.sin(i * 0.37)));
  const band = () => peaks.map((p, i) => p * (0.5 + 0.5 * Math.sin(i)));
  const beats = Array.from({ length: Math.floor(durationSec * 2) }, (_, i) => 0.1 + i * 0.5);
  const step = Math.max(1, Math.floor(beats.length / 240));
  return { loaded: true, trackId: 't' + minutes, durationSec, positionSec: 0, peaks, bandPeaks: { low: band(), mid: band(), high: band() },
    bpm: 120, firstBeatSeconds: 0.1, downbeatSeconds: 0.1, downbeatSource: 'auto', downbeatConfidence: 0.8, barGridBeats: 4,
    transients: beats.filter((_, i) => i % step === 0).slice(0, 240), hotCues: [10, 20, 30, 40, 50, 60, 70, 80] };
}

async function waveformCost() {
  const browser = await launch();
  try {
    const page = await browser.newPage();
    await page.setViewportSize({ width: 1440, height: 900 });
    await page.setContent('<canvas id="w" style="width:600px;height:64px;color:#c4a35a"></canvas>');
    await page.addScriptTag({ content: fs.readFileSync(path.join(REPO, 'web', 'online', 'js', 'deck-waveform.js'), 'utf8') });
    const rounds = await page.evaluate(([songs, frames, count]) => {
      const canvas = document.getElementById('w');
      const g = canvas.getContext('2d', { willReadFrequently: true });
      const run = (song) => {
        const t0 = performance.now();
        for (let f = 0; f < frames; f++) {
          song.positionSec = song.durationSec * f / frames;
          window.VantzDeckWaveform.draw(canvas, song, {});
          g.getImageData(0, 0, 1, 1); // the frame is rasterized, not only recorded
        }
        return (performance.now() - t0) / frames;
      };
      run(songs[0]);
      run(songs[1]);
      const out = [];
      for (let k = 0; k < count; k++) {
        const first = k % 2;
        const t = [];
        t[first] = run(songs[first]);
        t[1 - first] = run(songs[1 - first]);
        out.push(t);
      }
      return out;
    }, [[snapshot(3), snapshot(60)], FRAMES, 9]);
    const spread = (values) => {
      const v = [...values].sort((a, b) => a - b);
      return `${v[0].toFixed(3)} / ${v[v.length >> 1].toFixed(3)} / ${v[v.length - 1].toFixed(3)}`;
    };
    console.log(`waveform per frame (min / median / max of the rounds): 3-minute song ${spread(rounds.map((r) => r[0]))} ms, ` +
      `60-minute song ${spread(rounds.map((r) => r[1]))} ms, ratio ${spread(rounds.map((r) => r[1] / r[0]))}`);
  } finally {
    await browser.close();
  }
}

function scratchCost() {
  const d = makeDeck();
  d.send({ type: 'buffer', ...rampSong(60), seekToSec: 30 });
  d.send({ type: 'config', servoMode: 8, velocitySmoothMs: 4 });
  d.send({ type: 'play', positionSec: 30, rate: 1 });
  d.render(BLOCK * 10);
  const base = d.p.readHead;
  d.send({ type: 'scratch', active: true, baseSamples: base, clockOffset: 0 });
  const out = [[new Float32Array(BLOCK), new Float32Array(BLOCK)]];
  const blocks = Math.round(20 * RATE / BLOCK);
  let seq = 0;
  let busy = 0n;
  for (let b = 0; b < blocks; b++) {
    const now = b * BLOCK / RATE;
    d.time = (BLOCK * 10 + b * BLOCK) / RATE;
    if (b % 3 === 0) {
      d.send({ type: 'scratchServo', seq: seq++, targetSamples: base + 0.15 * Math.sin(2 * Math.PI * now / 0.35) * RATE,
        gestureRate: 0, pointerTs: d.time, clockOffset: 0, holdMs: 20 });
    }
    const t0 = process.hrtime.bigint();
    d.p.process([], out);
    busy += process.hrtime.bigint() - t0;
  }
  const perBlockMs = Number(busy) / 1e6 / blocks;
  const blockMs = BLOCK / RATE * 1000;
  console.log(`worklet while scratching (mode 8): ${(perBlockMs * 1000).toFixed(1)} µs per 128-frame block = ${(perBlockMs / blockMs).toFixed(4)} of the block`);
}

(async () => {
  scratchCost();
  await waveformCost();
})();
