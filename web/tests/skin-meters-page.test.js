'use strict';
// The A and B meters of the skins' mixer column in the studio page in
// Chromium, over the loopback stub, at 1440x900: the library console's show
// the louder of decks 1 and 3 (A) and of decks 2 and 4 (B); the neon skin's
// show the master's left and right.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { openShippedStudio, wearSkin } = require('./support/studio-stub');
const { wavBytes } = require('./support/audio-fixtures');

// A 60 s tone heard on the right channel only.
function rightOnly() {
  const rate = 22050; const n = rate * 60;
  const l = new Float32Array(n); const r = new Float32Array(n);
  for (let i = 0; i < n; i++) r[i] = 0.5 * Math.sin(2 * Math.PI * 330 * i / rate);
  return wavBytes([l, r], rate);
}

test('the skins\' A and B meters', async (t) => {
  const songs = fs.mkdtempSync(path.join(os.tmpdir(), 'vt-skin-meters-'));
  t.after(() => fs.rmSync(songs, { recursive: true, force: true }));
  const { page, errors } = await openShippedStudio(t);
  const song = path.join(songs, 'Right Tone.wav');
  fs.writeFileSync(song, rightOnly());

  const skin = (id) => wearSkin(page, id);
  const load = async (deck) => {
    const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click(`[data-el="deck"][data-deck="${deck}"] [data-act="empty-load"]`)]);
    await chooser.setFiles(song);
    await page.waitForFunction((d) => window.__vantzStudio.engine.deck(d).loaded, deck, { timeout: 30000 });
  };
  const togglePlay = (deck) => page.click(`[data-el="deck"][data-deck="${deck}"] [data-el="skin-play"]`);
  // The heights of the A and B meters once one of them shows a level and
  // stays there for half a second of frames (or what they show after 20 s).
  const meters = () => page.evaluate(() => new Promise((resolve) => {
    const until = performance.now() + 20000;
    const read = () => [...document.querySelectorAll('[data-el="skin-meter"]')].filter((m) => m.getClientRects().length)
      .map((m) => parseFloat(m.querySelector('[data-el="meter-fill"]').style.height) || 0);
    let steady = 0;
    const tick = () => {
      const v = read();
      steady = v.length === 2 && Math.max(...v) > 5 ? steady + 1 : 0;
      if (steady >= 30 || performance.now() > until) resolve(v); else requestAnimationFrame(tick);
    };
    tick();
  }));

  await t.test('library console, four decks, only deck 3 playing: A shows it, B does not', async () => {
    await skin('vantz-library-console');
    await page.click('[data-act="decks-4"]:visible');
    await page.waitForFunction(() => window.__vantzStudio.visible.length === 4);
    await load('deck3');
    await togglePlay('deck3');
    const [a, b] = await meters();
    assert.ok(a > 5 && b === 0, `A ${a} %, B ${b} %`);
    await togglePlay('deck3');
    await page.click('[data-act="decks-2"]:visible');
    await page.waitForFunction(() => window.__vantzStudio.visible.length === 2);
  });

  await t.test('neon: a song heard on the right only moves B (master right), not A', async () => {
    await skin('vantz-neon-nights');
    await load('deck1');
    await togglePlay('deck1');
    const [a, b] = await meters();
    assert.ok(b > 5 && a === 0, `A ${a} %, B ${b} %`);
    await togglePlay('deck1');
  });

  assert.deepStrictEqual(errors, []);
});
