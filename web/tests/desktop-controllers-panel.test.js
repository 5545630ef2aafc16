'use strict';
// The DJ Controllers panel in the desktop page against the headless
// program: the native MIDI bridge adds its "MIDI monitor" button before the
// close button each time the panel opens, and speaks of native MIDI where
// the panel's words are about the browser's.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const { openStudio } = require('./support/studio-stub');
const { unavailable } = require('./support/served-program');
const { openDesktopProgram } = require('./support/desktop-studio');
const { until } = require('./support/until');

test('the panel in the desktop page carries the MIDI monitor and the native wording', { skip: unavailable({ headless: true }) }, async (t) => {
  const { program, page, errors } = await openDesktopProgram(t);
  await openStudio(page, program.origin);
  await until('the native MIDI manager runs', () => page.evaluate(() => window.VantzMidiManager.isNative === true));
  await page.click('[data-el="nav-settings"]');
  const modal = page.locator('.vantz-controllers-modal');
  for (const open of [
    () => page.click('[data-el="controllers-settings"] [data-act="open-controllers"]'),
    // The session's first-use opening comes through the page global.
    () => page.evaluate(() => window.openControllerPanel({ mode: 'first-use' })),
  ]) {
    await open();
    await modal.waitFor();
    await modal.locator('[data-vtd-midi-monitor]').waitFor();
    const order = await modal.locator('.ctrl-modal__tools button').evaluateAll((b) => b.map((x) => x.textContent));
    assert.deepStrictEqual(order, ['MIDI monitor', '✕']);
    await until('the native subtitle', async () => (await modal.locator('.ctrl-modal__sub').textContent())
      === 'Plug in your controller — Select → Map → Test. Controllers are read natively by ALSA.');
    assert.strictEqual((await modal.locator('.ctrl-steps li').first().textContent()).replace(/\s+/g, ' '), '1 MIDI ready (native)');
    // No browser's words: the program is no browser.
    await until('the desktop words', async () => !/browser|Chrome or Edge/i.test(await modal.innerText()), 10000)
      .catch(async (e) => { throw new Error(e.message + ': ' + (await modal.innerText()).split('\n').filter((l) => /browser|Chrome or Edge/i.test(l)).join(' | ')); });
    await modal.locator('[role="tab"]', { hasText: 'Diagnostics' }).click();
    await until('the native MIDI facts', async () => (await modal.locator('.ctrl-dl dt').allTextContents()).includes('MIDI (native ALSA)'));
    await modal.locator('[data-act="ctrl-close"]').click();
    assert.strictEqual(await modal.count(), 0);
  }
  assert.deepStrictEqual(errors, []);
});

test('on a computer without MIDI the panel\'s first step speaks of the computer, not of a browser', { skip: unavailable({ headless: true }) || (fs.existsSync('/dev/snd/seq') && 'this computer has an ALSA sequencer') }, async (t) => {
  // The machine's own MIDI, which this one lacks: MIDI never gets ready.
  const { program, page, errors } = await openDesktopProgram(t, { env: { VANTZ_MIDI: '' } });
  await page.setViewportSize({ width: 1440, height: 900 });
  await openStudio(page, program.origin);
  await page.click('[data-el="nav-settings"]');
  await page.click('[data-el="controllers-settings"] [data-act="open-controllers"]');
  const modal = page.locator('.vantz-controllers-modal');
  await modal.locator('[data-el="ctrl-browser-status"]').waitFor();
  const words = await until('the desktop\'s first step', async () => { const w = await modal.innerText(); return /1 · Turn on MIDI/.test(w) ? w : null; }, 10000);
  assert.doesNotMatch(words, /browser|Chrome or Edge/i);
  assert.deepStrictEqual(errors, []);
});
