'use strict';
// The controller diagnostics tools in the studio page in Chromium, over the
// loopback stub: the self-test passes every row through the virtual
// profile and its report shows a device's text as text; the DDJ-SB3 audit
// is inert without its address parameter and, with it, captures only the
// SB3's messages and hands them over only as a download; the issue report
// sends nothing too short and only its listed facts otherwise.
const test = require('node:test');
const assert = require('node:assert');
const { launch } = require('./support/browser');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startStudioStub, openStudio } = require('./support/studio-stub');
const { clickWav } = require('./support/audio-fixtures');

test('the self-test in the studio page', async (t) => {
  const stub = await startStudioStub();
  const browser = await launch();
  const songs = fs.mkdtempSync(path.join(os.tmpdir(), 'vt-selftest-'));
  t.after(async () => { await browser.close(); await stub.close(); fs.rmSync(songs, { recursive: true, force: true }); });
  const page = await browser.newPage();
  await page.setViewportSize({ width: 1440, height: 900 });
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await openStudio(page, stub.origin, '/online/', { plain: true });
  // Sync and hot cues act on loaded decks.
  for (const [id, bpm] of [['deck1', 120], ['deck2', 124]]) {
    const file = path.join(songs, `click-${bpm}bpm.wav`);
    fs.writeFileSync(file, clickWav({ seconds: 12, bpm }));
    const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click(`[data-el="deck"][data-deck="${id}"] [data-act="empty-load"]`)]);
    await chooser.setFiles(file);
  }
  await page.waitForFunction(() => ['deck1', 'deck2'].every((d) => window.__vantzStudio.engine.deck(d).bpm > 0), null, { timeout: 30000 });
  await page.waitForFunction(() => window.VantzDeckActions && window.VantzDeckActions.isBound(), null, { timeout: 15000 });

  const report = await page.evaluate(() => window.VantzControllerSelfTest.run({ source: 'virtual' }));
  const failed = report.results.filter((r) => r.status !== 'pass');
  assert.deepStrictEqual(failed, [], 'every row passes');
  assert.strictEqual(report.results.length, 18);
  assert.match(report.appVersion, /\/online\/js\/studio\.js\?v=/);
  assert.strictEqual(await page.evaluate(() => window.VantzVirtualController.isActive()), true);
  assert.strictEqual(await page.evaluate(() => JSON.parse(localStorage.getItem('vantz.controllerSelfTest')).passCount), 18);

  const shown = await page.evaluate(() => {
    const host = document.createElement('div');
    document.body.appendChild(host);
    host.innerHTML = window.VantzControllerSelfTest.renderReportHtml({ passCount: 0, failCount: 1, skipCount: 0,
      results: [{ id: 'd1_play', label: 'Deck 1', status: 'fail', detail: '<img src=x onerror="window.__hit=1">DDJ' }] });
    const text = host.querySelector('tbody td:last-child').textContent;
    host.remove();
    return { text, hit: !!window.__hit };
  });
  assert.deepStrictEqual(shown, { text: '<img src=x onerror="window.__hit=1">DDJ', hit: false });
  assert.deepStrictEqual(errors, []);
});

test('the DDJ-SB3 audit: inert without its parameter, a panel and a download with it', async (t) => {
  const stub = await startStudioStub();
  const browser = await launch();
  t.after(async () => { await browser.close(); await stub.close(); });
  const page = await browser.newPage({ acceptDownloads: true });
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await openStudio(page, stub.origin, '/online/');
  await page.waitForFunction(() => window.VantzMidiMapper && window.VantzControllerBus);
  assert.deepStrictEqual(await page.evaluate(() => [typeof window.VantzDDJSB3Audit, !!document.querySelector('.vantz-ddj-audit')]), ['undefined', false]);

  await openStudio(page, stub.origin, '/online/?ddjAudit=1');
  await page.waitForSelector('.vantz-ddj-audit');
  assert.match(await page.textContent('.vantz-ddj-audit'), /DDJ-SB3 ROOT AUDIT · observation only/);
  await page.selectOption('.vantz-ddj-audit [data-audit="test"]', '01 Touch platter top without moving');
  await page.click('.vantz-ddj-audit [data-audit="start"]');
  await page.evaluate(() => {
    window.VantzControllerBus.emit({ data: [0x90, 54, 127], portName: 'DDJ-SB3', portId: 'sb3', source: 'midi' });
    window.VantzControllerBus.emit({ data: [0x90, 54, 127], portName: 'Another Controller', portId: 'other', source: 'midi' });
  });
  await page.click('.vantz-ddj-audit [data-audit="stop-none"]');
  await page.waitForFunction(() => /events 1/.test(document.querySelector('.vantz-ddj-audit pre').textContent));
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('.vantz-ddj-audit [data-audit="download"]')]);
  assert.match(download.suggestedFilename(), /^ddj-sb3-root-audit-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d-\d{3}Z\.json$/);
  const saved = JSON.parse(fs.readFileSync(await download.path(), 'utf8'));
  assert.deepStrictEqual([saved.auditVersion, saved.events.length, saved.events[0].portName, saved.tests[0].audibility],
    ['ddj-sb3-root-audit-1', 1, 'DDJ-SB3', 'none']);
  assert.deepStrictEqual(errors, []);
});

test('the issue report dialog: too short sends nothing; a report sends only its facts and thanks the DJ', async (t) => {
  const stub = await startStudioStub();
  const browser = await launch();
  t.after(async () => { await browser.close(); await stub.close(); });
  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  const posted = [];
  await page.route('**/api/controllers/system/issue-reports', async (route) => {
    posted.push(JSON.parse(route.request().postData()));
    await route.fulfill({ status: posted.length === 1 ? 401 : 200, contentType: 'application/json', body: JSON.stringify(posted.length === 1 ? { error: 'Sign in' } : { ok: true }) });
  });
  await openStudio(page, stub.origin, '/online/');
  await page.waitForFunction(() => window.VantzIssueReport && window.VantzMappingWorkflows);
  assert.deepStrictEqual(await page.evaluate(() => window.VantzIssueReport.open({ packageId: 'pioneer-ddj-sb3', category: 'pads' })), { ok: true });
  const dialog = page.locator('.vantz-issue-report');
  assert.match(await dialog.textContent(), /Report a Controller Issue/);
  assert.match(await dialog.textContent(), /Controller package: pioneer-ddj-sb3/);
  assert.match(await dialog.textContent(), /Nothing else: no music, song names, library or audio\./);
  await page.fill('[data-issue-description]', ' ab ');
  await page.click('[data-issue-send]');
  assert.strictEqual(await page.textContent('[data-issue-msg]'), 'Tell us a little about what happened.');
  assert.deepStrictEqual(posted, []);

  await page.fill('[data-issue-description]', 'Pad 3 does nothing');
  await page.click('[data-issue-send]');
  await page.waitForFunction(() => /Sign in to send a report\./.test(document.querySelector('[data-issue-msg]').textContent));
  await page.click('[data-issue-send]');
  await page.waitForFunction(() => /Thanks — your report was sent\./.test(document.querySelector('[data-issue-msg]').textContent));
  assert.strictEqual(posted.length, 2);
  assert.deepStrictEqual(Object.keys(posted[1]).sort(), ['category', 'description', 'meta', 'packageId']);
  const platform = await page.evaluate(() => window.VantzMappingWorkflows.detectPlatform());
  assert.deepStrictEqual([posted[1].packageId, posted[1].category, posted[1].description, posted[1].meta.platform], ['pioneer-ddj-sb3', 'pads', 'Pad 3 does nothing', platform]);
  assert.deepStrictEqual(errors, []);
});
