'use strict';
// The studio coming back in the headless program (its web-view shim, the
// real native side on the simulated outputs) at 1440 x 900 in the shipped
// skin: the page loaded again brings back deck 1 with its headphone cue as
// the DJ left it, and a native deck that was playing plays on through the
// reload while the page takes it over.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { openStudio, waitRestored, saveSession } = require('./support/studio-stub');
const { unavailable } = require('./support/served-program');
const { openDesktopProgram, showAudioCard, leaveSettings, turnOnNativeDecks, dropFolder } = require('./support/desktop-studio');
const { sineWav } = require('./support/audio-fixtures');
const { until } = require('./support/until');

test('the studio loaded again brings its decks back as the DJ left them', { skip: unavailable({ headless: true }), timeout: 300000 }, async (t) => {
  const { program, page, errors } = await openDesktopProgram(t);
  await page.setViewportSize({ width: 1440, height: 900 });
  const folder = path.join(program.home, 'Music', 'Back');
  fs.mkdirSync(folder, { recursive: true });
  fs.writeFileSync(path.join(folder, 'Cue Me.wav'), sineWav({ seconds: 200, hz: 440, level: 0.5 }));

  await openStudio(page, program.origin);
  await showAudioCard(page);
  await turnOnNativeDecks(page);
  await until('native decks running', () => page.evaluate(() => VantzDesktopDecks.enabled()));
  await leaveSettings(page);
  await dropFolder(program, page, folder, 1);
  const id = await page.evaluate(() => [...VantzDesktopLibrary.state.rows.values()][0].id);
  await page.click(`[data-desktop-load="deck1"][data-id="${id}"]`);
  await until('the native load', () => page.evaluate((want) => VantzDesktopDecks.deckMode('deck1') === 'native' && __vantzStudio.engine.deck('deck1').trackId === want, id));
  const cueShown = () => page.evaluate(() => {
    const shown = [...document.querySelectorAll('[data-act="hp-cue"][data-deck="deck1"]')].filter((b) => b.getClientRects().length);
    return { engine: __vantzStudio.engine.deck('deck1').headphoneCue, buttons: shown.map((b) => b.classList.contains('is-on')) };
  });

  await t.test('deck 1\'s headphone cue comes back with its song', async () => {
    await page.locator('[data-act="hp-cue"][data-deck="deck1"]:visible').first().click();
    const on = await cueShown();
    assert.ok(on.engine && on.buttons.length && on.buttons.every(Boolean), JSON.stringify(on));
    // The save the change asked for, landed before the page is left.
    await saveSession(page);
    await page.reload();
    await waitRestored(page);
    await until('deck 1 back', () => page.evaluate((want) => __vantzStudio.engine.deck('deck1').trackId === want && __vantzStudio.engine.deck('deck1').loaded, id), 30000);
    await until('the cue drawn', async () => { const c = await cueShown(); return c.buttons.length ? c : null; }, 20000);
    assert.deepStrictEqual(await cueShown(), on);
  });

  await t.test('a native deck playing through a reload of the page plays on, and the page takes it over', async () => {
    const native = async () => (await (await program.call('/__desktop/audio/decks')).json()).decks[0];
    const playButton = () => page.locator('[data-act="toggle-play"][data-deck="deck1"]:visible').first();
    await playButton().click();
    await until('deck 1 playing natively', async () => (await native()).playing, 20000);
    // Saved a moment into the song; the song is well past it when the page goes.
    await saveSession(page);
    const saved = await page.evaluate(() => __vantzStudio.engine.deck('deck1').positionSec());
    const before = await until('the song past its saved place', async () => { const n = await native(); return n.positionSec > saved + 3 ? n : null; }, 30000);
    // The native deck as the page goes and comes back, read every 100 ms.
    const seen = [];
    let watching = true;
    const watch = (async () => { while (watching) { seen.push(await native()); await new Promise((r) => setTimeout(r, 100)); } })();
    try {
      await page.reload();
      await waitRestored(page);
      await until('the page following deck 1', () => page.evaluate((want) => {
        const d = __vantzStudio.engine.deck('deck1');
        return d.trackId === want && d.loaded && d.playing;
      }, id), 30000);
      // Two seconds of the song after the restore: a stop or a jump back shows in them.
      const back = seen[seen.length - 1].positionSec;
      await until('two seconds more of the song', () => seen[seen.length - 1].positionSec > back + 2, 30000);
    } finally { watching = false; await watch; }
    const stops = seen.filter((n) => !n.playing || n.key !== before.key);
    assert.deepStrictEqual(stops, [], 'the native deck stopped or changed');
    const backwards = seen.filter((n, i) => i && n.positionSec < seen[i - 1].positionSec);
    assert.deepStrictEqual(backwards, [], 'the native deck went back');
    assert.deepStrictEqual(await playButton().evaluate((b) => [b.textContent, b.classList.contains('is-on')]), ['❚❚', true]);
    const [pagePos, nativePos] = [await page.evaluate(() => __vantzStudio.engine.deck('deck1').positionSec()), (await native()).positionSec];
    assert.ok(Math.abs(pagePos - nativePos) < 0.5, `the page at ${pagePos}, the deck at ${nativePos}`);
  });
  assert.deepStrictEqual(errors, []);
});
