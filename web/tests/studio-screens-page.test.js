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
const { startStudioStub, openStudio, waitRestored, saveSession } = require('./support/studio-stub');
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

  await t.test('the keyboard as a controller: each key of the card acts, typing in a field does not', async () => {
    await skin('vantz-library-console');
    const read = () => studio(() => {
      const s = window.__vantzStudio; const e = s.engine; const d1 = e.deck('deck1'); const d2 = e.deck('deck2');
      const card = document.querySelector('[data-el="shortcuts-card"]');
      return { p1: d1.playing, p2: d2.playing, pitch1: d1.pitchPercent, pitch2: d2.pitchPercent, xf: Math.round(e.crossfader * 100) / 100,
        master: Math.round(e.masterVolume * 100) / 100, af1: d1.autoFaderEnabled, af2: d2.autoFaderEnabled, at1: Math.round(d1.positionSec() * 10) / 10,
        card: !!card && !card.hidden, status: s.statusMsg };
    });
    await studio(() => {
      const s = window.__vantzStudio; const d1 = s.engine.deck('deck1');
      // The decks as the rows expect them: out of sync and at no pitch. When
      // the decks played together above, Smart Play put deck 2 in sync if
      // deck 1 was already running by the second click (on a busy machine).
      s.engine.autoSyncOnPlay = false;
      VantzSyncGroup.off(s.engine);
      for (const id of ['deck1', 'deck2']) s.engine.deck(id).setPitch(0);
      s.engine.setCrossfader(0.5); s.engine.setMasterVolume(1);
      d1.cuePointSec = 2; d1.seek(9);
    });
    await page.click('[data-el="status"]');
    // [keys pressed, what changes]
    const rows = [
      [['Space'], { p1: true }], [['Space'], { p1: false }], [['Shift+Space'], { p2: true }], [['Shift+Space'], { p2: false }],
      [['2'], { p2: true }], [['2'], { p2: false }],
      [['['], { pitch1: -0.5 }], [[']', ']'], { pitch1: 0.5 }], [[';'], { pitch2: -0.5 }], [['\''], { pitch2: 0 }],
      [[','], { xf: 0.45 }], [['.', '.'], { xf: 0.55 }], [['/'], { xf: 0.5, status: 'Crossfader center' }],
      [['-'], { master: 0.95 }], [['='], { master: 1 }],
      [['a'], { af1: true, status: 'Deck 1 Auto Fader on' }], [['s'], { af2: true, status: 'Deck 2 Auto Fader on' }], [['a'], { af1: false }],
      [['q'], { at1: 2 }], [['Shift+Q'], { at1: 0 }],
      [['b'], { status: 'Re-analyzing Deck 1 BPM…' }],
      [['?'], { card: true, status: 'Keyboard shortcuts' }], [['Escape'], { card: false }],
    ];
    for (const [keys, want] of rows) {
      for (const k of keys) await page.keyboard.press(k);
      const got = await read();
      assert.deepStrictEqual(Object.fromEntries(Object.keys(want).map((k) => [k, got[k]])), want, keys.join(' '));
    }
  });

  await t.test('the console, Classic and neon screens carry the stems queue\'s controls, the tips switch and the keys card', async () => {
    const count = (act) => studio((a) => document.querySelectorAll(`[data-act="${a}"]`).length, act);
    await skin('vantz-library-console');
    // A song queued while the model is not on this computer: the queue pauses at the question.
    const first = await studio(() => window.__vantzStudio.engine.deck('deck1').trackId);
    await page.click(`[data-el="lc-own-table"] [data-act="lc-stems-prep"][data-id="${first}"]`);
    await page.waitForFunction(() => /^⚡ Stems Prep paused/.test(window.__vantzStudio.statusMsg), null, { timeout: 30000 });
    for (const id of ['vantz-library-console', 'vantz-classic', 'vantz-neon-nights']) {
      await skin(id);
      const counts = [];
      for (const act of ['stems-prep-remove', 'stems-prep-clear', 'stems-prep-pause', 'stems-prep-resume', 'stems-auto-on-load-toggle', 'lc-stems-prep',
        'toggle-tips', 'shortcuts']) counts.push(await count(act));
      assert.deepStrictEqual(counts, [1, 1, 1, 1, 1, 1, 1, 1], id);
      assert.strictEqual(await page.isDisabled('[data-el="stems-prep"] [data-act="stems-prep-resume"]'), false, id + ': the paused queue can be resumed');
    }
    await page.click('[data-act="shortcuts"]');
    assert.strictEqual(await page.isVisible('[data-el="shortcuts-card"]'), true);
    await page.click('[data-el="shortcuts-card"] [data-act="shortcuts-close"]');
    assert.strictEqual(await page.isVisible('[data-el="shortcuts-card"]'), false);
    // Tips off: no tip on hover, stored; on again.
    const tipOn = async () => { await page.mouse.move(0, 0); await page.hover('[data-act="shortcuts"]'); return page.isVisible('[data-el="control-tip"]'); };
    assert.strictEqual(await tipOn(), true);
    await page.click('[data-act="toggle-tips"]');
    assert.deepStrictEqual(await studio(() => [localStorage.getItem('vantz.tipsHidden'), document.querySelector('[data-act="toggle-tips"]').textContent,
      window.__vantzStudio.statusMsg]), ['1', 'Tips Off', 'Control tooltips hidden']);
    assert.strictEqual(await tipOn(), false);
    await page.click('[data-act="toggle-tips"]');
    assert.strictEqual(await tipOn(), true);
    await page.click('[data-el="stems-prep"] [data-act="stems-prep-remove"]');
    await page.waitForFunction(() => document.querySelector('[data-el="stems-prep-count"]').textContent === 'Nothing queued');
    await skin('vantz-library-console');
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
    await saveSession(page);
    await page.reload();
    await waitRestored(page);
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
    await saveSession(page);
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
