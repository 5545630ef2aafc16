'use strict';
// The virtual controller's jog buttons in the studio page in Chromium, over
// the loopback stub, in the default skin at 1440x900, opened from the
// Controllers panel as a DJ opens it: each press moves deck 1 on the
// studio's own engine a step in its direction, paused or playing.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { openShippedStudio } = require('./support/studio-stub');
const { clickWav } = require('./support/audio-fixtures');

test('a press on a virtual jog button moves the deck a step in its direction', async (t) => {
  const songs = fs.mkdtempSync(path.join(os.tmpdir(), 'vt-virtual-jog-'));
  t.after(() => fs.rmSync(songs, { recursive: true, force: true }));
  // The DJ turned the Controllers panel's first-use opening off: the decks stay in reach.
  const { page, errors } = await openShippedStudio(t, { init: () => localStorage.setItem('vantz.controller-prefs', JSON.stringify({ hideFirstUsePrompt: true })) });

  const file = path.join(songs, 'Jog Clicks.wav');
  fs.writeFileSync(file, clickWav({ seconds: 120, bpm: 120, rate: 22050 }));
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('[data-el="deck"][data-deck="deck1"] [data-act="empty-load"]')]);
  await chooser.setFiles(file);
  await page.waitForFunction(() => window.__vantzStudio.engine.deck('deck1').loaded, null, { timeout: 30000 });

  await page.click('[data-el="nav-settings"]');
  await page.click('[data-el="controllers-settings"] [data-act="open-controllers"]');
  const modal = page.locator('.vantz-controllers-modal');
  await modal.locator('[role="tab"]', { hasText: 'Virtual Controller' }).click();
  await modal.locator('[data-act="ctrl-open-virtual"]').click();
  await page.locator('.vantz-virtual-controller [data-vc="d1_jog_cw"]').waitFor();

  // Where deck 1 is once no hand holds it and its place stopped changing
  // (paused), or how far it is ahead of the audio clock (playing: the
  // median of ten readings, each a little off by the reports' timing).
  const settled = (playing) => page.evaluate((p) => new Promise((resolve) => {
    const e = window.__vantzStudio.engine; const d = e.deck('deck1');
    const seen = [];
    const tick = () => {
      const v = p ? d.positionSec() - e.ctx.currentTime : d.positionSec();
      if (d.held) seen.length = 0; else seen.push(v);
      const steady = p ? seen.length >= 10 : seen.length >= 6 && Math.abs(seen[seen.length - 1] - seen[seen.length - 6]) < 0.002;
      if (steady) resolve(seen.slice(-10).sort((a, b) => a - b)[Math.min(5, seen.length >> 1)]); else setTimeout(tick, 50);
    };
    tick();
  }), playing);
  const press = (id) => page.click(`.vantz-virtual-controller [data-vc="${id}"]`);

  await t.test('paused: clockwise forward, counterclockwise back', async () => {
    const start = await settled(false);
    await press('d1_jog_cw');
    const forward = await settled(false);
    assert.ok(forward - start > 0.02, `clockwise moved deck 1 from ${start} to ${forward}`);
    await press('d1_jog_ccw');
    const back = await settled(false);
    assert.ok(forward - back > 0.02, `counterclockwise moved deck 1 from ${forward} to ${back}`);
    assert.strictEqual(await page.evaluate(() => window.__vantzStudio.engine.deck('deck1').playing), false);
  });

  await t.test('playing: clockwise puts the deck ahead of where it was playing', async () => {
    await press('d1_play');
    await page.waitForFunction(() => window.__vantzStudio.engine.deck('deck1').positionSec() > 1, null, { timeout: 20000 });
    const before = await settled(true);
    await press('d1_jog_cw');
    const after = await settled(true);
    assert.ok(after - before > 0.02, `deck 1 went from ${before.toFixed(3)} to ${after.toFixed(3)} s ahead of the audio clock`);
    assert.strictEqual(await page.evaluate(() => window.__vantzStudio.engine.deck('deck1').playing), true);
  });

  assert.deepStrictEqual(errors, []);
});
