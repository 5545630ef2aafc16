'use strict';
// test-group: alone
// An MP3 made by Debian's FFmpeg, decoded by the real web view (WebKitGTK)
// as the studio decodes a song for its deck and for the analysis worker,
// starts where FFmpeg, the native decks' decoder, starts it: the page's
// first beat and the one the same analysis finds in FFmpeg's decode agree
// within 2 ms. (WebKit's decoder keeps the encoder's delay of such a file,
// 1,105 samples, and drops it for one made by lame.)
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { startWebKitProgram, unavailable, signInToStudio } = require('./support/webkit-program');
const { loadPageScripts } = require('./support/page-script');
const { clickSong } = require('./support/beat-fixtures');

const RATE = 44100;
const BPM = 120;
const FIRST = 0.5;

function wavOf(song) {
  const n = song.length;
  const b = Buffer.alloc(44 + n * 4);
  b.write('RIFF', 0); b.writeUInt32LE(36 + n * 4, 4); b.write('WAVEfmt ', 8); b.writeUInt32LE(16, 16);
  b.writeUInt16LE(1, 20); b.writeUInt16LE(2, 22); b.writeUInt32LE(RATE, 24); b.writeUInt32LE(RATE * 4, 28);
  b.writeUInt16LE(4, 32); b.writeUInt16LE(16, 34); b.write('data', 36); b.writeUInt32LE(n * 4, 40);
  for (let c = 0; c < 2; c++) {
    const x = song.getChannelData(c);
    for (let i = 0; i < n; i++) b.writeInt16LE(Math.round(32767 * Math.max(-1, Math.min(1, x[i]))), 44 + i * 4 + c * 2);
  }
  return b;
}

// Where the first click starts in decoded samples, in seconds.
function firstClick(x, rate) {
  let i = 0;
  while (i < x.length && Math.abs(x[i]) < 0.05) i++;
  return i / rate;
}

test('an FFmpeg MP3 starts and has its first beat in the web view where the native decks have them', { skip: unavailable(), timeout: 300000 }, async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vt-mp3-grid-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const wav = path.join(dir, 'clicks.wav');
  const mp3 = path.join(dir, 'clicks.mp3');
  fs.writeFileSync(wav, wavOf(clickSong({ bpm: BPM, seconds: 30, first: FIRST, rate: RATE })));
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-i', wav, '-c:a', 'libmp3lame', '-b:a', '96k', mp3]);

  // FFmpeg's decode, analysed as the page would analyse it.
  const raw = execFileSync('ffmpeg', ['-v', 'error', '-i', mp3, '-f', 'f32le', '-ac', '1', '-ar', String(RATE), '-'], { maxBuffer: 1 << 28 });
  const x = new Float32Array(raw.buffer.slice(raw.byteOffset, raw.byteOffset + raw.length));
  const { VantzBpm } = loadPageScripts(['online/js/core/contracts/bpm.js', 'online/js/bpm/bpm-analyzer.js']);
  const native = await VantzBpm.analyzeBufferBpm({ sampleRate: RATE, length: x.length, numberOfChannels: 1, getChannelData: () => x }, null, { guess: null });
  assert.ok(Math.abs(firstClick(x, RATE) - FIRST) < 0.001, `FFmpeg starts the first click at ${firstClick(x, RATE)} s`);

  const program = await startWebKitProgram();
  t.after(() => program.stop());
  await signInToStudio(program);
  const page = await program.driver.run(async (b64) => {
    const bin = atob(b64);
    const bytes = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
    const first = (buf) => { const d = buf.getChannelData(0); let i = 0; while (i < d.length && Math.abs(d[i]) < 0.05) i++; return i / buf.sampleRate; };
    // The analysis worker's decode, and the song as deck 1 loads it.
    const worker = await VantzBpm.decodeBytes(bytes.buffer.slice(0));
    const s = window.__vantzStudio;
    const loaded = await s.loadChosenFile(new File([bytes], 'Clicks.mp3', { type: 'audio/mpeg' }), 'deck1');
    const deck = s.engine.deck('deck1').rawBuffer;
    const r = await VantzBpm.analyzeBufferBpm(worker, null, { guess: null });
    return { loaded, worker: first(worker), deck: deck && first(deck), deckRate: deck && deck.sampleRate, bpm: r && r.bpm, firstBeat: r && r.firstBeatSeconds };
  }, fs.readFileSync(mp3).toString('base64'));
  const what = JSON.stringify({ page, native: { bpm: native.bpm, firstBeat: native.firstBeatSeconds } });
  assert.ok(Math.abs(page.worker - FIRST) < 0.002 && Math.abs(page.deck - FIRST) < 0.002, `the web view starts the first click late: ${what}`);
  assert.strictEqual(page.bpm, native.bpm, what);
  const beat = 60 / native.bpm;
  const apart = ((page.firstBeat - native.firstBeatSeconds) % beat + 1.5 * beat) % beat - beat / 2;
  assert.ok(Math.abs(apart) <= 0.002, `first beats ${apart} s apart: ${what}`);
});
