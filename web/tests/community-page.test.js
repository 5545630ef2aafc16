'use strict';
// The community screens in Chromium: text from the service and from a
// VirtualDJ file shows as text, and the import review lists each row.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { launch } = require('./support/browser');

const WEB = path.join(__dirname, '..');
const PKG = JSON.parse(fs.readFileSync(path.join(__dirname, 'fixtures', 'controller-package.json'), 'utf8'));
const FILES = ['online/js/core/html.js', 'online/js/controller-tools/mapping-workflows.js', 'online/js/controllers/community-mappings.js',
  'online/js/controllers/vdj-import.js', 'online/js/controllers/community-ui.js'];
const MARKUP = '<img src=x onerror="window.__ran=1">Club';

test('service and file text shows as text in the list and the import review', async (t) => {
  const browser = await launch();
  t.after(() => browser.close());
  const page = await browser.newPage();
  await page.setContent('<!doctype html><html><body><div id="host"></div></body></html>');
  await page.evaluate(({ pkg, name }) => {
    window.VantzControllerLive = { getActive: () => ({ source: 'package', packageId: pkg.package.id, displayName: name }), getPackage: async () => pkg, getSelection: () => ({ kind: 'factory' }) };
  }, { pkg: PKG, name: MARKUP });
  for (const f of FILES) await page.addScriptTag({ path: path.join(WEB, f) });
  await page.evaluate((name) => {
    const item = { id: 'c-1', name, description: '<b>bold</b>', author: { displayName: '<i>dj</i>' }, status: 'verified', rating: { avg: 4, count: 2 } };
    const api = { listCommunity: async () => ({ ok: true, status: 200, json: { items: [item] } }) };
    window.__tab = window.VantzCommunity.mountTab(document.getElementById('host'), { api, client: { ready: async () => null } });
    return window.__tab.ready;
  }, MARKUP);
  const card = page.locator('[data-community-item="c-1"]');
  assert.strictEqual(await card.locator('[data-community-name]').textContent(), MARKUP);
  assert.strictEqual(await card.locator('[data-community-description]').textContent(), '<b>bold</b>');
  assert.strictEqual(await card.locator('[data-community-author]').textContent(), '<i>dj</i>');
  assert.strictEqual(await page.locator('#host h3').textContent(), 'Community Mappings for ' + MARKUP);
  assert.strictEqual(await page.locator('#host img, #host b, #host i').count(), 0);

  const mapper = '<mapper device="X"><map value="&lt;img src=x onerror=&quot;window.__ran=1&quot;&gt;" action="deck 1 play_pause"/>'
    + '<map value="PLAY" action="deck 1 play_pause"/><map value="CUE" action="play_pause &amp; cue_stop"/></mapper>';
  const device = '<device type="MIDI"><button name="PLAY" note="11" channel="0" deck="1"/><button name="CUE" note="12" channel="0" deck="1"/></device>';
  await page.evaluate(([m, d]) => window.VantzCommunity.openPackageImportReview({ mapperXml: m, deviceXml: d }).ready, [mapper, device]);
  const cells = await page.locator('[data-vdj-review] tbody tr').evaluateAll((trs) => trs.map((tr) => [tr.cells[0].textContent, tr.cells[5].textContent]));
  assert.deepStrictEqual(cells, [['<img src=x onerror="window.__ran=1">', 'DIRECT'], ['PLAY', 'DIRECT · matched'], ['CUE', 'NEEDS REVIEW']]);
  assert.match(await page.locator('.vt-community-import').textContent(), /Nothing in this file changes the Vantz Tolve Factory Mapping\./);
  assert.strictEqual(await page.evaluate(() => window.__ran), undefined);

  // A file over 2 MiB is refused before it is read; exactly 2 MiB is read.
  await page.evaluate(() => { document.querySelectorAll('.vt-community-import').forEach((m) => m.remove()); window.VantzCommunity.openPackageImportReview({}); });
  const result = page.locator('.vt-community-import [data-vdj-result]');
  await page.setInputFiles('.vt-community-import [data-vdj-mapper]', { name: 'big.xml', mimeType: 'text/xml', buffer: Buffer.alloc(2097153, 32) });
  await page.click('.vt-community-import [data-vdj-read]');
  await page.waitForFunction(() => document.querySelector('.vt-community-import [data-vdj-result]').textContent !== '');
  assert.strictEqual(await result.textContent(), 'That file is too large (2 MB maximum).');
  const edge = '<mapper><!--' + ' '.repeat(2097152 - 24) + '--></mapper>';
  await page.setInputFiles('.vt-community-import [data-vdj-mapper]', { name: 'edge.xml', mimeType: 'text/xml', buffer: Buffer.from(edge) });
  await page.click('.vt-community-import [data-vdj-read]');
  await page.waitForFunction(() => /Nothing in this file changes/.test(document.querySelector('.vt-community-import [data-vdj-result]').textContent));

  // The offer after a match names the device as text.
  const offers = await page.evaluate((name) => [
    window.VantzCommunity.onDeviceResolved({ name }, { count: 2, recommended: { name: 'Club', status: 'verified' } }),
    window.VantzCommunity.onDeviceResolved({ name: 'DDJ' }, { count: 3, recommended: null }),
  ].map((t) => t.querySelector('[data-community-toast-text]').textContent), '<b>DDJ</b>');
  assert.deepStrictEqual(offers, ['Recommended Mapping for <b>DDJ</b>: Club (Community Verified)', '3 other mapping(s) found for DDJ.']);
  assert.strictEqual(await page.locator('.vt-community-toast b').count(), 0);
});

test('sharing a whole profile asks for the terms first and sends only the cleaned profile', async (t) => {
  const { startStub } = require('./support/stub-server');
  const sent = [];
  const stub = await startStub({
    'GET /api/controllers/community/terms': () => ({ version: '1', text: 'Be <b>kind</b>.' }),
    'POST /api/controllers/community/terms/accept': (req, body) => { sent.push(['accept', JSON.parse(body)]); return { ok: true }; },
    'POST /api/controllers/community/submit': (req, body) => { sent.push(['submit', JSON.parse(body)]); return { status: 201, body: { mapping: { id: 'cm-1', status: 'new' }, live: false } }; },
  });
  const browser = await launch();
  t.after(async () => { await browser.close(); await stub.close(); });
  const page = await browser.newPage();
  await page.goto(stub.origin + '/online/css/community-mappings.css');
  await page.setContent('<!doctype html><html><body></body></html>');
  for (const f of FILES) await page.addScriptTag({ path: path.join(WEB, f) });
  await page.evaluate(() => window.VantzCommunity.openSaveDialog({ shareOnly: true, profile: { profileId: 'user-1', displayName: 'Mine', manufacturer: 'Pioneer DJ', model: 'DDJ-SB3',
    mappings: [{ id: 'a', action: 'deck.play_toggle', type: 'note', channel: 0, number: 11 }], metadata: { notes: 'from C:\\Users\\dj\\map.xml' } } }));
  const terms = page.locator('[data-share-terms-text]');
  await terms.waitFor();
  assert.strictEqual(await terms.textContent(), 'Be <b>kind</b>.');
  const result = page.locator('[data-share-result]');
  await page.click('[data-share-go]');
  assert.strictEqual(await result.textContent(), 'Please agree to the Community contribution terms to share.');
  await page.check('[data-share-agree]');
  await page.click('[data-share-go]');
  await page.waitForFunction(() => /^Submitted/.test(document.querySelector('[data-share-result]').textContent));
  assert.strictEqual(await result.textContent(), 'Submitted to the Vantz Tolve Community. It is validated first (pending review) and starts as New Community Mapping.');
  const submit = sent.filter((s) => s[0] === 'submit');
  assert.strictEqual(submit.length, 1);
  assert.deepStrictEqual([submit[0][1].name, submit[0][1].displayName, submit[0][1].profile.metadata], ['Mine', 'username', { mappingSource: 'midi_learn' }]);
  assert.deepStrictEqual(sent[0], ['accept', { termsVersion: '1' }]);
});

test('without a package the import lays the file over a copy of the running profile and saves it as the DJ own', async (t) => {
  const browser = await launch();
  t.after(() => browser.close());
  const page = await browser.newPage();
  await page.setContent('<!doctype html><html><body></body></html>');
  await page.evaluate(() => {
    window.saved = [];
    window.applied = [];
    const running = { profileId: 'generic-x', displayName: 'Generic X', manufacturer: '', model: '', mappings: [{ id: 'p', action: 'deck.cue', type: 'note', channel: 0, number: 11, deck: 1 }] };
    window.VantzControllerSession = { getStatus: () => ({ profile: running }), getActiveDevice: () => ({ name: 'X MIDI' }), applyProfile: async (p) => { window.applied.push(p.profileId); return { ok: true }; } };
    window.VantzControllerStore = { saveUserProfile: async (p) => { window.saved.push(JSON.parse(JSON.stringify(p))); return p; } };
  });
  for (const f of FILES) await page.addScriptTag({ path: path.join(WEB, f) });
  const mapper = '<mapper><map value="PLAY" action="deck 1 play_pause"/><map value="CUE" action="deck 1 cue_stop"/></mapper>';
  const device = '<device type="MIDI"><button name="PLAY" note="11" channel="0" deck="1"/><button name="CUE" note="12" channel="0" deck="1"/></device>';
  await page.evaluate(([m, d]) => window.VantzCommunity.openImport({ mapperXml: m, deviceXml: d }).ready, [mapper, device]);
  const cells = await page.locator('[data-vdj-review] tbody tr').evaluateAll((trs) => trs.map((tr) => [tr.cells[0].textContent, tr.cells[5].textContent]));
  assert.deepStrictEqual(cells, [['PLAY', 'DIRECT · conflict'], ['CUE', 'DIRECT · applied']]);
  assert.strictEqual(await page.locator('[data-vdj-conflict="note ch0 #11"]').textContent(),
    'PLAY (note ch0 #11): Vantz Tolve has deck.cue, the file has deck.play_toggle — keeping the Vantz Tolve value Use Imported Value for My Mapping');
  await page.click('[data-vdj-conflict="note ch0 #11"] [data-vdj-use-imported]');
  await page.locator('[data-vdj-conflict="note ch0 #11"]', { hasText: 'using the imported value' }).waitFor();
  await page.click('[data-vdj-save-profile]');
  assert.strictEqual(await page.locator('[data-vdj-saved]').textContent(), 'Choose the exact controller (manufacturer and model) before saving.');
  await page.fill('[data-vdj-manufacturer]', 'Maker');
  await page.fill('[data-vdj-model]', 'X');
  await page.click('[data-vdj-save-profile]');
  await page.waitForFunction(() => window.saved.length === 1);
  const [profile] = await page.evaluate(() => window.saved);
  assert.deepStrictEqual([profile.profileId, profile.mappings[0].action, profile.mappings[1].action, profile.metadata.mappingSource],
    ['user-vdj-generic-x', 'deck.play_toggle', 'deck.cue', 'virtualdj_import']);
  assert.deepStrictEqual(await page.evaluate(() => window.applied), ['user-vdj-generic-x']);
  assert.strictEqual(await page.locator('[data-vdj-saved]').textContent(), 'Saved “Generic X” as My Mapping and switched it on.');
});
