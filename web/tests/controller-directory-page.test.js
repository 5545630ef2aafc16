'use strict';
// The supported-controllers directory in Chromium on the program's own
// origin: it mounts itself into the element that asks for it, renders the
// web service's directory through the program's forwarding, says so when the
// service's catalogue is down, and renders the copies the program carries
// (what the program answers from while it is offline).
const test = require('node:test');
const assert = require('node:assert');
const { launch } = require('./support/browser');
const { startServedProgram, unavailable, webServiceOrigin } = require('./support/served-program');

const CARRIED = '/online/desktop/controller-profiles/';
const carried = (apiPath) => CARRIED + apiPath.replace(/[^A-Za-z0-9-]/g, '_') + '.json';

test('the directory renders from the web service and from the carried copies', { skip: unavailable(), timeout: 180000 }, async (t) => {
  const program = await startServedProgram();
  t.after(() => program.stop());
  await program.signIn();
  const deviceId = program.deviceId();
  const browser = await launch(program.browserArgs);
  t.after(() => browser.close());
  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  // A page of the program's origin that only holds the directory.
  await page.route(program.origin + '/directory-check', (route) => route.fulfill({ contentType: 'text/html', body:
    '<!doctype html><html><body><div id="dir" data-vantz-controller-directory data-show-software="1"></div>' +
    '<script src="/online/js/core/html.js?v=1"></script><script src="/online/js/controller-tools/directory.js?v=1"></script></body></html>' }));
  await page.goto(program.origin + '/directory-check');

  const cards = () => page.$$eval('#dir .vcd-card', (els) => els.map((e) => [e.querySelector('.vcd-model').textContent, e.querySelector('.vcd-chip').textContent]));
  await page.waitForSelector('#dir .vcd-card');
  const online = await cards();
  assert.deepStrictEqual(online.map(([name]) => name).sort(), await page.evaluate(async (url) => {
    const body = await (await fetch(url)).json();
    return body.controllers.map((c) => c.model).sort();
  }, '/api/controllers/system/directory'));
  assert.ok(online.length >= 4 && online.every(([, chip]) => ['Factory Mapping Available', 'No Factory Mapping'].includes(chip)), JSON.stringify(online));
  assert.strictEqual(await page.locator('#dir .vcd-banner').isHidden(), true);
  assert.deepStrictEqual(await page.$$eval('#dir .vcd-brand', (els) => els.map((e) => e.textContent)), ['Generic, virtual and MIDI Learn']);

  // Typing repaints the list and keeps the caret where it was.
  const search = page.locator('#dir [data-filter="search"]');
  await search.click();
  await page.keyboard.type('virtal');
  await page.keyboard.press('ArrowLeft');
  await page.keyboard.press('ArrowLeft');
  await page.keyboard.type('u');
  assert.deepStrictEqual(await search.evaluate((el) => [el.value, el.selectionStart, document.activeElement === el]), ['virtual', 5, true]);
  assert.strictEqual(await page.textContent('#dir .vcd-shown'), 'Showing 1 of ' + online.length);
  await search.fill('');

  // The service's catalogue down for this device: both directories fail.
  const steer = (body) => fetch(webServiceOrigin() + '/test/controllers/catalogue', {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ deviceId, ...body }) });
  assert.strictEqual((await steer({ offline: true })).status, 200);
  t.after(() => steer({}));
  await page.evaluate(() => { window.dir = VantzControllerDirectory.render(document.getElementById('dir'), { showSoftware: true }); return window.dir.ready; });
  assert.strictEqual(await page.textContent('#dir .vcd-error'),
    'The controller list could not be loaded (HTTP 503). Check your connection and try again.');

  // The carried copies: the system directory, and the older one behind it.
  const fromCopies = async (url) => {
    await page.evaluate(([u, legacyUrl]) => { window.dir.destroy(); window.dir = VantzControllerDirectory.render(document.getElementById('dir'), { showSoftware: true, url: u, legacyUrl }); return window.dir.ready; },
      [url, carried('/api/controllers/directory')]);
    return { cards: await cards(), banner: await page.locator('#dir .vcd-banner').isVisible() ? await page.textContent('#dir .vcd-banner') : null };
  };
  const system = await fromCopies(carried('/api/controllers/system/directory'));
  assert.deepStrictEqual(system.cards, online);
  assert.strictEqual(system.banner, null);
  const legacy = await fromCopies(CARRIED + 'not-carried.json');
  assert.deepStrictEqual(legacy.cards.map(([name]) => name).sort(), online.map(([name]) => name).sort());
  assert.strictEqual(legacy.banner, 'Showing the previous controller list because the controller directory could not be loaded. Community counts are not available.');
  assert.deepStrictEqual(errors, []);
});
