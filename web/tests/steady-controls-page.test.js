'use strict';
// Controls that stay under the pointer, in the studio page in Chromium over
// the loopback stub, in every shipped skin at 1440x900: the first song on a
// deck, on two decks and on four, moves no control of the decks' area and
// grows it not (the library below stays put), and four decks with songs
// and the crossfader lie within the window (1920x1080 too); the top bar's
// REC and Link keep their places when the master BPM appears, and when the
// Record Mix panel opens (which then covers neither); on the Effects page a
// deck taking an effect moves no other chip and no card.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { openShippedStudio, wearSkin } = require('./support/studio-stub');
const { clickWav } = require('./support/audio-fixtures');

test('REC and Link stay where the DJ aims at them', async (t) => {
  const songs = fs.mkdtempSync(path.join(os.tmpdir(), 'vt-steady-'));
  t.after(() => fs.rmSync(songs, { recursive: true, force: true }));
  const { page, errors } = await openShippedStudio(t);
  const skins = await page.evaluate(() => VantzSkinRegistry.list().map((x) => x.id));
  const skin = (id) => wearSkin(page, id);
  // Where the visible REC and Link are, and whether each is what lies under its own middle.
  const places = () => page.evaluate(() => ['rec-open', 'sync-all'].map((act) => {
    const el = [...document.querySelectorAll(`[data-act="${act}"]`)].find((x) => x.getClientRects().length);
    const r = el.getBoundingClientRect();
    const under = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return { act, left: Math.round(r.left), top: Math.round(r.top), reachable: !!under && el.contains(under) };
  }));

  // Where each control of the decks' area is (its top and left, in the
  // page), and how tall the area is: what lies below it (the library)
  // moves when it grows, in a web view without scroll anchoring.
  const controls = () => page.evaluate(() => {
    const area = [...document.querySelectorAll('[data-el="performance"]')].find((x) => x.getClientRects().length);
    const at = [...area.querySelectorAll('button, input, select, [data-act]')].filter((x) => x.getClientRects().length).map((x) => {
      const r = x.getBoundingClientRect();
      const deck = x.closest('[data-el="deck"]');
      return `${deck ? deck.getAttribute('data-deck') : 'mixer'} ${x.getAttribute('data-act') || x.getAttribute('data-el') || x.tagName} ${Math.round(r.left + scrollX)},${Math.round(r.top + scrollY)}`;
    });
    return { height: Math.round(area.getBoundingClientRect().height), at };
  });
  // Loads a song through a deck's own Load, until its BPM shows.
  const load = async (deck, name, bpm) => {
    const file = path.join(songs, name);
    fs.writeFileSync(file, clickWav({ seconds: 30, bpm, rate: 22050 }));
    const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click(`[data-el="deck"][data-deck="${deck}"] [data-act="empty-load"]:visible`)]);
    await chooser.setFiles(file);
    await page.waitForFunction((d) => /\d/.test([...document.querySelectorAll(`[data-el="deck"][data-deck="${d}"] [data-el="bpm"]`)].find((x) => x.getClientRects().length).textContent),
      deck, { timeout: 30000 });
  };

  // The empty decks' places once the page has settled in the skin: the same
  // in two frames running (a busy machine finishes the first renders late).
  const settled = async () => {
    let last = await controls();
    for (;;) {
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      const now = await controls();
      if (JSON.stringify(now) === JSON.stringify(last)) return now;
      last = now;
    }
  };
  const before = {};
  const empty = {};
  for (const id of skins) { await skin(id); empty[id] = await settled(); before[id] = await places(); }

  await load('deck1', 'Steady Clicks.wav', 128);
  await page.waitForFunction(() => /^128\.\d BPM$/.test([...document.querySelectorAll('[data-el="master-bpm"]')].find((x) => x.getClientRects().length).textContent),
    null, { timeout: 30000 });

  for (const id of skins) {
    await t.test(id, async () => {
      await skin(id);
      await page.waitForFunction(() => /BPM$/.test(document.querySelector('[data-el="master-bpm"]').textContent) && !/—/.test(document.querySelector('[data-el="master-bpm"]').textContent));
      assert.deepStrictEqual(await places(), before[id], 'the master BPM appearing moves nothing');
      assert.deepStrictEqual(await settled(), empty[id], 'a song on deck 1 moves no control and grows no deck');
      await page.click('[data-act="rec-open"]:visible');
      await page.waitForSelector('[data-el="rec-panel"]:visible');
      assert.deepStrictEqual(await places(), before[id], 'the Record Mix panel opening moves nothing and covers neither');
      await page.click('[data-el="rec-panel"] [data-act="rec-close"]');
      await page.waitForSelector('[data-el="rec-panel"]', { state: 'hidden' });
    });
  }

  // Four stacked decks: a song on deck 3 moves nothing either, and with songs
  // on decks 1 and 3 (a song in each row) every deck control and the
  // crossfader lie within the window, at 1440x900 and at 1920x1080.
  await page.click('[data-act="decks-4"]:visible');
  await page.waitForFunction(() => window.__vantzStudio.visible.length === 4);
  const four = {};
  for (const id of skins) { await skin(id); four[id] = await settled(); }
  await load('deck3', 'Steady Clicks Three.wav', 120);
  for (const id of skins) {
    await t.test(`${id}: four decks`, async () => {
      await skin(id);
      assert.deepStrictEqual(await settled(), four[id], 'a song on deck 3 moves no control and grows no deck');
      for (const [width, height] of [[1920, 1080], [1440, 900]]) {
        await page.setViewportSize({ width, height });
        const below = await page.evaluate(() => [...document.querySelectorAll('[data-el="deck"] :is(button, input, select, [data-act]), [data-el="crossfader"]')]
          .filter((x) => x.getClientRects().length && x.getBoundingClientRect().bottom + scrollY > innerHeight)
          .map((x) => `${x.closest('[data-deck]') ? x.closest('[data-deck]').getAttribute('data-deck') : 'mixer'} ${x.getAttribute('data-act') || x.getAttribute('data-el')}`));
        assert.deepStrictEqual(below, [], `below a ${width}x${height} window`);
      }
    });
  }
  await page.click('[data-act="decks-2"]:visible');
  await page.waitForFunction(() => window.__vantzStudio.visible.length === 2);

  // The Effects page: a deck's chip taking an effect's name (and its Clear)
  // moves neither the other chips nor the cards.
  const effectsPlaces = () => page.$$eval('[data-el="effects-page"] [data-el="fx-chip"], [data-el="effects-page"] [data-act="fx-set"]',
    (list) => list.filter((x) => x.getClientRects().length).map((x) => { const r = x.getBoundingClientRect(); return [Math.round(r.left), Math.round(r.top)]; }));
  for (const id of skins) {
    await t.test(`${id}: effects`, async () => {
      await skin(id);
      await page.click('[data-el="nav-effects"]:visible');
      await page.waitForSelector('[data-el="effects-page"] [data-act="fx-set"]:visible');
      // An effect left on by a skin before is cleared as the DJ would.
      if (await page.locator('[data-el="effects-page"] [data-el="fx-chip"][data-deck="deck1"].is-on').count()) {
        await page.click('[data-el="effects-page"] [data-act="fx-clear"][data-deck="deck1"]');
      }
      await page.waitForSelector('[data-el="effects-page"] [data-el="fx-chip"][data-deck="deck1"]:not(.is-on)');
      const idle = await effectsPlaces();
      await page.locator('[data-el="effects-page"] [data-act="fx-set"][data-deck="deck1"]').last().click();
      await page.waitForSelector('[data-el="effects-page"] [data-el="fx-chip"][data-deck="deck1"].is-on');
      assert.deepStrictEqual(await effectsPlaces(), idle);
      await page.click('[data-el="effects-page"] [data-act="fx-clear"][data-deck="deck1"]');
      await page.waitForSelector('[data-el="effects-page"] [data-el="fx-chip"][data-deck="deck1"]:not(.is-on)');
    });
  }

  assert.deepStrictEqual(errors, []);
});
