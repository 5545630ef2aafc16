'use strict';
// A community mapping installed from the Community Mappings view in the
// studio page in Chromium, while deck 1 plays: the DJ's own choice switches
// on at once through the live runtime, and the view says a deck is playing.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { clickWav } = require('./support/audio-fixtures');
const { until } = require('./support/until');
const { packagedCatalogue, openPackagedStudio } = require('./support/packaged-studio');

test('a community mapping installed while a deck plays is in use at once, with a warning', async (t) => {
  const catalogue = await packagedCatalogue();
  const { id } = catalogue;
  // The shared mapping puts Sync on the Cue button of deck 1.
  const overlay = { overlaySchemaVersion: 1, kind: 'community', basedOn: { packageId: id }, add: [{ id: 'd1-cue', control: 'DECK1_CUE', action: 'deck.sync_toggle', params: { deck: 1 } }], remove: [] };
  const installs = [];
  const songs = fs.mkdtempSync(path.join(os.tmpdir(), 'vt-community-'));
  t.after(() => fs.rmSync(songs, { recursive: true, force: true }));
  const { page, errors } = await openPackagedStudio(t, catalogue, {
    viewport: { width: 1440, height: 900 },
    routes: {
      ['GET /api/controllers/system/me/selection/' + id]: () => ({ status: 404, body: { error: 'Not found' } }),
      ['PUT /api/controllers/system/me/selection/' + id]: () => ({ ok: true }),
      'GET /api/controllers/system/community': () => ({ items: [{ id: 'c-9', packageId: id, name: 'Open Format', version: '1.0.0', overlay, rating: { avg: 5, count: 1 } }] }),
      'POST /api/controllers/system/community/c-9/install': () => { installs.push('c-9'); return { ok: true }; },
    },
  });

  const file = path.join(songs, 'click-120bpm.wav');
  fs.writeFileSync(file, clickWav({ seconds: 20, bpm: 120 }));
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('[data-el="deck"][data-deck="deck1"] [data-act="empty-load"]')]);
  await chooser.setFiles(file);
  await page.waitForFunction(() => window.__vantzStudio.engine.deck('deck1').bpm > 0, null, { timeout: 30000 });
  await page.waitForFunction(() => (document.querySelector('[data-el="controller-status"]') || {}).textContent === 'Test Two-Deck MIDI 1 — Mapped', null, { timeout: 20000 });
  const cueRow = () => page.evaluate(() => (window.VantzMidiMapper.getProfile().mappings.find((r) => r.type === 'note' && r.number === 12) || {}).action);
  assert.strictEqual(await cueRow(), 'deck.cue');

  // The controller's Play button starts deck 1: the DJ is performing.
  await page.evaluate(() => { window.__midiIn([[0x90, 11, 127], [0x80, 11, 0]]); });
  await page.waitForFunction(() => window.__vantzStudio.engine.deck('deck1').playing === true, null, { timeout: 10000 });
  assert.strictEqual(await page.evaluate(() => window.VantzControllerLive.isPerforming()), true);

  await page.evaluate(() => {
    const host = document.createElement('div');
    host.id = 'community-host';
    document.body.appendChild(host);
    return window.VantzCommunity.mountTab(host).ready;
  });
  await page.locator('#community-host [data-community-item="c-9"] [data-community-act="install"]').click();
  const message = page.locator('#community-host [data-community-message]');
  await page.waitForFunction(() => /in use now/.test(document.querySelector('#community-host [data-community-message]').textContent), null, { timeout: 10000 });
  assert.strictEqual(await message.textContent(), 'Installed “Open Format”. It\'s in use now. A deck is playing: the new mapping took over mid-set.');
  assert.strictEqual(await message.getAttribute('data-community-warning'), 'performing');
  assert.strictEqual(await cueRow(), 'deck.sync_toggle');
  const sel = await page.evaluate((pkgId) => JSON.parse(JSON.stringify(window.VantzControllerLive.getSelection(pkgId))), id);
  assert.deepStrictEqual([sel.kind, sel.id], ['community', 'c-9']);
  assert.strictEqual(await page.evaluate(() => window.__vantzStudio.engine.deck('deck1').playing), true, 'the deck plays on');
  await until('the service told of the install', () => installs.length === 1);

  // Restore previous brings the factory mapping back.
  await page.locator('#community-host [data-community-act="restore-previous"]').click();
  await page.waitForFunction(() => document.querySelector('#community-host [data-community-message]').textContent === 'Your previous mapping is back.', null, { timeout: 10000 });
  assert.strictEqual(await cueRow(), 'deck.cue');
  assert.deepStrictEqual(errors, []);
});
