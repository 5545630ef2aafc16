'use strict';
// The stems rules that need no page: the instant split, the mixdown of a
// growing set, the song fingerprint, stem set validation, the capability
// verdict, the stems job contract, and the worker's segment loop with a
// stand-in for the model.
const test = require('node:test');
const assert = require('node:assert');
const { loadPageScripts } = require('./support/page-script');
const { importWorker } = require('./support/tiny-demucs-model');

const page = loadPageScripts(['online/js/deck-stems.js', 'online/js/stems/stem-capability.js', 'online/js/stems/stem-cache.js',
  'online/js/stems/local-ai-stem-manager.js', 'online/js/core/contracts/stems.js'], { navigator: { userAgent: 'test' } });
const { VantzDeckStems: S, VantzStemCache: C, VantzStemCapability: Cap, vantzLocalAiStems: mgr, VantzContracts } = page;

// A song with a bass line, a melody, clicks and noise, so every stem has work.
function song(frames, rate, mono) {
  const l = new Float32Array(frames); const r = new Float32Array(frames);
  let seed = 3;
  for (let i = 0; i < frames; i++) {
    seed = (seed * 16807) % 2147483647;
    const t = i / rate;
    const click = i % Math.round(rate / 2) < 60 ? 0.6 : 0;
    l[i] = 0.3 * Math.sin(2 * Math.PI * 55 * t) + 0.2 * Math.sin(2 * Math.PI * 880 * t) + click + 0.05 * (seed / 2147483647 - 0.5);
    r[i] = mono ? l[i] : 0.25 * Math.sin(2 * Math.PI * 65 * t) + 0.2 * Math.sin(2 * Math.PI * 660 * t) + click;
  }
  return { l, r: mono ? null : r };
}

test('the instant split: the four stems sum back to the song, stereo or mono, at any rate', () => {
  for (const [rate, mono] of [[44100, false], [48000, false], [22050, true]]) {
    const { l, r } = song(rate * 2, rate, mono);
    const set = S.instantSplit(l, r, rate);
    let worst = 0; let drums = 0; let bass = 0;
    for (let i = 0; i < l.length; i++) {
      for (const [c, x] of [[0, l[i]], [1, (r || l)[i]]]) {
        const j = 2 * i + c;
        worst = Math.max(worst, Math.abs(set.vocals[j] + set.drums[j] + set.bass[j] + set.other[j] - x));
      }
      drums = Math.max(drums, Math.abs(set.drums[2 * i]));
      bass = Math.max(bass, Math.abs(set.bass[2 * i]));
    }
    assert.ok(worst < 1e-5, `${rate} Hz${mono ? ' mono' : ''}: off by ${worst}`);
    assert.ok(drums > 0.05 && bass > 0.05, `every stem carries something (drums ${drums}, bass ${bass})`);
    // Split in chunks (as a deck does) it is the same split.
    const chunked = { vocals: new Float32Array(l.length * 2), drums: new Float32Array(l.length * 2), bass: new Float32Array(l.length * 2), other: new Float32Array(l.length * 2) };
    const run = S.instantSplitter(l, r, rate);
    for (let at = 0; at < l.length; at += 5000) run(chunked, at, Math.min(l.length, at + 5000));
    assert.deepStrictEqual(Array.from(chunked.other.subarray(0, 400)), Array.from(set.other.subarray(0, 400)));
  }
});

test('a growing set mixes stems up to its ready point and the song after it', () => {
  const frames = 1000;
  const set = { frames, sampleRate: 1000, partial: true, readyThroughSec: 0.4 };
  for (const k of ['vocals', 'drums', 'bass', 'other']) set[k] = new Float32Array(frames * 2).fill(k === 'vocals' ? 0.5 : 0.1);
  const songL = new Float32Array(900).fill(0.9);
  const [l, r] = S.mixStemSet(set, { vocals: 1, drums: 0, bass: 2, other: 1 }, songL, null);
  // Bass is held to 1.5; past the song's end is silence.
  assert.deepStrictEqual([l[0], r[399], l[400], r[899], l[900], l[999]].map((v) => Math.round(v * 1000) / 1000), [0.75, 0.75, 0.9, 0.9, 0, 0]);
  set.partial = false;
  assert.strictEqual(Math.round(S.mixStemSet(set, {}, songL, null)[0][999] * 1000) / 1000, 0.8);
});

test('the fingerprint key follows content, size and modification time, never the name', () => {
  const buf = (ch) => ({ sampleRate: 44100, numberOfChannels: 2, duration: ch.length / 44100, length: ch.length, getChannelData: () => ch });
  const audio = song(44100, 44100, true).l;
  const model = { modelName: 'htdemucs_embedded', modelVersion: 'v', pipelineVersion: C.PIPELINE };
  const key = (ch, meta) => C.fingerprintKey(C.buildFingerprint(buf(ch), meta, model));
  const base = key(audio, { size: 1000, lastModified: 5, name: 'a.wav' });
  assert.strictEqual(key(audio, { size: 1000, lastModified: 5, name: 'copy of a.wav' }), base);
  const louder = audio.map((x) => x * 0.5);
  for (const [what, other] of [['size', key(audio, { size: 1001, lastModified: 5 })], ['modification time', key(audio, { size: 1000, lastModified: 6 })],
    ['content', key(louder, { size: 1000, lastModified: 5 })],
    ['pipeline', C.fingerprintKey({ ...C.buildFingerprint(buf(audio), { size: 1000, lastModified: 5 }, model), pipelineVersion: 'next' })]]) {
    assert.notStrictEqual(other, base, what);
  }
  assert.strictEqual(base.split('|').length, 9);
});

test('stem set validation names the first reason', () => {
  const make = (over) => {
    const set = { frames: 1000, sampleRate: 44100, fingerprintKey: 'k' };
    for (const k of ['vocals', 'drums', 'bass', 'other']) set[k] = new Float32Array(2000);
    return Object.assign(set, over);
  };
  const nan = new Float32Array(2000); nan[0] = NaN;
  const expected = { frames: 1000, sampleRate: 44100, fingerprintKey: 'k' };
  for (const [over, exp, reason] of [
    [{}, expected, null],
    [{ drums: undefined }, expected, 'drums-empty'],
    [{ bass: new Float32Array(1900) }, expected, 'bass-short'],
    [{ other: nan }, expected, 'other-nan'],
    [{ sampleRate: 48000 }, expected, 'sr-mismatch'],
    [{ frames: 900 }, { ...expected, frames: 1000 }, 'duration-mismatch'],
    [{ frames: 960 }, expected, null], // within 64 frames
    [{ fingerprintKey: 'other' }, expected, 'fingerprint-mismatch'],
  ]) {
    const v = mgr.validateStemSet(make(over), exp);
    assert.deepStrictEqual(v.ok ? null : v.reason, reason, JSON.stringify(Object.keys(over)));
  }
});

test('the capability verdict from its probes', () => {
  const chrome = { chrome: true, edge: false, safari: false, firefox: false, ok: true };
  const firefox = { chrome: false, edge: false, safari: false, firefox: true, ok: true };
  const mem = (gb) => ({ deviceMemoryGb: gb, jsHeapLimit: null });
  const gpu = { ok: true }; const noGpu = { ok: false, reason: 'no-adapter' };
  const wasm = { ok: true };
  for (const [p, status, level, hint, canRun] of [
    [{ browser: { ...chrome, ok: false }, wasm, webgpu: gpu, memory: mem(8) }, 'Browser Not Supported', 'Unsupported', 'none', false],
    [{ browser: chrome, wasm: { ok: false }, webgpu: gpu, memory: mem(8) }, 'Browser Not Supported', 'Unsupported', 'none', false],
    [{ browser: chrome, wasm, webgpu: noGpu, memory: mem(2) }, 'Insufficient Memory', 'Unsupported', 'wasm', false],
    [{ browser: chrome, wasm, webgpu: gpu, memory: { deviceMemoryGb: null, jsHeapLimit: 1024 ** 3 } }, 'Device May Be Too Slow', 'Limited', 'webgpu', true],
    [{ browser: chrome, wasm, webgpu: gpu, memory: mem(8), modelCached: false }, 'Model Download Required', 'Excellent', 'webgpu', true],
    [{ browser: firefox, wasm, webgpu: noGpu, memory: mem(8), modelCached: false }, 'Model Download Required', 'Supported', 'wasm', true],
    [{ browser: chrome, wasm, webgpu: gpu, memory: mem(8), modelCached: true }, 'WebGPU Ready', 'Excellent', 'webgpu', true],
    [{ browser: firefox, wasm, webgpu: gpu, memory: mem(8), modelCached: true }, 'WebGPU Ready', 'Supported', 'webgpu', true],
    [{ browser: chrome, wasm, webgpu: noGpu, memory: mem(8), modelCached: true }, 'WASM Fallback', 'Limited', 'wasm', true],
  ]) {
    const v = Cap.verdict(p);
    assert.deepStrictEqual([v.status, v.level, v.backendHint, v.canRun, v.label], [status, level, hint, canRun, level], status);
  }
  assert.strictEqual(Cap.verdict({ browser: chrome, wasm, webgpu: gpu, memory: mem(8), modelCached: false }).message,
    'Your computer supports accelerated instant Stems. Download the model to begin.');
});

test('the stems job contract', () => {
  const ok = { id: 'j', trackId: 't', status: 'running', progress: 1.7, algorithm: 'demucs' };
  for (const [job, error] of [[null, 'Stems job must be an object'], [[], 'Stems job must be an object'], [{ trackId: 't', status: 'queued' }, 'Stems job id required'],
    [{ id: 'j', status: 'queued' }, 'Stems job trackId required'], [{ id: 'j', trackId: 't', status: 'done' }, 'Invalid stems job status']]) {
    assert.deepStrictEqual({ ...VantzContracts.validateStemsJob(job) }, { ok: false, error });
  }
  const v = VantzContracts.validateStemsJob(ok);
  assert.deepStrictEqual([v.ok, v.value.progress, v.value.algorithm, v.value.error], [true, 1, 'demucs', null]);
});

test('the segment loop: weighted overlap-add is exact, finished ranges join without gaps, also resampled', async () => {
  const W = await importWorker();
  const io = { ...W.MODEL_IO, segment: 1000, stride: 750 };
  // The stand-in model: each stem a fixed fraction of its segment.
  const frac = { drums: 0.2, bass: 0.3, other: 0.4, vocals: 0.1 };
  const separateSegment = async (l, r) => Object.fromEntries(io.tracks.map((t) => [t, { left: l.map((x) => x * frac[t]), right: r.map((x) => x * frac[t]) }]));
  assert.deepStrictEqual(W.segmentStarts(3000, io), [0, 750, 1500, 2250]);
  assert.deepStrictEqual(W.segmentStarts(900, io), [0]);
  for (const rate of [io.rate, 48000]) {
    const frames = rate === io.rate ? 3100 : Math.round(3100 * 48000 / io.rate);
    const l = new Float32Array(frames).map((_, i) => 0.5 + 0.3 * Math.sin(i / 40));
    const r = new Float32Array(frames).map((_, i) => -0.4 + 0.2 * Math.cos(i / 30));
    const segments = [];
    const r1 = await W.separateSong({ jobId: 1, left: l, right: r, sampleRate: rate, maxSeconds: 0, separateSegment, io,
      post: (m) => { if (m.type === 'segment') segments.push(m); } });
    assert.strictEqual(r1.frames, frames);
    // Ranges follow each other exactly, from 0 to the last frame.
    assert.strictEqual(segments[0].fromFrame, 0);
    for (let k = 1; k < segments.length; k++) assert.strictEqual(segments[k].fromFrame, segments[k - 1].toFrame, `range ${k} at ${rate} Hz`);
    assert.strictEqual(segments[segments.length - 1].toFrame, frames);
    // Every frame: vocals are a tenth of the song, in the full result and in the ranges.
    const inRanges = new Float32Array(frames * 2);
    for (const s of segments) inRanges.set(s.vocals, s.fromFrame * 2);
    let worst = 0;
    for (let i = 0; i < frames; i++) {
      // Linear resampling there and back smooths a little; at the model's rate it is exact.
      worst = Math.max(worst, Math.abs(r1.stems.vocals[2 * i] - 0.1 * l[i]), Math.abs(inRanges[2 * i + 1] - 0.1 * r[i]));
    }
    assert.ok(worst < (rate === io.rate ? 1e-6 : 2e-4), `${rate} Hz: off by ${worst}`);
  }
});
