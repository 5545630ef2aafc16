'use strict';
// The studio page in Chromium: mounting, two web decks playing generated
// songs and deterministic checks of the mixer buses and the vinyl worklet
// with OfflineAudioContext, all over the program's own routes (vt-serve, with
// the web service's local stand-in behind /api/). The boot gates need access
// answers the stand-in never gives, so they run against a steered stub.
const test = require('node:test');
const assert = require('node:assert');
const { launch } = require('./support/browser');
const { startStudioStub, openStudio, GRANTED } = require('./support/studio-stub');
const { NO_BACKGROUND_BPM, STATUS_LOG, said } = require('./support/status-line');
const { startServedProgram, unavailable } = require('./support/served-program');
const { sineWav, clickWav } = require('./support/audio-fixtures');

const gateTitle = (page) => page.evaluate(() => (document.getElementById('gate-message').hidden ? null : document.getElementById('gate-title').textContent));

test('studio page over the program\'s routes', { skip: unavailable() }, async (t) => {
  const program = await startServedProgram();
  await program.signIn();
  const browser = await launch(program.browserArgs);
  t.after(async () => { await browser.close(); await program.stop(); });
  const page = await browser.newPage();
  // Songs travel into the page as base64: far cheaper than arrays of numbers.
  await page.addInitScript(() => { window.bytes = (b64) => Uint8Array.from(atob(b64), (c) => c.charCodeAt(0)); });
  // The loads' status lines are read after the decks have played a while:
  // the library's tempo pass would speak over them by then.
  await page.addInitScript(NO_BACKGROUND_BPM);
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));

  await t.test('mounts at /online/ with two decks and its user', async () => {
    await openStudio(page, program.origin);
    const facts = await page.evaluate(() => ({
      decks: document.querySelectorAll('#studio-root [data-el="deck"]').length,
      gateHidden: document.getElementById('gate-layer').hidden,
      live: document.body.classList.contains('studio-live'),
      sameStudio: document.getElementById('studio-root').__vantzStudio === window.__vantzStudio,
      user: document.getElementById('online-user').textContent,
      label: document.querySelector('[data-el="user-chip"]').textContent,
      active: localStorage.getItem('vantz.studioActive'),
      key: localStorage.getItem('vantz.studioUserKey'),
      worklet: window.__vantzStudio.engine._vinylReady,
    }));
    // The stand-in's access answer asks for four decks.
    assert.deepStrictEqual(facts, { decks: 4, gateHidden: true, live: true, sameStudio: true, user: '@localdj', label: 'Local DJ',
      active: '1', key: 'local-user', worklet: true });
    assert.deepStrictEqual(errors, []);
  });

  await t.test('two quick remounts leave exactly one frame loop', async () => {
    const perFrame = await page.evaluate(async () => {
      const studio = window.__vantzStudio;
      const engine = studio.engine;
      let calls = 0;
      const real = engine.maintainSync;
      engine.maintainSync = () => { calls++; };
      studio.mount(2, { skipRestore: true });
      studio.mount(4, { skipRestore: true });
      const frames = 30;
      await new Promise((resolve) => { let n = 0; const f = () => (++n >= 3 ? resolve() : requestAnimationFrame(f)); requestAnimationFrame(f); });
      calls = 0;
      await new Promise((resolve) => { let n = 0; const f = () => (++n >= frames ? resolve() : requestAnimationFrame(f)); requestAnimationFrame(f); });
      engine.maintainSync = real;
      const decks = document.querySelectorAll('#studio-root [data-el="deck"]').length;
      studio.mount(2, { skipRestore: true });
      return { perFrame: calls / frames, decks };
    });
    assert.strictEqual(perFrame.decks, 4);
    assert.ok(perFrame.perFrame > 0.8 && perFrame.perFrame < 1.2, `${perFrame.perFrame} loop steps per frame`);
  });

  await t.test('a render never overwrites a focused control', async () => {
    const result = await page.evaluate(async () => {
      const studio = window.__vantzStudio;
      const xf = document.querySelector('[data-el="crossfader"]');
      xf.focus();
      xf.value = '0.9';
      studio.engine.crossfader = 0.1; // as if another control moved it
      studio.engine.emit();
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      const focused = xf.value;
      xf.blur();
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      const blurred = xf.value;
      studio.engine.setCrossfader(0.5);
      return { focused, blurred };
    });
    assert.deepStrictEqual(result, { focused: '0.9', blurred: '0.1' });
  });

  await t.test('two web decks load generated songs and play', async () => {
    const songs = [clickWav({ seconds: 4, bpm: 120 }), sineWav({ seconds: 4, hz: 330 })].map((b) => b.toString('base64'));
    const result = await page.evaluate(async ([a, b]) => {
      const studio = window.__vantzStudio;
      const engine = studio.engine;
      await engine.ctx.resume();
      const files = [new File([bytes(a)], 'click-120bpm.wav'), new File([bytes(b)], 'tone.wav')];
      await studio.loadTrackToDeck({ file: files[0], name: files[0].name }, 'deck1');
      await studio.loadTrackToDeck({ file: files[1], name: files[1].name }, 'deck2');
      for (const id of ['deck1', 'deck2']) engine.deck(id).play();
      const start = engine.snapshot().decks;
      const startedAt = performance.now();
      // Each deck's speed is read from its worklet's own reports: a position
      // and the audio time it was rendered at, both from the audio thread.
      // On a busy machine a deck was seen 0.2 s further on than the page's
      // wall clock and audio clock had moved, so neither bounds it.
      const first = {};
      const last = {};
      const sample = (id) => {
        const r = engine.deck(id)._report;
        if (!r || !(r.positionSec > 0.05)) return; // past the motor start
        if (!first[id]) first[id] = r;
        last[id] = r;
      };
      const span = (id) => (first[id] ? last[id].audioTime - first[id].audioTime : 0);
      const moved = (id) => engine.snapshot().decks[id].positionSec - start[id].positionSec;
      for (const end = startedAt + 20000; ['deck1', 'deck2'].some((id) => moved(id) <= 0.3 || span(id) < 0.25) && performance.now() < end;) {
        for (const id of ['deck1', 'deck2']) sample(id);
        await new Promise((r) => setTimeout(r, 20));
      }
      const snap = engine.snapshot();
      const out = {};
      for (const id of ['deck1', 'deck2']) {
        const d = snap.decks[id];
        const speed = span(id) > 0 ? (last[id].positionSec - first[id].positionSec) / span(id) : null;
        out[id] = { title: d.title, playing: d.playing, moved: d.positionSec - start[id].positionSec, speed, span: span(id), peaks: d.peaks.length, vinyl: engine.deck(id).useVinyl };
      }
      out.expected = engine.deck('deck1').expectedBpm;
      out.masterPeak = snap.masterPeak;
      out.title = document.querySelector('[data-deck="deck1"] [data-el="title"]').textContent;
      out.status = document.querySelector('[data-el="status"]').textContent;
      for (const id of ['deck1', 'deck2']) engine.deck(id).pause();
      return out;
    }, songs);
    for (const id of ['deck1', 'deck2']) {
      assert.strictEqual(result[id].playing, true, id);
      assert.strictEqual(result[id].vinyl, true, id);
      assert.strictEqual(result[id].peaks, 512, id);
      // Played on, at its own speed.
      assert.ok(result[id].moved > 0.3, `${id} moved ${result[id].moved}`);
      assert.ok(Math.abs(result[id].speed - 1) < 0.05, `${id} played ${result[id].speed}x over ${result[id].span} s of audio`);
    }
    assert.strictEqual(result.deck1.title, 'click-120bpm');
    assert.strictEqual(result.expected, 120);
    assert.strictEqual(result.title, 'click-120bpm');
    assert.strictEqual(result.status, 'Loaded tone.wav on DECK 2');
    assert.ok(result.masterPeak > 0.05, `master peak ${result.masterPeak}`);
  });

  await t.test('a second load overtakes the first; cue on a playing deck lands on the cue point', async () => {
    const songs = [sineWav({ seconds: 20, hz: 220 }), sineWav({ seconds: 3, hz: 550 })].map((b) => b.toString('base64'));
    const result = await page.evaluate(async ([a, b]) => {
      const d = window.__vantzStudio.engine.deck('deck2');
      const first = d.loadFile(new File([bytes(a)], 'long.wav'), {});
      const second = d.loadFile(new File([bytes(b)], 'short.wav'), {});
      const done = await Promise.all([first, second]);
      const loaded = { done, title: d.title, duration: Math.round(d.durationSec) };
      // Each step waits for the deck's own report of it: the worklet's reports
      // come late on a busy machine.
      const until = async (done) => {
        for (const end = Date.now() + 20000; !done() && Date.now() < end;) await new Promise((r) => setTimeout(r, 20));
      };
      d.cuePointSec = 1;
      d.play();
      await until(() => d.playing && d.positionSec() > 0.05);
      d.cue();
      await until(() => !d.playing && d.positionSec() === 1 && d.publicState().atCuePoint);
      return { ...loaded, playing: d.playing, position: d.positionSec(), atCue: d.publicState().atCuePoint };
    }, songs);
    assert.deepStrictEqual(result, { done: [false, true], title: 'short', duration: 3, playing: false, position: 1, atCue: true });
  });

  await t.test('a broken file leaves the playing song on its deck', async () => {
    const result = await page.evaluate(async () => {
      const studio = window.__vantzStudio;
      const d = studio.engine.deck('deck1');
      d.play();
      await studio.loadTrackToDeck({ file: new File([new Uint8Array([1, 2, 3, 4])], 'broken.mp3'), name: 'broken.mp3' }, 'deck1');
      const out = { title: d.title, playing: d.playing, status: studio.statusMsg };
      d.pause();
      return out;
    });
    assert.strictEqual(result.title, 'click-120bpm');
    assert.strictEqual(result.playing, true);
    assert.match(result.status, /^Failed to load broken\.mp3 — ./);
  });

  await t.test('an engine failure shows "Could not start audio" with its code, no stack', async () => {
    const p = await browser.newPage();
    await p.addInitScript(() => {
      Object.defineProperty(window, 'AudioContext', { value: function Broken() { throw new Error('No audio device\nsecond line'); } });
    });
    await openStudio(p, program.origin);
    assert.strictEqual(await gateTitle(p), 'Could not start audio');
    assert.strictEqual(await p.textContent('#gate-lead'), 'No audio device [IOS_AUDIO_BOOT_01]');
    assert.strictEqual(await p.evaluate(() => window.__vantzAudioBootLastError.code), 'IOS_AUDIO_BOOT_01');
    await p.close();
  });

  // Offline renders beside the mounted studio: each builds its own engine
  // graph on an OfflineAudioContext.
  const lab = await browser.newPage();
  await openStudio(lab, program.origin);

  await t.test('crossfader weights the two sides', async () => {
    const rows = await lab.evaluate(async () => {
      const out = [];
      for (const [p, assign] of [[0, 'left'], [0, 'right'], [0.5, 'left'], [0.5, 'right'], [1, 'left'], [1, 'right'], [0, 'bypass'], [1, 'bypass']]) {
        const ctx = new OfflineAudioContext(2, 9600, 48000);
        const e = new VantzWebAudioEngine();
        e._buildGraph(ctx);
        e._applyHeadphoneRouting();
        e.crossfader = p;
        e.setDeckCount(2);
        const d = e.deck('deck1');
        d.volume = 1;
        d.setCrossfaderAssign(assign);
        const src = ctx.createConstantSource(); src.offset.value = 0.5; src.connect(d.autoFaderNode); src.start();
        const buf = await ctx.startRendering();
        out.push([p, assign, buf.getChannelData(0)[9599]]);
      }
      return out;
    });
    const want = { left: (p) => Math.cos(Math.PI / 2 * p), right: (p) => Math.sin(Math.PI / 2 * p), bypass: () => 1 };
    for (const [p, assign, got] of rows) assert.ok(Math.abs(got - 0.5 * want[assign](p)) < 1e-3, `${assign} at ${p}: ${got}`);
  });

  await t.test('headphone cue modes route master and cue as each mode says', async () => {
    const rows = [
      // [mode, output channels, hpMix, expected per channel: M = master, C = cue (pre-fader)]
      ['off', 2, 0, ['M', 'M']],
      ['split', 2, 0, ['C', 'M']],
      ['split', 2, 1, ['M', 'M']],
      ['multichannel', 4, 0, ['M', 'M', 'C', 'C']],
      ['multichannel', 4, 1, ['M', 'M', 'M', 'M']],
      ['multichannel', 2, 0, ['M', 'M']],
      ['off', 4, 0, ['M', 'M', 0, 0]],
    ];
    const results = await lab.evaluate(async (table) => {
      const out = [];
      for (const [mode, channels, mix] of table) {
        const ctx = new OfflineAudioContext(channels, 24000, 48000);
        const e = new VantzWebAudioEngine();
        e._buildGraph(ctx);
        e.hpMix = mix;
        e.cueBus.gain.value = 1 - mix;
        e.hpMasterTap.gain.value = mix;
        e.setDeckCount(2);
        const d = e.deck('deck1');
        d.volume = 0.5;
        d.setCrossfaderAssign('bypass');
        d.setHeadphoneCue(true);
        e.setHeadphoneMode(mode);
        const src = ctx.createConstantSource(); src.offset.value = 0.6; src.connect(d.autoFaderNode); src.start();
        const buf = await ctx.startRendering();
        out.push({ mode: e.hpMode, values: Array.from({ length: channels }, (_, c) => buf.getChannelData(c)[23999]) });
      }
      return out;
    }, rows);
    rows.forEach(([mode, channels, mix, want], i) => {
      const expect = want.map((w) => (w === 'M' ? 0.3 : w === 'C' ? 0.6 : w));
      assert.strictEqual(results[i].mode, mode);
      results[i].values.forEach((v, c) => assert.ok(Math.abs(v - expect[c]) < 2e-3, `${mode}/${channels}ch/mix ${mix} channel ${c + 1}: ${v} want ${expect[c]}`));
    });
  });

  await t.test('the limiter holds a hot signal below its ceiling and passes a quiet one', async () => {
    const peaks = await lab.evaluate(async () => {
      const out = {};
      for (const [name, level, master] of [['hot', 1, 1.5], ['very hot', 4, 1.5], ['quiet', 0.7, 1]]) {
        const ctx = new OfflineAudioContext(2, 48000, 48000);
        const e = new VantzWebAudioEngine();
        e._buildGraph(ctx);
        e._applyHeadphoneRouting();
        e.setMasterVolume(master);
        e.setDeckCount(2);
        const d = e.deck('deck1');
        d.volume = 1;
        d.setCrossfaderAssign('bypass');
        const osc = ctx.createOscillator(); osc.frequency.value = 100;
        const g = ctx.createGain(); g.gain.value = level;
        osc.connect(g).connect(d.autoFaderNode); osc.start();
        const buf = await ctx.startRendering();
        let p = 0;
        for (const v of buf.getChannelData(0)) p = Math.max(p, Math.abs(v));
        out[name] = p;
      }
      return out;
    });
    assert.ok(peaks.hot > 0.8 && peaks.hot < 1.0, `hot ${peaks.hot}`);
    assert.ok(peaks['very hot'] > peaks.hot && peaks['very hot'] <= 1.0, `very hot ${peaks['very hot']}`);
    assert.ok(Math.abs(peaks.quiet - 0.7) < 1e-3, `quiet ${peaks.quiet}`);
  });

  await t.test('the vinyl worklet brakes, loops and keeps the key in an offline render', async () => {
    const r = await lab.evaluate(async () => {
      const RATE = 48000;
      const url = VantzWebAudioEngine.WORKLET_URL;
      const ramp = (sec) => { const n = sec * RATE; const c = new Float32Array(n); for (let i = 0; i < n; i++) c[i] = i / n; return c; };
      const sine = (sec) => { const n = sec * RATE; const c = new Float32Array(n); for (let i = 0; i < n; i++) c[i] = 0.5 * Math.sin(2 * Math.PI * 440 * i / RATE); return c; };
      async function render(seconds, song, setup, events = [], reports = []) {
        const ctx = new OfflineAudioContext(2, seconds * RATE, RATE);
        await ctx.audioWorklet.addModule(url);
        const node = new AudioWorkletNode(ctx, 'vinyl-processor', { numberOfInputs: 0, numberOfOutputs: 1, outputChannelCount: [2] });
        node.connect(ctx.destination);
        // The render starts once the worklet has read the setup: its answer
        // to a numbered query comes after every message posted before it.
        let setupRead;
        const ready = new Promise((resolve) => { setupRead = resolve; });
        node.port.onmessage = (e) => { if (e.data && e.data.portSeq === -1) setupRead(); else reports.push(e.data); };
        node.port.postMessage({ type: 'buffer', channels: [song, song], length: song.length, sampleRate: RATE, seekToSec: 0 });
        for (const m of setup) node.port.postMessage(m);
        node.port.postMessage({ type: 'query', portSeq: -1 });
        node.port.postMessage({ portSeq: 0 });
        for (const [at, msg] of events) {
          ctx.suspend(at).then(() => { node.port.postMessage(msg); setTimeout(() => ctx.resume(), 30); });
        }
        await ready;
        return (await ctx.startRendering()).getChannelData(0);
      }
      const crossingsHz = (l) => { let n = 0; const from = RATE / 10; for (let i = from + 1; i < l.length; i++) if ((l[i - 1] < 0) !== (l[i] < 0)) n++; return n / 2 / ((l.length - from) / RATE); };
      const song = ramp(2);
      const reports = [];
      await render(1, song, [{ type: 'config', instantStart: true }, { type: 'play', positionSec: 0.5, rate: 1 }],
        [[25600 / RATE, { type: 'pause' }], [0.8, { type: 'query' }]], reports);
      const pause = reports.find((m) => m.force && !m.playing);
      const still = reports.at(-1);
      const looped = await render(0.5, song, [{ type: 'config', instantStart: true }, { type: 'play', positionSec: 0.5, rate: 1 },
        { type: 'loop', enabled: true, inSec: 0.5, outSec: 0.6 }]);
      let lo = Infinity; let hi = -Infinity;
      for (let i = 200; i < looped.length; i++) { lo = Math.min(lo, looped[i]); hi = Math.max(hi, looped[i]); }
      const tone = sine(3);
      const locked = await render(1, tone, [{ type: 'config', instantStart: true }, { type: 'keyLock', enabled: true }, { type: 'play', positionSec: 0, rate: 1.25 }]);
      const free = await render(1, tone, [{ type: 'config', instantStart: true }, { type: 'play', positionSec: 0, rate: 1.25 }]);
      return { brakeSec: still.positionSec - pause.positionSec, pausedAt: pause.positionSec, loopLo: lo * 2, loopHi: hi * 2, lockedHz: crossingsHz(locked), freeHz: crossingsHz(free) };
    });
    assert.ok(Math.abs(r.pausedAt - (0.5 + 25600 / 48000)) < 0.001, `paused at ${r.pausedAt}`);
    assert.ok(Math.abs(r.brakeSec - 0.06) < 0.001, `brake travelled ${r.brakeSec} s`);
    assert.ok(r.loopLo >= 0.5 - 1e-3 && r.loopHi <= 0.6 + 1e-3, `loop stayed in ${r.loopLo}..${r.loopHi} s`);
    assert.ok(Math.abs(r.lockedHz - 440) < 15, `key lock ${r.lockedHz} Hz`);
    assert.ok(Math.abs(r.freeHz - 550) < 15, `varispeed ${r.freeHz} Hz`);
  });
  await lab.close();
  assert.deepStrictEqual(errors, []);
});

test('studio boot gates with steered access answers', async (t) => {
  const browser = await launch();
  const stub = await startStudioStub();
  t.after(async () => { await browser.close(); await stub.close(); });

  await t.test('each access state shows its gate', async () => {
    const rows = [
      [{ status: 200, body: { access: 'copyright_required', config: {} } }, 'Acceptance required'],
      [{ status: 200, body: { access: 'verify_email', config: {}, verification: { email: 'a@b.example' } } }, 'Verify your email'],
      [{ status: 200, body: { access: 'login_required', config: {} } }, 'Create an account or sign in'],
      [{ status: 200, body: { access: 'maintenance', config: { maintenanceMessage: 'Back at 6' } } }, 'Online DJ'],
      [{ status: 200, body: { access: 'disabled', config: {} } }, 'Account disabled'],
      [{ status: 200, body: { access: 'coming_soon', config: {} } }, 'Coming soon'],
      [{ status: 500, body: { error: 'Internal trouble' } }, 'Could not load access'],
    ];
    const gatePage = await browser.newPage();
    for (const [answer, title] of rows) {
      Object.assign(stub.access, answer);
      await openStudio(gatePage, stub.origin);
      assert.strictEqual(await gateTitle(gatePage), title, answer.body.access || answer.status);
      assert.strictEqual(await gatePage.evaluate(() => document.getElementById('studio-root').hidden), true);
    }
    const lead = await gatePage.evaluate(() => document.getElementById('gate-lead').textContent);
    assert.strictEqual(lead, 'Internal trouble');
    await gatePage.close();
  });

  await t.test('the copyright gate needs the box, then accepts and opens the studio', async () => {
    Object.assign(stub.access, { status: 200, body: { access: 'copyright_required', config: {} } });
    const p = await browser.newPage();
    await openStudio(p, stub.origin);
    await p.click('[data-action="accept-copyright"]');
    assert.match(await p.textContent('#gate-lead'), /Please check the box/);
    assert.strictEqual(stub.calls('POST /api/legal/accept').length, 0);
    await p.check('#gate-consent-box');
    await p.click('[data-action="accept-copyright"]');
    await p.waitForFunction(() => window.__vantzStudio && window.__vantzStudio._mountGen > 0);
    assert.deepStrictEqual(JSON.parse(stub.calls('POST /api/legal/accept')[0].body), { policyType: 'copyright', source: 'online-gate' });
    await p.close();
  });

  await t.test('offline start: a stored granted answer mounts, none shows the gate', async () => {
    const p = await browser.newPage();
    // The status line as a log: the session's restore can speak right after.
    await p.addInitScript(STATUS_LOG);
    Object.assign(stub.access, { status: 200, body: GRANTED });
    await openStudio(p, stub.origin);
    Object.assign(stub.access, { status: 503, body: { error: 'Vantz Tolve DJ is offline.' } });
    await openStudio(p, stub.origin);
    assert.strictEqual(await gateTitle(p), null);
    await said(p, 'Offline — local songs only');
    await p.evaluate(() => localStorage.clear());
    await openStudio(p, stub.origin);
    assert.strictEqual(await gateTitle(p), 'Could not load access');
    assert.strictEqual(await p.textContent('#gate-lead'), 'Vantz Tolve DJ is offline.');
    await p.close();
  });
});
