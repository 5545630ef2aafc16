'use strict';
// The community save and share dialog, the package detail page and the test
// dialog in Chromium: what the DJ fills in is what is stored and sent, and
// service text shows as text.
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { launch } = require('./support/browser');
const { startStub } = require('./support/stub-server');

const WEB = path.join(__dirname, '..');
const FILES = ['online/js/core/html.js', 'online/js/controller-tools/mapping-workflows.js', 'online/js/controllers/community-mappings.js',
  'online/js/controllers/vdj-import.js', 'online/js/controllers/community-ui.js'];
const MARKUP = '<img src=x onerror="window.__ran=1">';
const PROFILE = { profileId: 'user-2', manufacturer: 'User', model: 'Custom MIDI', mappings: [{ id: 'a', action: 'deck.play_toggle', type: 'note', channel: 0, number: 11 }] };
const CM = '/api/controllers/community';

async function openPage(t, routes) {
  const sent = [];
  const wrapped = {};
  for (const [key, answer] of Object.entries(routes)) {
    wrapped[key] = (req, body) => { sent.push([key, body ? JSON.parse(body) : null]); return typeof answer === 'function' ? answer(body) : answer; };
  }
  const stub = await startStub(wrapped);
  const browser = await launch();
  t.after(async () => { await browser.close(); await stub.close(); });
  const page = await browser.newPage();
  // The client's requests go to the page's own origin.
  await page.goto(stub.origin + '/online/css/community-mappings.css');
  await page.setContent('<!doctype html><html><body></body></html>');
  await page.evaluate(() => {
    window.saved = [];
    window.VantzControllerStore = { saveUserProfile: async (p) => { window.saved.push(JSON.parse(JSON.stringify(p))); return p; } };
  });
  for (const f of FILES) await page.addScriptTag({ path: path.join(WEB, f) });
  return { page, sent };
}
const resultText = (page) => page.locator('[data-share-result]').textContent();

test('saving and sharing a learned profile: the form reaches the store, My Mappings and the share', async (t) => {
  const similar = [{ id: 'cm-9', name: 'Just shared' }, { id: 'cm-2', name: MARKUP, status: 'verified', author: '<i>dj</i>' },
    { id: 'cm-3', name: 'Three' }, { id: 'cm-4', name: 'Four' }, { id: 'cm-5', name: 'Five' }];
  const { page, sent } = await openPage(t, {
    ['GET ' + CM + '/terms']: { version: '2', text: 'Terms.' },
    ['POST ' + CM + '/terms/accept']: { ok: true },
    ['POST ' + CM + '/submit']: { status: 201, body: { mapping: { id: 'cm-9', status: 'beta' }, live: true, warnings: ['No <b>jog</b> rows.'] } },
    ['GET ' + CM + '/controller/Acme/Box%201']: { items: similar },
    ['POST ' + CM + '/mine/private']: { status: 401, body: { error: 'Sign in' } },
  });
  await page.evaluate((p) => window.VantzCommunity.openSaveDialog({ profile: p, device: { name: '<b>Box</b> MIDI', manufacturer: 'Acme', inputNames: ['Box IN'] } }), PROFILE);
  await page.locator('[data-share-terms-text]', { hasText: 'Terms.' }).waitFor({ state: 'attached' });
  // "User" / "Custom MIDI" take the device's names; the default name is the device's layout.
  const values = () => page.evaluate(() => ['name', 'manufacturer', 'model'].map((k) => document.querySelector('[data-share-' + k + ']').value));
  assert.deepStrictEqual(await values(), ['<b>Box</b> MIDI - My Layout', 'Acme', '<b>Box</b> MIDI']);
  await page.check('[data-share-unknown]');
  assert.deepStrictEqual((await values()).slice(1), ['Unknown', 'Unknown / Custom MIDI Device']);
  await page.uncheck('[data-share-unknown]');
  assert.strictEqual(await page.textContent('[data-share-go]'), 'Save Mapping');
  assert.strictEqual(await page.isVisible('[data-share-shown]'), false, 'sharing fields wait for the choice');

  for (const [fill, want] of [[{ name: '' }, 'Give your mapping a name.'], [{ name: 'Box layout', model: '' }, 'Choose the exact controller (manufacturer and model).']]) {
    for (const [k, v] of Object.entries(fill)) await page.fill('[data-share-' + k + ']', v);
    await page.click('[data-share-go]');
    assert.strictEqual(await resultText(page), want);
  }
  await page.fill('[data-share-model]', 'Box 1');
  await page.evaluate(() => document.querySelectorAll('[data-share-platforms] input').forEach((i) => { i.checked = false; }));
  await page.click('[data-share-go]');
  assert.strictEqual(await resultText(page), 'Pick at least one platform.');
  await page.check('[data-share-platforms] input[value="macos"]');
  await page.check('[data-share-platforms] input[value="web"]');
  await page.check('input[name="vt-share-where"][value="share"]');
  assert.strictEqual(await page.textContent('[data-share-go]'), 'Save & Share');
  await page.fill('[data-share-description]', 'Pads on the <right>.');
  await page.selectOption('[data-share-shown]', 'anonymous');
  await page.click('[data-share-go]');
  assert.strictEqual(await resultText(page), 'Please agree to the Community contribution terms to share.');
  assert.deepStrictEqual(await page.evaluate(() => window.saved), [], 'nothing is stored before the form is complete');
  await page.check('[data-share-agree]');
  await page.click('[data-share-go]');
  await page.locator('[data-share-similar]').waitFor();

  const [stored] = await page.evaluate(() => window.saved);
  assert.deepStrictEqual([stored.profileId, stored.metadata.mappingSource], ['user-2', 'midi_learn']);
  assert.deepStrictEqual(sent.map((s) => s[0].split(' ')[1].replace(CM, '')), ['/terms', '/terms/accept', '/submit', '/mine/private', '/controller/Acme/Box%201']);
  assert.deepStrictEqual(sent[1][1], { termsVersion: '2' });
  const body = sent[2][1];
  assert.deepStrictEqual([body.name, body.description, body.manufacturer, body.model, body.platforms, body.displayName, body.sourceType],
    ['Box layout', 'Pads on the <right>.', 'Acme', 'Box 1', ['macos', 'web'], 'anonymous', 'midi_learn']);
  assert.deepStrictEqual([body.hardwareIdentifiers.midiDeviceName, body.hardwareIdentifiers.ports], ['<b>Box</b> MIDI', ['Box IN']]);
  const priv = sent[3][1];
  assert.deepStrictEqual([priv.name, priv.model, priv.platforms, priv.sharedMappingId], ['Box layout', 'Box 1', ['macos', 'web'], 'cm-9']);

  const paragraphs = await page.locator('[data-share-result] p').allTextContents();
  assert.deepStrictEqual(paragraphs, [
    'Saved. “Box layout” is in My Mappings on this device (sign in to sync it to your account).',
    'Submitted to the Vantz Tolve Community. It is validated first (it is live) and starts as Community Beta.',
    'A similar Community mapping already exists. Would you like to contribute testing or keep your own variant?',
  ]);
  assert.strictEqual(await page.textContent('[data-share-warnings]'), 'No <b>jog</b> rows.');
  // The one just shared is not "similar"; three at most.
  assert.deepStrictEqual(await page.locator('[data-share-similar] strong').allTextContents(), [MARKUP, 'Three', 'Four']);
  assert.strictEqual(await page.locator('[data-share-result] img, [data-share-result] b, [data-share-result] i').count(), 0);
  await page.click('[data-share-similar] [data-community-item="cm-2"] [data-share-test]');
  await page.locator('.vt-community-test').waitFor();
  assert.strictEqual(await page.evaluate(() => window.__ran), undefined);
});

test('sharing an improvement: the owner adds a version, anyone else forks', async (t) => {
  const { page, sent } = await openPage(t, {
    ['POST ' + CM + '/terms/accept']: { ok: true },
    ['POST ' + CM + '/cm-1/versions']: { status: 201, body: { mapping: { id: 'cm-1', status: 'verified' } } },
    ['POST ' + CM + '/cm-1/fork']: { status: 201, body: { mapping: { id: 'cm-7', status: 'new' }, similar: [] } },
  });
  await page.evaluate(() => window.VantzCommunityData.client.acceptTerms('1'));
  const rows = [
    { ownerIsMe: true, fill: { changelog: 'Fixed the <jog>.' }, bump: 'minor', route: '/cm-1/versions', base: 'A new version of your Community mapping “<i>Club</i>”.',
      want: (b) => assert.deepStrictEqual(Object.keys(b).sort(), ['bump', 'changelog', 'profile']) || assert.deepStrictEqual([b.bump, b.changelog], ['minor', 'Fixed the <jog>.']) },
    { ownerIsMe: false, route: '/cm-1/fork', base: 'Shared as a fork of “<i>Club</i>” v1.2.0.',
      want: (b) => assert.deepStrictEqual([b.baseMappingId, b.baseVersion, b.sourceType, b.name], ['cm-1', '1.2.0', 'community_fork', 'Mine']) },
  ];
  for (const row of rows) {
    await page.evaluate(([p, owner]) => {
      document.querySelectorAll('.vt-community-modal').forEach((m) => m.remove());
      window.VantzCommunity.openSaveDialog({ shareOnly: true, profile: { ...p, displayName: 'Mine', manufacturer: 'Acme', model: 'Box 1' },
        community: { id: 'cm-1', version: '1.2.0', ownerIsMe: owner, name: '<i>Club</i>' } });
    }, [PROFILE, row.ownerIsMe]);
    assert.strictEqual(await page.textContent('[data-share-base]'), row.base);
    assert.strictEqual(await page.isVisible('[data-share-changelog]'), row.ownerIsMe);
    for (const [k, v] of Object.entries(row.fill || {})) await page.fill('[data-share-' + k + ']', v);
    if (row.bump) await page.selectOption('[data-share-bump]', row.bump);
    const before = sent.length;
    await page.click('[data-share-go]');
    await page.locator('[data-share-result] [data-share-outcome]').waitFor();
    assert.match(await resultText(page), /^Submitted to the Vantz Tolve Community\./);
    const mine = sent.slice(before);
    assert.deepStrictEqual(mine.map((s) => s[0].split(' ')[1].replace(CM, '')), [row.route], 'only the share: nothing is stored privately');
    row.want(mine[0][1]);
  }
  assert.deepStrictEqual(await page.evaluate(() => window.saved), [], 'sharing only never stores the profile again');
});

test('the package detail page marks the DJ own mapping and offers a new version; a test that reports is never "worked"', async (t) => {
  const { page } = await openPage(t, {});
  await page.evaluate((name) => {
    window.opened = [];
    window.VantzMyMapping = { open: (o) => { window.opened.push(o); } };
    const item = { id: 'c-1', packageId: 'pkg', name, isMine: true, version: '3', testsPassed: 4, basedOn: { kind: 'factory', name: 'Factory <b>map</b>' },
      versions: [{ version: '2', changelog: '<u>older</u>' }, { version: '3' }] };
    const api = { listCommunity: async () => ({ ok: true, status: 200, json: { items: [{ id: 'c-0', name: 'Other' }, item] } }) };
    return window.VantzCommunity.openPackageDetail('c-1', { packageId: 'pkg', api }).ready;
  }, MARKUP);
  const box = page.locator('.vt-community-detail');
  assert.strictEqual(await box.locator('[data-community-name]').textContent(), MARKUP);
  assert.strictEqual(await box.locator('[data-community-mine]').textContent(), 'Yours');
  assert.deepStrictEqual(await box.locator('[data-community-versions] li').allTextContents(), ['v2 — <u>older</u>', 'v3']);
  assert.strictEqual(await box.locator('[data-community-based]').textContent(), 'Factory <b>map</b>');
  assert.strictEqual(await box.locator('[data-community-act="details"]').count(), 0);
  await box.locator('[data-community-act="share-improved"]', { hasText: 'Share a new version' }).click();
  const [opened] = await page.evaluate(() => window.opened.map((o) => ({ packageId: o.packageId, preselectShare: o.preselectShare, community: o.base.community })));
  assert.deepStrictEqual(opened, { packageId: 'pkg', preselectShare: true, community: { id: 'c-1', version: '3', ownerIsMe: true, name: MARKUP } });
  assert.strictEqual(await page.locator('.vt-community-detail img, .vt-community-detail b, .vt-community-detail u').count(), 0);

  await page.evaluate(() => {
    window.tests = [];
    const client = { test: async (id, body) => { window.tests.push([id, body]); return { ok: true }; } };
    window.VantzCommunity.openTestWizard({ item: { mappingId: 'cm-4', version: '1.0.0', name: 'Four' }, client });
  });
  await page.check('.vt-community-test tr[data-test-control="0"] input[value="works"]');
  await page.check('[data-test-reporting]');
  await page.click('[data-test-send]');
  await page.locator('.vt-community-report').waitFor();
  const [[id, body]] = await page.evaluate(() => window.tests);
  assert.deepStrictEqual([id, body.outcome, body.checklist], ['cm-4', 'partial', { 'Play / Pause': 'works' }]);
});
