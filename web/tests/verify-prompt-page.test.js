'use strict';
// The help-verify card in Chromium over a live runtime the test plays: it
// starts by itself, waits out a set, then appears at the lower right as a
// plain card (focus stays where the DJ left it), shows the controller's name
// as text, and "Not Now" stores the 30-day snooze; after a reload the tab's
// session keeps it away.
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { launch } = require('./support/browser');

const SCRIPT = path.join(__dirname, '..', 'online', 'js', 'controller-tools', 'verify-prompt.js');
const LIVE = `(() => {
  const listeners = new Set();
  window.__live = { performing: true, active: { packageId: 'hercules-djcontrol-inpulse-t7', displayName: 'Inpulse <b>T7</b>', factoryStatus: 'hardware_verification_required' } };
  window.__change = (next) => { Object.assign(window.__live, next); for (const fn of listeners) fn(); };
  window.VantzControllerLive = {
    getActive: () => window.__live.active, isPerforming: () => window.__live.performing,
    onChange(fn) { listeners.add(fn); return () => listeners.delete(fn); },
  };
})();`;

test('the card waits out a set, appears without taking focus, and "Not Now" is kept', { timeout: 120000 }, async (t) => {
  const browser = await launch();
  t.after(() => browser.close());
  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.route('http://vantz.test/**', (route) => route.fulfill({ contentType: 'text/html',
    body: '<!doctype html><html><body><input id="search"></body></html>' }));
  await page.addInitScript(LIVE);
  await page.goto('http://vantz.test/studio');
  await page.focus('#search');
  await page.addScriptTag({ path: path.join(__dirname, '..', 'online', 'js', 'core', 'html.js') });
  await page.addScriptTag({ path: SCRIPT });

  await page.waitForFunction(() => !!(window.VantzVerifyPrompt && window.VantzVerifyPrompt.instance));
  assert.strictEqual(await page.evaluate(() => window.VantzVerifyPrompt.instance.evaluate().reason), 'performing');
  await page.evaluate(() => window.__change({ performing: false }));
  const card = page.locator('aside.vtp-card');
  await card.waitFor({ state: 'visible', timeout: 30000 });
  assert.deepStrictEqual(await card.evaluate((el) => {
    const r = el.getBoundingClientRect();
    return [el.getAttribute('role'), el.querySelector('.vtp-title').textContent, el.querySelector('.vtp-name').textContent,
      r.right > window.innerWidth - 40 && r.bottom > window.innerHeight - 40, document.activeElement.id,
      Array.from(el.querySelectorAll('button')).map((b) => b.textContent || b.getAttribute('aria-label'))];
  }), ['complementary', 'Help Verify This Controller', 'Inpulse <b>T7</b>', true, 'search', ['×', 'Test My Controller', 'Not Now']]);
  assert.strictEqual(await card.locator('[data-vtp-act="close"]').getAttribute('aria-label'), 'Close this suggestion');

  await page.evaluate(() => window.__change({ performing: true }));
  await card.waitFor({ state: 'hidden' });
  await page.evaluate(() => window.__change({ performing: false }));
  await card.waitFor({ state: 'visible', timeout: 30000 });

  const before = await page.evaluate(() => Date.now());
  await card.locator('[data-vtp-act="later"]').click();
  await card.waitFor({ state: 'detached' });
  const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('vantz.controller.verifyPrompt.hercules-djcontrol-inpulse-t7')));
  assert.ok(stored.at >= before && stored.until === stored.at + 30 * 24 * 60 * 60 * 1000, JSON.stringify(stored));

  await page.reload();
  await page.addScriptTag({ path: path.join(__dirname, '..', 'online', 'js', 'core', 'html.js') });
  await page.addScriptTag({ path: SCRIPT });
  await page.waitForFunction(() => !!(window.VantzVerifyPrompt && window.VantzVerifyPrompt.instance));
  assert.strictEqual(await page.evaluate(() => window.VantzVerifyPrompt.instance.evaluate().reason), 'session');
  assert.deepStrictEqual(errors, []);
});
