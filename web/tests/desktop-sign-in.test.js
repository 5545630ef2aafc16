'use strict';
// Signing in where no secret store answers (no session bus at all, as over
// SSH or under a bare window manager): the headless program in Chromium
// signs in through the stand-in's approval page, the studio opens with the
// notice that the sign-in will not be remembered, the web service's calls
// carry the token, and after a restart nobody is signed in and no token was
// ever written under the program's home.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { launch } = require('./support/browser');
const { startServedProgram, unavailable, approveSignIn } = require('./support/served-program');
const { until } = require('./support/until');
const { skipFirstRun } = require('./support/first-run');

// Every file below `dir` whose bytes hold a token of the stand-in's shape.
function filesWithTokens(dir) {
  const found = [];
  const walk = (d) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      const p = path.join(d, e.name);
      if (e.isDirectory()) walk(p);
      else if (e.isFile() && /(?:rt|at)-[0-9a-f]{48}/.test(fs.readFileSync(p).toString('latin1'))) found.push(p);
    }
  };
  walk(dir);
  return found;
}

test('sign-in without a secret store lasts for the run only', { skip: unavailable({ headless: true }), timeout: 120000 }, async (t) => {
  let program = await startServedProgram({ headless: true, secretStore: false });
  const home = program.home;
  const browser = await launch(program.browserArgs);
  t.after(async () => {
    await browser.close();
    await program.stop();
    fs.rmSync(home, { recursive: true, force: true });
  });
  const page = await browser.newPage();
  await page.addInitScript(program.shim);
  await skipFirstRun(page);

  await page.goto(program.origin + '/');
  await page.click('#sign-in');
  const approveUrl = await until('the sign-in to start', async () => {
    const st = await (await program.call('/__desktop/auth/status')).json();
    return st.signIn.active && st.signIn.approveUrl;
  });
  await approveSignIn(approveUrl);
  await page.waitForURL(/\/online\//, { timeout: 20000 });
  await page.waitForFunction(() => window.__vantzStudio && window.__vantzStudio._mountGen > 0, null, { timeout: 20000 });

  const notice = await page.waitForSelector('#vtd-session-only', { timeout: 10000 });
  assert.match(await notice.textContent(), /^You're signed in until Vantz Tolve DJ ends: the system's secret store didn't answer/);
  const status = await (await program.call('/__desktop/auth/status')).json();
  assert.deepStrictEqual([status.signedIn, status.sessionOnly, status.signIn.error], [true, true, null]);
  // The forwarding sends this run's access token: the service grants access.
  const access = await page.evaluate(async () => {
    const r = await fetch('/api/online/status');
    return { status: r.status, body: await r.json() };
  });
  assert.deepStrictEqual([access.status, access.body.access], [200, 'granted'], JSON.stringify(access));
  await page.click('#vtd-session-only [data-vtd-dismiss]');
  assert.strictEqual(await page.$('#vtd-session-only'), null);

  await program.stop({ keepHome: true });
  program = await startServedProgram({ headless: true, secretStore: false, home });
  const after = await (await program.call('/__desktop/auth/status')).json();
  assert.deepStrictEqual([after.signedIn, after.sessionOnly], [false, false]);
  assert.deepStrictEqual(filesWithTokens(home), []);
});
