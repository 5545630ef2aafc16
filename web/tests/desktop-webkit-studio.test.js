'use strict';
// test-group: alone
// The studio as a new DJ meets it in the real program: its GTK window and
// WebKitGTK page under Xvfb with the default settings (the native engine on,
// the decks in the page), the machine's sound on a PulseAudio server of the
// test's own. The first frames show the page's own dark background, never an
// empty light window, and the first painted frame has the page's faces; the
// start page names no ASIO; at the default window size the console's decks,
// mixer and crossfader fit, under a top bar that stays; the page names the
// system its user agent names. A tone on a page deck is recorded by Record
// Mix at the level the sound server heard; on Xvfb's software OpenGL the page
// is drawn without it; a crash of the web process brings the studio back with
// a notice, and a window whose page is gone still closes.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { spawn, execFileSync } = require('node:child_process');
const { startWebKitProgram, loadPageSong, unavailable } = require('./support/webkit-program');
const pulse = require('./support/pulse-sink');
const { until } = require('./support/until');
const { approveSignIn, buildDir } = require('./support/served-program');

const closeTool = path.join(buildDir(), 'tools', 'x-close-request', 'x-close-request');
const SHOT = { w: 144, h: 90 };  // the window's 1440 × 900, a tenth in each direction

// Grabs the window's corner of the display ten times a second, shrunk to grey
// levels, until stopped: each frame's share of light pixels.
function watchFrames(display) {
  const grab = spawn('ffmpeg', ['-v', 'error', '-f', 'x11grab', '-framerate', '10', '-video_size', '1440x900', '-i', display + '+0,0',
    '-vf', `scale=${SHOT.w}:${SHOT.h}`, '-pix_fmt', 'gray', '-f', 'rawvideo', '-'], { stdio: ['ignore', 'pipe', 'ignore'] });
  const size = SHOT.w * SHOT.h;
  const light = [];
  let rest = Buffer.alloc(0);
  grab.stdout.on('data', (d) => {
    rest = Buffer.concat([rest, d]);
    while (rest.length >= size) {
      let n = 0;
      for (let i = 0; i < size; i++) if (rest[i] > 160) n++;
      light.push(n / size);
      rest = rest.subarray(size);
    }
  });
  return { light, stop: () => { try { grab.kill('SIGTERM'); } catch (_) { /* gone */ } } };
}

// A mono tone's peak over a stretch of a 16-bit stereo WAV, left channel.
function wavPeak(file) {
  const b = fs.readFileSync(file);
  const frames = Math.floor((b.length - 44) / 4);
  let peak = 0;
  for (let i = 0; i < frames; i++) peak = Math.max(peak, Math.abs(b.readInt16LE(44 + i * 4) / 32768));
  return { frames, peak, rate: b.readUInt32LE(24) };
}

test('the studio in the real window with default settings', { skip: unavailable() || pulse.unavailable() || (!fs.existsSync(closeTool) && 'x-close-request is not built'), timeout: 400000 }, async (t) => {
  const sink = await pulse.startPulseSink();
  t.after(() => sink.stop());
  let frames = null;
  const program = await startWebKitProgram({ env: sink.env, systemAudio: true, systemMidi: true, beforeStart: (display) => { frames = watchFrames(display); } });
  t.after(() => { frames.stop(); return program.stop(); });
  const d = program.driver;
  const why = () => '\nstreams: ' + sink.inputs() + '\n' + program.stderr() + '\n' + sink.log();

  await t.test('the first frames are the page\'s dark background; the start page names no ASIO where no ASIO driver exists', async () => {
    await d.waitFor('the sign-in page', () => /Sign in to Vantz Tolve DJ/.test(document.body.innerText), 30000);
    // The page has shown for a moment: what came before it is in the frames.
    await until('frames of the start page', () => frames.light.length >= 20, 30000);
    frames.stop();
    const lit = frames.light.filter((share) => share > 0.3);
    assert.deepStrictEqual(lit, [], `frames with a light window out of ${frames.light.length}`);
    const words = await d.run(() => document.body.innerText);
    assert.doesNotMatch(words, /ASIO/);
  });

  await t.test('signed in, the studio\'s first frame has its faces; the console\'s decks, mixer and crossfader fit the default window', async () => {
    await d.clickText('Sign in with your browser');
    await approveSignIn(await until('the system browser', () => program.opened().find((u) => u.includes('/desktop/approve'))));
    await d.waitFor('the studio', () => !!(window.__vantzStudio && window.__vantzStudio._mountGen > 0 && window.__vantzStudio._sessionLoaded), 30000);
    await d.run(() => { localStorage.setItem('vantz.guideSeen.v3', '1'); localStorage.setItem('vantz.welcomeOff.v1', '1'); localStorage.setItem('vantz.recMixNotice', '1'); __vantzStudio.closeGuide(); });
    const paint = await d.waitFor('the first styled paint', () => {
      const e = performance.getEntriesByName('vantz:first-styled-paint')[0];
      return e ? { detail: e.detail } : null;
    }, 20000);
    assert.deepStrictEqual(paint.detail, { fontsLoading: [] });
    for (const n of [2, 4]) {
      await d.run((k) => document.querySelector(`[data-act="decks-${k}"]`).click(), n);
      await d.waitFor('the decks', (k) => __vantzStudio.visible.length === k && !!document.querySelector('[data-el="xf-host"] [data-el="crossfader"]'), 20000, n);
      const fit = await d.run(() => {
        window.scrollTo(0, 0);
        const bottom = (el) => Math.round(el.getBoundingClientRect().bottom);
        const shown = (sel) => [...document.querySelectorAll(sel)].filter((el) => el.getClientRects().length);
        return { window: [innerWidth, innerHeight], skin: document.documentElement.getAttribute('data-skin'),
          lowest: Math.max(...shown('[data-el="deck"], [data-el="mixer-column"], [data-el="crossfader"]').map(bottom)) };
      });
      assert.deepStrictEqual(fit.window, [1440, 900]);
      assert.strictEqual(fit.skin, 'vantz-library-console');
      assert.ok(fit.lowest <= 900, `${n} decks: the lowest of the decks, the mixer and the crossfader ends at ${fit.lowest}`);
    }
    const top = await d.run(() => {
      window.scrollTo(0, 400);
      const bar = document.querySelector('[data-el="top-bar"]');
      const r = bar.getBoundingClientRect();
      return [Math.round(scrollY) > 0, Math.round(r.top), document.elementFromPoint(r.left + 40, r.top + r.height / 2).closest('[data-el="top-bar"]') === bar];
    });
    await d.run(() => window.scrollTo(0, 0));
    assert.deepStrictEqual(top, [true, 0, true]);
  });

  await t.test('the page says what this system has: the platform the user agent names, MIDI as the machine has it', async () => {
    const said = await d.run(async () => {
      const probe = await VantzMidiCapability.probe();
      return { browser: probe.browser, label: probe.capabilityLabel, diagnostics: VantzWindows._internal.diagnosticRows({})[1][0] };
    });
    assert.match(said.browser, /^Vantz Tolve DJ \(Linux [^)]+\)$/);
    if (!fs.existsSync('/dev/snd/seq')) assert.strictEqual(said.label, 'No MIDI on this computer');
    assert.strictEqual(said.diagnostics, 'System');
  });

  await t.test('Record Mix records a tone on a page deck at the level the sound server heard', async () => {
    const loaded = await d.run(loadPageSong, 'deck1', 'Page Tone', { seconds: 60, tone: 550, play: true });
    const engine = await d.run(() => VantzDesktopAudio.status().state);
    assert.deepStrictEqual([loaded.ok, loaded.native, engine], [true, false, 'running'], JSON.stringify(loaded));
    const heard = sink.record();
    t.after(() => heard.stop());
    const tone = await until('the sink hearing the page deck', () => {
      const s = heard.last(48000);
      return s && s.slice(0, 4800).some((v) => Math.abs(v) > 0.05) ? s : null;
    }, 30000, 100).catch((e) => { throw new Error(e.message + why()); });
    const heardPeak = tone.reduce((m, v) => Math.max(m, Math.abs(v)), 0);

    // Opened once: a click the busy window took but answered late would be
    // made again by the retry and close the panel.
    await d.click('[data-act="rec-open"]');
    await d.waitFor('the recording panel', () => { const b = document.querySelector('[data-act="rec-start"]'); return !!b && b.getClientRects().length > 0; }, 20000)
      .catch(() => d.run(() => __vantzStudio.recOpenPanel()));
    await d.click('[data-act="rec-start"]');
    await d.waitFor('recording', () => __vantzStudio.rec.state === 'recording', 20000);
    // Four seconds of the file, as the recorder counts what it wrote.
    await d.waitFor('four seconds recorded', () => __vantzStudio.rec.native && __vantzStudio.rec.native.frames >= 4 * __vantzStudio.rec.native.rate, 60000);
    await d.click('[data-act="rec-stop"]');
    const files = await d.waitFor('the saved file', () => __vantzStudio.rec.state === 'saved' && __vantzStudio.rec.native.files, 60000);
    const wav = wavPeak(files[0]);
    t.diagnostic(`heard peak ${heardPeak.toFixed(3)}, recorded peak ${wav.peak.toFixed(3)} over ${(wav.frames / wav.rate).toFixed(1)} s`);
    assert.ok(wav.frames >= 4 * wav.rate, JSON.stringify(wav));
    assert.ok(Math.abs(20 * Math.log10(wav.peak / heardPeak)) < 1, `recorded at ${wav.peak}, heard at ${heardPeak}`);
    await d.run(() => __vantzStudio.engine.deck('deck1').pause());
  });

  await t.test('on Xvfb\'s software OpenGL the page is drawn on the processor, without GL rasterizer threads', async () => {
    const gl = new Set();
    for (const pid of program.webProcesses()) {
      for (const tid of fs.readdirSync(`/proc/${pid}/task`)) {
        try {
          const name = fs.readFileSync(`/proc/${pid}/task/${tid}/comm`, 'utf8').trim();
          if (/^(llvmpipe|softpipe|SkiaGPUWorker)/.test(name)) gl.add(name.replace(/-\d+$/, ''));
        } catch (_) { /* a thread that ended meanwhile */ }
      }
    }
    assert.deepStrictEqual([...gl], []);
  });

  await t.test('a crash of the web process brings the studio back with a notice; a window whose page is gone still closes', async () => {
    // The web process ends as in a crash (WebKit's own fault handler takes
    // a SIGSEGV sent from outside, so it is killed).
    const crash = () => {
      const ids = program.webProcesses();
      assert.ok(ids.length, 'no web process');
      for (const id of ids) process.kill(id, 'SIGKILL');
      return ids;
    };
    const first = crash();
    // WebKitWebDriver ends its session with the page's process: a new one drives the page loaded again.
    const back = await until('the studio loaded again', async () => {
      try {
        return await d.run(() => (window.__vantzStudio && window.__vantzStudio._mountGen > 0 && document.querySelector('[data-vtd-restarted]')
          ? document.querySelector('[data-vtd-restarted]').textContent : null));
      } catch (_) {
        await d.reconnect().catch(() => {});
        return null;
      }
    }, 60000, 500).catch((e) => { throw new Error(e.message + why()); });
    assert.match(back, /^The studio was reloaded/);
    // It names the control a deck has: no deck has a Start button.
    assert.doesNotMatch(back, /Start/);
    assert.match(back, /play button \(▶\)/);
    assert.ok(program.webProcesses().every((id) => !first.includes(id)), 'a new web process runs the page');
    // Again at once: the page is left as it is, and nothing would answer a question.
    const second = crash();
    await until('the web process gone', () => second.every((id) => { try { process.kill(id, 0); return false; } catch (_) { return true; } }), 10000);
    const main = await program.findWindow('Vantz Tolve DJ', 10000);
    assert.ok(main, 'no main window; windows: ' + JSON.stringify(program.windowNames()));
    execFileSync(closeTool, [main], { env: { ...process.env, DISPLAY: program.display }, timeout: 20000 });
    await until('the program ended', () => !program.running(), 30000).catch((e) => { throw new Error(e.message + why()); });
  });
});
