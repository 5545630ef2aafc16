'use strict';
// Deck displays' canvases in Chromium. A deck's whole-song waveform in the
// shipped studio: while a four-minute song plays, the canvas is drawn again
// as its playhead moves on and not at every animation frame; a canvas whose
// box changes is drawn at its new size. The beat-matching strips of the
// default desktop screen: not drawn while their tools are collapsed, drawn
// at their size again once shown.
const test = require('node:test');
const assert = require('node:assert');
const { openShippedStudio, pageOver, startStudioStub, openStudio } = require('./support/studio-stub');
const { loadPageSong } = require('./support/webkit-program');

// Run in the page: how often the canvas is cleared (drawn) over `frames` animation frames.
function drawsOver({ selector, frames }) {
  return new Promise((resolve) => {
    const g = document.querySelector(selector).getContext('2d');
    const clear = g.clearRect;
    let draws = 0;
    g.clearRect = function (...args) { draws++; return clear.apply(this, args); };
    let n = 0;
    const tick = () => {
      if (++n < frames) { requestAnimationFrame(tick); return; }
      g.clearRect = clear;
      resolve(draws);
    };
    requestAnimationFrame(tick);
  });
}

const playClicks = (page, deck, seconds, bpm) => page.evaluate(`(${loadPageSong})(${JSON.stringify(deck)}, 'Clicks ${bpm}', ${JSON.stringify({ seconds, rate: 22050, clicks: bpm, play: true })})`);

// Where canvas `selector` is drawn at its CSS box's size, answers its width.
const sizedToBox = (page, selector) => page.waitForFunction((sel) => {
  const c = document.querySelector(sel);
  return c.clientWidth > 0 && c.width === Math.round(c.clientWidth * devicePixelRatio) && c.width;
}, selector, { timeout: 10000 }).then((h) => h.jsonValue());

test('the whole-song waveform follows the playhead without drawing at every frame, and follows its box', async (t) => {
  const { page, errors } = await openShippedStudio(t);
  const loaded = await playClicks(page, 'deck1', 240, 124);
  assert.ok(loaded.ok, JSON.stringify(loaded));
  await page.waitForFunction(() => window.__vantzStudio.engine.deck('deck1').positionSec() > 1, null, { timeout: 30000 });
  const wave = '[data-el="deck"][data-deck="deck1"] [data-el="wave"]';
  // The playhead's place in device pixels.
  const at = () => page.evaluate((sel) => {
    const deck = window.__vantzStudio.engine.deck('deck1');
    return deck.positionSec() / deck.durationSec * document.querySelector(sel).width;
  }, wave);
  const from = await at();
  const frames = 120;
  const draws = await page.evaluate(drawsOver, { selector: wave, frames });
  const moved = await at() - from;
  assert.ok(moved > 1, `the playhead moved ${moved} px`);
  assert.ok(draws >= 1 && draws < frames / 2, `drawn ${draws} times in ${frames} frames while the playhead moved ${moved.toFixed(1)} px`);

  await page.evaluate(() => window.__vantzStudio.engine.deck('deck1').pause());
  const before = await page.evaluate((sel) => document.querySelector(sel).width, wave);
  await page.setViewportSize({ width: 1200, height: 900 });
  const after = await sizedToBox(page, wave);
  assert.ok(after < before, `the canvas stayed ${before} px wide for a narrower window`);
  assert.deepStrictEqual(errors, []);
});

test('the beat strips are not drawn while their tools are collapsed, and are drawn at their size when shown', async (t) => {
  const { page, stub, errors } = await pageOver(t, await startStudioStub());
  await openStudio(page, stub.origin, '/online/', { plain: true });
  for (const [deck, bpm] of [['deck1', 120], ['deck2', 124]]) {
    const loaded = await playClicks(page, deck, 60, bpm);
    assert.ok(loaded.ok, JSON.stringify(loaded));
  }
  const strip = '[data-el="tempo-match"]';
  const mode = () => page.evaluate(() => document.getElementById('studio-root').getAttribute('data-beat-tools'));
  while (await mode() !== 'collapsed') await page.click('[data-act="beat-tools-mode"]');
  assert.strictEqual(await page.evaluate(drawsOver, { selector: strip, frames: 30 }), 0, 'a collapsed strip was drawn');
  while (await mode() !== 'expanded') await page.click('[data-act="beat-tools-mode"]');
  const shown = await sizedToBox(page, strip);
  assert.ok(shown > 300, `the strip is ${shown} px wide`);
  assert.ok(await page.evaluate(drawsOver, { selector: strip, frames: 30 }) > 0, 'the shown strip is not drawn');
  assert.deepStrictEqual(errors, []);
});
