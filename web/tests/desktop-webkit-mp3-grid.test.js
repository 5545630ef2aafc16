'use strict';
// test-group: alone
// MP3s made by Debian's FFmpeg and lame, decoded by the real web view
// (WebKitGTK) as the studio decodes a song for its deck and for the analysis
// worker, start where FFmpeg, the native decks' decoder, starts them: the
// page's first beat and the one the same analysis finds in FFmpeg's decode
// agree within 2 ms. (WebKit's decoder keeps the encoder's delay of a file
// FFmpeg made, 1,105 samples, and drops it for one lame made.)
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { startWebKitProgram, unavailable, signInToStudio } = require('./support/webkit-program');
const { loadPageScripts } = require('./support/page-script');
const { clickSong } = require('./support/beat-fixtures');
const { wavBytes } = require('./support/audio-fixtures');
const { decodedSong } = require('./support/song-set');

const RATE = 44100;
const BPM = 120;
const FIRST = 0.5;

// Where the first loud sample is, in seconds.
function firstLoud(x, rate) {
  let i = 0;
  while (i < x.length && Math.abs(x[i]) < 0.05) i++;
  return i / rate;
}

test('MP3s start and have their first beat in the web view where the native decks have them', { skip: unavailable(), timeout: 300000 }, async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vt-mp3-grid-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const wav = path.join(dir, 'clicks.wav');
  const clicks = path.join(dir, 'clicks.mp3');
  const song = clickSong({ bpm: BPM, seconds: 30, first: FIRST, rate: RATE });
  fs.writeFileSync(wav, wavBytes([song.getChannelData(0), song.getChannelData(1)], RATE));
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-i', wav, '-c:a', 'libmp3lame', '-b:a', '96k', clicks]);
  // A song of the realistic set, made by lame: the web view drops its delay itself.
  const songs = [['Clicks.mp3', clicks, 'deck1'], ['House.mp3', path.join(__dirname, 'fixtures', 'songs', 'house-124.mp3'), 'deck2']];

  const { VantzBpm } = loadPageScripts(['online/js/core/contracts/bpm.js', 'online/js/bpm/bpm-analyzer.js']);
  const native = [];
  for (const [, file] of songs) {
    // FFmpeg's decode, mono at 44.1 kHz, as the analysis takes it.
    const buf = decodedSong(file, RATE);
    native.push({ start: firstLoud(buf.getChannelData(0), RATE), result: await VantzBpm.analyzeBufferBpm(buf, null, { guess: null }) });
  }
  assert.ok(Math.abs(native[0].start - FIRST) < 0.001, `FFmpeg starts the first click at ${native[0].start} s`);

  const program = await startWebKitProgram();
  t.after(() => program.stop());
  await signInToStudio(program);
  for (const [k, [name, file, deckId]] of songs.entries()) {
    const page = await program.driver.run(async (b64, fileName, id) => {
      const bin = atob(b64);
      const bytes = new Uint8Array(bin.length);
      for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
      const first = (buf) => { const d = buf.getChannelData(0); let i = 0; while (i < d.length && Math.abs(d[i]) < 0.05) i++; return i / buf.sampleRate; };
      // The analysis worker's decode, and the song as a deck loads it.
      const worker = await VantzBpm.decodeBytes(bytes.buffer.slice(0));
      const s = window.__vantzStudio;
      const loaded = await s.loadChosenFile(new File([bytes], fileName, { type: 'audio/mpeg' }), id);
      const deck = s.engine.deck(id).rawBuffer;
      const r = await VantzBpm.analyzeBufferBpm(worker, null, { guess: null });
      return { loaded, worker: first(worker), deck: deck && first(deck), bpm: r && r.bpm, firstBeat: r && r.firstBeatSeconds };
    }, fs.readFileSync(file).toString('base64'), name, deckId);
    const { start, result } = native[k];
    const what = `${name}: ${JSON.stringify({ page, native: { start, bpm: result.bpm, firstBeat: result.firstBeatSeconds } })}`;
    assert.ok(Math.abs(page.worker - start) < 0.002 && Math.abs(page.deck - start) < 0.002, `the web view starts the song elsewhere: ${what}`);
    assert.strictEqual(page.bpm, result.bpm, what);
    const beat = 60 / result.bpm;
    const apart = ((page.firstBeat - result.firstBeatSeconds) % beat + 1.5 * beat) % beat - beat / 2;
    assert.ok(Math.abs(apart) <= 0.002, `first beats ${apart} s apart: ${what}`);
  }
});
