'use strict';
// The start page in Chromium against a stub of the native sign-in routes.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const { launch } = require('./support/browser');
const { startStub, WEB_ROOT } = require('./support/stub-server');

const SITE = 'https://www.vantztolve.example';

test('return address: only same-site paths are kept', () => {
  const ctx = { window: {}, URLSearchParams };
  vm.runInNewContext(fs.readFileSync(path.join(WEB_ROOT, 'home.js'), 'utf8'), ctx);
  const { safeReturnAddress, readQuery } = ctx.window.VantzHome;
  const cases = [
    [null, '/online/'],
    ['', '/online/'],
    ['//evil.example/x', '/online/'],
    ['/\\evil.example', '/online/'],
    ['/x?next=https://evil.example', '/online/'],
    ['online/', '/online/'],
    ['https://evil.example/', '/online/'],
    ['/online/?deck=2', '/online/?deck=2'],
    ['/online/mobile/', '/online/mobile/'],
  ];
  for (const [input, want] of cases) assert.strictEqual(safeReturnAddress(input), want, String(input));
  assert.deepStrictEqual(
    { ...readQuery('?signin=1&return=%2Fonline%2F%3Fa%3D1') },
    { openedToSignIn: true, returnAddress: '/online/?a=1' });
  assert.strictEqual(readQuery('?signup=1').openedToSignIn, true);
  assert.strictEqual(readQuery('?signin=0').openedToSignIn, false);
});

// A steerable sign-in: `auth` is what /__desktop/auth/status answers.
function signInStub(auth, extra = {}) {
  return startStub({
    'GET /__desktop/info': () => ({ app: 'Vantz Tolve DJ', version: '1.0.11', site: SITE, deviceId: 'x', spike: false }),
    'GET /__desktop/auth/status': () => auth.status(),
    'POST /__desktop/auth/start': () => auth.start(),
    'POST /__desktop/auth/reopen': () => ({ opened: auth.reopened !== false }),
    'POST /__desktop/auth/cancel': () => { auth.cancel(); return { ok: true }; },
    'POST /__desktop/auth/signout': () => { auth.signOut(); return { ok: true }; },
    'POST /__desktop/open-external': () => ({ ok: true }),
    ...extra,
  });
}

function fakeAuth(initial = {}) {
  const a = {
    signedIn: false,
    user: null,
    signIn: { active: false, userCode: null, approveUrl: null, error: null, browserOpened: false },
    startAnswer: null,
    ...initial,
  };
  a.status = () => ({ signedIn: a.signedIn, user: a.user, signIn: a.signIn });
  a.start = () => {
    if (a.startAnswer) return a.startAnswer;
    a.signIn = { active: true, userCode: 'WXYZ-2345', approveUrl: `${SITE}/device?code=WXYZ-2345`, error: null,
      browserOpened: a.browserOpened !== false };
    return { userCode: a.signIn.userCode, approveUrl: a.signIn.approveUrl, browserOpened: a.signIn.browserOpened };
  };
  a.approve = () => {
    a.signedIn = true;
    a.user = { username: 'djvantz', email: null, name: null };
    a.signIn = { active: false, userCode: null, approveUrl: null, error: null, browserOpened: false };
  };
  a.cancel = () => { a.signIn = { ...a.signIn, active: false }; };
  a.signOut = () => { a.signedIn = false; a.user = null; };
  return a;
}

const visible = (page) => page.evaluate(() =>
  ['loading', 'signed-out', 'waiting', 'signed-in'].filter((id) => !document.getElementById(id).hidden));

test('start page', async (t) => {
  const browser = await launch();
  t.after(() => browser.close());

  async function open(auth, query = '', extra = {}) {
    const stub = await signInStub(auth, extra);
    t.after(() => stub.close());
    const page = await browser.newPage();
    t.after(() => page.close());
    await page.goto(`${stub.origin}/${query}`);
    return { page, stub };
  }

  await t.test('signed out: the sign-in view and the version line', async () => {
    const { page } = await open(fakeAuth());
    await page.waitForFunction(() => !document.getElementById('signed-out').hidden);
    assert.deepStrictEqual(await visible(page), ['signed-out']);
    await page.waitForFunction(() => document.getElementById('version').textContent !== '');
    assert.strictEqual(await page.textContent('#version'), 'Vantz Tolve DJ 1.0.11');
    assert.strictEqual(await page.isHidden('#error'), true);
    assert.strictEqual(await page.title(), 'Vantz Tolve DJ');
  });

  await t.test('sign-in through the browser opens the studio once approval arrives', async () => {
    const auth = fakeAuth({ browserOpened: false });
    const { page, stub } = await open(auth, '?return=%2Fonline%2F%3Fdeck%3D2');
    await page.click('#sign-in');
    await page.waitForFunction(() => !document.getElementById('waiting').hidden);
    assert.strictEqual(await page.textContent('#user-code'), 'WXYZ-2345');
    // The browser did not open: the notice carries the approval address.
    assert.strictEqual(await page.isVisible('#no-browser'), true);
    assert.strictEqual(await page.getAttribute('#approve-link', 'href'), `${SITE}/device?code=WXYZ-2345`);
    assert.strictEqual(await page.getAttribute('#approve-link', 'rel'), 'noopener');
    // Copy link says what it did, and the link is there to paste.
    await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: stub.origin });
    await page.click('#copy-link');
    await page.waitForSelector('#copy-said', { state: 'visible' });
    assert.strictEqual(await page.textContent('#copy-said'), "Link copied: paste it into your browser's address bar.");
    assert.strictEqual(await page.evaluate(() => navigator.clipboard.readText()), `${SITE}/device?code=WXYZ-2345`);
    const start = stub.calls('POST /__desktop/auth/start')[0];
    assert.strictEqual(start.body, '{}');
    assert.strictEqual(start.headers['content-type'], 'application/json');
    auth.approve();
    await page.waitForURL(/\/online\/\?deck=2$/);
    await page.waitForTimeout(1500);
    assert.strictEqual(stub.calls('GET /online/').length, 1);
  });

  await t.test('browser opened, or no address: the notice stays hidden', async () => {
    for (const signIn of [
      { active: true, userCode: 'AAAA-BBBB', approveUrl: `${SITE}/d`, error: null, browserOpened: true },
      { active: true, userCode: null, approveUrl: null, error: null, browserOpened: false },
    ]) {
      const { page } = await open(fakeAuth({ signIn }));
      await page.waitForFunction(() => !document.getElementById('waiting').hidden);
      assert.strictEqual(await page.isHidden('#no-browser'), true);
      assert.strictEqual(await page.textContent('#user-code'), signIn.userCode || '····-····');
    }
  });

  await t.test('a sign-in still active at load shows its code and polls', async () => {
    const auth = fakeAuth({ signIn: { active: true, userCode: 'KEEP-CODE', approveUrl: null, error: null, browserOpened: true } });
    const { page, stub } = await open(auth);
    await page.waitForFunction(() => !document.getElementById('waiting').hidden);
    assert.strictEqual(await page.textContent('#user-code'), 'KEEP-CODE');
    await page.waitForTimeout(2300);
    assert.ok(stub.calls('GET /__desktop/auth/status').length >= 3);
    // The stub's cancel route ends the sign-in; a poll cannot hide the
    // button before the click.
    await page.click('#cancel');
    await page.waitForFunction(() => !document.getElementById('signed-out').hidden);
    assert.strictEqual(stub.calls('POST /__desktop/auth/cancel').length, 1);
  });

  await t.test('failures to start show the native text or the page own', async () => {
    const cases = [
      [{ status: 503, body: { error: "You're offline. Connect to the internet to sign in." } },
        "You're offline. Connect to the internet to sign in."],
      [{ status: 502, body: 'not json' }, "Couldn't start sign-in."],
    ];
    for (const [answer, text] of cases) {
      const { page } = await open(fakeAuth({ startAnswer: answer }));
      await page.click('#sign-in');
      await page.waitForFunction(() => !document.getElementById('error').hidden);
      assert.strictEqual(await page.textContent('#error'), text);
      assert.strictEqual(await page.isEnabled('#sign-in'), true);
      assert.deepStrictEqual(await visible(page), ['signed-out']);
    }
  });

  await t.test('a status that cannot be read leaves the sign-in usable', async () => {
    const { page } = await open(fakeAuth(), '', { 'GET /__desktop/auth/status': () => ({ status: 500, body: {} }) });
    await page.waitForFunction(() => !document.getElementById('error').hidden);
    assert.strictEqual(await page.textContent('#error'), "Couldn't read the sign-in state.");
    assert.deepStrictEqual(await visible(page), ['signed-out']);
  });

  await t.test('a native sign-in error shows on the error line', async () => {
    const signIn = { active: false, userCode: null, approveUrl: null, error: 'Sign-in timed out.', browserOpened: false };
    const { page } = await open(fakeAuth({ signIn }));
    await page.waitForFunction(() => !document.getElementById('error').hidden);
    assert.strictEqual(await page.textContent('#error'), 'Sign-in timed out.');
    assert.deepStrictEqual(await visible(page), ['signed-out']);
  });

  await t.test('the ASIO credit stands only where an ASIO driver is installed', async () => {
    const cases = [
      [[{ id: 'alsa:default', name: 'System default', kind: 'wasapi' }], false],
      [[{ id: 'alsa:default', name: 'System default', kind: 'wasapi' }, { id: 'asio:one', name: 'Interface One', kind: 'asio' }], true],
    ];
    for (const [devices, shown] of cases) {
      const { page } = await open(fakeAuth(), '', { 'GET /__desktop/audio/devices': () => ({ devices }) });
      // The devices answer has arrived, and a frame has passed since.
      await page.waitForFunction(() => performance.getEntriesByType('resource').some((e) => e.name.endsWith('/__desktop/audio/devices') && e.responseEnd > 0));
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      assert.strictEqual(await page.isVisible('text=ASIO is a registered trademark'), shown, JSON.stringify(devices));
    }
  });

  await t.test('signed in: welcome, studio, sign-out', async () => {
    const auth = fakeAuth({ signedIn: true, user: { username: 'djvantz' } });
    const { page, stub } = await open(auth);
    await page.waitForFunction(() => !document.getElementById('signed-in').hidden);
    assert.strictEqual(await page.textContent('#signed-in h1'), 'Welcome back, djvantz');
    await page.click('#sign-out');
    await page.waitForFunction(() => !document.getElementById('signed-out').hidden);
    assert.strictEqual(stub.calls('POST /__desktop/auth/signout').length, 1);

    const nameless = await open(fakeAuth({ signedIn: true, user: null }));
    await nameless.page.waitForFunction(() => !document.getElementById('signed-in').hidden);
    assert.strictEqual(await nameless.page.textContent('#signed-in h1'), 'Welcome back');
    await nameless.page.click('#open-studio');
    await nameless.page.waitForURL(/\/online\/$/);
  });

  await t.test('opened to sign in while signed in: straight to the return address', async () => {
    for (const [query, want] of [
      ['?signin=1&return=%2Fonline%2Fmobile%2F', /\/online\/mobile\/$/],
      ['?signin=1&return=%2F%2Fevil.example%2F', /127\.0\.0\.1:\d+\/online\/$/],
    ]) {
      const { page } = await open(fakeAuth({ signedIn: true, user: { username: 'x' } }), query);
      await page.waitForURL(want);
    }
  });

  await t.test('create a free account asks the native side to open the sign-up page', async () => {
    const { page, stub } = await open(fakeAuth());
    await page.waitForFunction(() => !document.getElementById('signed-out').hidden);
    await page.click('#create');
    for (let i = 0; i < 50 && !stub.calls('POST /__desktop/open-external').length; i++) await page.waitForTimeout(50);
    const call = stub.calls('POST /__desktop/open-external')[0];
    assert.ok(call);
    assert.deepStrictEqual(JSON.parse(call.body), { url: `${SITE}/?signup=1` });
    assert.deepStrictEqual(await visible(page), ['signed-out']);
  });

  await t.test('reopen that fails shows the notice', async () => {
    const auth = fakeAuth();
    auth.reopened = false;
    auth.signIn = { active: true, userCode: 'AAAA-BBBB', approveUrl: `${SITE}/d`, error: null, browserOpened: true };
    const { page } = await open(auth);
    await page.waitForFunction(() => !document.getElementById('waiting').hidden);
    assert.strictEqual(await page.isHidden('#no-browser'), true);
    await page.click('#reopen');
    await page.waitForSelector('#no-browser', { state: 'visible' });
  });
});
