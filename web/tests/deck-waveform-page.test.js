'use strict';
// A deck's whole-song waveform in the shipped studio in Chromium: while a
// four-minute song plays, the canvas is drawn again as its playhead moves on
// and not at every animation frame; a canvas whose box changes is drawn at
// its new size.
const test = require('node:test');
const assert = require('node:assert');
const { openShippedStudio } = require('./support/studio-stub');
const { loadPageSong } = require('./support/webkit-program');

test('the whole-song waveform follows the playhead without drawing at every frame, and follows its box', async (t) => {
  const { page, errors } = await openShippedStudio(t);
  const song = { seconds: 240, rate: 22050, clicks: 124, play: true };
  const loaded = await page.evaluate(`(${loadPageSong})('deck1', 'Clicks', ${JSON.stringify(song)})`);
  assert.ok(loaded.ok, JSON.stringify(loaded));
  await page.waitForFunction(() => window.__vantzStudio.engine.deck('deck1').positionSec() > 1, null, { timeout: 30000 });

  // The draws of deck 1's canvas over 120 animation frames, and how far
  // its playhead moved in device pixels meanwhile.
  const run = await page.evaluate(() => new Promise((resolve) => {
    const canvas = document.querySelector('[data-el="deck"][data-deck="deck1"] [data-el="wave"]');
    const g = canvas.getContext('2d');
    const clear = g.clearRect;
    let draws = 0;
    g.clearRect = function (...args) { draws++; return clear.apply(this, args); };
    const deck = window.__vantzStudio.engine.deck('deck1');
    const px = () => deck.positionSec() / deck.durationSec * canvas.width;
    const from = px();
    let frames = 0;
    const tick = () => {
      if (++frames < 120) { requestAnimationFrame(tick); return; }
      g.clearRect = clear;
      resolve({ draws, frames, moved: px() - from });
    };
    requestAnimationFrame(tick);
  }));
  assert.ok(run.moved > 1, JSON.stringify(run));
  assert.ok(run.draws >= 1 && run.draws < run.frames / 2, `drawn ${run.draws} times in ${run.frames} frames while the playhead moved ${run.moved.toFixed(1)} px`);

  await page.evaluate(() => window.__vantzStudio.engine.deck('deck1').pause());
  const before = await page.evaluate(() => document.querySelector('[data-deck="deck1"] [data-el="wave"]').width);
  await page.setViewportSize({ width: 1200, height: 900 });
  const after = await page.waitForFunction(() => {
    const c = document.querySelector('[data-deck="deck1"] [data-el="wave"]');
    return c.width === Math.round(c.clientWidth * devicePixelRatio) && c.width;
  }, null, { timeout: 10000 }).then((h) => h.jsonValue());
  assert.ok(after < before, `the canvas stayed ${before} px wide for a narrower window`);
  assert.deepStrictEqual(errors, []);
});
