'use strict';
// The audio card's tests and measurements and the headphone preview: which
// buttons an ASIO master allows, the web-audio latency check's refusals and
// request times on the native clock, one action at a time, diagnostics
// without song or typed names, the output check's text and the preview toggle.
const test = require('node:test');
const assert = require('node:assert');
const { desktopPage, settle } = require('./support/desktop-page');
const { fakeContext } = require('./support/fake-audio');

const FILES = ['online/desktop/platform.js', 'online/desktop/native-audio.js'];
const WASAPI = { id: 'w1', name: 'Speakers', isDefault: true, kind: 'wasapi', caps: { mixRate: 48000, defaultPeriodFrames: 480 } };
const ASIO = { id: 'asio:one', name: 'Interface One', kind: 'asio', asio: { buffer: { preferred: 256 }, rate: 48000 } };
const CONFIG = { enabled: true, nativeDecks: true, preset: 'balanced', master: { device: 'w1', channels: [0, 1], name: 'My Speakers' },
  cue: { device: 'w1', channels: [2, 3], name: 'My Phones' }, custom: {} };

function setup({ status, routes = {}, playing = 0, offsetUs = 5_000_000, globals = {} } = {}) {
  const st = status || { state: 'running', config: CONFIG, outputs: [{ roles: ['master'], backend: 'wasapi', deviceId: 'w1', stats: {} }] };
  const clock = { t: 1000 };
  const decks = {};
  for (let i = 0; i < playing; i++) decks['deck' + (i + 1)] = { playing: true };
  const studio = { statusMsg: '', engine: { ctx: fakeContext({ rate: 48000 }), emit() {}, snapshot: () => ({ decks }) } };
  const page = desktopPage(FILES, {
    globals: { performance: { now: () => clock.t }, __vantzStudio: studio, VantzMidiManager: { getClock: () => ({ offsetUs }) }, ...globals },
    routes: { 'GET /__desktop/audio/status': () => st, 'GET /__desktop/audio/devices': () => ({ devices: [WASAPI, ASIO] }), ...routes },
  });
  studio.engine.ctx.createBuffer = (ch, n, rate) => ({ numberOfChannels: ch, length: n, sampleRate: rate, data: Array.from({ length: ch }, () => new Float32Array(n)),
    getChannelData(c) { return this.data[c]; } });
  return { page, A: page.ctx.VantzDesktopAudio, I: page.ctx.VantzDesktopAudio._internal, clock, studio, st };
}
const button = (html, act) => (html.match(new RegExp(`<button[^>]*data-vtd-audio-act="${act}"[^>]*>[^<]*`)) || [null])[0];

test('an ASIO master disables the output check and the latency measurement and offers the driver\'s settings', async () => {
  const asio = { state: 'running', config: { ...CONFIG, master: { device: 'asio:one', channels: [0, 1] }, cue: null },
    outputs: [{ roles: ['master'], backend: 'asio', stats: {}, asio: { outputs: [] } }] };
  for (const [st, disabled, driver] of [[asio, true, true], [undefined, false, false]]) {
    const { I } = setup({ status: st });
    await settle();
    const html = I.cardHtml();
    assert.strictEqual(/disabled/.test(button(html, 'verify')), disabled);
    assert.strictEqual(/disabled/.test(button(html, 'latency')), disabled);
    assert.strictEqual(!!button(html, 'asio-panel'), driver);
    assert.ok(!/disabled/.test(button(html, 'web-latency')), 'Compare with Web Audio is always offered');
  }
  const { I } = setup();
  await settle();
  assert.match(button(I.cardHtml(), 'tone[^"]*" data-bus="cue'), />Test headphones$/, 'other channels of the master device are a headphone output');
});

test('the web-audio check refuses while a deck plays or the clock is not synced, before any capture', async () => {
  for (const [opts, text] of [[{ playing: 1 }, 'Stop the decks first: the check listens to everything the system plays.'],
    [{ offsetUs: null }, 'The page\'s clock isn\'t synced with the app yet. Try again in a second.']]) {
    const { page, A } = setup(opts);
    await assert.rejects(A.measureWebAudio(), { message: text });
    assert.ok(!page.requests.some((r) => r.url.includes('/capture/')));
  }
});

test('web-audio clicks are timed on the native clock at uneven spacing, and the report names the studio\'s context', async () => {
  const stop = { latency: { kind: 'webAudio', medianMs: 21.26, p95Ms: 25.01, minMs: 19.9, maxMs: 26, matched: 20, requests: 20 } };
  const { page, A, clock, studio } = setup({ routes: { 'POST /__desktop/audio/capture/start': () => ({ ok: true }), 'POST /__desktop/audio/capture/stop': () => stop } });
  const done = A.measureWebAudio(4);
  const waits = [];
  for (let i = 0; i < 40 && page.timers.count() < 10; i++) {
    await settle();
    if (page.timers.count()) {
      const before = clock.t;
      page.timers.run();
      clock.t += 100;
      waits.push(before);
    }
  }
  const report = await done;
  const body = page.requests.find((r) => r.url.endsWith('/capture/stop')).body;
  assert.strictEqual(body.requestsUs.length, 4);
  assert.deepStrictEqual(body.requestsUs, body.requestsUs.map((_, i) => Math.round((1000 + 100 * (i + 1)) * 1000 + 5_000_000)));
  assert.strictEqual(studio.engine.ctx.started.length, 4);
  assert.deepStrictEqual(JSON.parse(JSON.stringify(report.webAudio)), { sampleRate: 48000, baseLatencyMs: 0, outputLatencyMs: 0, studioContext: true });
  assert.strictEqual(page.ctx.VantzDesktopAudio._internal.latencyText(report), 'Web Audio (decks): 21.3 ms median, 25.0 ms p95 (19.9–26.0 ms), 20 of 20 clicks.');
});

test('one action at a time; copied diagnostics hold no song file name and no typed output names', async () => {
  let copied = null;
  const diag = { status: { state: 'running', config: CONFIG, preview: { key: 'd_1', fileName: 'Secret Song.mp3', playing: true } }, devices: [WASAPI], process: { rssMb: 1 } };
  const { page, I } = setup({
    routes: { 'GET /__desktop/audio/diagnostics': () => ({ status: 200, body: diag }), 'GET /__desktop/libwin': () => ({ open: false, state: 'docked' }), 'GET /__desktop/libwin/log': () => ({ status: 500, body: {} }) },
    globals: { navigator: { userAgent: 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)', clipboard: { writeText: async (t) => { copied = t; } } } },
  });
  await settle();
  const first = I.run('copying diagnostics', async () => { await settle(); return { ok: true, text: 'first' }; });
  assert.strictEqual(await I.run('looking for devices', async () => ({ ok: true, text: 'second' })), null, 'ignored while busy');
  await first;
  const btn = { getAttribute: (k) => ({ 'data-vtd-audio-act': 'copy' }[k]) };
  I.runAction(btn);
  for (let i = 0; i < 50 && !copied; i++) await settle();
  assert.ok(copied, JSON.stringify(I.state.result) + I.state.busy);
  assert.ok(!/Secret Song|My Speakers|My Phones/.test(copied), copied);
  const d = JSON.parse(copied);
  assert.deepStrictEqual([d.app.platform, d.libraryWindow.state, d.libraryWindow.lastSteps.length, d.engine.preview.key], ['Linux x86_64', 'docked', 0, 'd_1']);
  await settle(); await settle();
  assert.match(I.state.result.text, /^Copied audio diagnostics \(\d+ KB\)\. Paste them into your message\.$/);
  void page;
});

test('the output check reads each side, the headphones too when they have their own output', async () => {
  const answers = { master: { ok: true, device: 'Speakers', sides: [{ side: 'left', heard: true, channel: 0 }, { side: 'right', heard: true, channel: 1 }] },
    cue: { ok: false, device: 'Headphones', sides: [{ side: 'left', heard: false, channel: 2 }] } };
  const st = { state: 'running', config: CONFIG, outputs: [{ roles: ['master'], stats: {} }, { roles: ['cue'], stats: {} }] };
  const { I } = setup({ status: st, routes: { 'POST /__desktop/audio/verify': (b) => answers[b.bus] } });
  await settle();
  const r = await I.checkOutputs();
  assert.strictEqual(r.ok, false);
  assert.strictEqual(r.text, 'Master (Speakers): left heard on channel 1, right heard on channel 2. Headphones (Headphones): left NOT heard on channel 3.'
    + ' Check the cable and channel choice, and that the system volume for this output isn\'t muted (on some devices this check hears what comes after the volume control).');
});

test('previewing the previewed song pauses it; another song, or a finished one, starts from 0', async () => {
  const plays = [];
  let rec = null;
  const { A } = setup({ routes: {
    'POST /__desktop/audio/preview/play': (b) => { plays.push(b); rec = { key: b.trackId, playing: true, paused: false, finished: false }; return rec; },
    'POST /__desktop/audio/preview/pause': (b) => { rec = { ...rec, paused: b.paused }; return rec; },
  } });
  await settle();
  await A.togglePreview('d_a');
  await A.togglePreview('d_a');
  assert.strictEqual(A.preview.status().paused, true);
  await A.togglePreview('d_a');
  assert.strictEqual(A.preview.status().paused, false);
  await A.togglePreview('d_b');
  A._internal.state.status.preview = { ...rec, finished: true };
  await A.togglePreview('d_b');
  assert.deepStrictEqual(plays.map((p) => [p.trackId, p.start, p.gain]), [['d_a', 0, 0.8], ['d_b', 0, 0.8], ['d_b', 0, 0.8]]);
});
