'use strict';
// test-group: alone
// The feature tour in the real program: its GTK window and WebKitGTK page
// under Xvfb, signed in to the web service's stand-in. Opened from the top
// bar's More ▾ in the shipped skin, the tour's video plays in the window's
// own media player: a frame of it is decoded and drawn (the stand-in's test
// pattern, not a black box), and its time runs.
const test = require('node:test');
const assert = require('node:assert');
const { startWebKitProgram, signInToStudio, unavailable } = require('./support/webkit-program');

test('the feature tour plays its video in the real window', { skip: unavailable(), timeout: 180000 }, async (t) => {
  const program = await startWebKitProgram();
  t.after(() => program.stop());
  await signInToStudio(program);
  const d = program.driver;
  await d.click('[data-el="top-bar"] [data-el="top-more-btn"]');
  await d.click('[data-el="top-more-menu"] [data-act="tour-open"]');
  const why = () => d.run(() => {
    const v = document.querySelector('[data-el="feature-tour"] video');
    const said = document.querySelector('[data-el="feature-tour-status"]');
    return JSON.stringify({ said: said && said.textContent, readyState: v.readyState, error: v.error && v.error.code });
  });
  await d.waitFor('a decoded frame of the tour video', () => document.querySelector('[data-el="feature-tour"] video').readyState >= 2, 30000)
    .catch(async (e) => { throw new Error(e.message + ': ' + await why() + '\n' + program.stderr()); });
  await d.run(() => { const v = document.querySelector('[data-el="feature-tour"] video'); v.muted = true; return v.play(); });
  await d.waitFor('the tour video playing on', () => document.querySelector('[data-el="feature-tour"] video').currentTime > 1, 30000);

  const seen = await d.run(() => {
    const v = document.querySelector('[data-el="feature-tour"] video');
    // Held on this frame: at its end the tour would close by itself.
    v.pause();
    const c = document.createElement('canvas');
    c.width = 80;
    c.height = 45;
    const g = c.getContext('2d');
    g.drawImage(v, 0, 0, c.width, c.height);
    const px = g.getImageData(0, 0, c.width, c.height).data;
    let lit = 0;
    for (let i = 0; i < px.length; i += 4) if (Math.max(px[i], px[i + 1], px[i + 2]) > 80) lit++;
    return { width: v.videoWidth, height: v.videoHeight, litShare: Math.round((100 * lit) / (px.length / 4)) / 100,
      status: document.querySelector('[data-el="feature-tour-status"]').hidden };
  });
  assert.deepStrictEqual([seen.width, seen.height, seen.status], [320, 180, true], JSON.stringify(seen));
  assert.ok(seen.litShare > 0.3, 'a picture, not a dark frame: ' + JSON.stringify(seen));
  await d.click('[data-el="feature-tour"] [data-tour="close"]');
  await d.waitFor('the tour closed', () => document.querySelector('[data-el="feature-tour"]').hidden, 10000);
});
