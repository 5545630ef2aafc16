'use strict';
// The on-screen platters and deck displays in Chromium, over the loopback
// stub: a hand (synthesized mouse pointers) scratching a playing record, an
// edge grab that stays a jog, one hold per stillness, a release when the
// window loses focus, and the waveforms with their grids and the beat strips
// kept as a screenshot.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { launch } = require('./support/browser');
const { startStudioStub, openStudio } = require('./support/studio-stub');
const { clickWav } = require('./support/audio-fixtures');
const { platter, turn } = require('./support/platter-hand');
const { until } = require('./support/until');

const ARTIFACTS = path.resolve(__dirname, '..', '..', 'test-artifacts');

test('platters and deck displays in the studio page', async (t) => {
  const stub = await startStudioStub();
  const browser = await launch();
  const songs = fs.mkdtempSync(path.join(os.tmpdir(), 'vt-platters-'));
  t.after(async () => { await browser.close(); await stub.close(); fs.rmSync(songs, { recursive: true, force: true }); });
  const page = await browser.newPage();
  await page.setViewportSize({ width: 1440, height: 900 });
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await openStudio(page, stub.origin, '/online/', { plain: true });
  const deck = (id) => page.evaluate((d) => {
    const x = window.__vantzStudio.engine.deck(d);
    return { pos: x.offsetSec, playing: x.playing, held: x.held, jog: x._scratchJog, mode: x.scratchDiag().mode, angle: window.__vantzStudio.vinylAngles[d] };
  }, id);
  const settle = () => page.waitForTimeout(150);

  for (const [id, bpm] of [['deck1', 120], ['deck2', 124]]) {
    const file = path.join(songs, `click-${bpm}bpm.wav`);
    fs.writeFileSync(file, clickWav({ seconds: 40, bpm }));
    const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click(`[data-el="deck"][data-deck="${id}"] [data-act="empty-load"]`)]);
    await chooser.setFiles(file);
    await page.waitForFunction((d) => window.__vantzStudio.engine.deck(d).bpm > 0, id, { timeout: 30000 });
  }
  await page.click('[data-el="deck"][data-deck="deck1"] [data-act="toggle-play"]');
  await page.waitForFunction(() => window.__vantzStudio.engine.deck('deck1').offsetSec > 2, null, { timeout: 10000 });

  await t.test('a quarter turn back on a playing record moves it 0.45 s back; letting go plays on', async () => {
    await page.evaluate(() => { localStorage.setItem('vantz.showMarkers', '1'); window.__vantzStudio._applyJogDiagnosticOverlay(); });
    const at = await platter(page, 'deck1');
    await page.mouse.move(...at(0.6, 0));
    await page.mouse.down();
    await settle();
    const grabbed = await deck('deck1');
    assert.deepStrictEqual([grabbed.held, grabbed.playing], [true, true]);
    const rotor = () => page.evaluate(() => parseFloat(/-?[\d.]+/.exec(document.querySelector('[data-deck="deck1"] [data-el="platter-rotor"]').style.transform)[0]));
    const rotorBefore = await rotor();
    await turn(page, at, 0.6, 0, -90);
    await page.waitForTimeout(250);
    const turned = await deck('deck1');
    assert.ok(Math.abs(turned.pos - grabbed.pos + 0.45) < 0.02, `moved ${turned.pos - grabbed.pos} s`);
    const picture = ((turned.angle - grabbed.angle) % 360 + 540) % 360 - 180;
    assert.ok(Math.abs(picture + 90) < 3, `the record picture turned ${picture}°`);
    assert.ok(Math.abs(await rotor() - rotorBefore - (turned.pos - grabbed.pos) / 1.8 * 360) < 1, 'the rotor follows the playhead');
    await page.mouse.up();
    // Let go, the record plays on: it leaves the hand and moves past where the turn left it.
    const after = await until('the record playing on after the hand let go', async () => {
      const d = await deck('deck1');
      return !d.held && d.playing && d.pos - turned.pos > 0.15 && d;
    });
    assert.deepStrictEqual([after.held, after.playing], [false, true]);
  });

  await t.test('a grab at the edge stays a jog when the hand slides onto the surface, and the record plays on', async () => {
    const at = await platter(page, 'deck1');
    await page.mouse.move(...at(0.92, 180));
    await page.mouse.down();
    await turn(page, at, 0.92, 180, 170);
    await page.mouse.move(...at(0.5, 170));
    await settle();
    const a = await deck('deck1');
    await page.waitForTimeout(300);
    const b = await deck('deck1');
    assert.deepStrictEqual([a.held, a.jog, a.mode], [true, true, 'jog']);
    assert.ok(b.pos - a.pos > 0.1, `a still hand on the jog moved it ${b.pos - a.pos} s`);
    await page.mouse.up();
  });

  await t.test('a still hand sends one hold until it moves again; losing the window lets go', async () => {
    // The moves of each turn are dispatched in one go, so no pause of a
    // loaded machine can fall inside them and count as stillness.
    const at = await platter(page, 'deck1');
    await page.evaluate(([points]) => {
      const d = window.__vantzStudio.engine.deck('deck1');
      window.__holds = 0;
      const own = d.setScratch;
      d.setScratch = function (active, rate, opts) { if (active && rate === 0 && opts && opts.holdMs) window.__holds++; return own.apply(this, arguments); };
      window.__turn = (list, first) => {
        const vinyl = document.querySelector('[data-deck="deck1"] [data-el="vinyl"]');
        list.forEach(([x, y], k) => {
          vinyl.dispatchEvent(new PointerEvent('pointermove', { pointerId: 1, pointerType: 'mouse', clientX: x, clientY: y, bubbles: true }));
          // A hold until the hand leaves the grab point is the grab's own
          // stillness: the first point is where it grabbed, and a fast
          // machine reads it as a still sample.
          if (first && k === 0) window.__holds = 0;
        });
      };
      window.__points = points;
    }, [[[90, 120], [120, 100]].map(([from, to]) => Array.from({ length: 11 }, (_, k) => at(0.6, from + (to - from) * k / 10)))]);
    await page.mouse.move(...at(0.6, 90));
    await page.mouse.down();
    await page.evaluate(() => window.__turn(window.__points[0], true));
    await page.waitForTimeout(300);
    assert.strictEqual(await page.evaluate(() => window.__holds), 1);
    await page.evaluate(() => window.__turn(window.__points[1]));
    await page.waitForTimeout(300);
    assert.strictEqual(await page.evaluate(() => window.__holds), 2);
    await page.evaluate(() => window.dispatchEvent(new Event('blur')));
    assert.deepStrictEqual(await page.evaluate(() => [window.__vantzStudio.engine.deck('deck1').held, window.__vantzStudio.scratch]), [false, null]);
    await page.mouse.up();
    await settle();
    assert.strictEqual((await deck('deck1')).playing, true);
  });

  await t.test('two decks with their grids and the beat strips, kept as a screenshot', async () => {
    await page.click('[data-el="deck"][data-deck="deck2"] [data-act="toggle-play"]');
    // Playing joins the master's tempo (auto sync on play).
    await page.waitForFunction(() => /^Tempo MATCHED · 120\.0$/.test(document.querySelector('[data-el="match-tempo"]').textContent), null, { timeout: 15000 });
    assert.strictEqual(await page.textContent('[data-el="match-roles"]'), 'Master D1 · D2 · Sync ON');
    await page.waitForFunction(() => /^Beats (LOCKED|\d+ms)$/.test(document.querySelector('[data-el="match-beats"]').textContent), null, { timeout: 15000 });
    assert.strictEqual(await page.isVisible('[data-el="sync-diag"]'), true);
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    const file = path.join(ARTIFACTS, 'studio-decks-grid-strips.png');
    await page.screenshot({ path: file });
    assert.ok(fs.statSync(file).size > 20000);
  });

  assert.deepStrictEqual(errors, []);
});
