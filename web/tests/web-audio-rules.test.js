'use strict';
// The engine's pure rules: limiter curve, crossfader law, filter and EQ maps,
// pitch, loop arithmetic, quantize, waveform bins, the transport record.
const test = require('node:test');
const assert = require('node:assert');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { loadPageScripts } = require('./support/page-script');
const { WEB_ROOT } = require('./support/stub-server');

const page = loadPageScripts(['online/js/engine-ddj-v126.js']);
const Engine = page.VantzWebAudioEngine;
const R = Engine.rules;
const near = (a, b, eps = 1e-6) => Math.abs(a - b) <= eps;

test('limiter: linear to 0.8, a knee that never passes 1.0, 16385 points over -4..+4', () => {
  const rows = [[0, 0], [0.5, 0.5], [0.8, 0.8], [-0.8, -0.8], [1, 0.8 + 0.2 * Math.tanh(1)], [1.5, 0.8 + 0.2 * Math.tanh(3.5)], [-4, -(0.8 + 0.2 * Math.tanh(16))]];
  for (const [x, y] of rows) assert.ok(near(R.limiterValue(x), y), `x=${x}`);
  const curve = R.limiterCurve();
  assert.strictEqual(curve.length, 16385);
  assert.ok(near(curve[8192], 0));
  assert.ok(near(curve[0], R.limiterValue(-4), 1e-6) && near(curve[16384], R.limiterValue(4), 1e-6));
  assert.ok(curve.every((v) => Math.abs(v) <= 1));
  for (let i = 1; i < curve.length; i++) assert.ok(curve[i] >= curve[i - 1], 'monotonic');
});

test('crossfader weights by position and side', () => {
  const h = Math.SQRT1_2;
  const rows = [
    [0, 'left', 1], [0, 'right', 0], [0.5, 'left', h], [0.5, 'right', h], [1, 'left', 0], [1, 'right', 1],
    [0.5, 'bypass', 1], [0, 'thru', 1], [-3, 'left', 1], [7, 'right', 1], [NaN, 'left', 1],
  ];
  for (const [p, a, w] of rows) assert.ok(near(R.crossfaderWeight(p, a), w), `${p} ${a}`);
});

test('filter knob maps to all-pass, low-pass or high-pass', () => {
  const rows = [
    [0, 'allpass', 1000], [0.01, 'allpass', 1000], [-0.01, 'allpass', 1000],
    [-1, 'lowpass', 1000], [-0.5, 'lowpass', 20000 * Math.pow(0.05, 0.5)],
    [1, 'highpass', 10000], [0.5, 'highpass', 40 * Math.sqrt(250)], [5, 'highpass', 10000], ['x', 'allpass', 1000],
  ];
  for (const [f, type, hz] of rows) {
    const s = R.filterSetting(f);
    assert.strictEqual(s.type, type, String(f));
    assert.ok(near(s.frequency, hz, 1e-6), `${f}: ${s.frequency}`);
  }
  for (const [band, db] of [[1, 12], [-1, -12], [0.5, 6], [3, 12], [NaN, 0]]) assert.strictEqual(R.eqGainDb(band), db);
});

test('pitch: clamped to -50..50 percent, rate 0.5..1.5', () => {
  for (const [pct, rate] of [[0, 1], [60, 1.5], [50, 1.5], [-50, 0.5], [-80, 0.5], [8, 1.08], [NaN, 1]]) {
    assert.ok(near(R.rateOfPitch(pct), rate), String(pct));
  }
});

test('beat loops: ladder, length from tempo, and a start that fits before the end', () => {
  const lengths = [[32, 60, 32], [4, 120, 2], [3, 120, 2], [0.125, 120, 0.0625], [1, null, 0.5], [1, 0, 0.5],
    [32, 10, 120], [0.125, 240, 0.03125], [0.125, 1000, 0.02]];
  for (const [beats, bpm, sec] of lengths) assert.ok(near(R.loopLengthSec(beats, bpm), sec), `${beats} beats at ${bpm}`);
  assert.deepStrictEqual(Array.from(R.LOOP_LADDER), [0.125, 0.25, 0.5, 1, 2, 4, 8, 16, 32]);
  const fits = [
    { at: 10, len: 2, dur: 100, want: 10 },
    { at: 99, len: 2, dur: 100, want: 100 - 0.001 - 2 }, // 1 s before the end starts earlier
    { at: 0, len: 5, dur: 3, want: 0 },
  ];
  for (const f of fits) assert.ok(near(R.fitLoopStart(f.at, f.len, f.dur), f.want), JSON.stringify(f));
});

test('quantize snaps to the nearest beat of the grid, unchanged without a tempo', () => {
  const rows = [[1.2, 120, 0, 1.0], [1.3, 120, 0, 1.5], [0.1, 120, 0.25, 0.25], [5, null, 0, 5], [99, 120, 0, 60]];
  for (const [t, bpm, fb, want] of rows) assert.ok(near(R.quantizeTo(t, bpm, fb, 60), want), `${t}@${bpm}`);
});

test('waveform: 512 peak bins of the largest magnitude, bands split at 250 and 2500 Hz', async () => {
  const rate = 44100;
  const n = rate;
  const low = new Float32Array(n);
  const high = new Float32Array(n);
  for (let i = 0; i < n; i++) {
    low[i] = 0.8 * Math.sin(2 * Math.PI * 60 * i / rate);
    high[i] = 0.8 * Math.sin(2 * Math.PI * 9000 * i / rate);
  }
  low[300] = -0.95;
  const wl = await R.buildWaveform(low, rate, 512, null, null);
  assert.strictEqual(wl.peaks.length, 512);
  assert.ok(near(wl.peaks[Math.floor(300 / Math.floor(n / 512))], 0.95, 1e-6));
  const wh = await R.buildWaveform(high, rate, 512, null, null);
  const avg = (a) => a.slice(50).reduce((s, v) => s + v, 0) / (a.length - 50);
  assert.ok(avg(wl.bandPeaks.low) > 5 * avg(wl.bandPeaks.high), 'bass lands in low');
  assert.ok(avg(wh.bandPeaks.high) > 5 * avg(wh.bandPeaks.low), 'treble lands in high');
  // A newer load stops the build and drops its result.
  assert.strictEqual(await R.buildWaveform(low, rate, 512, async () => {}, () => true), null);
});

test('transport: pitch, effective tempo, beat phase and the fallback clock', () => {
  const t = new page.VantzDeckTransport();
  assert.strictEqual(t.state, 'empty');
  t.setPitchPercent(60);
  assert.strictEqual(t.pitchPercent, 50);
  assert.strictEqual(t.playbackRate, 1.5);
  assert.strictEqual(t.effectiveBpm(), null);
  t.baseBpm = 120;
  t.setPitchPercent(-10);
  assert.ok(near(t.effectiveBpm(), 108));
  t.firstBeatSeconds = 0.3;
  t.positionSeconds = 0.1;
  assert.ok(near(t.beatPhaseSeconds(), 0.3), 'phase is never negative');
  t.markLoaded(10);
  assert.strictEqual(t.state, 'loaded');
  t.positionSeconds = 2;
  t.capture(100);
  assert.strictEqual(t.computeFallbackPosition(101), 2, 'stopped: stored position');
  t.playing = true;
  assert.ok(near(t.computeFallbackPosition(101), 2.9));
  assert.strictEqual(t.computeFallbackPosition(1000), 10, 'clamped to the duration');
  t.reset();
  assert.strictEqual(t.durationSeconds, 0);
});

test('the worklet address carries the first 8 hex digits of its MD5', () => {
  const file = fs.readFileSync(path.join(WEB_ROOT, 'online/js/vinyl-worklet-ddj-v4.js'));
  const md5 = crypto.createHash('md5').update(file).digest('hex').slice(0, 8);
  assert.strictEqual(Engine.WORKLET_URL, `/online/js/vinyl-worklet-ddj-v4.js?v=${md5}`,
    'change the ?v= of the worklet address in engine-ddj-v126.js with every change of the worklet');
});

test('talkback voice detector holds its state between the two levels', () => {
  const e = new Engine();
  const seen = [];
  e.setTalking = (on) => { e.talkbackTalking = on; seen.push(on); };
  for (const rms of [0.02, 0.03, 0.02, 0.015, 0.014, 0.02, 0.028]) e._voiceStep(rms);
  assert.deepStrictEqual(seen, [true, false, true]);
  e._pttOverride = true;
  e._voiceStep(0);
  assert.strictEqual(e.talkbackTalking, true, 'hold-to-talk owns the microphone');
});

test('engine setters clamp; resume before a gesture does nothing', async () => {
  const e = new Engine();
  e.setHeadphoneVolume(1.4);
  e.setHeadphoneMix(1.4);
  assert.strictEqual(e.hpVolume, 1.4);
  assert.strictEqual(e.hpMix, 1);
  e.setMasterVolume(2);
  assert.strictEqual(e.masterVolume, 1.5);
  assert.strictEqual(e.setHeadphoneMode('bogus'), 'off');
  assert.strictEqual(e.setHeadphoneMode('multichannel'), 'multichannel');
  let resumed = false;
  e.ctx = { state: 'suspended', resume: async () => { resumed = true; } };
  page.navigator = { userActivation: { hasBeenActive: false } };
  assert.strictEqual(await e.resume(), false);
  assert.strictEqual(resumed, false);
  assert.deepStrictEqual({ ...(await e.setHeadphoneDevice('x')) }, { ok: false, error: 'unsupported' });
  e.ctx = null;
  assert.deepStrictEqual({ ...(await e.setHeadphoneDevice('x')) }, { ok: false, error: 'no-audio' });
  assert.strictEqual(e.startMixCapture(() => {}), 0);
});
