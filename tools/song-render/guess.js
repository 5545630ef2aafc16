#!/usr/bin/env node
'use strict';
// Asks the beat-detector library the page loads for its guess on every song
// of the realistic set, in Debian's Chromium as the page would (decoded at
// 44.1 kHz), and keeps it in songs.json: the tests replay it, as the
// analysis worker replays the page's guess.
// Usage (in a network namespace of your own): node tools/song-render/guess.js
const fs = require('node:fs');
const path = require('node:path');
const { launch } = require('../../web/tests/support/browser');

const DIR = path.resolve(__dirname, '..', '..', 'web', 'tests', 'fixtures', 'songs');
const BUNDLE = path.resolve(__dirname, '..', '..', 'web', 'online', 'js', 'vendor', 'wabd.bundle.min.js');

(async () => {
  const index = path.join(DIR, 'songs.json');
  const rows = JSON.parse(fs.readFileSync(index, 'utf8'));
  const browser = await launch();
  try {
    const page = await browser.newPage();
    await page.goto('about:blank');
    await page.addScriptTag({ content: fs.readFileSync(BUNDLE, 'utf8') });
    for (const row of rows) {
      const b64 = fs.readFileSync(path.join(DIR, row.file)).toString('base64');
      row.guess = await page.evaluate(async (text) => {
        const bin = atob(text);
        const bytes = new Uint8Array(bin.length);
        for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
        const buf = await new OfflineAudioContext(2, 1, 44100).decodeAudioData(bytes.buffer);
        try {
          const g = await window.WebAudioBeatDetector.guess(buf);
          return { ok: true, bpm: g.bpm, offset: Math.round(g.offset * 10000) / 10000 };
        } catch (_) { return { ok: false }; }
      }, b64);
      process.stdout.write(`${row.id}: ${JSON.stringify(row.guess)}\n`);
    }
  } finally { await browser.close(); }
  fs.writeFileSync(index, JSON.stringify(rows, null, 1) + '\n');
})();
