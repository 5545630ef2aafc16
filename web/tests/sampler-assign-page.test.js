'use strict';
// The sampler's "Load Your Own" mode in the studio page in Chromium, over
// the loopback stub, in every shipped skin at 1440x900: while it is on (a pad
// press then opens a file picker instead of playing), every button of it on
// the screen says so, to the eye and to assistive technology.
const test = require('node:test');
const assert = require('node:assert');
const { openShippedStudio, wearSkin } = require('./support/studio-stub');

test('"Load Your Own" shows that it is on wherever its button is drawn', async (t) => {
  const { page, errors } = await openShippedStudio(t);
  const skins = await page.evaluate(() => VantzSkinRegistry.list().map((x) => x.id));

  const button = '[data-act="sampler-assign-mode"]:visible';
  // Each visible button's pressed state and how it is drawn, the pointer
  // away from it (a hover draws it otherwise).
  const looks = async () => { await page.mouse.move(1, 1); return page.$$eval('[data-act="sampler-assign-mode"]', (list) => list.filter((b) => b.getClientRects().length).map((b) => {
    const s = getComputedStyle(b);
    return { pressed: b.getAttribute('aria-pressed'), drawn: [s.backgroundColor, s.color, s.borderColor, s.outlineStyle, s.boxShadow].join(' | ') };
  })); };

  for (const skin of skins) {
    await t.test(skin, async () => {
      await wearSkin(page, skin);
      await page.click('[data-el="mixer-column"] [data-tab="samples"]');
      // A mode left on by the skin before is turned off as the DJ would.
      if ((await looks()).some((b) => b.pressed === 'true')) await page.locator(button).first().click();
      const off = await looks();
      assert.ok(off.length >= 1, 'a Load Your Own button on screen');
      for (let i = 0; i < off.length; i++) {
        await page.locator(button).nth(i).click();
        const on = await looks();
        assert.strictEqual(on.length, off.length);
        for (const [k, b] of on.entries()) {
          assert.strictEqual(b.pressed, 'true', `button ${k + 1} of ${on.length} after a press on ${i + 1}`);
          assert.notStrictEqual(b.drawn, off[k].drawn, `button ${k + 1} of ${on.length} looks as it does when off`);
        }
        await page.locator(button).nth(i).click();
        assert.deepStrictEqual(await looks(), off, 'a second press turns it off');
      }
    });
  }

  assert.deepStrictEqual(errors, []);
});
