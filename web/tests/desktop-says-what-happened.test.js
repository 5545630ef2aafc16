'use strict';
// What the desktop studio says when it hands something to the desktop, in
// the headless program (its web-view shim, the real native side) at
// 1440 x 900 in the shipped skin. The desktop's opener is a script of the
// test's that notes what it was given and, when told to, fails as xdg-open
// does on a desktop with no program for it: the recorder's Open folder names
// the folder it asked to be shown, and says when nothing opened it; My
// Dashboard says whether a browser opened it; Settings
// keeps the scratch engine's raw lines under a details switch.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { openStudio } = require('./support/studio-stub');
const { unavailable } = require('./support/served-program');
const { openDesktopProgram } = require('./support/desktop-studio');
const { until } = require('./support/until');

test('the desktop studio says what happened to what it handed the desktop', { skip: unavailable({ headless: true }), timeout: 180000 }, async (t) => {
  const bin = fs.mkdtempSync(path.join(os.tmpdir(), 'vt-opener-'));
  t.after(() => fs.rmSync(bin, { recursive: true, force: true }));
  const log = path.join(bin, 'opened.txt');
  const fail = path.join(bin, 'fail');
  fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${log}'\n[ -f '${fail}' ] && exit 3\nexit 0\n`, { mode: 0o755 });
  const opened = () => (fs.existsSync(log) ? fs.readFileSync(log, 'utf8').split('\n').filter(Boolean) : []);
  const { program, page, errors } = await openDesktopProgram(t, { env: { PATH: bin + ':' + process.env.PATH } });
  await page.setViewportSize({ width: 1440, height: 900 });
  await openStudio(page, program.origin);
  const status = () => page.evaluate(() => __vantzStudio.statusMsg);

  await t.test('Open folder names the folder it asked to be shown, and says when nothing opened it', async () => {
    await page.locator('[data-act="rec-open"]:visible').first().click();
    const button = page.locator('[data-vtd-rec="open"]:visible').first();
    await button.waitFor({ timeout: 20000 });
    const folder = await page.evaluate(() => VantzDesktopRecorder.info().folder);
    await button.click();
    // The sign-in's approval address went to it first.
    await until('the opener given the folder', () => opened().includes(folder), 20000);
    await until('the answer said', async () => /^Asked your file manager/.test(await status()), 20000);
    assert.strictEqual(await status(), 'Asked your file manager to show the recordings folder ' + folder);

    fs.writeFileSync(fail, '');
    await button.click();
    await until('the failure said', async () => /^No file manager opened/.test(await status()), 30000)
      .catch(async (e) => { throw new Error(e.message + ': ' + await status()); });
    assert.match(await status(), new RegExp('^No file manager opened the recordings folder ' + folder.replace(/[.*+?^${}()|[\]\\]/g, '\\$&') + ': .+'));
  });

  await t.test('My Dashboard says whether a browser opened it, and the studio stays', async () => {
    const link = page.locator('a.dashboard-cta:visible').first();
    const cases = [
      // The opener still fails, as the last case left it.
      { fails: true, said: /^No web browser opened your dashboard\. Its address: http\S+\/dashboard\/$/ },
      { fails: false, said: /^Your dashboard opened in your web browser\.$/ },
    ];
    for (const c of cases) {
      if (!c.fails) fs.rmSync(fail, { force: true });
      const asked = opened().length;
      await link.click();
      await until('the answer said', async () => c.said.test(await status()), 20000)
        .catch(async (e) => { throw new Error(e.message + ': ' + await status()); });
      assert.deepStrictEqual(opened().slice(asked).map((u) => new URL(u).pathname), ['/dashboard/']);
      assert.match(page.url(), /\/online\//);
    }
  });

  await t.test('Settings keeps the scratch engine\'s raw lines under a details switch', async () => {
    await page.click('[data-el="nav-settings"]');
    const card = page.locator('[data-el="settings-panel"] [data-el="scratch-diag"]').locator('xpath=ancestor::section[1]');
    await card.waitFor({ timeout: 20000 });
    assert.doesNotMatch(await card.innerText(), /Worklet|Shared memory|RELEASED/);
    await card.locator('summary', { hasText: 'Scratch engine details' }).click();
    await until('the details drawn', async () => /Worklet ready/.test(await card.innerText()), 20000);
  });
  assert.deepStrictEqual(errors, []);
});
