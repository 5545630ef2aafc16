'use strict';
// What the studio says of a native deck in the headless program (its
// web-view shim, the real native side on the simulated outputs), with the
// headphones on "Same as master output": Split Cue splits only the page's
// own mix, so it says it needs the Web Audio decks or a separate headphone
// output instead of promising the cue in the left ear; stems made on this
// computer stay off a native deck, which says so instead of showing them
// live; and the library preview says it plays on the master output.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { openStudio } = require('./support/studio-stub');
const { unavailable } = require('./support/served-program');
const { openDesktopProgram, showAudioCard, leaveSettings, turnOnNativeDecks, dropFolder } = require('./support/desktop-studio');
const { sineWav } = require('./support/audio-fixtures');
const { until } = require('./support/until');

const SPLIT_NEEDS = 'Split Cue needs the Web Audio decks or a separate headphone output: native decks cue only to a headphone output of their own (Settings → Audio Output)';
const LOCAL_STEMS = 'Stems made on this computer still need the Web Audio decks.';
const PREVIEW_ON_MASTER = 'The preview plays on the master output: choose a headphone output in Settings → Audio Output.';

test('a native deck\'s cue, stems and the preview say what is heard', { skip: unavailable({ headless: true }) }, async (t) => {
  const { program, page, errors } = await openDesktopProgram(t);
  const folder = path.join(program.home, 'Music', 'Claims');
  fs.mkdirSync(folder, { recursive: true });
  fs.writeFileSync(path.join(folder, 'Cue Tone.wav'), sineWav({ seconds: 20, hz: 440, level: 0.5 }));
  fs.writeFileSync(path.join(folder, 'Preview Tone.wav'), sineWav({ seconds: 20, hz: 880, level: 0.5 }));

  await openStudio(page, program.origin);
  await showAudioCard(page);
  await turnOnNativeDecks(page);
  await until('native decks running', () => page.evaluate(() => VantzDesktopDecks.enabled()));
  assert.strictEqual(await page.evaluate(() => VantzDesktopAudio.status().config.cue), null);
  await leaveSettings(page);
  await dropFolder(program, page, folder, 2);
  const idOf = (title) => page.evaluate((t) => [...VantzDesktopLibrary.state.rows.values()].find((r) => (r.title || r.fileName).startsWith(t)).id, title);
  const id = await idOf('Cue Tone');
  await page.click(`[data-desktop-load="deck1"][data-id="${id}"]`);
  await until('the native load', () => page.evaluate((want) => VantzDesktopDecks.deckMode('deck1') === 'native'
    && VantzDesktopDecks.stats().readyMs.length === 1 && __vantzStudio.engine.deck('deck1').trackId === want, id));
  // Every text the studio's status line is given, in order: background work
  // (the library's analysis) can replace one before a test looks.
  await page.evaluate(() => {
    const s = __vantzStudio;
    let text = s.statusMsg;
    window.__said = [];
    Object.defineProperty(s, 'statusMsg', { configurable: true, get: () => text, set: (v) => { text = v; window.__said.push(v); } });
  });
  const said = () => page.evaluate(() => window.__said.splice(0));

  await t.test('Split Cue with a cued native deck says what it needs, and the chip claims no cueing', async () => {
    await page.click('[data-act="hp-cue"][data-deck="deck1"]');
    if (!(await page.isVisible('[data-act="hp-mode-split"]'))) await page.click('[data-act="hp-toggle"]');
    await said();
    await page.click('[data-act="hp-mode-split"]');
    assert.deepStrictEqual((await said()).filter((t) => /Split/.test(t)), [SPLIT_NEEDS]);
    await until('the phones chip drawn', () => page.evaluate(() => document.querySelector('[data-el="hp-chip"]').textContent === 'Split'));
    // Cueing the deck again while split says the same.
    await page.click('[data-act="hp-cue"][data-deck="deck1"]');
    await page.click('[data-act="hp-cue"][data-deck="deck1"]');
    // Only the cue's own texts: the analysis names the song, "Cue Tone".
    assert.deepStrictEqual((await said()).filter((t) => /^(Headphone cue|Split Cue)/.test(t)), ['Headphone cue off — DECK 1', SPLIT_NEEDS]);
    assert.strictEqual(await page.evaluate(() => VantzDesktopAudio.status().decks.cueSeparate), false);
  });

  await t.test('stems made on this computer stay off the native deck, which says so', async () => {
    // The service's stems settings choose a local method.
    await page.evaluate(() => __vantzStudio.setStemsConfig({ ...(__vantzStudio._stemsConfigNow() || {}), processingMethod: 'instant_dsp', cloudStemsPreferred: false }));
    await page.click('[data-act="stems-panel-toggle"][data-deck="deck1"]');
    let heard = [];
    await until('the refusal', async () => (heard = heard.concat(await said())).includes(LOCAL_STEMS), 20000)
      .catch((e) => { throw new Error(e.message + '; the status said ' + JSON.stringify(heard)); });
    assert.deepStrictEqual(heard.filter((t) => /^Stems/.test(t)), [LOCAL_STEMS]);
    const panel = await page.evaluate(() => {
      const d = __vantzStudio.engine.deck('deck1');
      const q = (el) => document.querySelector(`[data-el="stems-section"][data-deck="deck1"] [data-el="${el}"]`);
      return { backend: d.stemBackend, mode: d.stemMode, ready: !!d.stemsReady, live: !q('stems-live-badge').hidden,
        toggle: q('stem-toggle').textContent, line: q('stem-status').textContent, nativeStems: VantzDesktopDecks.stats().decks[0].stems };
    });
    assert.deepStrictEqual(panel, { backend: 'instant-dsp', mode: 'off', ready: false, live: false, toggle: 'Off', line: LOCAL_STEMS, nativeStems: null });
  });

  await t.test('the preview on the master output says so', async () => {
    const preview = await idOf('Preview Tone');
    await page.click(`[data-el="lc-track-table"] tr[data-desktop-row] [data-desktop-preview][data-id="${preview}"]`);
    await until('the preview bar', () => page.evaluate(() => { const b = document.getElementById('vtd-preview-bar'); return b && !b.hidden; }));
    assert.strictEqual(await page.textContent('#vtd-preview-bar [data-vtd-preview="msg"]'), PREVIEW_ON_MASTER);
    await page.click('#vtd-preview-bar [data-vtd-preview="stop"]');
  });

  assert.deepStrictEqual(errors, []);
});
