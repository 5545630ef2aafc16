'use strict';
// Customize Mapping in Chromium over the fixture package: a change is
// tagged and counted, jog wheels cannot be edited, and a save goes through
// the dialog and switches the saved mapping on.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { launch } = require('./support/browser');

const WEB = path.join(__dirname, '..');
const PKG = JSON.parse(fs.readFileSync(path.join(__dirname, 'fixtures', 'controller-package.json'), 'utf8'));
const FILES = ['online/js/core/html.js', 'online/js/controllers/deck-action-api.js', 'online/js/controller-tools/mapping-workflows.js',
  'online/js/controller-tools/save-mapping-dialog.js', 'online/js/controller-tools/my-mapping.js'];

// A page with the editor's scripts over a live runtime that knows the fixture
// package and records selections; `before` runs in the page first; the
// editor opens with a service stand-in that records what is sent and answers `savedId`.
async function editorPage(t, { before, savedId, base } = {}) {
  const browser = await launch();
  t.after(() => browser.close());
  const page = await browser.newPage();
  await page.setContent('<!doctype html><html><body></body></html>');
  await page.evaluate((pkg) => {
    window.sent = [];
    window.selected = [];
    window.VantzControllerLive = {
      getActive: () => ({ source: 'package', packageId: pkg.package.id, displayName: pkg.package.displayName }),
      getPackage: async () => JSON.parse(JSON.stringify(pkg)),
      select: async (...a) => { window.selected.push(a); return { ok: true, applied: true }; },
    };
  }, PKG);
  if (before) await page.evaluate(before);
  for (const f of FILES) await page.addScriptTag({ path: path.join(WEB, f) });
  await page.evaluate(([id, b]) => {
    const api = { request: async (method, p, body) => { window.sent.push([method, p, body]); return { ok: true, status: 201, json: { item: { id, name: body.name } }, errors: [] }; } };
    window.result = window.VantzMyMapping.open(b ? { api, base: b } : { api });
  }, [savedId, base || null]);
  return page;
}

test('a changed control is tagged and counted, saved through the dialog and switched on', async (t) => {
  const page = await editorPage(t, { savedId: 'm1' });
  const count = page.locator('[data-mymap-count]');
  assert.strictEqual(await count.textContent(), 'Same as the Factory Mapping');
  assert.strictEqual(await page.locator('[data-mymap-test]').count(), 0, 'no test button without the test dialog');
  await page.click('[data-mymap-save]');
  assert.strictEqual(await page.locator('.vt-mymap-toast').last().textContent(), 'Nothing changed yet: change a control first.');

  const cue = page.locator('[data-mymap-control="DECK1_CUE"]');
  await cue.locator('[data-mymap-do="change"]').click();
  await cue.locator('[data-mymap-action]').selectOption('deck.loop_size');
  await cue.locator('[data-mymap-apply]').click();
  assert.strictEqual(await page.locator('[data-mymap-control="DECK1_CUE"] [data-mymap-tag]').textContent(), 'Changed');
  assert.strictEqual(await count.textContent(), '1 control differs from the Factory Mapping');
  await page.check('[data-mymap-changed]');
  assert.strictEqual(await page.locator('[data-mymap-control]').count(), 1);
  await page.uncheck('[data-mymap-changed]');
  await page.locator('[data-mymap-group="jog"] summary').click();
  assert.match(await page.locator('[data-mymap-control="DECK1_JOG"]').textContent(), /Jog setup stays Vantz Tolve's — use Calibrate Jog\./);
  assert.strictEqual(await page.locator('[data-mymap-control="DECK1_JOG"] [data-mymap-do]').count(), 0);

  await page.locator('[data-mymap-group="pads"] summary').click();
  const pad = page.locator('[data-mymap-control="DECK1_PAD_1"]');
  await pad.locator('[data-mymap-do="add-rule"]').click();
  await pad.locator('[data-mymap-rule-mode]').selectOption('roll');
  await pad.locator('[data-mymap-rule-action]').selectOption('pad.trigger');
  await pad.locator('[data-mymap-rule-apply]').click();
  assert.strictEqual(await count.textContent(), '2 controls differ from the Factory Mapping');
  const rule = page.locator('[data-mymap-control="DECK1_PAD_1"] [data-mymap-rule^="u-deck1-pad-1"]');
  assert.match(await rule.textContent(), /^Performance Pad · Deck 1 · Pad 1 · roll · 1 beat · while held \(when padMode roll\)/);
  await rule.locator('[data-mymap-do="remove-rule"]').click();
  assert.strictEqual(await count.textContent(), '1 control differs from the Factory Mapping');
  await page.click('[data-mymap-review]');
  assert.deepStrictEqual(await page.locator('[data-mymap-review-table] td').allTextContents(), ['Cue', 'Cue · Deck 1', 'Loop Size · Deck 1 · step 1']);
  await page.click('[data-mymap-save]');
  assert.strictEqual(await page.inputValue('[data-save-name]'), PKG.package.displayName + ' - My Mapping');
  await page.click('[data-save-go]');
  const out = await page.evaluate(() => window.result);
  assert.deepStrictEqual([out.saved, out.item.id], [true, 'm1']);
  const sent = await page.evaluate(() => window.sent);
  assert.deepStrictEqual(sent.map((s) => [s[0], s[1]]), [['POST', '/me/mappings']]);
  assert.deepStrictEqual(sent[0][2].overlay.add.map((e) => [e.id, e.action, e.params]), [['d1-cue', 'deck.loop_size', { deck: 1, delta: 1 }]]);
  const selected = await page.evaluate(() => window.selected);
  assert.deepStrictEqual([selected[0][1].kind, selected[0][1].id, selected[0][2].userInitiated], ['personal', 'm1', true]);
  assert.strictEqual(await page.locator('.vt-mymap-toast').last().textContent(), 'Using “' + PKG.package.displayName + ' - My Mapping” on ' + PKG.package.displayName + '.');
});

test('parameter fields, a changed pad-mode rule, the test button and editing over a community mapping', async (t) => {
  const page = await editorPage(t, {
    savedId: 'm2',
    base: { kind: 'community', overlay: { overlaySchemaVersion: 1, kind: 'community', add: [], remove: ['d1-sync'] },
      community: { id: 'c7', version: '3', ownerIsMe: false, name: '<i>Club</i> set' } },
    // The test dialog: it closes itself by leaving the page.
    before: () => {
      window.opened = [];
      window.VantzTestMyController = {
        open: (o) => {
          window.opened.push(o.packageId);
          const element = document.createElement('div');
          element.className = 'fake-test';
          document.body.appendChild(element);
          return { element, session: { resultsList: () => [{ control: 'DECK1_PLAY', status: 'PASS' }] }, close() { element.remove(); } };
        },
      };
    },
  });
  // The community mapping's own change shows before any edit.
  assert.strictEqual(await page.locator('[data-mymap-control="DECK1_SYNC"] [data-mymap-tag]').textContent(), 'Cleared');

  await page.locator('[data-mymap-group="pads"] summary').click();
  const pad = page.locator('[data-mymap-control="DECK1_PAD_1"]');
  assert.strictEqual(await pad.locator('strong').first().textContent(), 'Pad 1 · Hot Cue');
  await pad.locator('[data-mymap-do="change"]').click();
  await pad.locator('[data-mymap-editor] [data-mymap-action]').selectOption('pad.trigger');
  const editor = pad.locator('[data-mymap-editor]');
  assert.strictEqual(await editor.locator('[data-mymap-param="padMode"]').inputValue(), 'loop');
  await editor.locator('[data-mymap-param="padMode"]').selectOption('slicer');
  await editor.locator('[data-mymap-param="beats"]').fill('0.5');
  await editor.locator('[data-mymap-param="padIndex"]').fill('3');
  await editor.locator('[data-mymap-apply]').click();
  assert.match(await pad.locator('.vt-mymap__does').textContent(), /^Performance Pad · Deck 1 · Pad 3 · slicer · 0\.5 beats$/);

  // The factory's sampler rule changed in place: its id and its shift condition stay.
  const rule = pad.locator('[data-mymap-rule="d1-pad1-sampler-stop"]');
  await rule.locator('[data-mymap-do="change-rule"]').click();
  await rule.locator('[data-mymap-rule-mode]').selectOption('stems');
  await rule.locator('[data-mymap-rule-action]').selectOption('deck.stem_toggle');
  await rule.locator('[data-mymap-param="stem"]').selectOption('drums');
  await rule.locator('[data-mymap-rule-apply]').click();
  assert.match(await page.locator('[data-mymap-rule="d1-pad1-sampler-stop"]').textContent(), /^Stem On \/ Off · Deck 1 · drums \(when padMode stems, shift true\)/);

  // Test My Controller opens on this package and its closing ends the wait.
  await page.click('[data-mymap-test]');
  await page.waitForFunction(() => window.opened.length === 1 && document.querySelector('.fake-test'));
  await page.evaluate(() => document.querySelector('.fake-test').remove());

  // Escape closes the dialog on top only.
  await page.click('[data-mymap-save]');
  await page.keyboard.press('Escape');
  assert.deepStrictEqual([await page.locator('.vt-save-mapping').count(), await page.locator('.vt-mymap').count()], [0, 1]);
  await page.click('[data-mymap-save]');
  assert.strictEqual(await page.inputValue('[data-save-name]'), '<i>Club</i> set (my version)');
  await page.click('[data-save-go]');
  const out = await page.evaluate(() => window.result);
  assert.deepStrictEqual([out.saved, out.item.id], [true, 'm2']);
  const [method, where, body] = (await page.evaluate(() => window.sent))[0];
  assert.deepStrictEqual([method, where, body.overlay.basedOn.community, body.overlay.remove], ['POST', '/me/mappings', { id: 'c7', version: '3' }, ['d1-sync']]);
  const byId = Object.fromEntries(body.overlay.add.map((e) => [e.id, [e.action, e.params, e.when || null]]));
  assert.deepStrictEqual(byId['d1-pad1'], ['pad.trigger', { deck: 1, padIndex: 3, padMode: 'slicer', beats: 0.5 }, null]);
  assert.deepStrictEqual(byId['d1-pad1-sampler-stop'], ['deck.stem_toggle', { deck: 1, stem: 'drums' }, { padMode: 'stems', shift: true }]);
  assert.strictEqual(await page.locator('.vt-mymap').count(), 0);
});
