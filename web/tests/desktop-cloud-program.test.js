'use strict';
// Cloud songs in the headless program: the studio's Cloud view over the
// native cloud routes, with the web service's stand-in holding the drives.
// Connect opens the service's page in the system browser (a script of the
// test notes what would open) and ends only on a changed connection; Add
// makes "Internet Required" songs that are fetched when a deck loads them;
// Available Offline keeps one on this PC; Sync Now adds without downloading.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { openStudio } = require('./support/studio-stub');
const { unavailable, webServiceOrigin } = require('./support/served-program');
const { openDesktopProgram } = require('./support/desktop-studio');
const { until } = require('./support/until');
const { STATUS_LOG, said } = require('./support/status-line');

const status = (page) => page.$eval('#studio-root [data-el="status"]', (e) => e.textContent);
// Reads the status line's log: a later message (a restore, the tempo pass)
// may replace the one waited for before the wait looks.
const waitStatus = (page, text) => said(page, text);
const cloudStatus = (program) => program.call('/__desktop/cloud').then((r) => r.json());

test('cloud songs in the headless program', { skip: unavailable({ headless: true }) }, async (t) => {
  const bin = fs.mkdtempSync(path.join(os.tmpdir(), 'vt-opener-'));
  const opened = path.join(bin, 'opened.txt');
  fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`, { mode: 0o755 });
  t.after(() => fs.rmSync(bin, { recursive: true, force: true }));
  const { program, page, errors } = await openDesktopProgram(t, { env: { PATH: bin + ':' + process.env.PATH } });
  const adds = [];
  let providerChecks = 0;
  page.on('request', (r) => {
    if (r.url().endsWith('/__desktop/cloud/add')) adds.push(JSON.parse(r.postData()));
    if (r.url().endsWith('/api/cloud/providers')) providerChecks++;
  });
  await page.addInitScript(STATUS_LOG);
  await openStudio(page, program.origin);
  await page.waitForFunction(() => window.VantzDesktopCloud && window.VantzDesktopCloud.stats().polls > 0);
  await program.steerCloud('dropbox', { status: 'connected' });
  await page.click('#studio-root [data-act="lib-view"][data-view="cloud"]');
  await page.waitForSelector('#studio-root [data-el="cloud-drive"][data-provider="dropbox"] [data-act="cloud-drive-open"]');

  await t.test('Connect waits for a changed connection, not one that was there before', async () => {
    // The row offers Connect only while the drive is not connected: the
    // bridge's method is what its click reaches.
    const before = providerChecks;
    await page.evaluate(() => { window.__vantzStudio.cloudConnect('dropbox'); });
    // The sign-in opened the browser too, before.
    const drivePages = () => (fs.existsSync(opened) ? fs.readFileSync(opened, 'utf8') : '').split('\n').filter((l) => l.includes('/api/cloud/'));
    await until('the system browser', () => drivePages().length);
    assert.deepStrictEqual(drivePages(), [webServiceOrigin() + '/api/cloud/dropbox/connect']);
    assert.match(await status(page), /^Finish connecting Dropbox in your web browser/);
    await until('two checks of the providers', () => providerChecks >= before + 2, 20000);
    assert.strictEqual(await page.evaluate(() => window.__vantzStudio._cloudConnecting), 'dropbox', 'the old connection does not end the wait');
    await program.steerCloud('dropbox', { status: 'connected' });
    await waitStatus(page, 'Dropbox: 3 item(s) — tick songs, then Import selected');
    assert.strictEqual(await page.evaluate(() => window.__vantzStudio._cloudConnecting), false);
  });

  await t.test('adding with nothing selected says so and sends nothing', async () => {
    assert.strictEqual(await page.textContent('#studio-root [data-act="cloud-import-selected"]'), 'Add selected (0)');
    await page.click('#studio-root [data-act="cloud-import-selected"]');
    await waitStatus(page, 'Select one or more songs first');
    assert.deepStrictEqual(adds, []);
  });

  await t.test('Add gives Internet Required songs, fetched when a deck loads one', async () => {
    await page.click('#studio-root [data-act="cloud-enter"][data-id="sets"]');
    await page.waitForSelector('#studio-root [data-el="cloud-entry"][data-id="set-02"] [data-vtd-cloud="add"]');
    await page.click('#studio-root [data-act="cloud-select"][data-id="set-02"]');
    await page.click('#studio-root [data-act="cloud-select"][data-id="set-03"]');
    await page.click('#studio-root [data-act="cloud-import-selected"]');
    await waitStatus(page, 'Added 2 songs from Dropbox to your library: they play from Dropbox when loaded (Internet Required). Choose Available Offline to keep them on this PC.');
    assert.deepStrictEqual(adds.map((b) => [b.provider, b.offline, b.entries.map((e) => [e.id, e.name, e.size, e.modified, e.folder])]),
      [['dropbox', false, [['set-02', 'Set Track 02.wav', 88244, '2024-05-01T10:00:00.000Z', 'Sets'], ['set-03', 'Set Track 03.wav', 88244, '2024-05-01T10:00:00.000Z', 'Sets']]]]);
    await page.waitForSelector('#studio-root [data-el="cloud-entry"][data-id="set-02"] .vtd-cloud-in');
    assert.strictEqual(await page.textContent('#studio-root [data-el="cloud-entry"][data-id="set-02"] .vtd-cloud-in'), 'In library · Internet Required');
    let st = await cloudStatus(program);
    assert.deepStrictEqual([st.songs, st.fetched.songs], [2, 0], 'nothing downloaded by adding');

    await page.click('#studio-root [data-act="lib-view"][data-view="all"]');
    const row = '[data-el="lc-track-table"] tr[data-desktop-row]:has-text("Set Track 02")';
    await page.waitForSelector(row + ' .vtd-cloud-chip[data-vtd-cloud="internet"]');
    await page.evaluate(() => window.__vantzStudio.engine.ctx.resume());
    await page.click(row + ' [data-desktop-load="deck1"]');
    await page.waitForFunction(() => document.querySelector('#studio-root [data-deck="deck1"] [data-el="title"]').textContent === 'Set Track 02');
    st = await cloudStatus(program);
    assert.strictEqual(st.fetched.songs, 1);
  });

  await t.test('Available Offline adds and keeps a song on this PC', async () => {
    await page.click('#studio-root [data-act="lib-view"][data-view="cloud"]');
    await page.waitForSelector('#studio-root [data-el="cloud-entry"][data-id="set-05"] [data-vtd-cloud="add-keep"]');
    await page.click('#studio-root [data-el="cloud-entry"][data-id="set-05"] [data-vtd-cloud="add-keep"]');
    await waitStatus(page, 'Available Offline: 1 song kept on this PC (1 MB)');
    // The library table's own keep button does the same for a song already added.
    await page.click('#studio-root [data-act="lib-view"][data-view="all"]');
    await page.click('[data-el="lc-track-table"] tr[data-desktop-row]:has-text("Set Track 03") [data-vtd-cloud-keep="1"]');
    await waitStatus(page, 'Available Offline: 2 songs kept on this PC (1 MB)');
    const st = await cloudStatus(program);
    assert.deepStrictEqual([st.kept.songs, st.kept.bytes], [2, 2 * 88244]);
    await page.click('#studio-root [data-act="lib-view"][data-view="cloud"]');
  });

  await t.test('Sync Now adds the sync folders\' songs without downloading them', async () => {
    await page.click('#studio-root [data-act="cloud-crumb"][data-index="0"]');
    await page.click('#studio-root [data-act="cloud-enter"][data-id="promos"]');
    await page.waitForSelector('#studio-root [data-el="cloud-entry"][data-id="promo-01"]');
    await page.click('#studio-root [data-act="cloud-select-folder"]');
    await waitStatus(page, '“Promos” added to sync folders');
    const before = await cloudStatus(program);
    await page.click('#studio-root [data-act="cloud-sync"]');
    await waitStatus(page, 'Synced 5 songs from Dropbox into your library (Internet Required: nothing was downloaded). Choose Available Offline for the ones to keep on this PC.');
    const after = await cloudStatus(program);
    assert.deepStrictEqual([after.songs - before.songs, after.fetched.songs - before.fetched.songs], [5, 0]);
    assert.deepStrictEqual(adds.at(-1).entries.map((e) => e.folder), Array(5).fill('Promos'));
  });
  assert.deepStrictEqual(errors, []);
});
