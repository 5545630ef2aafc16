'use strict';
// The audio setup dialog in Chromium over a fake live runtime and studio
// engine: its texts shown as text, the browser's master-only setup and its
// undo, and a package with no audio profile.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { WEB_ROOT } = require('./support/stub-server');
const { launch } = require('./support/browser');

const FILES = ['online/js/controllers/controller-audio.js', 'online/js/controller-tools/audio-setup.js'];

function fakes() {
  const audio = { audioSchemaVersion: 1, outputs: { master: [1, 2], headphones: [3, 4] }, device: { names: ['DDJ-FLX4'] } };
  const header = (displayName) => ({ manufacturer: 'Pioneer', model: 'DDJ-FLX4', displayName });
  const packages = {
    flx: { package: header('<b>FLX4</b> & co'), audio },
    bare: { package: header('Plain Pad'), audio: null },
  };
  window.VantzControllerLive = { getPackage: async (id) => packages[id], isPerforming: () => false };
  const engine = {
    masterDeviceId: null,
    ctx: { setSinkId: async () => {}, destination: { maxChannelCount: 2 } },
    async setMasterDevice(id) { this.masterDeviceId = id || null; return { ok: true }; },
  };
  window.__vantzStudio = { engine };
  Object.defineProperty(navigator, 'mediaDevices', { configurable: true, value: {
    enumerateDevices: async () => [
      { kind: 'audiooutput', deviceId: 'default', label: 'Default' },
      { kind: 'audiooutput', deviceId: 'pc', label: 'Speakers (Realtek)' },
      { kind: 'audiooutput', deviceId: 'flx', label: 'DDJ-FLX4' },
      { kind: 'audioinput', deviceId: 'mic', label: 'DDJ-FLX4 Mic' }],
  } });
}

test('the dialog shows the profile as text, sets the browser\'s master only, and undoes it', async () => {
  const browser = await launch();
  try {
    const p = await browser.newPage();
    await p.goto('about:blank');
    await p.evaluate(fakes);
    for (const f of FILES) await p.addScriptTag({ content: fs.readFileSync(path.join(WEB_ROOT, f), 'utf8') });
    const read = () => p.evaluate(() => {
      const d = document.querySelector('.vantz-audio-setup');
      return d && {
        sub: d.querySelector('.vantz-audio-setup__sub').textContent,
        markup: !!d.querySelector('b'),
        body: [...d.querySelectorAll('.vantz-audio-setup__body p')].map((x) => x.textContent),
        result: d.querySelector('.vantz-audio-setup__result').textContent,
        buttons: [...d.querySelectorAll('button')].filter((b) => !b.hidden).map((b) => [b.textContent, b.disabled]),
      };
    });
    await p.evaluate(() => window.VantzAudioSetup.open({ packageId: 'flx' }));
    const shown = await read();
    assert.deepStrictEqual([shown.sub, shown.markup], ['<b>FLX4</b> & co', false]);
    assert.strictEqual(shown.body[0], 'Recommended for <b>FLX4</b> & co:');
    assert.ok(shown.body.includes('Advanced controller headphone routing requires Vantz Tolve Desktop.'));
    assert.deepStrictEqual(shown.buttons, [['Close', false], ['Undo', true], ['Use Recommended Audio Setup', false]]);

    await p.click('[data-audio-setup="Use Recommended Audio Setup"]');
    await p.waitForFunction(() => /Master now plays/.test(document.querySelector('.vantz-audio-setup__result').textContent));
    assert.strictEqual((await read()).result,
      'Master now plays through DDJ-FLX4 (outputs 1-2). Advanced controller headphone routing requires Vantz Tolve Desktop.');
    assert.strictEqual(await p.evaluate(() => window.__vantzStudio.engine.masterDeviceId), 'flx');

    await p.click('[data-audio-setup="Undo"]');
    await p.waitForFunction(() => /previous audio settings/.test(document.querySelector('.vantz-audio-setup__result').textContent));
    assert.strictEqual(await p.evaluate(() => window.__vantzStudio.engine.masterDeviceId), null);

    await p.evaluate(() => window.VantzAudioSetup.open({ packageId: 'bare' }));
    const bare = await read();
    assert.strictEqual(await p.evaluate(() => document.querySelectorAll('.vantz-audio-setup').length), 1, 'one dialog at a time');
    assert.deepStrictEqual(bare.body, ['No built-in audio profile for this controller.', 'Choose your sound output in Settings → Audio.']);
    assert.deepStrictEqual(bare.buttons, [['Close', false]]);
    await p.click('[data-audio-setup="Close"]');
    assert.strictEqual(await read(), null);
  } finally {
    await browser.close();
  }
});
