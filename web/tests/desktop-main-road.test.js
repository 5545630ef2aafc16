'use strict';
// test-group: alone
// The desktop main road in Chromium against the headless program (its
// web-view shim, the real native side, the web service's stand-in): a
// dropped folder of generated songs fills the library table, a song plays
// on a native deck and the simulated speakers play it, a song the native
// decoder refuses falls back to a web deck, the audio card's changes land in
// "audio.json", and the background analysis gives the click songs their
// tempo natively, which a deck then takes without analysing again; a hand
// on the on-screen record scratches a native deck.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { openStudio } = require('./support/studio-stub');
const { unavailable } = require('./support/served-program');
const { openDesktopProgram, showAudioCard, leaveSettings, turnOnNativeDecks, dropFolder, readAudioJson } = require('./support/desktop-studio');
const { sineWav, clickWav, recentTapPeak } = require('./support/audio-fixtures');
const { until } = require('./support/until');
const { platter, turn } = require('./support/platter-hand');

test('desktop main road in the headless program', { skip: unavailable({ headless: true }) }, async (t) => {
  const { program, page, errors } = await openDesktopProgram(t);

  const folder = path.join(program.home, 'Music', 'Set');
  fs.mkdirSync(folder, { recursive: true });
  const good = sineWav({ seconds: 8, hz: 440, level: 0.5 });
  fs.writeFileSync(path.join(folder, 'Alpha Tone.wav'), good);
  fs.writeFileSync(path.join(folder, 'Beta Tone.wav'), sineWav({ seconds: 8, hz: 660, level: 0.5 }));
  fs.writeFileSync(path.join(folder, 'notes.txt'), 'not music');
  fs.writeFileSync(path.join(folder, 'Gamma Clicks.wav'), clickWav({ seconds: 30, bpm: 124 }));
  fs.writeFileSync(path.join(folder, 'Delta Clicks.wav'), clickWav({ seconds: 30, bpm: 128 }));

  await openStudio(page, program.origin);
  assert.ok(await page.evaluate(() => !!window.__vantzStudio && !!window.VantzDesktopDecks && !!window.VantzDesktopLibrary));

  const audioJson = () => readAudioJson(program);

  await t.test('the audio card turns on native decks and its changes land in audio.json', async () => {
    await showAudioCard(page);
    await turnOnNativeDecks(page);
    await page.click('[data-vtd-audio] [data-vtd-audio-act="preset"][data-preset="safe"]');
    await until('audio.json with the change', () => { const a = audioJson(); return a && a.nativeDecks === true && a.preset === 'safe'; });
    await until('native decks running', () => page.evaluate(() => VantzDesktopDecks.enabled()));
    assert.match(await page.textContent('[data-vtd-audio]'), /Audio Output[\s\S]*Running/);
    await leaveSettings(page);
  });

  await t.test('a dropped folder of songs appears in the library table', async () => {
    await dropFolder(program, page, folder, 4);
    const titles = await page.$$eval('[data-el="lc-track-table"] tr[data-desktop-row] td:nth-child(2)', (tds) => tds.map((td) => td.textContent.trim()));
    assert.deepStrictEqual(titles.sort(), ['Alpha Tone', 'Beta Tone', 'Delta Clicks', 'Gamma Clicks']);
    // The table refreshes live during the scan; the status line follows at its next poll.
    await page.waitForFunction(() => /Set · 4 songs/.test(document.querySelector('[data-el="lib-status-text"]').textContent), null, { timeout: 20000 });
  });

  const nativeRows = async () => {
    const ids = await page.evaluate(() => [...VantzDesktopLibrary.state.rows.keys()]);
    const a = await (await program.call('/__desktop/library/tracks', { method: 'POST', body: JSON.stringify({ ids }), headers: { 'Content-Type': 'application/json' } })).json();
    return Object.fromEntries(a.tracks.map((r) => [r.fileName.replace(/\.wav$/, ''), r]));
  };

  await t.test('the background analysis gives the click songs their tempo in the native library', async () => {
    const rows = await until('native BPMs of both click songs', async () => {
      const r = await nativeRows();
      return r['Gamma Clicks'] && r['Gamma Clicks'].bpm > 0 && r['Delta Clicks'] && r['Delta Clicks'].bpm > 0 ? r : null;
    }, 40000, 500);
    assert.ok(Math.abs(rows['Gamma Clicks'].bpm - 124) < 0.05 && Math.abs(rows['Delta Clicks'].bpm - 128) < 0.05, `${rows['Gamma Clicks'].bpm}, ${rows['Delta Clicks'].bpm}`);
    assert.strictEqual(rows['Gamma Clicks'].analysisVersion, 'bpm-v4-gridfit-1');
  });

  const idOf = (title) => page.evaluate((t) => [...VantzDesktopLibrary.state.rows.values()].find((r) => (r.title || r.fileName).startsWith(t)).id, title);

  await t.test('a song loaded on deck 1 plays on the native deck and reaches the master output', async () => {
    const id = await idOf('Alpha');
    await page.evaluate(() => {
      window.__nativeRows = [];
      window.chrome.webview.addEventListener('message', (e) => {
        const a = e.data && e.data.vantzAudio;
        if (a && a.type === 'decks' && Array.isArray(a.d) && a.d[0]) window.__nativeRows.push({ row: a.d[0], m: a.m });
      });
    });
    await page.click(`[data-desktop-load="deck1"][data-id="${id}"]`);
    await until('the native load', () => page.evaluate(() => VantzDesktopDecks.deckMode('deck1') === 'native' && VantzDesktopDecks.stats().readyMs.length === 1));
    await page.evaluate(() => __vantzStudio.engine.deck('deck1').play());
    const heard = await until('the master output hearing deck 1', () => page.evaluate(() => window.__nativeRows.find((r) => r.row[2] && r.row[1] > 0.3 && r.row[5] > 0.01 && r.m[0] > 0.01)), 20000);
    assert.ok(heard.row[1] > 0.3);
    // The simulated speakers play it: the last half second they released is loud.
    const tap = path.join(program.home, 'tap', 'speakers.raw');
    await until('the speakers playing the song', () => recentTapPeak(tap) > 0.1, 20000);
    assert.match(await page.getAttribute(`[data-desktop-load="deck1"][data-id="${id}"]`, 'class'), /is-loaded/);
  });

  await t.test('a song the native decoder refuses plays on a web deck', async () => {
    const id = await idOf('Beta');
    // The file on disk goes bad after the scan; the page still gets bytes it can decode.
    fs.writeFileSync(path.join(folder, 'Beta Tone.wav'), Buffer.alloc(4096, 7));
    const beta = sineWav({ seconds: 8, hz: 660, level: 0.5 });
    await page.route('**/__desktop/media/' + id, (route) => route.fulfill({ status: 200, contentType: 'audio/wav', body: beta }));
    await page.click(`[data-desktop-load="deck2"][data-id="${id}"]`);
    await until('the fallback', () => page.evaluate(() => VantzDesktopDecks.stats().fallbacks === 1));
    assert.strictEqual(await page.evaluate(() => VantzDesktopDecks.deckMode('deck2')), 'web');
    assert.match(await page.evaluate(() => __vantzStudio.statusMsg), /^Native decks: .+ Playing it through Web Audio\.$/);
    assert.strictEqual(await page.evaluate(() => VantzDesktopDecks.deckMode('deck1')), 'native');
  });

  await t.test('a song with a native tempo loads on a deck without being analysed again', async () => {
    const gamma = (await nativeRows())['Gamma Clicks'];
    const before = await page.evaluate(() => VantzBpmClient.getCounters());
    await page.click(`[data-desktop-load="deck2"][data-id="${gamma.id}"]`);
    // The deck takes the new track id before its waveform is built and its
    // tempo reset, so the previous song's tempo shows for a while: wait for
    // the native tempo itself; an analysis after it shows in the counters.
    await until('deck 2 holding the song with its native tempo', () => page.evaluate(([id, bpm]) => {
      const d = __vantzStudio.engine.deck('deck2');
      return d.trackId === id && d.bpm === bpm;
    }, [gamma.id, gamma.bpm]));
    await page.waitForTimeout(500);
    const deck = await page.evaluate(() => { const d = __vantzStudio.engine.deck('deck2'); return { bpm: d.bpm, version: d.analysisVersion, first: d.firstBeatSeconds }; });
    assert.deepStrictEqual(deck, { bpm: gamma.bpm, version: 'bpm-v4-gridfit-1', first: gamma.firstBeatSec });
    const after = await page.evaluate(() => VantzBpmClient.getCounters());
    assert.deepStrictEqual([after.actualAnalyses, after.cacheMisses], [before.actualAnalyses, before.cacheMisses]);
  });

  await t.test('a quarter turn back on the on-screen record moves a native deck back 0.45 s, within 0.05 s', async () => {
    const id = await idOf('Delta');
    await page.click(`[data-desktop-load="deck1"][data-id="${id}"]`);
    await until('the native load', () => page.evaluate(() => __vantzStudio.statusMsg === 'Loaded Delta Clicks on DECK 1' &&
      VantzDesktopDecks.stats().decks.some((d) => d.deck === 'deck1' && d.mode === 'native' && !d.loading)));
    await page.evaluate(() => __vantzStudio.engine.deck('deck1').play());
    await until('deck 1 playing past 2 s', () => page.evaluate(() => __vantzStudio.engine.deck('deck1').offsetSec > 2));
    const pos = () => page.evaluate(() => __vantzStudio.engine.deck('deck1').offsetSec);
    const at = await platter(page, 'deck1');
    await page.mouse.move(...at(0.6, 0));
    await page.mouse.down();
    await page.waitForTimeout(200);
    const grabbed = await pos();
    await turn(page, at, 0.6, 0, -90);
    await page.waitForTimeout(300);
    const turned = await pos();
    // The native deck's reports carry the time they are heard, some milliseconds off the hand's.
    assert.ok(Math.abs(turned - grabbed + 0.45) < 0.05, `moved ${turned - grabbed} s`);
    await page.mouse.up();
    await until('deck 1 playing on', async () => (await pos()) > turned + 0.3);
  });

  assert.deepStrictEqual(errors, []);
});
