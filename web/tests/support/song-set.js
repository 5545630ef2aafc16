// The realistic song set (tools/song-render renders it into
// fixtures/songs): each song decoded by FFmpeg at 44.1 kHz, as the native
// decks and the page's decoders hand it to the analyzer, and the usual
// scores of a tempo and grid against what is true of it.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

const DIR = path.join(__dirname, '..', 'fixtures', 'songs');
const songs = () => JSON.parse(fs.readFileSync(path.join(DIR, 'songs.json'), 'utf8'));

// A song of the set by its name (or any file by its whole path), decoded by
// FFmpeg to mono.
function decodedSong(file, rate = 44100) {
  const raw = execFileSync('ffmpeg', ['-v', 'error', '-i', path.resolve(DIR, file), '-f', 'f32le', '-ac', '1', '-ar', String(rate), '-'], { maxBuffer: 1 << 28 });
  const x = new Float32Array(raw.buffer.slice(raw.byteOffset, raw.byteOffset + raw.length));
  return { sampleRate: rate, length: x.length, numberOfChannels: 1, duration: x.length / rate, getChannelData: () => x };
}

const TOLERANCE = 0.07;
// Accuracy 1: the tempo within 4 %.
const tempoRight = (bpm, truth) => Math.abs(bpm - truth) / truth <= 0.04;
// The beats a grid predicts between the song's first and last true beat.
function gridBeats(bpm, first, from, to) {
  const beat = 60 / bpm;
  const out = [];
  for (let t = first + Math.ceil((from - TOLERANCE - first) / beat) * beat; t <= to + TOLERANCE; t += beat) out.push(t);
  return out;
}
// Beat F-measure at ±70 ms: each true beat matches at most one predicted beat.
function beatF(predicted, truth) {
  if (!predicted.length || !truth.length) return 0;
  let hit = 0; let j = 0;
  for (const t of truth) {
    while (j < predicted.length && predicted[j] < t - TOLERANCE) j++;
    if (j < predicted.length && Math.abs(predicted[j] - t) <= TOLERANCE) { hit++; j++; }
  }
  const p = hit / predicted.length; const r = hit / truth.length;
  return p + r ? 2 * p * r / (p + r) : 0;
}
// A song's scores for a result {bpm, firstBeatSeconds}.
function score(song, r) {
  const beat = 60 / song.bpm;
  const truth = Array.from({ length: song.beats }, (_, k) => song.firstBeat + k * beat);
  if (!r || !(r.bpm > 0)) return { tempo: false, f: 0, first: false };
  const off = Math.abs(((r.firstBeatSeconds - song.firstBeat) % beat + 1.5 * beat) % beat - beat / 2);
  return {
    tempo: tempoRight(r.bpm, song.bpm),
    f: beatF(gridBeats(r.bpm, r.firstBeatSeconds, truth[0], truth[truth.length - 1]), truth),
    first: tempoRight(r.bpm, song.bpm) && off <= TOLERANCE,
  };
}

module.exports = { songs, decodedSong, score, beatF };
