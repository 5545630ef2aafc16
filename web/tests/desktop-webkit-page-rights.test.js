'use strict';
// test-group: alone
// What the real window's web view lets the studio do (WebKit's fake capture
// devices stand for a microphone and a camera): the microphone is asked of
// the user in a GTK question, and allowed, Talkback works; a question closed
// unanswered refuses once and is asked again, and the studio's refusal names
// this program's way to allow it; an answer holds for the rest of the run
// without another question. The page's timers keep their rate while the
// window is hidden.
const test = require('node:test');
const assert = require('node:assert');
const { execFileSync } = require('node:child_process');
const { startWebKitProgram, unavailable, signInToStudio } = require('./support/webkit-program');
const { until } = require('./support/until');

const TITLE = 'Vantz Tolve DJ';
const MIC = 'Vantz Tolve DJ wants your microphone';
const CAMERA = 'Vantz Tolve DJ wants your camera';

test('the real window asks for the microphone and keeps timers running while hidden', { skip: unavailable(), timeout: 300000 }, async (t) => {
  const program = await startWebKitProgram({ env: { VANTZ_CAPTURE: 'mock' } });
  t.after(() => program.stop());
  const d = program.driver;
  await signInToStudio(program);
  const main = await program.findWindow(TITLE, 10000);
  assert.ok(main, 'no main window');
  const x = (...args) => execFileSync('xdotool', args, { env: { ...process.env, DISPLAY: program.display }, encoding: 'utf8', timeout: 20000 });
  const windowOpen = (win) => { try { x('getwindowname', win); return true; } catch (_) { return false; } };
  const asking = () => program.windowNames().filter((n) => / wants /.test(n));
  // The question names what the page wants in its title.
  const answer = async (title, keys) => {
    const win = await program.answerDialog(title, keys, 30000);
    await until('the question closed', () => !windowOpen(win), 20000);
  };
  // WebKit grants a page under WebDriver its microphone and camera unasked:
  // the DJ's press (the pointer on `css`) and what follows it happen with
  // no WebDriver session open, and the page is read again afterwards.
  // The control shown on the screen, where it has come to rest (a page
  // loaded again still moves while its library fills).
  const pressUnwatched = async (css, meanwhile) => {
    const place = () => d.run((sel) => {
      const el = [...document.querySelectorAll(sel)].find((e) => e.getClientRects().length);
      if (!el) return null;
      el.scrollIntoView({ block: 'center' });
      const r = el.getBoundingClientRect();
      return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)].join(',');
    }, css);
    let last = null;
    const at = (await until('the control at rest', async () => {
      const now = await place();
      const still = now && now === last;
      last = now;
      return still ? now : null;
    }, 30000, 500)).split(',').map(Number);
    const geo = Object.fromEntries(x('getwindowgeometry', '--shell', main).trim().split('\n').map((l) => l.split('=')).map(([k, v]) => [k, Number(v)]));
    await d.end();
    x('mousemove', '--sync', String(geo.X + at[0]), String(geo.Y + at[1]));
    x('click', '1');
    try { await meanwhile(); } finally { await d.reconnect(); }
  };
  // A camera request at the next press anywhere in the page; its outcome in
  // `window.__camera`. Once it and the press's microphone request are
  // settled, the page says so through the system browser (the program's
  // route that opens a page of the website): the test waits for that with no
  // WebDriver session open, since a session opened before WebKit takes a
  // request answers it in the program's place.
  const cameraAtPress = (token) => d.run((token) => {
    window.__camera = 'pending';
    addEventListener('pointerdown', async () => {
      try {
        const s = await navigator.mediaDevices.getUserMedia({ video: true });
        s.getTracks().forEach((tr) => tr.stop());
        window.__camera = 'allowed';
      } catch (e) { window.__camera = e.name; }
      const studio = window.__vantzStudio;
      // Enable Mic turns Talkback off when it was on, without a request.
      const micSettled = () => /^(Talkback ready|Talkback off|Microphone blocked)/.test(studio.statusMsg || '');
      for (let i = 0; i < 600 && !micSettled(); i++) await new Promise((r) => setTimeout(r, 50));
      fetch('/__desktop/open-website', { method: 'POST', headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ path: `/#rights-${token}=${window.__camera}` }) });
    }, { once: true, capture: true });
  }, token);
  const told = (token) => until(`the page's word on its requests (${token})`,
    () => program.opened().find((u) => u.includes(`#rights-${token}=`)), 30000);
  const status = () => d.run(() => __vantzStudio.statusMsg);
  const settled = (what, fn) => until(what, async () => { try { return await d.run(fn); } catch (_) { await d.reconnect().catch(() => {}); return null; } }, 30000, 300);

  await t.test('Enable Mic asks; a closed question refuses and says how to allow; asked again and allowed, Talkback takes the microphone', async () => {
    await pressUnwatched('[data-act="tb-enable"]', () => answer(MIC, [{ key: 'Escape' }]));
    const refused = await d.waitFor('the refusal', () => /^Microphone blocked/.test(__vantzStudio.statusMsg || '') && __vantzStudio.statusMsg, 20000);
    assert.doesNotMatch(refused, /lock icon|address bar/);
    assert.match(refused, /Enable Mic/);
    assert.match(refused, /Allow/);
    assert.deepStrictEqual(asking(), [], 'asked twice for one press');

    await pressUnwatched('[data-act="tb-enable"]', () => answer(MIC, [{ key: 'alt+a' }]));
    await d.waitFor('Talkback ready', () => __vantzStudio.engine.talkbackEnabled && /^Talkback ready/.test(__vantzStudio.statusMsg || ''), 20000)
      .catch(async (e) => { throw new Error(e.message + ': ' + await status()); });
    const track = await d.run(() => { const s = __vantzStudio.engine._micStream; const a = s && s.getAudioTracks()[0]; return a ? a.readyState : null; });
    assert.strictEqual(track, 'live');
  });

  await t.test('an answer holds for the run: a blocked camera and the allowed microphone ask nothing more, even after a reload', async () => {
    await cameraAtPress('asked');
    await pressUnwatched('[data-act="tb-enable"]', async () => { await answer(CAMERA, [{ key: 'alt+b' }]); await told('asked'); });
    assert.strictEqual(await d.waitFor('the camera refused', () => (window.__camera !== 'pending' ? window.__camera : null), 20000), 'NotAllowedError');

    await d.run(() => { window.__before = true; location.reload(); });
    await settled('the studio again', () => !window.__before && !!(window.__vantzStudio && window.__vantzStudio._mountGen > 0 && window.__vantzStudio._sessionLoaded));
    await d.run(() => { __vantzStudio.closeGuide(); });
    await cameraAtPress('kept');
    // A question would hold both requests until answered.
    const why = () => JSON.stringify(asking());
    await pressUnwatched('[data-act="tb-enable"]', () => told('kept').catch((e) => { throw new Error(e.message + why()); }));
    assert.strictEqual(await d.waitFor('the camera refused', () => (window.__camera !== 'pending' ? window.__camera : null), 20000).catch((e) => { throw new Error(e.message + why()); }), 'NotAllowedError');
    await d.waitFor('Talkback ready', () => __vantzStudio.engine.talkbackEnabled, 20000).catch(async (e) => { throw new Error(e.message + why() + ': ' + await status()); });
    assert.deepStrictEqual(asking(), []);
  });

  await t.test('timers keep their rate while the window is hidden', async () => {
    // Ticks of a 10 ms timer a second over two seconds of the page's clock.
    const rate = async () => {
      await d.run(() => {
        const s = { ticks: 0, start: performance.now(), end: 0 };
        window.__ticks = s;
        const tick = () => { s.ticks++; if (performance.now() - s.start < 2000) setTimeout(tick, 10); else s.end = performance.now(); };
        setTimeout(tick, 10);
      });
      const s = await d.waitFor('two seconds of ticks', () => (window.__ticks.end ? window.__ticks : null), 30000);
      return s.ticks / ((s.end - s.start) / 1000);
    };
    const shown = await rate();
    x('windowunmap', '--sync', main);
    let hidden;
    try {
      await d.waitFor('the page hidden', () => document.visibilityState === 'hidden', 20000);
      hidden = await rate();
    } finally { x('windowmap', main); }
    t.diagnostic(`${shown.toFixed(0)} ticks a second shown, ${hidden.toFixed(0)} hidden`);
    assert.ok(hidden > 30, `${hidden.toFixed(1)} ticks a second while hidden (${shown.toFixed(1)} shown)`);
  });
});
