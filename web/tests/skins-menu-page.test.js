'use strict';
// The SKINS menu in the studio page in Chromium, over the loopback stub, in
// every shipped skin at 1440x900: it opens under its button, right-aligned
// with it, says so on the button (aria-expanded), and a second press on the
// button or a press outside closes it.
const test = require('node:test');
const assert = require('node:assert');
const { openShippedStudio, wearSkin } = require('./support/studio-stub');

test('the SKINS menu opens under its button and closes on a second press or a press outside', async (t) => {
  const { page, errors } = await openShippedStudio(t);
  const skins = await page.evaluate(() => VantzSkinRegistry.list().map((x) => x.id));
  assert.ok(skins.length >= 9, JSON.stringify(skins));

  const button = '[data-el="skins-menu-btn"]:visible';
  // The menu and the button the DJ sees, as drawn.
  const state = () => page.evaluate(() => {
    const btn = [...document.querySelectorAll('[data-el="skins-menu-btn"]')].find((b) => b.getClientRects().length);
    const menu = document.querySelector('[data-el="skins-menu"]');
    const open = !!menu && !menu.hidden && menu.getClientRects().length > 0;
    const r = (el) => { const x = el.getBoundingClientRect(); return { left: x.left, right: x.right, top: x.top, bottom: x.bottom }; };
    return { open, expanded: btn.getAttribute('aria-expanded'), btn: r(btn), menu: open ? r(menu) : null };
  });
  // A point on deck 1 with no control under it.
  const outside = () => page.evaluate(() => {
    const r = document.querySelector('[data-el="deck"][data-deck="deck1"]').getBoundingClientRect();
    for (let y = r.top + 4; y < r.bottom; y += 6) {
      for (let x = r.left + 4; x < r.right; x += 6) {
        const el = document.elementFromPoint(x, y);
        if (el && el.closest('[data-el="deck"]') && !el.closest('button, input, select, a, canvas, [data-act], [role="slider"], [tabindex]')) return [x, y];
      }
    }
    return null;
  });

  for (const skin of skins) {
    await t.test(skin, async () => {
      await wearSkin(page, skin);
      assert.strictEqual((await state()).open, false);

      await page.click(button);
      const opened = await state();
      assert.strictEqual(opened.open, true, 'the menu opens');
      assert.strictEqual(opened.expanded, 'true');
      assert.ok(opened.menu.top >= opened.btn.bottom && opened.menu.top <= opened.btn.bottom + 12, `under the button: ${JSON.stringify(opened)}`);
      assert.ok(Math.abs(opened.menu.right - opened.btn.right) < 1, `right-aligned with the button: ${JSON.stringify(opened)}`);

      await page.click(button);
      assert.deepStrictEqual(await state().then((s) => [s.open, s.expanded]), [false, 'false'], 'a second press closes it');

      await page.click(button);
      assert.strictEqual((await state()).open, true);
      const at = await outside();
      assert.ok(at, 'a place on deck 1 without a control');
      await page.mouse.click(...at);
      assert.deepStrictEqual(await state().then((s) => [s.open, s.expanded]), [false, 'false'], 'a press outside closes it');
    });
  }

  assert.deepStrictEqual(errors, []);
});
