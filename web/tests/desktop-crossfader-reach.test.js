'use strict';
// The crossfader within reach, in Chromium against the headless program at
// 1440x900: in every shipped skin, on two decks and four, with a library
// song previewing (its bar shown over the studio), the crossfader is on
// screen and nothing lies over it.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { openStudio, wearSkin } = require('./support/studio-stub');
const { unavailable } = require('./support/served-program');
const { openDesktopProgram, dropFolder } = require('./support/desktop-studio');
const { sineWav } = require('./support/audio-fixtures');

test('the crossfader is on screen and uncovered in every shipped layout at 1440x900', { skip: unavailable({ headless: true }), timeout: 240000 }, async (t) => {
  const { program, page, errors } = await openDesktopProgram(t);
  await page.setViewportSize({ width: 1440, height: 900 });
  const folder = path.join(program.home, 'Music', 'Set');
  fs.mkdirSync(folder, { recursive: true });
  fs.writeFileSync(path.join(folder, 'Preview Tone.wav'), sineWav({ seconds: 120, hz: 440, level: 0.3, rate: 22050 }));
  await openStudio(page, program.origin);
  await dropFolder(program, page, folder, 1);
  const id = await page.evaluate(() => [...VantzDesktopLibrary.state.rows.values()][0].id);
  await page.click(`[data-desktop-preview][data-id="${id}"]`);
  await page.waitForSelector('#vtd-preview-bar', { state: 'visible' });
  const skins = await page.evaluate(() => VantzSkinRegistry.list().map((x) => x.id));

  for (const skin of skins) {
    for (const decks of [2, 4]) {
      await t.test(`${skin}, ${decks} decks`, async () => {
        await wearSkin(page, skin);
        await page.click(`[data-act="decks-${decks}"]:visible`);
        await page.waitForFunction((n) => window.__vantzStudio.visible.length === n, decks);
        const xf = await page.evaluate(() => {
          const el = [...document.querySelectorAll('[data-el="crossfader"]')].find((x) => x.getClientRects().length);
          const r = el.getBoundingClientRect();
          const under = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
          return { top: r.top, bottom: r.bottom, height: innerHeight, under: !under ? null : el.contains(under) ? 'the crossfader' : `${under.tagName}#${under.id}.${under.className}` };
        });
        assert.ok(xf.top >= 0 && xf.bottom <= xf.height, `the crossfader at ${xf.top}..${xf.bottom} of ${xf.height}`);
        assert.strictEqual(xf.under, 'the crossfader');
      });
    }
  }

  assert.deepStrictEqual(errors, []);
});
