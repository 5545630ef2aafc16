#!/usr/bin/env node
// The studio's own work per animation frame with four loaded, playing decks,
// for each screen: the Library Console, Classic and Neon Nights skins and the
// default desktop screen (a skin outside the families, as the page tests
// add one). A frame's work is what the studio's frame loop runs (platters,
// sync upkeep, the render of the engine's snapshot) plus the style and
// layout that render leaves the browser, forced at once so it counts; each
// is printed as a fraction of a 60 Hz frame (16.67 ms), median and p95 of
// 300 frames, in Debian's Chromium over the loopback stub.
//
// Run: node bench/studio-screens/render-cost.js
// (not part of ./test; run it on a quiet machine)
'use strict';
const { studioPage } = require('../../web/tests/support/studio-stub');
const { PLAIN_SKIN } = require('../../web/tests/support/plain-skin');
const { clickWav } = require('../../web/tests/support/audio-fixtures');

const FRAMES = 300;
const FRAME_MS = 1000 / 60;
const SKINS = ['vantz-library-console', 'vantz-classic', 'vantz-neon-nights', PLAIN_SKIN];

async function measure(page) {
  return page.evaluate((frames) => new Promise((resolve) => {
    const s = window.__vantzStudio;
    const samples = [];
    let busy = 0;
    // Each wrapped call adds its time to the frame it runs in.
    const timed = (obj, name, after) => {
      const fn = obj[name];
      obj[name] = function (...args) {
        const t0 = performance.now();
        try { return fn.apply(this, args); } finally {
          if (after) after();
          busy += performance.now() - t0;
        }
      };
      return () => { obj[name] = fn; };
    };
    const undo = [timed(s, '_turnPlatters'), timed(s.engine, 'maintainSync'), timed(s, 'render', () => void document.body.offsetHeight)];
    const tick = () => {
      samples.push(busy);
      busy = 0;
      if (samples.length < frames + 10) { requestAnimationFrame(tick); return; }
      for (const u of undo) u();
      resolve(samples.slice(10));
    };
    requestAnimationFrame(tick);
  }), FRAMES);
}

(async () => {
  const { page, close } = await studioPage({ plain: true });
  try {
    await page.click('[data-act="decks-4"]');
    await page.waitForFunction(() => window.__vantzStudio.visible.length === 4);
    const songs = [120, 122, 124, 126].map((bpm) => clickWav({ seconds: 90, bpm }).toString('base64'));
    await page.evaluate(async (list) => {
      const s = window.__vantzStudio;
      for (let i = 0; i < 4; i++) {
        const bytes = Uint8Array.from(atob(list[i]), (c) => c.charCodeAt(0));
        const file = new File([bytes], `Click ${i + 1}.wav`, { type: 'audio/wav' });
        const track = { id: 'bench-' + i, name: `Click ${i + 1}`, fileName: file.name, source: 'file', availability: 'ready', file };
        s.libraryTracks.push(track);
        if (!(await s.loadTrackToDeck(track, 'deck' + (i + 1)))) throw new Error('deck ' + (i + 1) + ' did not load');
      }
    }, songs);
    for (const skin of SKINS) {
      await page.evaluate((id) => window.__vantzStudio.setSkin(id), skin);
      await page.waitForFunction((id) => document.documentElement.getAttribute('data-skin') === id
        && window.__vantzStudio.visible.every((d) => window.__vantzStudio.engine.deck(d).loaded), skin, { timeout: 20000 });
      await page.evaluate(() => { const s = window.__vantzStudio; for (const d of s.visible) { const deck = s.engine.deck(d); if (!deck.playing) deck.play(); } });
      await page.waitForFunction(() => window.__vantzStudio.visible.every((d) => window.__vantzStudio.engine.deck(d).playing));
      const screen = await page.evaluate(() => document.querySelector('[data-el="app-shell"]').getAttribute('data-screen'));
      const samples = (await measure(page)).sort((a, b) => a - b);
      const median = samples[Math.floor(samples.length / 2)];
      const p95 = samples[Math.floor((samples.length - 1) * 0.95)];
      console.log(`${skin} (${screen} screen), four playing decks: median ${median.toFixed(2)} ms = ${(median / FRAME_MS).toFixed(3)} of a 60 Hz frame, `
        + `p95 ${p95.toFixed(2)} ms = ${(p95 / FRAME_MS).toFixed(3)}`);
    }
  } finally {
    await close();
  }
})().catch((e) => { console.error(e); process.exit(1); });
