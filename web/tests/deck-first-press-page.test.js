'use strict';
// A web deck in the shipped studio in Chromium at 1440x900: a DJ who
// presses Play the moment the deck lets them, as a five-minute MP3 is still
// being made ready, hears the song: the master meters move and the deck's
// time runs.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { openShippedStudio } = require('./support/studio-stub');
const { clickWav } = require('./support/audio-fixtures');

const DECK = '[data-el="deck"][data-deck="deck1"]';

test('Play pressed as soon as the deck allows it plays the song', async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vt-first-press-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const wav = path.join(dir, 'Five Minutes.wav');
  const song = path.join(dir, 'Five Minutes.mp3');
  fs.writeFileSync(wav, clickWav({ seconds: 300, bpm: 124 }));
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-i', wav, '-c:a', 'libmp3lame', '-b:a', '192k', song]);
  const { page, errors } = await openShippedStudio(t);
  await page.setViewportSize({ width: 1440, height: 900 });

  // The press comes with the render that enables the button, as the
  // quickest DJ's would.
  await page.evaluate((deck) => {
    const play = [...document.querySelectorAll(`${deck} [data-el="skin-play"]`)].find((b) => b.getClientRects().length);
    window.__pressedAt = null;
    const watch = new MutationObserver(() => {
      if (play.disabled) return;
      watch.disconnect();
      window.__pressedAt = window.__vantzStudio.statusMsg;
      play.click();
    });
    watch.observe(play, { attributes: true, attributeFilter: ['disabled'] });
  }, DECK);
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click(`${DECK} [data-act="empty-load"]`)]);
  await chooser.setFiles(song);

  const heard = () => {
    const visible = (sel) => [...document.querySelectorAll(sel)].find((e) => e.getClientRects().length);
    const level = (sel) => parseFloat(visible(sel).querySelector('[data-el="meter-fill"]').style.height) || 0;
    const elapsed = visible('[data-el="deck"][data-deck="deck1"] [data-el="skin-elapsed"]').textContent.trim();
    const [m, s] = elapsed.split(':').map(Number);
    return { pressedAt: window.__pressedAt, left: level('[data-el="master-meter-l"]'), right: level('[data-el="master-meter-r"]'),
      elapsed, seconds: m * 60 + s, playing: window.__vantzStudio.engine.deck('deck1').playing };
  };
  await page.waitForFunction(() => window.__pressedAt !== null, null, { timeout: 60000 });
  await page.waitForFunction(`(${heard})().seconds >= 2`, null, { timeout: 60000 })
    .catch(async (e) => { throw new Error(e.message + ': ' + JSON.stringify(await page.evaluate(heard))); });
  await page.waitForFunction(`(() => { const h = (${heard})(); return h.left > 5 && h.right > 5; })()`, null, { timeout: 30000 })
    .catch(async (e) => { throw new Error(e.message + ': ' + JSON.stringify(await page.evaluate(heard))); });
  assert.deepStrictEqual(errors, []);
});
