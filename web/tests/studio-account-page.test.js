'use strict';
// The studio's account side: in Chromium over the program and the web
// service's stand-in, a new account's feature tour, first mix with its demo
// songs (which have a beat) ticking each step of the blend as it is played,
// and a published announcement; the stand-in's machine-state routes,
// answered to its administrator only (the desktop program itself refuses
// them, so the page meets them only as the web service's page); over the
// loopback stub playing that service, an administrator's pending machine
// state, applied once, logged and cleared, and the live mirror after a save.
const test = require('node:test');
const assert = require('node:assert');
const crypto = require('node:crypto');
const { launch } = require('./support/browser');
const { openStudio, stubbedPage, holdSessionRead, waitRestored, ADMIN, GRANTED } = require('./support/studio-stub');
const { startServedProgram, startWebService, unavailable, webServiceOrigin } = require('./support/served-program');
const { until } = require('./support/until');

const standIn = async (p, body) => {
  const res = await fetch(webServiceOrigin() + p, body === undefined ? {} : {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
  });
  if (!res.ok) throw new Error(p + ' answered ' + res.status + ' ' + await res.text());
  return res.json();
};

// Plays the open tour's video, muted, once a frame of it is decoded, until
// its time runs: answers its picture's size and what the tour says.
async function playTour(page) {
  const video = '[data-el="feature-tour"] video';
  await page.waitForFunction((css) => document.querySelector(css).readyState >= 2, video, { timeout: 20000 });
  await page.evaluate((css) => { const v = document.querySelector(css); v.muted = true; return v.play(); }, video);
  await page.waitForFunction((css) => document.querySelector(css).currentTime > 0.5, video, { timeout: 20000 });
  return page.evaluate((css) => {
    const v = document.querySelector(css);
    return { width: v.videoWidth, height: v.videoHeight, status: document.querySelector('[data-el="feature-tour-status"]').hidden ? '' : 'shown' };
  }, video);
}

async function studioFor(t, approval, before) {
  const program = await startServedProgram();
  await program.signIn(approval);
  const account = () => standIn('/test/devices/' + program.deviceId() + '/account');
  if (before) await before(program);
  const browser = await launch(program.browserArgs);
  t.after(async () => { await browser.close(); await program.stop(); });
  const page = await browser.newPage();
  await page.setViewportSize({ width: 1440, height: 900 });
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await openStudio(page, program.origin);
  return { program, page, errors, account };
}

test('a new account: the feature tour, the first mix and an announcement', { skip: unavailable(), timeout: 180000 }, async (t) => {
  const { page, errors, account } = await studioFor(t, { firstRun: true }, (program) => standIn('/test/devices/' + program.deviceId() + '/announcements', {
    announcements: [{ id: 'new-effects', title: 'New effects', body: 'Three new echoes.' }, { id: 'older', title: 'Older news', whatsNew: true }],
  }));

  await t.test('the tour opens by itself and plays its video; closing it marks it seen', async () => {
    await page.waitForSelector('[data-el="feature-tour"]:not([hidden]) video', { timeout: 20000 });
    assert.deepStrictEqual(await playTour(page), { width: 320, height: 180, status: '' });
    await page.click('[data-el="feature-tour"] [data-tour="close"]');
    await until('the tour marked seen', async () => (await account()).featureTourSeen === true);
  });

  await t.test('the first mix puts its two demo songs on decks 1 and 2; hiding it is kept', async () => {
    await page.waitForSelector('[data-el="first-mix"]:not([hidden])', { timeout: 20000 });
    await page.click('[data-el="first-mix"] [data-fm="load"]');
    await page.waitForFunction(() => ['deck1', 'deck2'].every((d) => window.__vantzStudio.engine.deck(d).loaded), null, { timeout: 30000 });
    const titles = await page.evaluate(() => ['deck1', 'deck2'].map((d) => window.__vantzStudio.engine.snapshot().decks[d].title));
    assert.deepStrictEqual(titles.map((x) => /Demo Groove|Demo Lift/.test(x)), [true, true], JSON.stringify(titles));
    await until('the load step kept', async () => (await account()).firstMix.tracks.includes('load'));
    // Songs with a beat: each deck finds its tempo, so SYNC has one to match.
    const bpms = await until('the demo songs\' tempo', () => page.evaluate(() => {
      const b = ['deck1', 'deck2'].map((d) => __vantzStudio.engine.deck(d).bpm);
      return b.every((x) => x > 0) ? b : null;
    }), 60000);
    assert.ok(Math.abs(bpms[0] - 124) < 1 && Math.abs(bpms[1] - 126) < 1, JSON.stringify(bpms));
    // The blend as the panel asks for it, each step ticked as it is done.
    const ticked = () => page.$$eval('[data-el="first-mix"] li.is-done', (li) => li.length);
    const press = (act, deck) => page.locator(`[data-act="${act}"][data-deck="${deck}"]:visible`).first().click();
    const steps = [
      () => press('toggle-play', 'deck1'),
      () => press('sync', 'deck2'),
      () => press('toggle-play', 'deck2'),
      () => page.locator('[data-el="crossfader"]:visible').first().fill('1'),
      () => press('toggle-play', 'deck1'),
    ];
    for (const [i, step] of steps.entries()) {
      await step();
      await until(`step ${i + 2} ticked`, async () => (await ticked()) === i + 2, 20000)
        .catch(async (e) => { throw new Error(e.message + ': ' + await page.textContent('[data-el="first-mix"]')); });
    }
    await until('the first mix kept as done', async () => { const f = (await account()).firstMix; return f.done && f.tracks.length === 6; });
    await page.click('[data-el="first-mix"] [data-fm="hide"]');
    await until('the first mix hidden', async () => (await account()).firstMix.hidden === true);
  });

  await t.test('an active announcement shows once as a banner and its dismissal reaches the service', async () => {
    await page.waitForSelector('[data-el="announcement"]', { timeout: 20000 });
    assert.match(await page.textContent('[data-el="announcement"]'), /New effects/);
    await page.click('[data-el="announcement"] [data-ann="dismiss"]');
    await until('the dismissal', async () => {
      const a = (await account()).announcements.find((x) => x.id === 'new-effects');
      return a.events.includes('displayed') && a.events.includes('dismiss') && a.read;
    });
    assert.strictEqual(await page.$('[data-el="announcement"]'), null);
  });

  assert.deepStrictEqual(errors, []);
});

// Signs a made-up device in at the stand-in as a program would, approved
// as `role`; answers its access token and device id.
async function standInToken(role) {
  const verifier = crypto.randomBytes(32).toString('base64url');
  const deviceId = 'test-device-' + crypto.randomBytes(6).toString('hex');
  const started = await (await fetch(webServiceOrigin() + '/api/desktop/auth/start', {
    method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ codeChallenge: crypto.createHash('sha256').update(verifier).digest('base64url'), codeChallengeMethod: 'S256',
      redirectUri: 'http://127.0.0.1:9/callback', deviceId }),
  })).json();
  const form = new URLSearchParams({ request: started.requestId });
  if (role === 'admin') form.set('role', 'admin');
  const approved = await fetch(webServiceOrigin() + '/desktop/approve', { method: 'POST', redirect: 'manual', body: form });
  const code = new URL(approved.headers.get('location')).searchParams.get('code');
  const tokens = await (await fetch(webServiceOrigin() + '/api/desktop/auth/token', {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ code, codeVerifier: verifier }),
  })).json();
  return { token: tokens.accessToken, deviceId };
}

test('the stand-in\'s machine-state routes answer its administrator only', { skip: unavailable() }, async () => {
  await startWebService();
  const admin = await standInToken('admin');
  const dj = await standInToken('dj');
  await standIn('/test/devices/' + admin.deviceId + '/pending-restore', { snapshotId: 'snap-9', name: 'Late Set', state: { interface: { deckCount: 4 } } });
  const call = async (who, method, p, body) => {
    const headers = { 'Content-Type': 'application/json' };
    if (who) headers.Authorization = 'Bearer ' + who.token;
    const res = await fetch(webServiceOrigin() + '/api/admin/machine-state/' + p, { method, headers, body: body && JSON.stringify(body) });
    return [res.status, await res.json()];
  };
  const routes = [['GET', 'pending-restore'], ['POST', 'live', { state: { decks: {} }, machineLabel: 'test' }],
    ['POST', 'snap-9/restore-log', { restoreMode: 'full', success: true, warnings: [], missingFiles: [], failedComponents: [], appVersion: null }],
    ['DELETE', 'pending-restore']];
  for (const [method, p, body] of routes) {
    assert.strictEqual((await call(null, method, p, body))[0], 401, method + ' ' + p);
    assert.strictEqual((await call(dj, method, p, body))[0], 403, method + ' ' + p);
  }
  const [status, first] = await call(admin, 'GET', 'pending-restore');
  assert.deepStrictEqual([status, first.pending.snapshotId, first.pending.name, first.pending.restoreMode], [200, 'snap-9', 'Late Set', 'full']);
  for (const [method, p, body] of routes.slice(1)) assert.strictEqual((await call(admin, method, p, body))[0], 200, method + ' ' + p);
  assert.deepStrictEqual(await call(admin, 'GET', 'pending-restore'), [200, { pending: null }]);
  const account = await standIn('/test/devices/' + admin.deviceId + '/account');
  assert.deepStrictEqual([account.livePosts, account.restoreLogs.map((l) => l.snapshotId)], [1, ['snap-9']]);
});

test('an administrator\'s pending machine state is applied once, logged and cleared; a save mirrors the studio', { timeout: 120000 }, async (t) => {
  let pending = {
    snapshotId: 'snap-1', name: 'Club Night', restoreMode: 'full',
    state: { interface: { theme: 'midnightBlue', deckCount: 4 }, mixer: { crossfader: 0.25, masterVolume: 'unreadable' },
      decks: { deck3: { trackId: 't-gone', title: 'Gone Song', fileName: 'Gone Song.wav' } } },
  };
  const { stub, page, errors } = await stubbedPage(t, {
    'GET /api/online/status': () => ADMIN,
    'GET /api/admin/machine-state/pending-restore': () => ({ pending }),
    'DELETE /api/admin/machine-state/pending-restore': () => { pending = null; return { ok: true }; },
    'POST /api/admin/machine-state/snap-1/restore-log': () => ({ ok: true }),
    'POST /api/admin/machine-state/live': () => ({ ok: true }),
  });
  await openStudio(page, stub.origin);

  await page.waitForFunction(() => /Machine state/.test(window.__vantzStudio.statusMsg || ''), null, { timeout: 30000 });
  const after = await page.evaluate(() => {
    const s = window.__vantzStudio;
    const snap = s.engine.snapshot();
    return { status: s.statusMsg, decks: s.visible.length, theme: document.documentElement.getAttribute('data-theme'),
      crossfader: snap.crossfader, master: snap.masterVolume, playing: s.visible.some((d) => s.engine.deck(d).playing) };
  });
  assert.deepStrictEqual(after, {
    status: 'Machine state “Club Night” restored — 1 track(s) not found locally (see below). Reconnect the music folder to load them.',
    decks: 4, theme: 'midnightBlue', crossfader: 0.25, master: 1, playing: false,
  });
  await until('the pending entry deleted', () => pending === null);
  const logs = stub.calls('POST /api/admin/machine-state/snap-1/restore-log').map((c) => JSON.parse(c.body));
  assert.deepStrictEqual(logs.map((l) => [l.restoreMode, l.success, l.missingFiles]), [['full', true, ['Gone Song']]]);

  await page.evaluate(() => window.__vantzStudio.persistSession());
  await until('the live state', () => stub.calls('POST /api/admin/machine-state/live').length >= 1);
  const live = JSON.parse(stub.calls('POST /api/admin/machine-state/live')[0].body);
  assert.deepStrictEqual([live.state.interface.deckCount, live.state.interface.theme], [4, 'midnightBlue']);
  assert.deepStrictEqual(errors, []);
});

test('a tour video that cannot play says why in place of a black box', { timeout: 60000 }, async (t) => {
  // [what the web service answers for the video, what the tour says]
  const rows = [
    [{ status: 503, body: { error: 'You\'re offline. This needs an internet connection.', code: 'desktop_offline' } },
      'The tour video could not be loaded: You\'re offline. This needs an internet connection.'],
    [{ status: 404, body: 'not found' }, 'The tour video could not be loaded: the web service answered 404.'],
    [{ status: 200, body: Buffer.from('no video in here'), type: 'video/mp4' }, /^The tour video cannot play here: /],
  ];
  let answer = null;
  const { stub, page, errors } = await stubbedPage(t, { 'GET /api/online/status': () => GRANTED, 'GET /videos/feature-tour-en.mp4': () => answer });
  // The menu is first opened while the stored session is still being read:
  // the restore that lands then must leave it open.
  await page.addInitScript(() => sessionStorage.setItem('hold-session-read', '1'));
  await page.addInitScript(holdSessionRead);
  await openStudio(page, stub.origin);
  for (const [given, said] of rows) {
    answer = given;
    await page.click('[data-el="top-bar"] [data-el="top-more-btn"]');
    if (given === rows[0][0]) {
      await page.waitForFunction(() => typeof window.__releaseSessionRead === 'function', null, { timeout: 30000 });
      await page.evaluate(() => window.__releaseSessionRead());
      await waitRestored(page);
      assert.ok(await page.isVisible('[data-el="top-more-menu"]'), 'the menu stayed open through the restore');
    }
    await page.click('[data-el="top-more-menu"] [data-act="tour-open"]');
    await page.waitForFunction(() => !/^Loading/.test(document.querySelector('[data-el="feature-tour-status"]').textContent), null, { timeout: 20000 });
    const shown = await page.evaluate(() => ({ video: !document.querySelector('[data-el="feature-tour"] video').hidden,
      text: document.querySelector('[data-el="feature-tour-status"]').textContent }));
    assert.strictEqual(shown.video, false, shown.text);
    if (typeof said === 'string') assert.strictEqual(shown.text, said); else assert.match(shown.text, said);
    await page.click('[data-el="feature-tour"] [data-tour="close"]');
  }
  assert.deepStrictEqual(errors, []);
});
