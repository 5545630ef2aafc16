'use strict';
// The controller session in Chromium against the headless program: the real
// session starts the native MIDI bridge when the studio mounts, so its clock
// link runs for the native decks, the recorder and the latency check, and
// with no controller plugged the chip says so.
const test = require('node:test');
const assert = require('node:assert');
const { openStudio } = require('./support/studio-stub');
const { unavailable } = require('./support/served-program');
const { openDesktopProgram } = require('./support/desktop-studio');
const { until } = require('./support/until');

test('the studio starts the controller session over the native MIDI bridge', { skip: unavailable({ headless: true }) || false }, async (t) => {
  const { program, page, errors } = await openDesktopProgram(t);
  await openStudio(page, program.origin);
  await until('the native clock has samples', () => page.evaluate(() => window.VantzMidiManager.isNative === true && window.VantzMidiManager.getClock().samples > 0));
  const chip = await until('the chip reads its status', () => page.evaluate(() => {
    const el = document.querySelector('[data-el="controller-status"]');
    return el && el.getAttribute('data-status') ? { text: el.textContent, code: el.getAttribute('data-status') } : null;
  }));
  assert.deepStrictEqual(chip, { text: 'No Controller', code: 'none' });
  assert.strictEqual(await page.evaluate(() => window.VantzControllerSession.placeholder), undefined);
  assert.deepStrictEqual(errors, []);
});
