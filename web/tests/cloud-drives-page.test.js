'use strict';
// Cloud drives in the studio page, in Chromium over the program's routes with
// /api/ forwarded to the web service's stand-in (its made-up drives): the
// connect hand-over through a pop-up, search and paging in the drive browser,
// the service's failures, importing, and Google Drive's picker path. Google's
// own picker script cannot load here: a stand-in of it is injected, and the
// Drive files interface is answered by request interception.
const test = require('node:test');
const assert = require('node:assert');
const { launch, NAVIGATION_TIMEOUT_MS } = require('./support/browser');
const { openStudio, waitRestored, holdSessionRead } = require('./support/studio-stub');
const { startServedProgram, unavailable } = require('./support/served-program');
const { sineWav } = require('./support/audio-fixtures');
const { until } = require('./support/until');

function googlePickerStandIn() {
  const chain = function () { return this; };
  class DocsView { setMimeTypes() { return this; } setIncludeFolders() { return this; } setSelectFolderEnabled() { return this; } setMode() { return this; } }
  class PickerBuilder {
    constructor() { this.o = {}; }
    setCallback(cb) { this.cb = cb; return this; }
    setOAuthToken(t) { this.o.token = t; return this; }
    setAppId(a) { this.o.appId = a; return this; }
    setTitle(t) { this.o.title = t; return this; }
    build() {
      return { setVisible: () => { window.__pickerSeen = this.o; setTimeout(() => this.cb({ action: 'picked', docs: window.__pickerDocs || [] }), 0); } };
    }
  }
  Object.assign(PickerBuilder.prototype, { addView: chain, setDeveloperKey: chain, enableFeature: chain });
  window.google = { picker: { DocsView, PickerBuilder, ViewId: {}, DocsViewMode: {}, Feature: {}, Action: { PICKED: 'picked', CANCEL: 'cancel' } } };
}

const status = (page) => page.$eval('#studio-root [data-el="status"]', (e) => e.textContent);
const waitStatus = (page, text, timeout = 15000) => page.waitForFunction((t) => {
  const el = document.querySelector('#studio-root [data-el="status"]');
  return !!el && el.textContent === t;
}, text, { timeout });
const drive = (p) => `#studio-root [data-el="cloud-drive"][data-provider="${p}"]`;
const entryNames = (page) => page.$$eval('#studio-root [data-el="cloud-entries"] li', (els) => els.map((e) => e.textContent.replace(/Import$/, '').trim()));

test('cloud drives in the studio page', { skip: unavailable() }, async (t) => {
  const program = await startServedProgram();
  await program.signIn();
  const browser = await launch(program.browserArgs);
  t.after(async () => { await browser.close(); await program.stop(); });
  const page = await browser.newPage();
  await page.addInitScript(googlePickerStandIn);
  await page.addInitScript(holdSessionRead);
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  const asked = [];
  page.on('request', (r) => { const u = new URL(r.url()); if (u.pathname.startsWith('/api/cloud/')) asked.push(u); });
  const filesAsked = (p) => asked.filter((u) => u.pathname === `/api/cloud/${p}/files`);
  await openStudio(page, program.origin);
  await page.click('#studio-root [data-act="lib-view"][data-view="cloud"]');
  await page.waitForSelector(drive('dropbox') + ' [data-act="cloud-connect"]');

  await t.test('the pop-up reports by message and by record; the drive\'s browser opens once', async () => {
    const [popup] = await Promise.all([page.waitForEvent('popup'), page.click(drive('dropbox') + ' [data-act="cloud-connect"]')]);
    // The pop-up closes itself once it has loaded the whole online page it
    // lands on, which on two busy cores takes as long as a navigation may;
    // it may also be closed already when this line runs.
    if (!popup.isClosed()) await popup.waitForEvent('close', { timeout: NAVIGATION_TIMEOUT_MS });
    await page.waitForFunction(() => /^Dropbox: \d+ item\(s\)/.test(document.querySelector('#studio-root [data-el="status"]').textContent), null, { timeout: 15000 });
    // The record's storage event is the second success: it is taken and dropped.
    await page.waitForFunction(() => localStorage.getItem('vantz.cloudResult') === null);
    await page.evaluate(() => window.__vantzStudio._cloudLoadProviders(true));
    assert.strictEqual(filesAsked('dropbox').length, 1);
    assert.deepStrictEqual(await entryNames(page), ['📁 Promos', '📁 Sets', 'Intro.wav']);
    assert.strictEqual(await page.textContent(drive('dropbox') + ' [data-act="cloud-drive-open"]'), 'Connected');
  });

  await t.test('fast typing searches once, 350 ms after the last key; a slow older answer never replaces the newer list', async () => {
    const before = filesAsked('dropbox').length;
    // Six keys within one moment of the page's own time: a busy machine can
    // hold a key sent from here back for longer than the search waits.
    await page.focus('#studio-root [data-el="cloud-q"]');
    await page.evaluate(() => {
      const input = document.querySelector('#studio-root [data-el="cloud-q"]');
      for (const key of 'set tr') {
        input.value += key;
        input.dispatchEvent(new InputEvent('input', { bubbles: true, data: key, inputType: 'insertText' }));
      }
    });
    await until('the search answer', async () => (await entryNames(page)).length === 25);
    const searches = filesAsked('dropbox').slice(before);
    assert.deepStrictEqual(searches.map((u) => u.searchParams.get('q')), ['set tr']);
    assert.ok(await page.$('#studio-root [data-act="cloud-more"]'), '60 matches come in pages');
    await page.click('#studio-root [data-act="cloud-more"]');
    await until('the next page', async () => (await entryNames(page)).length === 50);

    let release;
    const held = new Promise((r) => { release = r; });
    await page.route('**/api/cloud/dropbox/files?*q=promo*', async (route) => { await held; try { await route.continue(); } catch (_) { /* the page gave up on it */ } });
    await page.fill('#studio-root [data-el="cloud-q"]', 'promo');
    await until('the slow search to be sent', () => filesAsked('dropbox').some((u) => u.searchParams.get('q') === 'promo'));
    await page.fill('#studio-root [data-el="cloud-q"]', 'warm');
    await until('the newer list', async () => (await entryNames(page)).join() === '📁 Warm-ups,Warm Up 01.wav,Warm Up 02.wav,Warm Up 03.wav');
    release();
    await page.unroute('**/api/cloud/dropbox/files?*q=promo*');
    await page.evaluate(() => new Promise((r) => setTimeout(r, 200)));
    assert.deepStrictEqual(await entryNames(page), ['📁 Warm-ups', 'Warm Up 01.wav', 'Warm Up 02.wav', 'Warm Up 03.wav']);
  });

  await t.test('the service\'s failures say what to do; Retry loads again', async () => {
    const rows = [
      ['reauth', 'Your Dropbox connection has expired. Please reconnect Dropbox.'],
      ['missing_scope', 'The stand-in drive asks for updated file access.'],
      ['rate_limited', 'Dropbox is temporarily limiting requests. Please wait and try again.'],
    ];
    for (const [failure, text] of rows) {
      await program.steerCloud('dropbox', { failure });
      await page.click('#studio-root [data-act="cloud-crumb"][data-index="0"]');
      await page.waitForFunction((want) => { const e = document.querySelector('#studio-root [data-el="cloud-browser-error"]'); return e && e.textContent === want; }, text);
      assert.strictEqual(await status(page), text, failure);
    }
    await program.steerCloud('dropbox', { failure: '' });
    await page.click('#studio-root [data-act="cloud-retry"]');
    await page.waitForSelector('#studio-root [data-act="cloud-enter"][data-id="sets"]');
  });

  await t.test('ticked songs are imported as cloud songs, pinned in Quick Load', async () => {
    await page.click('#studio-root [data-act="cloud-enter"][data-id="promos"]');
    await page.waitForSelector('#studio-root [data-act="cloud-select"][data-id="promo-02"]');
    await page.click('#studio-root [data-act="cloud-select"][data-id="promo-02"]');
    await page.click('#studio-root [data-act="cloud-select"][data-id="promo-04"]');
    await page.click('#studio-root [data-act="cloud-import-selected"]');
    await waitStatus(page, 'Imported 2 track(s) from Dropbox (in your browser only)');
    const songs = await page.evaluate(() => window.__vantzStudio.prepareTracks.map((x) => [x.name, x.source, x.cloudProvider, x.cloudFileId, !!x.file]));
    assert.deepStrictEqual(songs, [['Promo 02', 'cloud-dropbox', 'dropbox', 'promo-02', true], ['Promo 04', 'cloud-dropbox', 'dropbox', 'promo-04', true]]);
    assert.strictEqual(await page.evaluate(() => window.__vantzStudio.libraryView), 'all');
  });

  await t.test('a Google folder of 300 songs imports the first 250', async () => {
    await program.steerCloud('google', { status: 'connected' });
    const tiny = sineWav({ seconds: 0.05, hz: 440 });
    const folder = Array.from({ length: 300 }, (_, i) => ({ id: 'g' + i, name: 'Big ' + String(i).padStart(3, '0') + '.mp3', mimeType: 'audio/mpeg' }));
    await page.route('https://www.googleapis.com/drive/v3/files?*', (route) => {
      const q = new URL(route.request().url()).searchParams;
      const from = Number(q.get('pageToken') || 0);
      const files = q.get('q').startsWith("'big-folder'") ? folder.slice(from, from + Number(q.get('pageSize'))) : [];
      const next = from + files.length < folder.length && files.length ? String(from + files.length) : undefined;
      route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ files, nextPageToken: next }) });
    });
    let downloads = 0;
    await page.route('**/api/cloud/google/files/*/content?*', (route) => { downloads++; route.fulfill({ status: 200, contentType: 'audio/wav', body: tiny }); });
    await page.evaluate(() => {
      window.__pickerDocs = [{ id: 'big-folder', name: 'Big Folder', mimeType: 'application/vnd.google-apps.folder' }];
      window.__vantzStudio.setLibraryView('cloud');
      return window.__vantzStudio._cloudLoadProviders(true);
    });
    await page.click(drive('google') + ' [data-act="cloud-drive-open"]');
    await waitStatus(page, 'Imported 250 track(s) from Google Drive (in your browser only)', 60000);
    assert.strictEqual(downloads, 250);
    const seen = await page.evaluate(() => window.__pickerSeen);
    assert.deepStrictEqual(seen, { token: 'stand-in-picker-token', appId: '123456789', title: 'Select songs or a folder (dj@vantz.example)' });
    const google = await page.evaluate(() => window.__vantzStudio.libraryTracks.filter((x) => x.cloudProvider === 'google').map((x) => x.cloudFileId));
    assert.deepStrictEqual([google.length, google[0], google[249]], [250, 'g0', 'g249']);
  });

  await t.test('a cloud result older than two minutes is ignored; a fresh one is taken', async () => {
    const record = (ageMs) => page.evaluate((age) => localStorage.setItem('vantz.cloudResult',
      JSON.stringify({ vantzCloud: 'connected', provider: 'microsoft', message: '', at: Date.now() - age })), ageMs);
    await record(130000);
    const mark = asked.length;
    await page.reload();
    // As long as the first mount may take on a busy machine.
    await page.waitForFunction(() => window.__vantzStudio && window.__vantzStudio._mountGen > 0 && localStorage.getItem('vantz.cloudResult') === null, null, { timeout: 30000 });
    // Every mount reads the record, the restore's own mount too: the fresh
    // one is written only once this page's restore has ended, or on a busy
    // machine this page takes it and the reload below drops it.
    await waitRestored(page);
    await page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
    assert.deepStrictEqual(asked.slice(mark).map((u) => u.pathname), [], 'nothing asked for a stale result');
    // The fresh one with the session read held past the drives' answer: the
    // restore ends by saying its own status, and the outcome must still be
    // what the DJ reads after it.
    await record(1000);
    await page.evaluate(() => sessionStorage.setItem('hold-session-read', '1'));
    await page.reload();
    await page.waitForFunction(() => window.__vantzStudio && window.__vantzStudio._mountGen > 0 && localStorage.getItem('vantz.cloudResult') === null
      && typeof window.__releaseSessionRead === 'function', null, { timeout: 30000 });
    await page.evaluate(async () => {
      const asking = window.__vantzStudio._cloudState().loading;
      if (asking) await asking;
      await new Promise((r) => setTimeout(r, 0));
      sessionStorage.removeItem('hold-session-read');
      window.__releaseSessionRead();
    });
    await waitRestored(page);
    await waitStatus(page, 'Could not confirm OneDrive connection — please try again.');
  });
  assert.deepStrictEqual(errors, []);
});
