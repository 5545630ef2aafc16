'use strict';
// test-group: alone
// The sampler, the audio card's measurement, native recording and the
// headphone preview in Chromium against the headless program, whose
// simulated outputs loop back with a delay the test sets: a server sample
// uploaded to the native sampler sounds on the simulated speakers; "Measure
// latency" reports that delay; a recording with a web deck playing holds the
// page's tone for as long as it played; a recording with MP3 chosen starts as
// 16-bit WAV and ends as MP3 files of its length; the headphone button plays
// a library song on the simulated headphones.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { launch } = require('./support/browser');
const { openStudio } = require('./support/studio-stub');
const { startServedProgram, unavailable, webServiceOrigin } = require('./support/served-program');
const { sineWav, recentTapPeak } = require('./support/audio-fixtures');
const { overloaded, loadText } = require('./support/load');
const { mp3Frames } = require('./support/mp3-worker');
const { until } = require('./support/until');

const LOOPBACK_MS = 100;
const ws = (p, body) => fetch(webServiceOrigin() + p, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });

// Frames of a 16-bit stereo WAV (left channel) as numbers −1..1.
function wavLeft(file) {
  const b = fs.readFileSync(file);
  const rate = b.readUInt32LE(24);
  const n = Math.floor((b.length - 44) / 4);
  const left = new Float32Array(n);
  for (let i = 0; i < n; i++) left[i] = b.readInt16LE(44 + i * 4) / 32768;
  return { rate, left };
}
// Seconds between the first and the last 10 ms window louder than `level`.
function loudSpan({ rate, left }, level) {
  const win = Math.round(rate / 100);
  let first = -1;
  let last = -1;
  for (let w = 0; w * win < left.length; w++) {
    let peak = 0;
    for (let i = w * win; i < Math.min(left.length, (w + 1) * win); i++) peak = Math.max(peak, Math.abs(left[i]));
    if (peak > level) { if (first < 0) first = w; last = w; }
  }
  return first < 0 ? 0 : (last - first + 1) / 100;
}

test('sampler, measurements, recording and preview in the headless program', { skip: unavailable({ headless: true }) }, async (t) => {
  const program = await startServedProgram({ headless: true, env: { VANTZ_SIM_LOOPBACK_US: String(LOOPBACK_MS * 1000) } });
  await program.signIn();
  const browser = await launch(program.browserArgs);
  t.after(async () => { await ws('/test/samples/library', { state: 'ok' }); await browser.close(); await program.stop(); });
  const page = await browser.newPage();
  await page.addInitScript(program.shim);
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  const recStarts = [];
  page.on('request', (r) => { if (r.url().endsWith('/__desktop/rec/start')) recStarts.push(JSON.parse(r.postData())); });
  await openStudio(page, program.origin);
  const speakers = path.join(program.home, 'tap', 'speakers.raw');
  const headphones = path.join(program.home, 'tap', 'headphones.raw');

  await page.evaluate(async () => {
    const phones = (await (await fetch('/__desktop/audio/devices')).json()).devices.find((d) => d.name === 'Headphones');
    await VantzDesktopAudio.refresh(true);
    await VantzDesktopAudio.setConfig({ enabled: true, nativeDecks: true, cue: { device: phones.id, channels: [0, 1], name: null } });
  });
  await until('native decks running', () => page.evaluate(() => VantzDesktopDecks.enabled()));
  await until('the page\'s clock linked to the app', () => page.evaluate(() => VantzMidiManager.getClock().offsetUs !== null));

  await t.test('"Measure latency" reports the loopback delay', async () => {
    await page.evaluate(() => {
      const card = document.createElement('section');
      card.className = 'settings-card vtd-audio';
      card.setAttribute('data-vtd-audio', '');
      document.getElementById('studio-root').appendChild(card);
    });
    await page.click('[data-vtd-audio] [data-vtd-audio-act="latency"]:not([disabled])');
    const text = await until('the measurement', () => page.evaluate(() => { const r = VantzDesktopAudio._internal.state.result; return r && r.text; }), 20000);
    const m = /^Native engine: ([\d.]+) ms median, [\d.]+ ms p95 \([\d.]+–[\d.]+ ms\), (\d+) of 20 clicks\.$/.exec(text);
    assert.ok(m, text);
    // The delay, plus the output's own buffering (tens of ms at most; with
    // more work than processors the period thread itself runs late).
    const slack = overloaded() ? 400 : 100;
    assert.ok(Number(m[1]) >= LOOPBACK_MS && Number(m[1]) < LOOPBACK_MS + slack, text + ` (${loadText()})`);
    assert.ok(Number(m[2]) >= 15, text);
  });

  const recordings = path.join(program.home, 'Music');
  const record = async (during) => {
    await page.evaluate(() => __vantzStudio.recOpenPanel());
    await page.click('[data-el="rec-panel"] [data-act="rec-start"]');
    await until('recording natively', () => page.evaluate(() => __vantzStudio.rec.state === 'recording' && !!__vantzStudio.rec.native));
    const out = await during();
    await page.click('[data-el="rec-panel"] [data-act="rec-stop"]');
    await until('the recording saved', () => page.evaluate(() => __vantzStudio.rec.state === 'saved'), 30000);
    const rec = await page.evaluate(() => ({ files: __vantzStudio.rec.native.files, status: __vantzStudio.statusMsg, frames: __vantzStudio.rec.native.frames,
      rate: __vantzStudio.rec.native.rate, lostMs: __vantzStudio.rec.native.lostMs, pageLateMs: __vantzStudio.rec.native.pageLateMs }));
    return { ...rec, out };
  };

  await t.test('a web deck playing while recording lands in the file for as long as it played', async () => {
    await page.evaluate(() => localStorage.setItem('vantzDesktop.recFormat', 'wav16'));
    const tone = sineWav({ seconds: 8, hz: 440, level: 0.5 });
    await page.evaluate(async (b64) => {
      const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
      await __vantzStudio.loadChosenFile(new File([bytes], 'Page Tone.wav', { type: 'audio/wav' }), 'deck2');
    }, tone.toString('base64'));
    assert.strictEqual(await page.evaluate(() => VantzDesktopDecks.deckMode('deck2')), 'web');
    const rec = await record(async () => {
      await page.waitForTimeout(800);
      return page.evaluate(async () => {
        // The fader opens and closes at once (a pause would brake).
        const d = __vantzStudio.engine.deck('deck2');
        d.setVolume(0);
        d.play();
        await new Promise((r) => setTimeout(r, 300));
        // Played for as long as the audio clock ran between the two fader
        // moves: a busy page's timers run late, and its audio in bursts.
        const ctx = __vantzStudio.engine.ctx;
        const t0 = ctx.currentTime;
        const w0 = performance.now();
        d.setVolume(0.8);
        await new Promise((r) => setTimeout(r, 2000));
        d.setVolume(0);
        const t1 = ctx.currentTime;
        const w1 = performance.now();
        await new Promise((r) => setTimeout(r, 800));
        d.pause();
        return { played: t1 - t0, pace: (t1 - t0) / ((w1 - w0) / 1000) };
      });
    });
    assert.strictEqual(recStarts.at(-1).format, 'wav16');
    assert.match(rec.status, /^Saved .+\.wav in /);
    const { played, pace } = rec.out;
    const heard = loudSpan(wavLeft(rec.files[0]), 0.05);
    // Page audio goes in quarter-second batches and is placed by its time
    // anchors: the tone in the file lasts as long as it played, ±0.25 s.
    const stats = await page.evaluate(() => VantzDesktopRecorder.stats());
    const said = `heard ${heard} s of ${played} s; the page's audio clock ran at ${pace.toFixed(3)} of its own time; `
      + `${JSON.stringify(stats)}; lost ${rec.lostMs} ms, page late ${rec.pageLateMs} ms; ${loadText()}`;
    // With more work than processors the page's batches can come later than
    // the 1.5 s the recorder holds the master for them, and it writes on
    // without them: then some of the tone lands, never more than played.
    if (overloaded()) assert.ok(heard > 0 && heard <= played + 0.25, said);
    else assert.ok(Math.abs(heard - played) <= 0.25, said);
    assert.ok(stats.anchors > 0);
  });

  await t.test('with MP3 chosen the recording starts as 16-bit WAV and ends as MP3 files of its length', async () => {
    await page.evaluate(() => __vantzStudio.setRecFormat('mp3'));
    const rec = await record(() => page.waitForTimeout(2500));
    assert.strictEqual(recStarts.at(-1).format, 'wav16');
    assert.ok(rec.files.length >= 1 && rec.files.every((f) => f.endsWith('.mp3')), rec.files.join(', '));
    assert.match(rec.status, /^Saved .+\.mp3 in /);
    const f = mp3Frames(fs.readFileSync(rec.files[0]));
    const seconds = rec.frames / rec.rate;
    assert.strictEqual(f.rate, rec.rate);
    assert.ok(f.seconds >= seconds && f.seconds < seconds + 0.1, `${f.seconds} s of MP3 for ${seconds} s recorded`);
    assert.ok(!fs.existsSync(rec.files[0].replace(/\.mp3$/, '.wav')), 'the WAV made way for its MP3');
    assert.ok(rec.files[0].startsWith(recordings));
  });

  await t.test('a server sample sounds natively once uploaded; a 503 of the library waits for Retry', async () => {
    await ws('/test/samples/library', { state: 'unavailable' });
    const why = await page.evaluate(async () => { await VantzSamplerService._internal.fetchTree(); return VantzSamplerService._internal.state.treeError; });
    assert.strictEqual(why, 'The sample library is being updated. Try again soon.');
    await ws('/test/samples/library', { state: 'ok' });
    const loaded = await page.evaluate(() => VantzSamplerService.loadServerSampleToPad(0, { id: 'fx-horn', name: 'air horn.wav', title: 'Air Horn' }));
    assert.strictEqual(loaded.ok, true, loaded.error);
    await until('the sample held natively', () => page.evaluate(() => VantzDesktopSampler.ready('srv_fx-horn')));
    assert.strictEqual(await page.evaluate(() => VantzDesktopSampler.stats().cacheStores), 1, 'the library file is kept on this PC');
    await until('a quiet speaker', () => recentTapPeak(speakers) < 0.01);
    const hit = await page.evaluate(() => VantzSampler.trigger(0, { velocity: 1 }));
    assert.deepStrictEqual(hit, { ok: true, detail: 'Air Horn', native: true });
    await until('the horn on the simulated speakers', () => recentTapPeak(speakers) > 0.1);
  });

  await t.test('the headphone button previews a library song on the headphones', async () => {
    const folder = path.join(program.home, 'Music', 'Preview');
    fs.mkdirSync(folder, { recursive: true });
    fs.writeFileSync(path.join(folder, 'Cue Tone.wav'), sineWav({ seconds: 6, hz: 660, level: 0.5 }));
    await program.drop([{ path: folder, isDir: true }]);
    await page.evaluate(() => {
      const dt = new DataTransfer();
      dt.items.add(new File([new Uint8Array(1)], 'Preview'));
      document.body.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
    });
    const button = '[data-el="lc-track-table"] tr[data-desktop-row] [data-desktop-preview]:not([disabled])';
    await page.waitForSelector(button, { timeout: 20000 });
    await until('quiet headphones', () => recentTapPeak(headphones) < 0.01);
    await page.click(button);
    await until('the song in the simulated headphones', () => recentTapPeak(headphones) > 0.1);
    await until('the button lit', () => page.evaluate(() => document.querySelector('[data-desktop-preview].is-on') !== null));
    assert.match(await page.textContent('#vtd-preview-bar'), /Cue Tone/);
  });

  assert.deepStrictEqual(errors, []);
});
