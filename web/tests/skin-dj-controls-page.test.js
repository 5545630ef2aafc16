'use strict';
// The tempo, help and library controls a DJ reaches for, played on each
// shipped desktop skin at 1440 × 900 in Chromium over the loopback stub: the
// pitch fader dragged, a pitch button held to bend, tempo tapped, doubled,
// halved and typed in, the guide and help opened from the top bar, and the
// library's BPM pass started and stopped.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { promisify } = require('node:util');
const run = promisify(require('node:child_process').execFile);
const { openShippedStudio, wearSkin } = require('./support/studio-stub');
const { clickWav } = require('./support/audio-fixtures');

const SKINS = ['vantz-library-console', 'vantz-classic', 'vantz-neon-nights'];
// Songs of their own per skin for its library (a song the analysis has met already is answered at once).
const BATCHES = { 'vantz-library-console': [90, 100, 128, 174], 'vantz-classic': [92, 104, 132, 170], 'vantz-neon-nights': [95, 110, 136, 165] };
const DECK = '[data-el="deck"][data-deck="deck1"]';
const TEMPO = `${DECK} [data-el="skin-tempo"]`;

// A three-minute click song as an MP3, the way a DJ's songs arrive.
async function mp3(dir, name, bpm) {
  const wav = path.join(dir, name + '.wav');
  const out = path.join(dir, name + '.mp3');
  fs.writeFileSync(wav, clickWav({ seconds: 180, bpm }));
  await run('ffmpeg', ['-v', 'error', '-y', '-i', wav, '-c:a', 'libmp3lame', '-b:a', '128k', out]);
  fs.rmSync(wav);
  return out;
}

test('the default desktop screen\'s DJ controls on every shipped desktop skin', { timeout: 600000 }, async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vt-skin-dj-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const { page, errors } = await openShippedStudio(t);
  const studio = (fn, arg) => page.evaluate(fn, arg);
  const deck = () => studio(() => {
    const d = window.__vantzStudio.engine.deck('deck1');
    return { pitch: Math.round(d.pitchPercent * 100) / 100, manual: d.manualBpmOverride || null };
  });
  const status = () => studio(() => window.__vantzStudio.statusMsg);
  const shownBpm = (text) => page.waitForFunction(([sel, want]) => document.querySelector(sel).textContent === want, [`${DECK} [data-el="bpm"]`, text]);
  const pitchIs = (want) => page.waitForFunction((w) => Math.abs(window.__vantzStudio.engine.deck('deck1').pitchPercent - w) < 0.001, want);

  // Deck 1 holds a 120 BPM song; four more songs per skin come to the library for its BPM pass.
  const song = await mp3(dir, 'Deck Song 120', 120);
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click(`${DECK} [data-act="empty-load"]`)]);
  await chooser.setFiles(song);
  await page.waitForFunction(() => Math.round(window.__vantzStudio.engine.deck('deck1').bpm) === 120, null, { timeout: 60000 });
  const batches = Object.fromEntries(await Promise.all(Object.entries(BATCHES)
    .map(async ([skin, bpms]) => [skin, await Promise.all(bpms.map((bpm) => mp3(dir, `${skin} ${bpm}`, bpm)))])));

  const CONTROLS = [
    ['the pitch fader, dragged, sets the deck\'s tempo; 0% puts it back', async () => {
      const box = await page.locator(`${TEMPO} [data-act="pitch"]`).boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await page.mouse.down();
      await page.mouse.move(box.x + box.width * 0.75, box.y + box.height / 2, { steps: 8 });
      await page.mouse.up();
      const { pitch } = await deck();
      assert.ok(pitch > 15 && pitch < 35, 'pitch ' + pitch);
      await shownBpm((120 * (1 + pitch / 100)).toFixed(2));
      assert.match(await page.textContent(`${TEMPO} [data-el="pitch-label"]`), new RegExp(`^Pitch ${pitch.toFixed(1)}% · `));
      await page.click(`${TEMPO} [data-act="pitch-reset"]`);
      await pitchIs(0);
      await shownBpm('120.00');
    }],
    ['a pitch button bends while held and returns on release; a tap nudges', async () => {
      const plus = page.locator(`${TEMPO} [data-act="pitch-nudge"][data-delta="0.1"]`);
      const box = await plus.boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await page.mouse.down();
      await pitchIs(4);
      await page.mouse.up();
      await pitchIs(0);
      await page.click(`${TEMPO} [data-act="pitch-nudge"][data-delta="-1"]`);
      await pitchIs(-1);
      await page.click(`${TEMPO} [data-act="pitch-reset"]`);
      await pitchIs(0);
    }],
    ['tap tempo, then Use tap, then Auto BPM', async () => {
      // Four taps about half a second apart, as a DJ taps along.
      for (let i = 0; i < 4; i++) {
        if (i) await page.waitForTimeout(500);
        await page.click(`${TEMPO} [data-act="bpm-tap"]`);
      }
      const tapped = /^Tap tempo (\d+\.\d\d) BPM \(4 taps\)$/.exec(await status());
      assert.ok(tapped, await status());
      await page.click(`${TEMPO} [data-act="bpm-tap-apply"]`);
      assert.strictEqual(await status(), `BPM set to ${tapped[1]} from tap tempo`);
      assert.strictEqual((await deck()).manual.toFixed(2), tapped[1]);
      await shownBpm(tapped[1]);
      await page.click(`${TEMPO} [data-act="bpm-clear-override"]`);
      await shownBpm('120.00');
      assert.strictEqual((await deck()).manual, null);
    }],
    ['×2 and ÷2 double and halve the deck\'s BPM', async () => {
      await page.click(`${TEMPO} [data-act="bpm-double"]`);
      await shownBpm('240.00');
      assert.strictEqual(await status(), 'BPM set to 240.00 (×2)');
      await page.click(`${TEMPO} [data-act="bpm-half"]`);
      await shownBpm('120.00');
      assert.strictEqual(await status(), 'BPM set to 120.00 (÷2)');
      await page.click(`${TEMPO} [data-act="bpm-clear-override"]`);
    }],
    ['a BPM typed in is the deck\'s until Auto BPM', async () => {
      await page.fill(`${TEMPO} [data-el="bpm-manual"]`, '121.5');
      await page.click(`${TEMPO} [data-act="bpm-manual-apply"]`);
      await shownBpm('121.50');
      assert.strictEqual(await status(), 'BPM set to 121.5 (manual)');
      await page.click(`${TEMPO} [data-act="bpm-clear-override"]`);
      await shownBpm('120.00');
    }],
    ['Guide, Tour, What’s New, Help and Release notes open from the top bar\'s More ▾', async () => {
      // [menu item, the card it opens, what closes it, where the card says what it is, what it says]
      const rows = [
        ['guide-open', '[data-el="guide"]', '[data-act="guide-close"]', 'h2', 'Quick start'],
        ['tour-open', '[data-el="feature-tour"]', '[data-tour="close"]', 'header b', 'Take the tour'],
        ['whats-new', '[data-el="whats-new"]', '[data-ann="close"]', 'h2', 'What’s New'],
        ['help-open', '[data-el="help-center"]', '[data-help="close"]', 'h2', 'Help'],
        ['release-notes', '[data-el="help-center"]', '[data-help="close"]', '[data-help="group"].is-on', 'Release Notes'],
      ];
      for (const [act, card, close, title, text] of rows) {
        await page.click('[data-el="top-bar"] [data-el="top-more-btn"]');
        await page.click(`[data-el="top-more-menu"] [role="menuitem"][data-act="${act}"]`);
        await page.waitForSelector(`${card}:not([hidden])`);
        assert.strictEqual(await page.textContent(`${card} ${title}`), text, act);
        assert.strictEqual(await page.isVisible('[data-el="top-more-menu"]'), false, act + ': the menu closed as its item was chosen');
        await page.click(`${card} ${close}`);
        await page.waitForSelector(card, { state: 'hidden' });
      }
    }],
  ];

  for (const skin of SKINS) {
    await t.test(skin, async (st) => {
      await wearSkin(page, skin);
      await page.waitForFunction(() => document.querySelector('[data-el="deck"][data-deck="deck1"]').classList.contains('is-loaded'));
      await st.test('the deck\'s tempo tools and the top bar\'s menu are in view as the screen opens at 1440 × 900', async () => {
        await studio(() => window.scrollTo(0, 0));
        for (const sel of [TEMPO, '[data-el="top-bar"] [data-el="top-more-btn"]']) {
          const box = await page.locator(sel).boundingBox({ timeout: 5000 });
          assert.ok(box && box.y >= 0 && box.y + box.height <= 900 && box.x + box.width <= 1440, sel + ' ' + JSON.stringify(box));
        }
      });
      for (const [name, run] of CONTROLS) await st.test(name, run);

      await st.test('the library\'s BPM pass: its button follows the pass and stops it; Analyze BPM starts one', async () => {
        const button = '[data-el="lc-library"] [data-el="lib-analyze-bpm"], [data-el="nn-library"] [data-el="lib-analyze-bpm"]';
        const label = (text) => page.waitForFunction(([sel, want]) => document.querySelector(sel).textContent === want, [button, text], { timeout: 60000 });
        await page.click('#studio-root [data-act="add-music-open"]:visible');
        await page.setInputFiles('[data-el="add-music-input"]', batches[skin]);
        // The new songs start the background pass by themselves; its button stops it.
        await label('Stop analyzing');
        await page.click(button);
        await page.waitForFunction(() => /^Stopped for your library — \d+ analyzed/.test(window.__vantzStudio.statusMsg), null, { timeout: 60000 });
        await label('Analyze BPM');
        // Once every song has its BPM, a press starts a pass of the view's songs.
        await page.waitForFunction(() => !window.__vantzStudio._bpmPass && window.__vantzStudio.libraryTracks.every((x) => window.__vantzStudio.bpmOf(x)),
          null, { timeout: 120000 });
        await page.click(button);
        await page.waitForFunction(() => /^Every track in All Music already has a BPM/.test(window.__vantzStudio.statusMsg));
      });

      await st.test('Select, two songs ticked: ⚡ Prep Stems queues both, a second press queues nothing; Done hides the boxes', async () => {
        const lib = '[data-el="lc-library"]';
        const count = (want) => page.waitForFunction(([sel, w]) => new RegExp(w).test(document.querySelector(sel).textContent),
          [`${lib} [data-el="stems-prep-count"]`, want.source], { timeout: 60000 })
          .catch(async () => assert.fail(`${want}: ${await page.textContent(`${lib} [data-el="stems-prep-count"]`)} · ${await status()}`));
        await page.click(`${lib} [data-act="lib-select-toggle"]`);
        for (const bpm of BATCHES[skin].slice(0, 2)) {
          await page.check(`${lib} [data-el="lc-own-table"] tr:has-text("${skin} ${bpm}") [data-act="lib-row-check"]`);
        }
        await page.waitForFunction((sel) => (document.querySelector(sel) || {}).textContent === '2 songs selected', `${lib} [data-el="lib-bulk-count"]`);
        await page.click(`${lib} [data-el="lib-bulk"] [data-act="lib-stems-prep-bulk"]`);
        // Without the separation model on this computer the queue waits for it.
        await count(/^2 queued · paused$/);
        await page.click(`${lib} [data-el="lib-bulk"] [data-act="lib-stems-prep-bulk"]`);
        assert.strictEqual(await status(), 'Selected tracks are already cached or queued for stems');
        await page.click(`${lib} [data-el="stems-prep"] [data-act="stems-prep-clear"]`);
        await count(/^Nothing queued$/);
        await page.click(`${lib} [data-act="lib-select-toggle"]`);
        await page.waitForSelector(`${lib} [data-act="lib-row-check"]`, { state: 'detached' });
        assert.strictEqual(await page.isVisible(`${lib} [data-el="lib-bulk"]`), false);
      });
    });
  }
  await t.test('with four decks each deck\'s TEMPO switch opens its tools; closed, the deck is as tall as before', async () => {
    const deck3 = '[data-el="deck"][data-deck="deck3"]';
    await page.click('[data-act="decks-4"]:visible');
    await page.waitForFunction(() => window.__vantzStudio.visible.length === 4);
    for (const skin of SKINS) {
      await wearSkin(page, skin);
      await studio(() => window.scrollTo(0, 0));
      const height = async () => (await page.locator(deck3).boundingBox()).height;
      const before = await height();
      assert.strictEqual(await page.isVisible(`${deck3} [data-el="skin-tempo"]`), false, skin);
      await page.check(`${deck3} [data-el="skin-tempo-switch"]`);
      await page.waitForSelector(`${deck3} [data-el="skin-tempo"] [data-act="pitch"]`, { state: 'visible' });
      await page.click(`${deck3} [data-el="skin-tempo"] [data-act="pitch-nudge"][data-delta="1"]`);
      await page.waitForFunction(() => window.__vantzStudio.engine.deck('deck3').pitchPercent === 1);
      await page.click(`${deck3} [data-el="skin-tempo"] [data-act="pitch-reset"]`);
      await page.uncheck(`${deck3} [data-el="skin-tempo-switch"]`);
      await page.waitForSelector(`${deck3} [data-el="skin-tempo"]`, { state: 'hidden' });
      assert.strictEqual(await height(), before, skin);
    }
    await page.click('[data-act="decks-2"]:visible');
  });
  assert.deepStrictEqual(errors, []);
});
