'use strict';
// Songs dragged from the file manager onto a deck, in Chromium against the
// headless program, in every shipped skin at 1440x900: the native side
// records the dropped paths, the page's drop lands on the deck under the
// pointer, and the song loads there (added to the library on its way); a
// folder dropped on a deck is not added but says how to load a song.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { openStudio, wearSkin } = require('./support/studio-stub');
const { unavailable } = require('./support/served-program');
const { openDesktopProgram } = require('./support/desktop-studio');
const { sineWav } = require('./support/audio-fixtures');

// The file manager's drop on the middle of `deck`: what lies under the
// pointer there gets dragenter, dragover and drop, carrying `name`.
async function dropOnDeck(program, page, deck, entry) {
  await program.drop([entry]);
  return page.evaluate(([dk, name]) => {
    const r = document.querySelector(`[data-el="deck"][data-deck="${dk}"]`).getBoundingClientRect();
    const x = r.left + r.width / 2; const y = r.top + r.height / 2;
    const under = document.elementFromPoint(x, y);
    const dt = new DataTransfer();
    dt.items.add(new File([new Uint8Array(1)], name));
    for (const type of ['dragenter', 'dragover', 'drop']) under.dispatchEvent(new DragEvent(type, { dataTransfer: dt, bubbles: true, cancelable: true, clientX: x, clientY: y }));
    return under.closest('[data-el="deck"]') ? dk : 'not on the deck';
  }, [deck, path.basename(entry.path)]);
}

test('a song dropped from the file manager onto a deck loads there in every shipped skin', { skip: unavailable({ headless: true }), timeout: 240000 }, async (t) => {
  const { program, page, errors } = await openDesktopProgram(t);
  await page.setViewportSize({ width: 1440, height: 900 });
  const folder = path.join(program.home, 'Music', 'Dropped');
  fs.mkdirSync(folder, { recursive: true });
  await openStudio(page, program.origin);
  const skins = await page.evaluate(() => VantzSkinRegistry.list().map((x) => x.id));
  assert.ok(skins.length >= 9, JSON.stringify(skins));

  for (const [i, skin] of skins.entries()) {
    await t.test(skin, async () => {
      await wearSkin(page, skin);
      const deck = i % 2 ? 'deck2' : 'deck1';
      const title = `Dropped Tone ${i + 1}`;
      const song = path.join(folder, title + '.wav');
      fs.writeFileSync(song, sineWav({ seconds: 4, hz: 300 + 40 * i, level: 0.3, rate: 22050 }));
      assert.strictEqual(await dropOnDeck(program, page, deck, { path: song }), deck);
      await page.waitForFunction(([dk, tt]) => __vantzStudio.engine.deck(dk).loaded
        && document.querySelector(`[data-el="deck"][data-deck="${dk}"]`).textContent.includes(tt), [deck, title], { timeout: 30000 });
    });
  }

  await t.test('a folder dropped on a deck is not added and says how to load a song', async () => {
    await page.evaluate(() => window.__vantzStudio.setSkin('vantz-library-console'));
    const sub = path.join(folder, 'Crate');
    fs.mkdirSync(sub);
    fs.writeFileSync(path.join(sub, 'Inside.wav'), sineWav({ seconds: 2, rate: 22050 }));
    const folders = async () => (await (await program.call('/__desktop/library/status')).json()).folders.length;
    const before = await folders();
    await dropOnDeck(program, page, 'deck1', { path: sub, isDir: true });
    await page.waitForFunction(() => document.querySelector('[data-el="lib-status-text"]').textContent === 'Drop a song (not a folder) on a deck to load it.', null, { timeout: 20000 });
    assert.strictEqual(await folders(), before);
  });

  assert.deepStrictEqual(errors, []);
});
