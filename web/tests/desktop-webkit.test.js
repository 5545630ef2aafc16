'use strict';
// test-group: alone
// The desktop main road once in the real program: its GTK window and
// WebKitGTK page under Xvfb, driven through WebKit's WebDriver. The user
// signs in through the (scripted) system browser against the web service's
// stand-in, whose redirecting /api/ answers the page follows as in a
// browser, adds a music folder in the GTK Add-music dialog, loads a song on
// deck 1 and plays it (the page stays where it was), and the simulated
// speakers play it; the web view decodes the common song formats. The quit
// question is the program's own GTK dialog.
// The library undocks into its own window and docks back from its close
// box; the second screen opens in a window and shows the decks (its picture
// is kept in test-artifacts). Asked to end while a dialog is open, the
// program still ends.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { startWebKitProgram, unavailable, signInToStudio } = require('./support/webkit-program');
const { until } = require('./support/until');
const { sineWav, recentTapPeak } = require('./support/audio-fixtures');
const { buildDir } = require('./support/served-program');

const ARTIFACTS = path.resolve(__dirname, '..', '..', 'test-artifacts');
const closeTool = path.join(buildDir(), 'tools', 'x-close-request', 'x-close-request');
const LIBWIN_TITLE = 'Vantz Tolve DJ: music library';
const SCREEN_TITLE = 'Vantz Tolve DJ: second screen';

// One frame of an X window: {width, height, rgb}, or a PNG written to `file`.
function grabWindow(display, win, file) {
  const env = { ...process.env, DISPLAY: display };
  const geo = Object.fromEntries(execFileSync('xdotool', ['getwindowgeometry', '--shell', win], { env, encoding: 'utf8' })
    .trim().split('\n').map((l) => l.split('=')).map(([k, v]) => [k, Number(v)]));
  const width = geo.WIDTH - (geo.WIDTH % 2);
  const height = geo.HEIGHT - (geo.HEIGHT % 2);
  const args = ['-v', 'error', '-f', 'x11grab', '-video_size', `${width}x${height}`, '-i', `${display}+${geo.X},${geo.Y}`, '-frames:v', '1'];
  if (file) { execFileSync('ffmpeg', [...args, '-y', file], { env, timeout: 30000 }); return null; }
  const rgb = execFileSync('ffmpeg', [...args, '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-'], { env, timeout: 30000, maxBuffer: 64 << 20 });
  return { width, height, rgb };
}
// Whether a CSS colour ("#rrggbb" or "rgb(...)") shows in at least a few pixels of the frame.
function hasColour(frame, hex) {
  const text = String(hex).trim();
  const m = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(text);
  const f = /^rgba?\((\d+),\s*(\d+),\s*(\d+)/.exec(text);
  if (!m && !f) return false;
  const [r, g, b] = m ? m.slice(1).map((h) => parseInt(h, 16)) : f.slice(1).map(Number);
  let n = 0;
  for (let i = 0; i + 2 < frame.rgb.length; i += 3) {
    if (Math.abs(frame.rgb[i] - r) < 12 && Math.abs(frame.rgb[i + 1] - g) < 12 && Math.abs(frame.rgb[i + 2] - b) < 12 && ++n > 20) return true;
  }
  return false;
}

test('desktop main road in the real program', { skip: unavailable(), timeout: 300000 }, async (t) => {
  const program = await startWebKitProgram();
  t.after(() => program.stop());
  const d = program.driver;

  const folder = path.join(program.home, 'Music', 'Set');
  fs.mkdirSync(folder, { recursive: true });
  // Deck 1 plays Alpha from its load to the quit question, which is put only
  // while a deck plays: long enough for a slow machine (at a low rate, to
  // keep the file small).
  fs.writeFileSync(path.join(folder, 'Alpha Tone.wav'), sineWav({ seconds: 180, hz: 440, level: 0.5, rate: 22050 }));
  fs.writeFileSync(path.join(folder, 'Beta Tone.wav'), sineWav({ seconds: 8, hz: 660, level: 0.5 }));

  await t.test('signing in through the system browser opens the studio', async () => {
    // Not a test of the first-run guide: closed for good before it covers the decks.
    await signInToStudio(program);
    assert.match(await d.url(), /^vantztolve:\/\/localhost\/online\//);
  });

  await t.test('an /api/ answer that redirects reaches its target, as it would in a browser', async () => {
    const got = await d.run(async () => {
      const read = async (query, init) => {
        const r = await fetch('/api/test/moved' + query, init);
        return [r.status, await r.json()];
      };
      return [await read(''), await read('?status=307', { method: 'POST', body: 'x' }), await read('?status=303', { method: 'POST', body: 'x' })];
    });
    assert.deepStrictEqual(got, [[200, { method: 'GET', body: '' }], [200, { method: 'POST', body: 'x' }], [200, { method: 'GET', body: '' }]]);
    // The windowed program follows the system's connectivity hint.
    const net = await d.run(async () => (await fetch('/__desktop/net')).json());
    assert.ok(['none', 'local', 'internet', 'limited'].includes(net.windows), JSON.stringify(net));
  });

  await t.test('the web view decodes songs of the four common formats for the page decks', async () => {
    const results = {};
    for (const ext of ['wav', 'mp3', 'flac', 'm4a']) {
      const file = path.join(program.home, 'tone.' + ext);
      execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'sine=frequency=440:duration=1', '-ac', '2', file], { stdio: 'ignore', timeout: 60000 });
      results[ext] = await d.run(async (b64) => {
        const bin = atob(b64);
        const bytes = new Uint8Array(bin.length);
        for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
        try {
          const audio = await new OfflineAudioContext(2, 1, 44100).decodeAudioData(bytes.buffer);
          return Math.round(audio.duration * 10) / 10;
        } catch (e) { return String(e); }
      }, fs.readFileSync(file).toString('base64'));
    }
    assert.deepStrictEqual(results, { wav: 1, mp3: 1, flac: 1, m4a: 1 });
  });

  await t.test('the Linux program points the headphone output to its own audio engine', async () => {
    // The engine runs (it plays the preview), with the headphones on the master.
    const said = await d.run(() => {
      document.querySelector('[data-act="hp-mode-device"]').click();
      return [VantzDesktopApp.platform, VantzDesktopAudio.status().state, __vantzStudio.statusMsg];
    });
    assert.deepStrictEqual(said, ['linux', 'running', 'The headphones are set to “Same as master output” in Audio Output: choose a headphone output there for Headphone Out, or use Split Cue']);
  });

  const addMusic = 'Add music: open a folder to see its songs, then click Add this folder';
  await t.test('a folder added in the Add-music dialog fills the library table', async (st) => {
    // The library has answered its first status: the empty table is drawn.
    await d.waitFor('the empty library', () => /No music folder yet/.test(document.querySelector('[data-el="lib-status-text"]').textContent), 30000);
    const add = '[data-desktop-act="add-folder"]';
    await d.click(add);
    if (!(await program.findWindow(addMusic, 20000))) {
      // Seen once on a loaded CI machine: no dialog after the pointer click.
      // Say what lay under the button, then press it from the page.
      const under = await d.run((css) => {
        const b = document.querySelector(css);
        if (!b) return 'no button';
        const r = b.getBoundingClientRect();
        const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        return `button at ${Math.round(r.left)},${Math.round(r.top)} in ${innerWidth}x${innerHeight}; under its centre: `
          + (hit ? hit.outerHTML.slice(0, 160) : 'nothing');
      }, add);
      st.diagnostic(`no folder dialog 20 s after the click (${under}; windows: ${JSON.stringify(program.windowNames())})`);
      await d.run((css) => { document.querySelector(css).click(); }, add);
    }
    // Into the folder, then its "Add this folder" button.
    await program.answerDialog(addMusic, [{ key: 'ctrl+l' }, { type: folder + '/' }, { key: 'Return' }, { key: 'alt+f' }], 60000);
    const titles = await d.waitFor('the scanned songs', () => {
      const cells = [...document.querySelectorAll('[data-el="lc-track-table"] tr[data-desktop-row] td:nth-child(2)')];
      return cells.length === 2 && cells.map((c) => c.textContent.trim()).sort();
    }, 30000);
    assert.deepStrictEqual(titles, ['Alpha Tone', 'Beta Tone']);
    // A slow first dialog answered above leaves the second one open.
    program.dismissDialogs(addMusic);
  });

  await t.test('a song loaded on deck 1 plays natively and the speakers play it', async () => {
    await d.run(() => VantzDesktopAudio.setConfig({ enabled: true, nativeDecks: true }));
    await d.waitFor('native decks', () => VantzDesktopDecks.enabled(), 30000);
    const id = await d.run(() => [...VantzDesktopLibrary.state.rows.values()].find((r) => (r.title || r.fileName || '').startsWith('Alpha')).id);
    await d.click(`[data-desktop-load="deck1"][data-id="${id}"]`);
    const scrolled = await d.run(() => document.scrollingElement.scrollTop);
    await d.waitFor('the native load', () => VantzDesktopDecks.deckMode('deck1') === 'native' && VantzDesktopDecks.stats().readyMs.length === 1, 30000);
    // The load and the redraws after it leave the page where the click was.
    await d.waitFor('the loaded row lit', (rowId) => !!document.querySelector(`[data-desktop-load="deck1"][data-id="${rowId}"].is-loaded`), 30000, id);
    assert.strictEqual(await d.run(() => document.scrollingElement.scrollTop), scrolled);
    await d.clickUntil('[data-act="toggle-play"][data-deck="deck1"]', 'deck 1 playing',
      () => document.querySelector('[data-deck="deck1"] [data-el="play"]').textContent === 'PAUSE')
      .catch(async (e) => { throw new Error(`${e.message}; decks ${JSON.stringify(await d.run(() => VantzDesktopDecks.stats().decks))}\n${program.stderr()}`); });
    const tap = path.join(program.tap, 'speakers.raw');
    await until('the speakers playing the song', () => recentTapPeak(tap) > 0.1, 30000).catch(async (e) => {
      const said = await d.run(async () => JSON.stringify({ outputs: (await (await fetch('/__desktop/audio/status')).json()).outputs,
        decks: VantzDesktopDecks.stats().decks })).catch((x) => x.message);
      const bytes = fs.existsSync(tap) ? fs.statSync(tap).size : -1;
      throw new Error(`${e.message}; peak ${recentTapPeak(tap)} in ${bytes} bytes; ${said}\n${program.stderr()}`);
    });
  });

  await t.test('the library undocks into its own window and docks back; the second screen shows the decks', async () => {
    await d.run(() => VantzDesktopLibraryWindow.undock());
    assert.deepStrictEqual(await d.run(() => {
      const w = VantzDesktopLibraryWindow.document();
      return [VantzDesktopLibraryWindow.isUndocked(), !!(w && w.querySelector('[data-el="lc-library"], [data-el="nn-library"], [data-panel-view="library"]')),
        !!document.querySelector('.vtd-libwin-slim')];
    }), [true, true, true]);
    const libwin = await program.findWindow(LIBWIN_TITLE, 20000);
    assert.ok(libwin, `no library window; windows: ${JSON.stringify(program.windowNames())}`);
    // Its close box docks the library back into the studio.
    execFileSync(closeTool, [libwin], { env: { ...process.env, DISPLAY: program.display }, timeout: 20000 });
    await d.waitFor('the library docked', () => !VantzDesktopLibraryWindow.isUndocked() && !document.querySelector('.vtd-libwin-slim'), 30000).catch(async (e) => {
      const lines = await d.run(async () => (await (await fetch('/__desktop/libwin/log')).json()).lines);
      throw new Error(e.message + '; steps: ' + JSON.stringify(lines) + '; undocked: ' + (await d.run(() => VantzDesktopLibraryWindow.isUndocked())));
    });
    await until('the library window gone', () => !program.windowNames().includes(LIBWIN_TITLE), 20000);

    await d.run(() => VantzDesktopScreen.open({ windowed: true }));
    await d.waitFor('the second screen listening', () => VantzDesktopScreen.listening() && VantzDesktopScreen.status().open, 30000);
    const screenWin = await program.findWindow(SCREEN_TITLE, 20000);
    assert.ok(screenWin, `no second screen; windows: ${JSON.stringify(program.windowNames())}`);
    const colour = await d.run(() => VantzDesktopScreen.snapshot().decks[0].color);
    // What the screen shows, kept beside the other tests' pictures: deck A's
    // colour marks its row once the cover is gone.
    const shot = await until('deck A on the second screen', () => {
      const frame = grabWindow(program.display, screenWin);
      return hasColour(frame, colour) ? frame : null;
    }, 30000, 500);
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    grabWindow(program.display, screenWin, path.join(ARTIFACTS, 'second-screen.png'));
    assert.ok(shot.width > 0);
    await d.run(() => VantzDesktopScreen.close());
    await until('the second screen closed', () => !program.windowNames().includes(SCREEN_TITLE), 20000);
  });

  await t.test('the quit question is the program\'s own dialog, and Cancel keeps the set going', async () => {
    const main = await program.findWindow('Vantz Tolve DJ', 1000);
    // Without a deck playing the close asks nothing and the program quits.
    assert.strictEqual(await d.run(() => VantzDesktopBridge.playbackSnapshot().decksPlaying), 1);
    // As the close button asks: the page puts the question while deck 1 plays.
    await d.run(() => {
      const ask = window.confirm;
      window.__asked = null;
      window.confirm = (text) => { const answer = ask.call(window, text); window.__asked = [text, answer]; return answer; };
      setTimeout(() => VantzDesktopApp.requestClose(), 0);
    });
    await program.answerDialog('Vantz Tolve DJ', [{ key: 'Escape' }], 30000, [main]);
    const asked = await d.waitFor('the answer', () => window.__asked, 10000);
    assert.deepStrictEqual(asked, ['A deck is playing.\n\nQuit Vantz Tolve DJ anyway?', false]);
    assert.deepStrictEqual(program.windowNames().filter((n) => /^JavaScript/.test(n)), []);
    assert.strictEqual(await d.run(() => VantzDesktopDecks.deckMode('deck1')), 'native');
  });

  await t.test('the program ends on SIGTERM while a dialog is open', async () => {
    await d.click('[data-desktop-act="folders"]');
    await d.waitFor('the Music Folders window', () => !!document.querySelector('.vtd-folders-add [data-desktop-act="add-folder"]'));
    await d.click('.vtd-folders-add [data-desktop-act="add-folder"]');
    await program.answerDialog(addMusic);
    assert.strictEqual(await program.stop(), true);
  });
});
