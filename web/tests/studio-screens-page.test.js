'use strict';
// The studio's screens in Chromium over the loopback stub: skins switched
// under playing decks, the neon's pads, the console table's cap, keys typed
// into the search box, what a reload brings back and what Reset to defaults
// puts back; a picture of each screen family at 1440 × 900 and phone size.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { launch } = require('./support/browser');
const { startStudioStub, openStudio } = require('./support/studio-stub');
const { usePlainSkin, PLAIN_SKIN } = require('./support/plain-skin');
const { clickWav } = require('./support/audio-fixtures');

const ARTIFACTS = path.resolve(__dirname, '..', '..', 'test-artifacts');

test('studio screens by skin family', { timeout: 240000 }, async (t) => {
  const stub = await startStudioStub();
  const browser = await launch();
  const songs = fs.mkdtempSync(path.join(os.tmpdir(), 'vt-screens-'));
  t.after(async () => { await browser.close(); await stub.close(); fs.rmSync(songs, { recursive: true, force: true }); });
  const page = await browser.newPage();
  await page.setViewportSize({ width: 1440, height: 900 });
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await usePlainSkin(page);
  await openStudio(page, stub.origin);
  const studio = (fn, arg) => page.evaluate(fn, arg);
  const mounted = () => studio(() => [window.__vantzStudio._mountGen, document.documentElement.getAttribute('data-skin'),
    document.querySelector('[data-el="app-shell"]').getAttribute('data-screen')]);
  const playing = () => studio(() => ['deck1', 'deck2'].map((d) => window.__vantzStudio.engine.deck(d).playing));
  const skin = async (id) => {
    await studio((s) => window.__vantzStudio.setSkin(s), id);
    await page.waitForFunction((s) => document.documentElement.getAttribute('data-skin') === s, id);
  };

  for (const [id, bpm] of [['deck1', 120], ['deck2', 124]]) {
    const file = path.join(songs, `click-${bpm}bpm.wav`);
    fs.writeFileSync(file, clickWav({ seconds: 60, bpm }));
    const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click(`[data-el="deck"][data-deck="${id}"] [data-act="empty-load"]`)]);
    await chooser.setFiles(file);
    await page.waitForFunction((d) => window.__vantzStudio.engine.deck(d).loaded, id, { timeout: 30000 });
  }

  await t.test('a shipped skin never shows the default desktop screen; the default skin is the console', async () => {
    const [, id, screen] = await mounted();
    assert.deepStrictEqual([id, screen], ['vantz-library-console', 'console']);
  });

  await t.test('switching skin keeps two playing decks playing; choosing the mounted skin again does not remount', async () => {
    await page.click('[data-el="deck"][data-deck="deck1"] [data-el="skin-play"]');
    await page.click('[data-el="deck"][data-deck="deck2"] [data-el="skin-play"]');
    await page.waitForFunction(() => ['deck1', 'deck2'].every((d) => window.__vantzStudio.engine.deck(d).playing));
    const [gen] = await mounted();
    // Through the SKINS menu, as the DJ picks one.
    await page.click('[data-act="skins-menu-toggle"]:visible');
    await page.click('[data-act="skin-menu-select"][data-skin="vantz-neon-nights"]');
    await page.waitForFunction(() => document.documentElement.getAttribute('data-skin') === 'vantz-neon-nights');
    const [genNeon, , screen] = await mounted();
    assert.deepStrictEqual([genNeon > gen, screen, await playing()], [true, 'neon', [true, true]]);
    assert.strictEqual(await studio(() => window.__vantzStudio.setSkin('vantz-neon-nights')), false);
    assert.strictEqual((await mounted())[0], genNeon);
    await skin('vantz-city-detroit');
    assert.deepStrictEqual([(await mounted())[2], await playing()], ['console', [true, true]]);
  });

  await t.test('neon hot-cue pads 5 to 8 cannot be pressed', async () => {
    await skin('vantz-neon-nights');
    const pads = await studio(() => [...document.querySelectorAll('[data-el="deck"][data-deck="deck1"] .nn-cue')].map((b) => [b.textContent, b.disabled]));
    assert.deepStrictEqual(pads.map(([n, off]) => n + (off ? ' off' : '')), ['1', '2', '3', '4', '5 off', '6 off', '7 off', '8 off']);
    const cues = () => studio(() => JSON.stringify(window.__vantzStudio.engine.deck('deck1').hotCues || null));
    const before = await cues();
    await page.click('[data-el="deck"][data-deck="deck1"] .nn-cue >> text=6', { force: true });
    assert.strictEqual(await cues(), before);
  });

  await t.test('typing "q" in the search box cues nothing; E and R do nothing with two decks', async () => {
    await skin('vantz-library-console');
    const decks = () => studio(() => JSON.stringify([window.__vantzStudio.visible.length, ...['deck1', 'deck2'].map((d) => {
      const x = window.__vantzStudio.engine.deck(d);
      return [x.playing, x.cuePointSec, x.loaded];
    })]));
    await page.click('[data-el="deck"][data-deck="deck1"] [data-el="skin-play"]');
    await page.click('[data-el="deck"][data-deck="deck2"] [data-el="skin-play"]');
    await page.waitForFunction(() => ['deck1', 'deck2'].every((d) => !window.__vantzStudio.engine.deck(d).playing));
    const before = await decks();
    await page.click('[data-el="lc-library"] [data-el="lib-query"]');
    await page.keyboard.type('q');
    assert.strictEqual(await page.inputValue('[data-el="lc-library"] [data-el="lib-query"]'), 'q');
    await page.fill('[data-el="lc-library"] [data-el="lib-query"]', '');
    await page.click('[data-el="status"]');
    await page.keyboard.press('e');
    await page.keyboard.press('r');
    await page.waitForTimeout(200);
    assert.strictEqual(await decks(), before);
  });

  await t.test('a console table of 1,000 songs shows 400', async () => {
    const rows = await studio(() => {
      const s = window.__vantzStudio;
      for (let i = 0; i < 1000; i++) s.libraryTracks.push({ id: 'many' + i, name: 'Many ' + String(i).padStart(4, '0'), source: 'session-import', availability: 'ready' });
      s.renderLibrary();
      const n = document.querySelectorAll('[data-el="lc-own-table"] tbody tr').length;
      s.libraryTracks = s.libraryTracks.filter((x) => !x.id.startsWith('many'));
      s.renderLibrary();
      return n;
    });
    assert.strictEqual(rows, 400);
  });

  await t.test('pictures of each screen family at 1440 × 900 and at phone size', async () => {
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    for (const [id, name] of [['vantz-library-console', 'console'], ['vantz-neon-nights', 'neon'], [PLAIN_SKIN, 'desktop']]) {
      await page.setViewportSize({ width: 1440, height: 900 });
      await skin(id);
      await page.waitForFunction(() => document.documentElement.getAttribute('data-studio-shell') !== 'mobile');
      await studio(() => { window.scrollTo(0, 0); for (const el of document.querySelectorAll('[data-el="app-shell"], #studio-root')) el.scrollTop = 0; });
      await page.screenshot({ path: path.join(ARTIFACTS, `studio-${name}-1440x900.png`) });
      await page.setViewportSize({ width: 390, height: 844 });
      await page.waitForFunction(() => !!document.querySelector('[data-el="app-shell"][data-screen="mobile"]'), null, { timeout: 10000 });
      await page.screenshot({ path: path.join(ARTIFACTS, `studio-${name}-phone.png`) });
    }
    await page.setViewportSize({ width: 1440, height: 900 });
    await skin('vantz-library-console');
    await page.waitForFunction(() => !!document.querySelector('[data-el="app-shell"][data-screen="console"]'), null, { timeout: 10000 });
  });

  await t.test('a crossfader restored at B is drawn at B under every shipped skin, on two decks and four', async () => {
    await studio(() => window.__vantzStudio.engine.setCrossfader(1));
    await studio(() => window.__vantzStudio.persistSession());
    await page.reload();
    await page.waitForFunction(() => window.__vantzStudio && window.__vantzStudio._sessionLoaded && !window.__vantzStudio._restoring, null, { timeout: 30000 });
    const skins = await studio(() => VantzSkinRegistry.list().map((x) => x.id));
    assert.ok(skins.includes('vantz-neon-nights') && skins.length >= 9, JSON.stringify(skins));
    const drawn = {};
    for (const [i, id] of skins.entries()) {
      const decks = i % 2 ? 4 : 2;
      await skin(id);
      await studio((n) => { if (window.__vantzStudio.visible.length !== n) document.querySelector(`[data-act="decks-${n}"]`).click(); }, decks);
      await page.waitForFunction((n) => window.__vantzStudio.visible.length === n, decks);
      await studio(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      drawn[id + '/' + decks] = await studio(() => [window.__vantzStudio.engine.snapshot().crossfader,
        [...document.querySelectorAll('[data-el="crossfader"]')].filter((el) => el.getClientRects().length).map((el) => el.value)]);
    }
    assert.deepStrictEqual(drawn, Object.fromEntries(Object.keys(drawn).map((k) => [k, [1, ['1']]])));
    await studio(() => window.__vantzStudio.engine.setCrossfader(0.5));
    await skin('vantz-library-console');
  });

  await t.test('Neon Nights on four decks at 1440 × 900: Settings once in its top bar, every strip\'s labels whole, Phones not under another panel', async () => {
    await skin('vantz-neon-nights');
    await studio(() => { if (window.__vantzStudio.visible.length !== 4) document.querySelector('[data-act="decks-4"]').click(); });
    await page.waitForFunction(() => window.__vantzStudio.visible.length === 4);
    const seen = await studio(() => {
      const shown = (el) => el.getClientRects().length > 0;
      const settings = [...document.querySelectorAll('.nn-top button, .nn-top a')].filter((el) => shown(el) && el.textContent.trim() === 'Settings').length;
      const cut = [];
      for (const ch of document.querySelectorAll('[data-el="channel"]:not([hidden])')) {
        const box = ch.getBoundingClientRect();
        for (const label of ch.querySelectorAll('.ch-row > span')) {
          const r = label.getBoundingClientRect();
          if (label.scrollWidth > label.clientWidth + 1 || r.left < box.left - 1 || r.right > box.right + 1) cut.push(ch.dataset.deck + ' ' + label.textContent);
        }
      }
      const phones = document.querySelector('[data-el="hp-toggle"]');
      phones.scrollIntoView({ block: 'center' });
      const r = phones.getBoundingClientRect();
      const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return { settings, cut, phones: !!(top && top.closest('[data-el="hp-toggle"]')) };
    });
    await studio(() => window.scrollTo(0, 0));
    assert.deepStrictEqual(seen, { settings: 1, cut: [], phones: true });
    await studio(() => document.querySelector('[data-act="decks-2"]').click());
    await page.waitForFunction(() => window.__vantzStudio.visible.length === 2);
    await skin('vantz-library-console');
  });

  await t.test('four decks survive a reload; Reset to defaults under Classic brings back two docked decks and the theme, songs kept', async () => {
    await page.click('[data-act="decks-4"]');
    await studio(() => { localStorage.setItem('vantz.theme', 'dark'); window.__vantzStudio.persistUiSettingsNow(); });
    // The save a change schedules has run, as it has a moment after the change.
    await studio(() => window.__vantzStudio.persistSession());
    await page.reload();
    await page.waitForFunction(() => window.__vantzStudio && window.__vantzStudio._sessionLoaded && window.__vantzStudio.visible.length === 4, null, { timeout: 15000 });
    // Both songs of the decks come back with the session.
    await page.waitForFunction(() => window.__vantzStudio.libraryTracks.length === 2, null, { timeout: 30000 });
    await skin('vantz-classic');
    await page.click('[data-el="nav-settings"]');
    await page.click('[data-act="settings-reset"]');
    await page.waitForFunction(() => window.__vantzStudio.visible.length === 2);
    const after = await studio(() => [document.documentElement.getAttribute('data-theme'), localStorage.getItem('vantz.mixerDocked') !== '0',
      window.__vantzStudio.libraryTracks.length]);
    assert.deepStrictEqual(after, ['warmTolve', true, 2]);
  });

  assert.deepStrictEqual(errors, []);
});
