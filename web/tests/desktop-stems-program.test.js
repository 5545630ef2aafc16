'use strict';
// test-group: alone
// Web-service stems in the headless program (its web-view shim, the real
// native side, the web service's stand-in holding stems registered for a
// generated song): made once, they are saved in the native stems cache and
// play on a native deck; the next load takes them from there without a
// request to the service, even when it cannot be reached.
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const fs = require('node:fs');
const { openStudio } = require('./support/studio-stub');
const { unavailable, webServiceOrigin } = require('./support/served-program');
const { openDesktopProgram, showAudioCard, leaveSettings, turnOnNativeDecks, dropFolder } = require('./support/desktop-studio');
const { sineWav, tapTail } = require('./support/audio-fixtures');
const { dominantHz } = require('./support/pulse-sink');
const { sha256 } = require('./support/tiny-demucs-model');
const { until } = require('./support/until');

test('web-service stems saved and played natively in the headless program', { skip: unavailable({ headless: true }) }, async (t) => {
  const { program, page, errors } = await openDesktopProgram(t);
  const service = webServiceOrigin();
  const counts = async () => (await fetch(service + '/test/ai-stems/counts')).json();

  // Two songs; the service holds the stems of both, the second without bass.
  const folder = path.join(program.home, 'Music', 'Stems');
  fs.mkdirSync(folder, { recursive: true });
  const songs = { 'Stem Song.wav': sineWav({ seconds: 8, hz: 440, level: 0.5 }), 'No Bass.wav': sineWav({ seconds: 8, hz: 550, level: 0.5 }) };
  for (const [name, bytes] of Object.entries(songs)) fs.writeFileSync(path.join(folder, name), bytes);
  const register = async (song, stems, keyText) => {
    const sha = sha256(song);
    for (const [k, bytes] of Object.entries(stems)) {
      const res = await fetch(`${service}/test/ai-stems/${sha}/${k}`, { method: 'PUT', body: bytes });
      assert.strictEqual(res.status, 200);
    }
    await fetch(`${service}/test/ai-stems/${sha}`, { method: 'POST', body: JSON.stringify({ keyText }) });
    return sha;
  };
  const silent = sineWav({ seconds: 8, level: 0 });
  const sha = await register(songs['Stem Song.wav'], { vocals: sineWav({ seconds: 8, hz: 660, level: 0.5 }), drums: silent, bass: silent, other: silent }, '11B');
  const noBassSha = await register(songs['No Bass.wav'], { vocals: silent, drums: silent, other: silent }, '');

  await openStudio(page, program.origin);
  await page.setViewportSize({ width: 1440, height: 900 });

  await t.test('Settings opened once shows the stems-cache line with its cap menu and Clear', async () => {
    await showAudioCard(page);
    const line = page.locator('[data-el="settings-panel"] [data-vtd-audio] .vtd-stems-cache');
    await line.locator('select[data-vtd-stems-cap]').waitFor({ state: 'visible', timeout: 30000 });
    assert.match(await line.innerText(), /^Stems saved on this PC\s*0 songs · 0 MB\s*up to/);
    assert.ok(await line.locator('option').count() > 1);
    assert.ok(await line.locator('button[data-vtd-stems-clear]').isDisabled());
    await leaveSettings(page);
  });

  await showAudioCard(page);
  await turnOnNativeDecks(page);
  await until('native decks running', () => page.evaluate(() => VantzDesktopDecks.enabled()));
  await leaveSettings(page);
  await dropFolder(program, page, folder, 2);
  const idOf = (title) => page.evaluate((t) => [...VantzDesktopLibrary.state.rows.values()].find((r) => (r.title || r.fileName).startsWith(t)).id, title);
  const loadNative = async (deck, title) => {
    const id = await idOf(title);
    const loads = await page.evaluate(() => VantzDesktopDecks.stats().readyMs.length);
    await page.click(`[data-desktop-load="${deck}"][data-id="${id}"]`);
    await until('the native load of ' + title, () => page.evaluate(({ deck, loads, id }) => VantzDesktopDecks.deckMode(deck) === 'native'
      && VantzDesktopDecks.stats().readyMs.length > loads && __vantzStudio.engine.deck(deck).trackId === id, { deck, loads, id }));
  };
  const status = () => page.evaluate(() => __vantzStudio.statusMsg);
  const stemsOn = (deck) => page.click(`[data-act="stems-panel-toggle"][data-deck="${deck}"]`);

  await t.test('stems made once by the service are saved natively and play on the native deck', async () => {
    await loadNative('deck1', 'Stem Song');
    const before = await counts();
    await stemsOn('deck1');
    await until('stems on', async () => (await status()) === 'Stems on', 30000);
    const after = await counts();
    // Claimed by its digest (the service holds it): no upload.
    assert.deepStrictEqual([after.claim - (before.claim || 0), (after.upload || 0) - (before.upload || 0)], [1, 0]);
    const saved = await (await program.call('/__desktop/stems/lookup?sha=' + sha)).json();
    assert.deepStrictEqual([saved.cached, saved.entry.job.keyText, saved.entry.job.fileName], [true, '11B', 'Stem Song.wav']);
    const deck = await page.evaluate(() => { const d = __vantzStudio.engine.deck('deck1'); return { native: d.stemSet.native, engine: d.stemsEngine, key: d.musicalKey }; });
    assert.deepStrictEqual(deck, { native: true, engine: 'ai-stems', key: '11B' });
    // Vocals alone: the speakers play the vocals' tone, not the song's.
    await page.evaluate(async () => { const d = __vantzStudio.engine.deck('deck1'); await d.setStemMode('vocals'); d.play(); });
    const tap = path.join(program.home, 'tap', 'speakers.raw');
    const hz = await until('the speakers playing the vocals', () => {
      const tail = tapTail(tap, 8192);
      if (!tail || Math.max(...tail.map(Math.abs)) < 0.05) return null;
      const f = dominantHz(tail, 48000);
      return Math.abs(f - 660) < 5 ? f : null;
    }, 20000, 200);
    assert.ok(Math.abs(hz - 660) < 5, `${hz} Hz`);
    await page.evaluate(() => __vantzStudio.engine.deck('deck1').pause());
  });

  await t.test('the next load takes the saved stems without the service, even when it cannot be reached', async () => {
    await page.route('**/api/ai-stems/**', (r) => r.abort());
    const before = await counts();
    await loadNative('deck2', 'Stem Song');
    await stemsOn('deck2');
    await until('stems on', async () => (await status()) === 'Stems on', 30000);
    assert.deepStrictEqual(await counts(), before);
    const r = await page.evaluate(() => { const d = __vantzStudio.engine.deck('deck2'); return { saved: d.stemAiPrecheck.savedOnThisPc, native: d.stemSet.native, key: d.musicalKey }; });
    assert.deepStrictEqual(r, { saved: true, native: true, key: '11B' });
    await page.unroute('**/api/ai-stems/**');
  });

  await t.test('a service answer without its bass stem saves nothing; a 63-digit key is never looked up', async () => {
    await loadNative('deck1', 'No Bass');
    await stemsOn('deck1');
    await until('the save refused', () => page.evaluate(() => VantzDesktopStems.stats().lastError), 30000);
    assert.strictEqual(await page.evaluate(() => VantzDesktopStems.stats().lastError), 'The service sent no bass stem.');
    assert.deepStrictEqual(await (await program.call('/__desktop/stems/lookup?sha=' + noBassSha)).json(), { cached: false });
    const asked = [];
    page.on('request', (r) => { if (r.url().includes('/__desktop/stems/lookup')) asked.push(r.url()); });
    assert.strictEqual(await page.evaluate((k) => VantzDesktopStems.lookup(k), 'a'.repeat(63)), null);
    assert.deepStrictEqual(asked, []);
  });

  assert.deepStrictEqual(errors, []);
});
