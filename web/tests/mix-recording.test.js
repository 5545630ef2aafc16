'use strict';
// Record Mix in the page: file names, the WAV it builds, pause, an encoder
// failure that keeps what was captured, the usage report; and the MP3s made
// at every recording rate, by the page's encoder and by the desktop's worker.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { Blob } = require('node:buffer');
const { loadPageScripts, memoryStorage } = require('./support/page-script');
const { wavBytes } = require('./support/audio-fixtures');
const { runMp3Worker, mp3Frames } = require('./support/mp3-worker');

const FILES = ['online/js/vendor/lame.min.js', 'online/js/mp3-encode.js', 'online/js/mix-recording.js'];

function studio({ rate = 44100, format = 'wav' } = {}) {
  const posted = [];
  const fetch = async (url, init) => { posted.push({ url, body: JSON.parse(init.body) }); return { ok: true }; };
  const page = loadPageScripts(FILES, { Blob, fetch, localStorage: memoryStorage({ 'vantz.recFormat': format }), performance: { now: () => 0 },
    Int16Array, Float32Array, Uint8Array, DataView, ArrayBuffer, Promise, JSON, Object, Array });
  const R = page.VantzMixRecording;
  const engine = { ready: true, capture: null, startMixCapture(fn) { this.capture = fn; this.stopped = false; return rate; }, stopMixCapture() { this.stopped = true; }, resume: async () => true };
  const s = { engine, root: null, visible: ['deck1', 'deck2'], statusMsg: '', _say(t) { this.statusMsg = t; }, rec: R.newRecord() };
  Object.assign(s, R.methods);
  const feed = (frames, value = 0.25, block = 4096) => {
    for (let done = 0; done < frames; done += block) {
      const n = Math.min(block, frames - done);
      s.engine.capture(new Float32Array(n).fill(value), new Float32Array(n).fill(-value));
    }
  };
  return { s, R, feed, posted, page };
}

test('file names: path characters, dots and a risky extension go; empty is the default', () => {
  const { R } = studio();
  const cases = [
    ['../mix?.exe', '-mix-'], ['  My   Friday  Set  ', 'My Friday Set'], ['', 'Vantz Tolve Mix'], ['...', 'Vantz Tolve Mix'],
    ['a:b*c|d"e<f>g', 'a-b-c-d-e-f-g'], ['Warmup.BAT', 'Warmup'], ['set.mp3', 'set.mp3'], ['x'.repeat(200), 'x'.repeat(120)], ['tab\u0001x', 'tab-x'],
  ];
  for (const [raw, want] of cases) assert.strictEqual(R.sanitizeName(raw), want, JSON.stringify(raw));
  assert.strictEqual(R.defaultName(new Date(2025, 2, 7, 9, 5)), 'Vantz Tolve Mix - 2025-03-07 09-05');
});

test('one second of WAV at 44.1 kHz is 176,444 bytes; a paused minute adds nothing', async () => {
  const { s, feed } = studio();
  s.recOpenPanel();
  assert.strictEqual(s.rec.state, 'armed');
  assert.strictEqual(await s.recStart(), true);
  assert.strictEqual(s.statusMsg, 'Recording master mix (WAV) — stays on your computer');
  feed(22050);
  s.recPause();
  feed(44100 * 60);
  assert.strictEqual(s.recElapsedMs(), 500);
  s.recResume();
  feed(22050);
  assert.strictEqual(await s.recStop(), true);
  assert.deepStrictEqual([s.rec.state, s.statusMsg], ['ready', 'Recording ready — choose where to save']);
  const bytes = Buffer.from(await s.rec.blob.arrayBuffer());
  assert.strictEqual(bytes.length, 176444);
  assert.deepStrictEqual([bytes.toString('latin1', 0, 4), bytes.readUInt32LE(4), bytes.readUInt32LE(24), bytes.readUInt32LE(28), bytes.readUInt32LE(40)],
    ['RIFF', 176436, 44100, 176400, 176400]);
  assert.deepStrictEqual([bytes.readInt16LE(44), bytes.readInt16LE(46)], [Math.trunc(0.25 * 32767), -0.25 * 32768]);
});

test('an encoder that fails after ten minutes still lets the DJ save those ten minutes', async () => {
  const { s, feed } = studio({ format: 'mp3' });
  s.recOpenPanel();
  await s.recStart();
  assert.strictEqual(s.rec.ext, 'mp3');
  const enc = s.rec.encoder;
  let blocks = 0;
  s.rec.encoder = { encode: (l, r) => { if (++blocks > 3) throw new Error('lame broke'); return enc.encode(l, r); }, flush: () => enc.flush() };
  feed(4096 * 3);
  assert.strictEqual(s.rec.state, 'recording');
  feed(4096);
  assert.deepStrictEqual([s.rec.state, s.statusMsg], ['error', 'Recording stopped on an error — you can still save what was captured']);
  assert.ok(s.rec.blob.size > 0 && s.rec.blob.type === 'audio/mpeg');
  feed(4096);
  assert.strictEqual(s.rec.pcmFrames, 4096 * 3, 'nothing more after the error');
});

test('a saved recording reports its length and format, never audio', async () => {
  const { s, feed, posted } = studio();
  s.recOpenPanel();
  await s.recStart();
  feed(44100 * 3);
  await s.recStop();
  s.root = null;
  s._recSaved('Set.wav');
  assert.strictEqual(s.statusMsg, 'Saved Set.wav to your computer');
  assert.strictEqual(posted.length, 1);
  assert.strictEqual(posted[0].url, '/api/me/recording-usage');
  assert.deepStrictEqual(Object.keys(posted[0].body), ['durationSec', 'format', 'at']);
  assert.deepStrictEqual([posted[0].body.durationSec, posted[0].body.format], [3, 'wav']);
});

function tone(rate, seconds, hz = 440) {
  const n = Math.round(rate * seconds);
  const l = new Float32Array(n);
  for (let i = 0; i < n; i++) l[i] = 0.4 * Math.sin(2 * Math.PI * hz * i / rate);
  return l;
}
// The strongest frequency between 300 and 700 Hz of an MP3, decoded by ffmpeg.
function pitchOf(mp3) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vt-mp3-'));
  try {
    fs.writeFileSync(path.join(dir, 'a.mp3'), mp3);
    const raw = execFileSync('ffmpeg', ['-v', 'error', '-i', path.join(dir, 'a.mp3'), '-f', 's16le', '-ac', '1', '-ar', '8000', '-']);
    const x = Array.from({ length: raw.length / 2 }, (_, i) => raw.readInt16LE(i * 2));
    let best = 0;
    let hz = 0;
    for (let f = 300; f <= 700; f += 2) {
      let re = 0;
      let im = 0;
      for (let i = 0; i < x.length; i++) { re += x[i] * Math.cos(2 * Math.PI * f * i / 8000); im += x[i] * Math.sin(2 * Math.PI * f * i / 8000); }
      if (re * re + im * im > best) { best = re * re + im * im; hz = f; }
    }
    return hz;
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}
let ffmpeg = true;
try { execFileSync('ffmpeg', ['-version'], { stdio: 'ignore' }); } catch (_) { ffmpeg = false; }

test('MP3s at every recording rate: MP3 rates as they are, multiples of 44.1 and 48 kHz decimated to them', () => {
  const { page } = studio();
  const cases = [[44100, 44100], [48000, 48000], [88200, 44100], [96000, 48000], [192000, 48000]];
  for (const [rate, want] of cases) {
    const enc = page.VantzMp3.createStereoEncoder(rate, 192);
    const l = tone(rate, 2);
    const parts = [];
    // Pieces of odd sizes: the filter's state carries across them.
    for (let at = 0, n = 777; at < l.length; at += n, n = n * 3 % 9001 + 500) parts.push(Buffer.from(enc.encode(l.subarray(at, at + n), l.subarray(at, at + n))));
    parts.push(Buffer.from(enc.flush()));
    const mp3 = Buffer.concat(parts);
    const f = mp3Frames(mp3);
    assert.strictEqual(f.rate, want, rate + ' Hz');
    assert.ok(f.seconds >= 2 && f.seconds < 2.1, rate + ' Hz lasts ' + f.seconds);
    if (ffmpeg) assert.ok(Math.abs(pitchOf(mp3) - 440) <= 2, rate + ' Hz keeps its pitch');
  }
  assert.strictEqual(page.VantzMp3.encodeRateFor(50000), null);
});

test('the desktop\'s MP3 worker on a 96 kHz recording: right rate and length, progress in pieces, seconds from the WAV', async () => {
  const l = tone(96000, 3);
  const wav = wavBytes([l, l], 96000);
  const { messages, mp3 } = await runMp3Worker(wav, { kbps: 192 });
  const done = messages.at(-1);
  assert.deepStrictEqual([done.done, done.mp3, done.bytes, done.seconds], [true, '/rec/Mix.mp3', mp3.length, 3]);
  assert.ok(messages.slice(0, -1).every((m) => m.progress > 0 && m.progress <= 1) && messages.at(-2).progress === 1);
  const f = mp3Frames(mp3);
  assert.strictEqual(f.rate, 48000);
  assert.ok(f.seconds >= 3 && f.seconds < 3.1, String(f.seconds));

  const mono = wavBytes([l], 96000);
  assert.deepStrictEqual({ ...(await runMp3Worker(mono)).messages.at(-1) }, { error: 'MP3s are made from 16-bit stereo recordings' });
  assert.deepStrictEqual({ ...(await runMp3Worker(wav, { failAt: 0 })).messages.at(-1) }, { error: 'The MP3 couldn\'t be written: disk full' });
});
