'use strict';
// The real program without a window, driven from Chromium: its embedded start
// page through the scheme, and web messages to and from its native side.
const test = require('node:test');
const assert = require('node:assert');
const { launch } = require('./support/browser');
const { startProgram, programPath } = require('./support/program');

test('headless program', { skip: !programPath() && 'the program is not built' }, async (t) => {
  const program = await startProgram();
  const browser = await launch();
  t.after(async () => {
    await browser.close();
    assert.strictEqual(await program.stop(), 0);
  });
  const page = await browser.newPage();
  await page.addInitScript(program.shim);

  await t.test('the start page comes from the embedded files', async () => {
    await page.goto(`${program.origin}/`);
    assert.strictEqual(await page.title(), 'Vantz Tolve DJ');
    // The program's own sign-in routes answer: signed out, and no error shown.
    await page.waitForFunction(() => !document.getElementById('signed-out').hidden);
    assert.strictEqual(await page.textContent('#error'), '');
  });

  await t.test('a clock ping is answered by the native side', async () => {
    const answer = await page.evaluate(() => new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('no answer')), 5000);
      window.chrome.webview.addEventListener('message', (e) => {
        if (e.data && e.data.vantzMidi) { clearTimeout(timer); resolve(e.data.vantzMidi); }
      });
      window.chrome.webview.postMessage({ vantzMidiClock: 41 });
    }));
    assert.strictEqual(answer.clock, 41);
    assert.strictEqual(typeof answer.t, 'number');
    assert.ok(answer.t > 0);
  });
});
