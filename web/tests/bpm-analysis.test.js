'use strict';
// The tempo and rhythm analyzers and their contracts, run in Node the way
// the page and the worker run them: classic scripts in one global object.
const test = require('node:test');
const assert = require('node:assert');
const { loadPageScripts } = require('./support/page-script');
const { decoded, clickSong, drumSong, toneSong, backbeat, fourOnTheFloor, offbeatHats, boomBap, halfTime } = require('./support/beat-fixtures');
const { decodedSong } = require('./support/song-set');

const page = loadPageScripts(['online/js/core/contracts/bpm.js', 'online/js/bpm/rhythm-analyzer.js', 'online/js/bpm/bpm-analyzer.js',
  'online/js/contracts/validate.js']);
const { VantzBpm: Bpm, VantzRhythm: Rhythm, VantzContracts: C } = page;
const near = (a, b, tol) => Math.abs(a - b) <= tol;
// Objects made in the page's realm, compared as plain data.
const plain = (v) => JSON.parse(JSON.stringify(v));
// Distance of a time from the nearest beat of a grid.
const phaseOff = (t, first, bpm) => { const beat = 60 / bpm; const e = ((t - first) % beat + beat) % beat; return Math.min(e, beat - e); };

test('analysis contract: tempo to three places, half and double time, bands; the stored grid', () => {
  const r = C.normalizeBpmAnalysisResult({ normalizedBpm: 85.4567, confidence: 1.7, beatGridOffset: -2, trackId: 'x' });
  assert.deepStrictEqual([r.bpm, r.normalizedBpm, r.rawDetectedBpm, r.halfTimeBpm, r.doubleTimeBpm], [85.457, 85.457, 85.46, 42.73, 170.91]);
  assert.deepStrictEqual([r.confidence, r.band, r.firstBeatSeconds, r.source, r.analysisVersion, r.trackId], [1, 'high', 0, 'auto', 'bpm-v4-gridfit-1', 'x']);
  assert.strictEqual(C.normalizeBpmAnalysisResult({ bpm: 301 }), null);
  assert.strictEqual(C.normalizeBpmAnalysisResult({ bpm: 200 }).doubleTimeBpm, null, '400 is out of range');
  assert.deepStrictEqual(plain(C.validateBpmAnalysisResult({ bpm: 'fast' })), { ok: false, error: 'Invalid BPM analysis result' });
  assert.deepStrictEqual([0.9, 0.6, 0.2, 'x'].map(C.confidenceBand), ['high', 'ok', 'low', 'low']);
  // The later validate.js defines the merged grid normaliser (40..240 BPM).
  assert.strictEqual(C.normalizeBeatGrid({ bpm: 250, trackId: 't' }), null);
  assert.deepStrictEqual(plain(C.normalizeBeatGrid({ bpm: 128.456, firstBeatSeconds: -1, beats: [0.5, -1, 'x', 1], source: 'other', updatedAt: 5 })),
    { bpm: 128.46, firstBeatSeconds: 0, confidence: 0.7, agree: false, beats: [0.5, 1], updatedAt: 5 });
  const bank = C.normalizeSamplerBank({ id: '  kit  ', pads: [{ label: 'x'.repeat(50), gain: 3 }, { index: 4, oneShot: false }] });
  assert.deepStrictEqual([bank.id, bank.name, bank.pads[0].label.length, bank.pads[0].gain, bank.pads[1].label, bank.pads[1].oneShot], ['kit', 'Bank', 40, 2, 'Pad 5', false]);
  assert.strictEqual(C.normalizeSamplerBank({ id: '   ' }), null);
});

test('a click track gives its tempo to the hundredth and its first beat within a few ms; under 4 s gives nothing', async () => {
  for (const [bpm, first] of [[128, 0.1], [124, 0.37], [100, 0.05], [70, 0.21], [60, 0.5]]) {
    const r = await Bpm.analyzeBufferBpm(clickSong({ bpm, seconds: 30, first }));
    assert.strictEqual(r.bpm.toFixed(2), bpm.toFixed(2), `${bpm} BPM`);
    assert.ok(phaseOff(r.firstBeatSeconds, first, bpm) < 0.004, `${bpm}: first beat ${r.firstBeatSeconds} against ${first}`);
    assert.strictEqual(r.analysisVersion, 'bpm-v4-gridfit-1');
    assert.strictEqual(r.gridRefined, true);
  }
  assert.strictEqual(await Bpm.analyzeBufferBpm(clickSong({ bpm: 128, seconds: 3.5 })), null);
});

test('songs read at the beat a DJ counts, not at its half; a steady tone has no beat to trust', async () => {
  // Forty-five seconds of each, with a bass and chord bed that changes every bar.
  const song = (bpm, pattern) => drumSong({ bpm, bars: Math.ceil(bpm * 45 / 240), pattern, changes: true });
  const rows = [
    ['four on the floor, off-beat hats', 122, offbeatHats], ['four on the floor, off-beat hats', 126, offbeatHats],
    ['four on the floor, off-beat hats', 130, offbeatHats], ['kick and backbeat snare', 120, backbeat],
    ['kick and backbeat snare', 124, backbeat], ['kick and backbeat snare', 128, backbeat], ['hip-hop', 90, boomBap],
    ['drum and bass', 174, boomBap], ['half time', 140, halfTime],
  ];
  for (const [name, bpm, pattern] of rows) {
    const r = await Bpm.analyzeBufferBpm(song(bpm, pattern), null, { guess: null });
    assert.ok(Math.abs(r.bpm - bpm) / bpm < 0.01, `${name} at ${bpm} read ${r.bpm}`);
    assert.ok(r.confidence >= 0.55, `${name} at ${bpm}: confidence ${r.confidence}`);
  }
  // The beat detector's guess of the half is settled the same way.
  const house = song(124, offbeatHats);
  assert.strictEqual(Bpm.reconcileBpm(62, Bpm.analyzeTempoMultiWindow(house)), 124);
  for (const hz of [440, 660, 1000]) {
    const r = await Bpm.analyzeBufferBpm(toneSong({ hz, seconds: 30 }), null, { guess: null });
    assert.ok(r.confidence <= 0.1, `${hz} Hz: confidence ${r.confidence}`);
  }
});

test('noise and speech have no beat: their confidence stays under the deck\'s floor', async () => {
  // The deck neither shows a trusted tempo nor syncs below 0.15.
  const rate = 44100;
  let seed = 1;
  const white = new Float32Array(30 * rate).map(() => { seed = (seed * 16807) % 2147483647; return 0.5 * (seed / 2147483647 - 0.5); });
  for (const [name, song] of [['white noise', decoded([white], rate)], ['speech', decodedSong('speech.mp3')]]) {
    const r = await Bpm.analyzeBufferBpm(song, null, { guess: null });
    assert.ok(r === null || r.confidence < 0.15, `${name}: ${r && r.bpm} BPM at confidence ${r && r.confidence}`);
  }
});

test('the beat detector\'s guess stands in only where the analysis is unsure, and always costs confidence when it disagrees', async () => {
  // Twelve seconds are too short for the whole-song grid fit, so the guess shows.
  const song = clickSong({ bpm: 120, seconds: 12, first: 0.2 });
  const sure = Bpm.analyzeTempoMultiWindow(song);
  assert.ok(sure.confidence >= 0.5, `click track confidence ${sure.confidence}`);
  const unsure = { ...sure, confidence: 0.3 };
  const close = sure.normalizedBpm;
  const far = sure.normalizedBpm * 1.3;
  const rows = [
    // [structure, guess, tempo, first beat, confidence factor, agree]
    [sure, { ok: true, bpm: close, offset: 0.7 }, close, 'own', 1, true],
    [sure, { ok: true, bpm: close / 2, offset: 0.7 }, close, 'own', 1, true],
    [sure, { ok: true, bpm: far, offset: 0.7 }, close, 'own', 0.85, false],
    [unsure, { ok: true, bpm: close, offset: 0.7 }, close, 0.7, 1, true],
    [unsure, { ok: true, bpm: far, offset: 0.7 }, Bpm.reconcileBpm(far, sure), 'own', 0.85, false],
    [sure, { ok: false }, close, 'own', 1, false],
  ];
  // The analysis without a guess, once for each structure.
  const alones = new Map();
  for (const local of [sure, unsure]) alones.set(local, await Bpm.analyzeBufferBpm(song, local, { guess: null }));
  for (const [local, guess, bpm, first, factor, agree] of rows) {
    const alone = alones.get(local);
    const r = await Bpm.analyzeBufferBpm(song, local, { guess });
    const what = `${local.confidence}: ${JSON.stringify(guess)}`;
    assert.deepStrictEqual([r.bpm, r.firstBeatSeconds, r.agree], [bpm, first === 'own' ? alone.firstBeatSeconds : first, agree], what);
    assert.ok(near(r.confidence, alone.confidence * factor, 1e-9), what);
  }
});

test('the grid fit takes a whole or half BPM within 0.01 when it folds at least as sharply', () => {
  const round = Bpm._internal.preferRoundTempo;
  const flat = () => 2;
  const rows = [[127.996, flat, 128], [127.996, (b) => (b === 128 ? 1.9 : 2), 127.996], [127.98, flat, 127.98], [91.504, flat, 91.5]];
  for (const [bpm, sharpness, want] of rows) assert.strictEqual(round(bpm, sharpness), want, String(bpm));
});

test('tap tempo: three taps at least, 240..2000 ms gaps, five or more gaps trimmed', () => {
  const taps = (...gaps) => gaps.reduce((a, g) => [...a, a[a.length - 1] + g], [0]);
  const rows = [
    [taps(500, 500, 500), { bpm: 120, sampleCount: 3, confidence: 0.55 }],
    [taps(500), null],
    [taps(500, 3000, 100), null],
    // Five gaps, one of 900 ms: it and the shortest go.
    [taps(500, 500, 900, 490, 500), { bpm: 120, sampleCount: 3, confidence: 0.55 }],
    // Four gaps are averaged as they are.
    [taps(500, 500, 900, 500), { bpm: 100, sampleCount: 4, confidence: 0.6 }],
  ];
  for (const [t, want] of rows) assert.deepStrictEqual(plain(Bpm.computeTapBpm(t)), want, JSON.stringify(t));
});

test('the legacy detector finds the whole BPM of clicks, and nothing in silence', () => {
  assert.strictEqual(Bpm.legacyDetect(clickSong({ bpm: 96, seconds: 20 })).bpm, 96);
  assert.strictEqual(Bpm.legacyDetect(clickSong({ bpm: 96, seconds: 20, first: 99 })), null);
});

test('rhythm: a half-time grid with snares between its beats reads 2x with a two-beat bar', () => {
  const song = drumSong({ bpm: 120, bars: 40, pattern: backbeat, changes: true });
  const r = Rhythm.analyzeRhythm(song, { bpm: 60, firstBeatSeconds: 0 });
  assert.deepStrictEqual([r.version, r.reading, r.beatsPerBar, r.barGridBeats], ['rhythm-v1', '2x', 4, 2]);
  assert.ok(r.downbeatConfidence >= 0.5, `Beat 1 confidence ${r.downbeatConfidence}`);
  assert.ok(phaseOff(r.downbeatSeconds, 0, 30) < 0.02, `Beat 1 at ${r.downbeatSeconds}, bars start every 2 s`);
  assert.match(r.debug.why, /^2x reading, 4\/4: bar beats the next-best shift by t=\d+\.\d over \d+ stretches \(\d+% agree\)$/);
});

test('rhythm: beats 1 and 3 alike leave Beat 1 unsure; too short a song has no rhythm', () => {
  const loop = drumSong({ bpm: 124, bars: 40, pattern: fourOnTheFloor });
  const r = Rhythm.analyzeRhythm(loop, { bpm: 124, firstBeatSeconds: 0 });
  assert.strictEqual(r.reading, '1x');
  assert.ok(r.downbeatConfidence < 0.5, `Beat 1 confidence ${r.downbeatConfidence}`);
  assert.strictEqual(Rhythm.analyzeRhythm(drumSong({ bpm: 124, bars: 10, pattern: fourOnTheFloor }), { bpm: 124, firstBeatSeconds: 0 }), null, '40 beats');
  assert.strictEqual(Rhythm.analyzeRhythm(loop, { bpm: 20, firstBeatSeconds: 0 }), null, 'tempo out of range');
});
