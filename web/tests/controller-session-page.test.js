'use strict';
// The controller session and the jog calibration wizard in the studio page
// in Chromium, over the loopback stub serving a signed catalogue with the
// fixture package: a made-up Web MIDI controller named like the package's
// port is matched and mapped, the chip says so, and the wizard walked with
// scripted messages saves a personal calibration that the live runtime lays
// over the running jog row. While the wizard is open the platter moves no
// deck.
const test = require('node:test');
const assert = require('node:assert');
const { packagedCatalogue, openPackagedStudio } = require('./support/packaged-studio');

const COUNT_STARTS = `(() => {
  // Counts the manager's starts as the page publishes it.
  window.__managerStarts = [];
  let manager;
  Object.defineProperty(window, 'VantzMidiManager', { configurable: true, get: () => manager, set(m) {
    const start = m.start;
    manager = { ...m, start(o) { window.__managerStarts.push(o); return start.call(this, o); } };
  } });
})();`;

test('a matched package maps the controller, and a calibration saved in the wizard reaches its running jog row', async (t) => {
  const catalogue = await packagedCatalogue();
  const { pkg, id } = catalogue;
  const calibrations = new Map();
  const { page, errors } = await openPackagedStudio(t, catalogue, {
    routes: {
      ['GET /api/controllers/system/me/calibrations/' + id]: () => (calibrations.has(id) ? { override: calibrations.get(id) } : { status: 404, body: { error: 'Not found' } }),
      ['PUT /api/controllers/system/me/calibrations/' + id]: (req, body) => { calibrations.set(id, JSON.parse(body)); return { ok: true }; },
    },
    initScripts: [COUNT_STARTS],
  });

  const chip = page.locator('[data-el="controller-status"]').first();
  await page.waitForFunction(() => (document.querySelector('[data-el="controller-status"]') || {}).textContent === 'Test Two-Deck MIDI 1 — Mapped', null, { timeout: 20000 });
  assert.strictEqual(await chip.getAttribute('data-status'), 'mapped');
  assert.deepStrictEqual(await page.evaluate(() => window.__managerStarts), [{ sysex: false }], 'the studio started the session, and it the manager, once');
  const jogRow = () => page.evaluate(() => JSON.parse(JSON.stringify(window.VantzMidiMapper.getProfile().mappings.find((r) => r.action === 'deck.jog' && r.number === 33) || null)));
  const before = await jogRow();
  assert.ok(before && !before.ticksPerRevolution, JSON.stringify(before));
  assert.strictEqual((await page.evaluate(() => window.VantzControllerLive.getActive())).packageId, id);

  await page.evaluate(() => {
    window.__invoked = [];
    const api = window.VantzDeckActions;
    const real = api.invoke;
    api.invoke = function (action, params) { window.__invoked.push(action); return real.call(this, action, params); };
  });
  await page.evaluate(() => window.__midiIn([[0xb0, 33, 66]]));
  assert.ok((await page.evaluate(() => window.__invoked.splice(0))).includes('deck.jog'), 'a jog message runs the deck before the wizard opens');

  await page.evaluate(({ id: pkgId, definition, versions }) => {
    window.VantzJogCalibrationUI.open({ deck: 1, profile: window.VantzMidiMapper.getProfile(), packageId: pkgId, definition, versions,
      onSaveOverride: () => window.VantzControllerLive.reloadCalibration(pkgId, { userInitiated: true }) });
  }, { id, definition: pkg.definition, versions: pkg.package.versions });
  const wiz = page.locator('.vantz-jogcal');
  const click = (text) => wiz.locator('button', { hasText: text }).first().click();
  // Ten ms apart: the wizard tells the slow spins from the fast ones by the
  // time stamps, which a burst sent at once would leave to chance.
  const send = (value, n) => page.evaluate(([v, count]) => window.__midiIn(Array.from({ length: count }, () => [0xb0, 33, v]), 10), [value, n]);
  await click('Start Calibration');
  assert.strictEqual(await wiz.locator('[data-jc-step]').textContent(), 'Step 1 of 5');
  await send(66, 6);
  await wiz.locator('[data-jc-candidate]').waitFor();
  await click('Use This Input');
  // The first button is held down while the platter still sends and the
  // wizard repaints: the click still counts.
  const next = wiz.locator('button', { hasText: 'Done — Next' }).first();
  const box = await next.boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await send(64, 3);
  await page.waitForTimeout(150);
  await page.mouse.up();
  assert.match(await wiz.locator('[data-jc-screen]').innerText(), /SLOWLY FORWARD/);
  for (const [value, n] of [[65, 6], [67, 6], [63, 6], [61, 6], [64, 1]]) {
    await send(value, n);
    await click('Done — Next');
  }
  await wiz.locator('[data-jc-verdict="ok"]').waitFor();
  await click('Use Calibration');
  for (const [label, value] of [['Start Measurement (CW)', 66], ['Start Measurement (CW)', 66], ['Start Measurement (CCW)', 62]]) {
    await click(label);
    await send(value, 1800);
    await click('Stop — 5 Turns Complete');
    assert.match(await wiz.locator('[data-jc-result]').textContent(), /^Counted 3600 ticks over 5 turns — 720 per revolution\.$/);
  }
  await click('Continue');
  await click('No / Not Sure');
  assert.strictEqual(await wiz.locator('[data-jc-ticks]').textContent(), '720');
  assert.deepStrictEqual(await page.evaluate(() => window.__invoked.filter((a) => a === 'deck.jog' || a === 'deck.scratch')), [], 'the platter moved no deck while the wizard was open');
  await click('Save Calibration');
  await wiz.locator('[data-jc-saved]').waitFor();
  assert.strictEqual(await wiz.locator('[data-jc-saved]').textContent(), 'Saved for Jog on your account and this device.');
  assert.strictEqual(calibrations.get(id).controls.DECK1_JOG.ticksPerRevolution, 720);
  await page.waitForFunction(() => (window.VantzMidiMapper.getProfile().mappings.find((r) => r.action === 'deck.jog' && r.number === 33) || {}).ticksPerRevolution === 720, null, { timeout: 10000 });
  await click('Close');
  assert.strictEqual(await page.evaluate(() => window.VantzJogCalibrationUI.isOpen()), false);
  await page.evaluate(() => window.__midiIn([[0xb0, 33, 66]]));
  assert.ok((await page.evaluate(() => window.__invoked.splice(0))).includes('deck.jog'), 'closing gives the platter back to the decks');
  assert.deepStrictEqual(errors, []);
});
