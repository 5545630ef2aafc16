'use strict';
// The controller session in Chromium against the headless program: the real
// session starts the native MIDI bridge when the studio mounts, so its clock
// link runs for the native decks, the recorder and the latency check, and
// with no controller plugged the chip says so; the web service's stand-in
// checks profiles, takes support requests and keeps jog calibrations.
const test = require('node:test');
const assert = require('node:assert');
const { openStudio } = require('./support/studio-stub');
const { unavailable, webServiceOrigin } = require('./support/served-program');
const { openDesktopProgram } = require('./support/desktop-studio');
const { until } = require('./support/until');

test('the studio starts the controller session over the native MIDI bridge', { skip: unavailable({ headless: true }) }, async (t) => {
  const { program, page, errors } = await openDesktopProgram(t);
  await openStudio(page, program.origin);
  await until('the native clock has samples', () => page.evaluate(() => window.VantzMidiManager.isNative === true && window.VantzMidiManager.getClock().samples > 0));
  // The settings workspace carries a chip on every skin.
  await page.click('[data-el="nav-settings"]');
  const chip = await until('the chip reads its status', () => page.evaluate(() => {
    const el = document.querySelector('[data-el="controller-status"]');
    return el && el.getAttribute('data-status') ? { text: el.textContent, code: el.getAttribute('data-status') } : null;
  }));
  assert.deepStrictEqual(chip, { text: 'No Controller', code: 'none' });
  assert.strictEqual(await page.evaluate(() => window.VantzControllerSession.placeholder), undefined);

  // The web service's controller checks, through the program's forwarding.
  const answers = await page.evaluate(async () => {
    const S = window.VantzControllerSession;
    const call = async (url, method, body) => { const r = await fetch(url, { method, headers: { 'Content-Type': 'application/json' }, body: body && JSON.stringify(body) }); return [r.status, await r.json()]; };
    const cal = '/api/controllers/system/me/calibrations/vantz-test-two-deck';
    return {
      refused: await S.validateProfileRemote({ id: 'p', mappings: [{ action: 'deck.play' }, { type: 'note' }] }),
      valid: await S.validateProfileRemote({ id: 'p', mappings: [{ action: 'deck.play' }] }),
      support: await S.submitSupportRequest({ manufacturer: 'Acme', model: 'One', deviceName: 'Acme One', notes: '', email: '', midiPorts: ['Acme One'] }),
      unnamed: await S.submitSupportRequest({}),
      put: await call(cal, 'PUT', { packageId: 'vantz-test-two-deck', controls: {} }),
      wrongPackage: await call(cal, 'PUT', { packageId: 'other', controls: {} }),
      removed: await call(cal, 'DELETE'),
      again: await call(cal, 'DELETE'),
    };
  });
  assert.deepStrictEqual(answers.refused, { ok: false, error: 'Mapping 2 has no action.' });
  assert.deepStrictEqual(answers.valid, { ok: true, profile: { id: 'p', mappings: [{ action: 'deck.play' }] } });
  assert.deepStrictEqual([answers.support.ok, answers.unnamed], [true, { ok: false, error: "Name the controller's model or device." }]);
  assert.deepStrictEqual([answers.put[0], answers.wrongPackage[0], answers.removed[0], answers.again[0]], [200, 422, 200, 404]);
  const kept = await (await fetch(webServiceOrigin() + '/test/controllers/support-requests')).json();
  assert.ok(kept.requests.some((r) => r.deviceName === 'Acme One'), JSON.stringify(kept));
  assert.deepStrictEqual(errors, []);
});
