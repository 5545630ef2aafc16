'use strict';
// The save funnel: the private save first, nothing shared that was not
// saved, the words for each failure, and the dialog keeping outside text as text.
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { loadPageScripts } = require('./support/page-script');
const { launch } = require('./support/browser');

const plain = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
const WEB = path.join(__dirname, '..');
const OVERLAY = { overlaySchemaVersion: 1, kind: 'personal', basedOn: { packageId: 'pkg', mappingVersion: '1.0.0' }, label: 'x', add: [], remove: ['d1-sync'] };

function setup() {
  return loadPageScripts(['online/js/controller-tools/mapping-workflows.js', 'online/js/controller-tools/save-mapping-dialog.js']).VantzSaveMappingDialog;
}
// Answers by step; records what was sent.
function fakeApi(answers) {
  const sent = [];
  return {
    sent,
    async request(method, p, body) {
      sent.push([method, p]);
      const a = answers.shift() || { ok: true, status: 200, json: { item: { id: 'new' } } };
      return { errors: [], ...a };
    },
  };
}

test('the plan saves privately first, updates in place, and shares to the right place', () => {
  const d = setup();
  const route = (opts, form) => plain(d.plan({ packageId: 'pkg', overlay: OVERLAY, ...opts }, { name: 'Mine', ...form }).requests.map((r) => [r.method, r.path]));
  assert.deepStrictEqual(route({}, {}), [['POST', '/me/mappings']]);
  assert.deepStrictEqual(route({ existingId: 'm 1' }, { share: true }), [['PUT', '/me/mappings/m%201'], ['POST', '/community']]);
  assert.deepStrictEqual(route({ existingId: 'm1' }, { saveAsNew: true }), [['POST', '/me/mappings']]);
  assert.deepStrictEqual(route({ community: { id: 'c7', version: 3, ownerIsMe: true } }, { share: true }), [['POST', '/me/mappings'], ['POST', '/community/c7/versions']]);
  assert.deepStrictEqual(route({ allowShare: false }, { share: true }), [['POST', '/me/mappings']]);
  const fork = d.plan({ packageId: 'pkg', overlay: OVERLAY, community: { id: 'c7', version: 3 } }, { name: 'Mine', share: true }).requests[1];
  assert.deepStrictEqual(plain(fork.body.basedOn.community), { id: 'c7', version: 3 });
  assert.strictEqual(d.plan({ packageId: 'pkg', overlay: { add: [], remove: [] } }, { name: 'x' }).error, 'Nothing to save.');
  assert.strictEqual(d.plan({ packageId: 'pkg', overlay: OVERLAY }, { name: '   ' }).error, 'Give your mapping a name.');
});

test('a failed private save shares nothing; signed out or offline it offers to keep the mapping here', async () => {
  const d = setup();
  for (const [answer, error, local] of [
    [{ ok: false, status: 0, offline: true, error: 'offline' }, 'You\'re offline. Your mapping wasn\'t saved — try again when you\'re back online.', true],
    [{ ok: false, status: 401, unauthorized: true, error: 'HTTP 401' }, 'Sign in to save mappings to your Vantz Tolve account.', true],
    [{ ok: false, status: 500, error: 'HTTP 500' }, 'Your mapping could not be saved.', false],
    [{ ok: false, status: 400, error: 'label too long', errors: ['label too long'] }, 'label too long', false],
  ]) {
    const api = fakeApi([answer]);
    const out = await d.submit({ packageId: 'pkg', overlay: OVERLAY, api }, { name: 'Mine', share: true });
    assert.deepStrictEqual([out.saved, out.sharedTried, out.error, !!out.offerLocalOnly], [false, false, error, local]);
    assert.deepStrictEqual(plain(api.sent), [['POST', '/me/mappings']], 'nothing shared after a failed save');
  }
  const api = fakeApi([{ ok: true, status: 201, json: { item: { id: 'm9' } } }, { ok: false, status: 422, error: '$.add[0]: unknown action', errors: ['$.add[0]: unknown action'] }]);
  const out = await d.submit({ packageId: 'pkg', overlay: OVERLAY, api }, { name: 'Mine', share: true });
  assert.deepStrictEqual(plain([out.saved, out.item, out.shared, out.sharedTried, out.shareError, out.communityErrors]),
    [true, { id: 'm9' }, false, true, 'The mapping did not pass validation.', ['$.add[0]: unknown action']]);
});

test('server error lists are read from errors, validation.errors or details', () => {
  const wf = loadPageScripts(['online/js/controller-tools/mapping-workflows.js']).VantzMappingWorkflows;
  assert.deepStrictEqual(plain(wf.extractErrors({ validation: { errors: [{ path: '$.label', message: 'too long' }, { code: 'E2' }] } })), ['$.label: too long', 'E2']);
  assert.deepStrictEqual(plain(wf.extractErrors({ details: ['x'.repeat(400)] }))[0].length, 300);
  assert.deepStrictEqual(plain(wf.extractErrors({ error: 'Nope' })), ['Nope']);
});

test('the dialog shows a port name with markup as text and offers the local copy offline', async (t) => {
  const browser = await launch();
  t.after(() => browser.close());
  const page = await browser.newPage();
  await page.setContent('<!doctype html><html><body></body></html>');
  for (const f of ['online/js/core/html.js', 'online/js/controller-tools/mapping-workflows.js', 'online/js/controller-tools/save-mapping-dialog.js']) await page.addScriptTag({ path: path.join(WEB, f) });
  await page.evaluate((overlay) => {
    window.outcome = window.VantzSaveMappingDialog.open({ packageId: 'pkg', overlay, controllerName: '<img src=x onerror="window.hit=1">DDJ', defaultName: '<b>Mine</b>',
      api: { request: async () => ({ ok: false, status: 0, offline: true, errors: [] }) } });
  }, OVERLAY);
  assert.strictEqual(await page.textContent('.vt-save-mapping__controller'), '<img src=x onerror="window.hit=1">DDJ');
  assert.strictEqual(await page.locator('.vt-save-mapping img, .vt-save-mapping b').count(), 0);
  assert.strictEqual(await page.inputValue('[data-save-name]'), '<b>Mine</b>');
  await page.click('[data-save-go]');
  await page.click('[data-save-local]');
  const out = await page.evaluate(() => window.outcome);
  assert.deepStrictEqual([out.localOnly, out.saved, out.name], [true, false, '<b>Mine</b>']);
  assert.strictEqual(await page.evaluate(() => window.hit), undefined);
});

test('a saved mapping is switched on as the DJ\'s choice, later while the decks play, or explained', async () => {
  const wf = loadPageScripts(['online/js/controller-tools/mapping-workflows.js']).VantzMappingWorkflows;
  const item = { id: 'm9', name: 'Mine', version: 2, overlay: OVERLAY, basedOn: { packageId: 'pkg', community: { id: 'c7', version: 3 } } };
  const calls = [];
  const live = (answer) => ({ select: async (...a) => { calls.push(a); return answer; } });
  assert.strictEqual((await wf.selectPersonal('pkg', item, 'DDJ-400', live({ ok: true, applied: true }))).message, 'Using “Mine” on DDJ-400.');
  assert.deepStrictEqual(plain([calls[0][1].kind, calls[0][1].id, calls[0][1].community, calls[0][2].userInitiated]), ['personal', 'm9', { id: 'c7', version: '3' }, true]);
  assert.strictEqual((await wf.selectPersonal('pkg', item, 'x', live({ ok: true, applied: false, deferred: true }))).message, 'Saved. “Mine” will be used when your decks stop.');
  assert.strictEqual((await wf.selectPersonal('pkg', item, 'x', live({ ok: false, reason: 'not_active' }))).message,
    'Saved “Mine”. It couldn\'t be switched on right now (not_active) — choose it from the controller screen.');
});

test('editing starts from the saved personal mapping, or factory when it is gone', async () => {
  const wf = loadPageScripts(['online/js/controller-tools/mapping-workflows.js']).VantzMappingWorkflows;
  const live = (sel) => ({ getSelection: () => sel });
  const api = { request: async () => ({ ok: true, json: { items: [{ id: 'm1', name: 'Mine', overlay: OVERLAY }] } }) };
  assert.deepStrictEqual(plain(await wf.resolveSelectionBase('pkg', api, live({ kind: 'personal', id: 'm1' }))),
    { kind: 'personal', overlay: OVERLAY, existingId: 'm1', existingName: 'Mine', community: null });
  assert.deepStrictEqual(plain(await wf.resolveSelectionBase('pkg', api, live({ kind: 'personal', id: 'gone' }))), { kind: 'factory' });
  assert.deepStrictEqual(plain(await wf.resolveSelectionBase('pkg', api, live({ kind: 'factory' }))), { kind: 'factory' });
});
