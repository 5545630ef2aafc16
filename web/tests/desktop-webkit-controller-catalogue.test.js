'use strict';
// test-group: alone
// The real program's WebKitGTK page with a fresh profile, signed in to a web
// service whose controller catalogue does not answer: the live runtime falls
// back to the catalogue the program carries, and trusts it (the build signed
// it with the key it embeds).
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { startWebKitProgram, unavailable } = require('./support/webkit-program');
const { approveSignIn, webServiceOrigin } = require('./support/served-program');
const { until } = require('./support/until');

test('without the service\'s catalogue the desktop page uses the signed carried one', { skip: unavailable(), timeout: 240000 }, async (t) => {
  const program = await startWebKitProgram();
  t.after(() => program.stop());
  const d = program.driver;

  // Only this device's catalogue routes go offline: other tests share the stand-in.
  const deviceFile = path.join(program.home, 'data', 'com.vantztolve.dj', 'device.json');
  const deviceId = await until('the device id', () => fs.existsSync(deviceFile) && JSON.parse(fs.readFileSync(deviceFile, 'utf8')).deviceId, 30000);
  const steered = await fetch(webServiceOrigin() + '/test/controllers/catalogue', {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ deviceId, offline: true }),
  });
  assert.strictEqual(steered.status, 200);

  await d.waitFor('the sign-in page', () => /Sign in to Vantz Tolve DJ/.test(document.body.innerText), 30000);
  await d.clickText('Sign in with your browser');
  const approveUrl = await until('the system browser', () => program.opened().find((u) => u.includes('/desktop/approve')));
  await approveSignIn(approveUrl);
  await d.waitFor('the studio', () => !!(window.__vantzStudio && window.__vantzStudio._mountGen > 0 && window.VantzControllerLive), 30000);

  const info = await d.run(async () => {
    const i = await VantzControllerLive.checkForUpdates();
    return { signature: i.signature, source: i.source, packages: i.packages };
  });
  assert.deepStrictEqual(info, { signature: 'signed', source: 'bundled', packages: 4 });

  // WebKitGTK has no WebHID: a HID controller is told it needs a browser that has.
  assert.deepStrictEqual(await d.run(() => VantzHidTransport.detect()),
    { available: false, reason: 'no-webhid', message: 'This controller needs Vantz Tolve Desktop or a browser with WebHID' });
});
