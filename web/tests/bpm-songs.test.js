'use strict';
// The tempo analyzer on realistic music it was not written against: short
// songs rendered from MIDI with Debian's General MIDI soundfont over drums
// mixed from Debian's recorded kits (tools/song-render), half of them MP3s,
// analysed as the page does it, with the beat-detector library's own guess
// for each song replayed as the analysis worker replays it. Scored the
// usual way: the tempo within 4 % (Accuracy 1), beats within 70 ms.
const test = require('node:test');
const assert = require('node:assert');
const { loadPageScripts } = require('./support/page-script');
const { songs, decodedSong, score } = require('./support/song-set');

const { VantzBpm: Bpm } = loadPageScripts(['online/js/core/contracts/bpm.js', 'online/js/bpm/bpm-analyzer.js']);
const set = songs();
const decoded = new Map();
const song = (id) => set.find((s) => s.id === id);
const audio = (s) => { if (!decoded.has(s.id)) decoded.set(s.id, decodedSong(s.file)); return decoded.get(s.id); };
// Each song's analysis with its own guess is made once for both tests.
const results = new Map();
const analyse = (s, guess) => {
  if (guess) return Bpm.analyzeBufferBpm(audio(s), null, { guess });
  if (!results.has(s.id)) results.set(s.id, Bpm.analyzeBufferBpm(audio(s), null, { guess: s.guess }));
  return results.get(s.id);
};
const show = (s, r) => `${s.id} (${s.bpm} BPM, first beat ${s.firstBeat}) read ${r && r.bpm} BPM, first beat ${r && r.firstBeatSeconds}`;

test('the whole set: the tempo right in 95 % of songs, beat F-measure 0.9, the first beat within 70 ms in 95 %', async () => {
  let tempo = 0; let f = 0; let first = 0;
  const misses = [];
  for (const s of set) {
    const r = await analyse(s);
    const v = score(s, r);
    tempo += v.tempo; f += v.f; first += v.first;
    if (!v.tempo || !v.first) misses.push(show(s, r));
  }
  const n = set.length;
  const figures = `Accuracy 1 ${tempo}/${n}, beat F ${(f / n).toFixed(2)}, first beat ${first}/${n}; missed: ${misses.join('; ')}`;
  assert.ok(tempo >= 0.95 * n && f >= 0.9 * n && first >= 0.95 * n, figures);
});

test('slow songs read slow, drum and bass reads fast, no beat of one and a half, grooves keep their own grid, and the library\'s guess does not overrule', async () => {
  const rows = [
    // Ballads, a slow jam, a one-drop and a waltz are not doubled.
    ['ballad-72'], ['ballad-78-intro'], ['slowjam-64'], ['slow-60'], ['reggae-76'], ['waltz-90'],
    // The library's guesses of 115, 100, 104, 120 and 98 BPM stand against a confident analysis.
    ['boombap-86'], ['punk-150'], ['waltz-156'], ['hardcore-180'], ['dnb-172-ghosts'],
    // A kick on the and of 2 does not make a beat of one and a half.
    ['hiphop-95-16ths'],
    // Swung, syncopated and ghost-note grooves: the library's offset lands off the beat.
    ['funk-104'], ['dnb-170'], ['dubstep-140'], ['deephouse-122.5'], ['breakbeat-130'],
    // Replayed guesses: a rock beat at 104 the library called 139; drum and bass
    // guessed a tenth of a BPM either side of its tempo, or at its half.
    ['rock-104', { ok: true, bpm: 139, offset: 0.12 }],
    ['dnb-174', { ok: true, bpm: 173.9, offset: 0.34 }], ['dnb-174', { ok: true, bpm: 174.1, offset: 0.34 }], ['dnb-174', { ok: true, bpm: 87, offset: 0.34 }],
  ];
  const wrong = [];
  for (const [id, guess] of rows) {
    const s = song(id);
    const r = await analyse(s, guess);
    const v = score(s, r);
    if (!(v.tempo && v.first && v.f >= 0.9)) wrong.push(`${show(s, r)} with the guess ${JSON.stringify(guess || s.guess)}: beat F ${v.f.toFixed(2)}`);
  }
  assert.deepStrictEqual(wrong, []);
});
