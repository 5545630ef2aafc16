'use strict';
// Escape in Settings in the studio page in Chromium, over the loopback stub,
// in the default skin at 1440x900: with the focus on a switch, a slider or a
// select, Escape closes Settings back to the decks; in a text field (none
// in Settings here; checked on the key's meaning in Node) it stays the field's.
const test = require('node:test');
const assert = require('node:assert');
const { openShippedStudio } = require('./support/studio-stub');
const { loadPageScripts } = require('./support/page-script');

test('Escape is the studio\'s unless a field takes typed text; other keys stay out of every field', () => {
  const K = loadPageScripts(['online/js/keyboard-shortcuts.js']).VantzKeyboardShortcuts;
  const input = (type) => ({ tagName: 'INPUT', type });
  const rows = [
    [input('checkbox'), 'escape', null],
    [input('range'), 'escape', null],
    [{ tagName: 'SELECT' }, 'escape', null],
    [{ tagName: 'BUTTON' }, 'escape', 'play'],
    [input('text'), null, null],
    [input('search'), null, null],
    [input('number'), null, null],
    [{ tagName: 'TEXTAREA' }, null, null],
    [{ tagName: 'DIV', isContentEditable: true }, null, null],
  ];
  for (const [target, escape, space] of rows) {
    const what = JSON.stringify(target);
    const does = (e) => { const a = K.keyAction({ ...e, target }); return a && a.do; };
    assert.deepStrictEqual([does({ key: 'Escape' }), does({ key: ' ', code: 'Space' })], [escape, space], what);
  }
});

test('Escape closes Settings from a switch, a slider or a select', async (t) => {
  const { page, errors } = await openShippedStudio(t);

  const panel = '[data-el="settings-panel"]';
  const rows = [
    ['a switch', `${panel} input[type="checkbox"]:visible`],
    ['a slider', `${panel} input[type="range"]:visible`],
    ['a select', `${panel} select:visible`],
  ];
  for (const [what, css] of rows) {
    await t.test(what, async () => {
      await page.click('[data-el="nav-settings"]');
      await page.waitForFunction((p) => { const el = document.querySelector(p); return !!el && el.getClientRects().length > 0; }, panel);
      const field = page.locator(css).first();
      await field.focus();
      assert.strictEqual(await field.evaluate((el) => el === document.activeElement), true);
      await page.keyboard.press('Escape');
      await page.waitForFunction((p) => { const el = document.querySelector(p); return !el || !el.getClientRects().length; }, panel, { timeout: 5000 });
      await page.waitForSelector('[data-el="performance"]', { state: 'visible' });
    });
  }

  assert.deepStrictEqual(errors, []);
});
