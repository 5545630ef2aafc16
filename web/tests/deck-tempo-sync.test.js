'use strict';
// Beat sync and deck tempo of the page's engine in Node: the pure rules as
// tables, then decks of a real engine with a stand-in audio clock, worklet
// port and analysis client, driven step by step with manual timers.
const test = require('node:test');
const assert = require('node:assert');
const { loadPageScripts } = require('./support/page-script');
const { manualTimers } = require('./support/desktop-page');
const { clickSong, drumSong, toneSong, offbeatHats } = require('./support/beat-fixtures');

const plain = (v) => JSON.parse(JSON.stringify(v));
const rules = loadPageScripts(['online/js/engine-ddj-v126.js']).VantzWebAudioEngine.rules;

test('harmonic tempo match', () => {
  const rows = [[75, 150, { bpm: 150, rate: 1 }], [100, 128, { bpm: 100, rate: 1.28 }], [128, 64, { bpm: 64, rate: 1 }],
    [0, 128, null], [128, NaN, null], [300, 100, { bpm: 75, rate: 100 / 75 }], [45, 240, { bpm: 180, rate: 240 / 180 }]];
  for (const [source, master, want] of rows) {
    const got = rules.findCompatibleBpm(source, master);
    assert.deepStrictEqual(got && { bpm: got.bpm, rate: got.rate }, want, `${source} → ${master}`);
  }
});

test('continuous lock: the trim for a follower late or early at 120 BPM', () => {
  const beat = (anchor) => ({ period: 0.5, anchor, rate: 1 });
  const rows = [[0.010, 0.0024], [0.040, 0.02], [0.001, 0], [-0.005, -0.0006], [-0.2, -0.02]];
  for (const [late, trim] of rows) {
    const e = rules.lockError(beat(0), beat(0), 10 - late, 10);
    assert.ok(Math.abs(e.errSec - late) < 1e-9, `${late}: error ${e.errSec}`);
    assert.ok(Math.abs(rules.trimFor(e.errSec, e.g) - trim) < 1e-9, `${late} s late: trim ${rules.trimFor(e.errSec, e.g)}`);
  }
});

test('tempo refine from onsets: agreeing onsets move the tempo, 0.2 % off or noisy ones do not', () => {
  const onsets = (bpm, n, jitter = () => 0) => Array.from({ length: n }, (_, i) => 0.3 + i * 60 / bpm + jitter(i));
  const rows = [
    [onsets(101.5, 40), 100, 101.5],
    [onsets(100.2, 40), 100, null],
    [onsets(101.5, 11), 100, null],
    [onsets(101.5, 40, (i) => 0.03 * Math.sin(i * 2.7)), 100, null],
  ];
  for (const [list, bpm, want] of rows) assert.strictEqual(rules.refineTempoFromOnsets(list, bpm), want);
  // The first beat lands on the onset nearest the grid, as its earliest beat.
  assert.ok(Math.abs(rules.snapFirstBeat(onsets(120, 20), 120, 0.27, 0) - 0.3) < 1e-9);
  assert.strictEqual(rules.snapFirstBeat([0.3], 120, 0.3 + 0.2, 0), null, 'more than a quarter beat away');
});

// ---- decks of a real engine ----------------------------------------------------

function rig({ client, scripts = [] } = {}) {
  const timers = manualTimers();
  let clock = 1000;
  const page = loadPageScripts(['online/js/bpm/bpm-analyzer.js', 'online/js/engine-ddj-v126.js', ...scripts], {
    setTimeout: timers.setTimeout, clearTimeout: timers.clearTimeout, setInterval: timers.setInterval, clearInterval: timers.clearInterval,
    performance: { now: () => clock }, VantzBpmClient: client,
  });
  const engine = new page.VantzWebAudioEngine();
  engine.setDeckCount(2);
  const ctx = { currentTime: 50, state: 'running', sampleRate: 44100, decodeAudioData: async () => null };
  engine.ctx = ctx;
  const records = [];
  engine.onDeckBpm = (r) => records.push(plain(r));
  const sent = { deck1: [], deck2: [] };
  for (const id of ['deck1', 'deck2']) {
    const d = engine.deck(id);
    // Without the message numbers, which only order reports against messages.
    d.vinyl = { port: { postMessage: ({ portSeq, ...m }) => sent[id].push(plain(m)) } };
    d.useVinyl = true;
  }
  // A loaded deck with a tempo, playing at `pos` as of the current audio time.
  const place = (id, { bpm, pos = 10, first = 0, playing = true, song = null }) => {
    const d = engine.deck(id);
    Object.assign(d, { loaded: true, playing, durationSec: 300, trackId: 't-' + id, rawBuffer: song });
    d._setGrid(bpm, first);
    d._report = { positionSec: pos, audioTime: ctx.currentTime, pageTime: clock };
    d._syncTransportFromFields();
    return d;
  };
  // Loads a song file the way the studio does, with what it remembered.
  const load = async (id, known, song = clickSong({ bpm: 120, seconds: 8 })) => {
    ctx.decodeAudioData = async () => song;
    const d = engine.deck(id);
    await d.loadFile({ name: 'song.wav', size: 1, lastModified: 1, arrayBuffer: async () => new ArrayBuffer(4) }, { trackId: 'song-' + id, desktopWaveform: { peaks: [], bandPeaks: {} }, ...known });
    return d;
  };
  const settle = async () => { for (let i = 0; i < 5; i++) { timers.run(0); await new Promise((r) => setImmediate(r)); } };
  return { page, engine, ctx, sent, records, place, load, settle, timers, tick: (ms) => { clock += ms; } };
}

test('SYNC on the 124 BPM deck follows the 128 master: +3.23 %, one snap seek stamped with the audio time, no play after', () => {
  const { engine, ctx, sent, place } = rig();
  const master = place('deck2', { bpm: 128, pos: 20 });
  const f = place('deck1', { bpm: 124, pos: 10.1234 });
  engine.setMasterDeck('deck2');
  const r = plain(engine.syncDeck('deck1', {}));
  assert.deepStrictEqual(r, { ok: true, following: true, master: 'deck2', resnapped: false });
  assert.strictEqual(f.pitchPercent.toFixed(2), '3.23');
  assert.strictEqual(f.transport.targetBpm, 128);
  const last = sent.deck1[sent.deck1.length - 1];
  const seek = sent.deck1.filter((m) => m.type === 'seek');
  assert.strictEqual(seek.length, 1);
  assert.deepStrictEqual({ ...seek[0], positionSec: undefined }, { type: 'seek', keepPlaying: true, rate: f._sentRate(), atAudioTime: ctx.currentTime, syncSnapSeq: 1, syncSlip: true, positionSec: undefined });
  assert.ok(sent.deck1.indexOf(seek[0]) >= sent.deck1.indexOf(last) - 1 && !sent.deck1.slice(sent.deck1.indexOf(seek[0])).some((m) => m.type === 'play'));
  // After the snap the follower's beats fall on the master's.
  const after = engine._beatCombErrorSec(f, master, f.predictedPositionSec(ctx.currentTime), master.predictedPositionSec(ctx.currentTime));
  assert.ok(Math.abs(after.errSec) < 1e-6, `left ${after.errSec} s`);
  // A report from before the snap is skipped; the snap's own is taken.
  f._onVinylPos({ type: 'pos', positionSec: 3, syncSnapSeq: 0, audioTime: ctx.currentTime });
  assert.notStrictEqual(f.offsetSec, 3);
  f._onVinylPos({ type: 'pos', positionSec: 3, syncSnapSeq: 1, audioTime: ctx.currentTime });
  assert.strictEqual(f.offsetSec, 3);
});

test('sync rules: a lone deck becomes master; the trim follows the error; 4/4 against 3/4 never bar-locks', () => {
  const { engine, ctx, sent, place } = rig();
  const lone = place('deck1', { bpm: 120 });
  engine.deck('deck2').isMaster = true;
  assert.deepStrictEqual(plain(engine.syncDeck('deck1', {})), { ok: true, following: false, master: 'deck1', resnapped: false });
  assert.deepStrictEqual([lone.isMaster, lone.sync, engine.deck('deck2').isMaster], [true, false, false]);

  const m = lone;
  const f = place('deck2', { bpm: 120, pos: 7.0 });
  f.sync = true;
  f._syncMasterBpm = 120;
  f._report = { positionSec: 7 - 0.010, audioTime: ctx.currentTime, pageTime: 0 };
  m._report = { positionSec: 10, audioTime: ctx.currentTime, pageTime: 0 };
  engine.maintainSync();
  assert.ok(Math.abs(f.syncPhaseTrim - 0.0024) < 1e-9, `trim ${f.syncPhaseTrim}`);
  assert.ok(Math.abs(f.syncPhaseError - 0.02) < 1e-9);
  assert.deepStrictEqual(sent.deck2[sent.deck2.length - 1], { type: 'rate', rate: 1.0024 });

  const meter = (d, beatsPerBar) => Object.assign(d.transport, { downbeatSeconds: 0, downbeatConfidence: 0.9, downbeatSource: 'auto', beatsPerBar, barGridBeats: beatsPerBar });
  meter(m, 4); meter(f, 4);
  assert.strictEqual(engine._smartGridErrorSec(f, m, 7, 10).mode, 'bar');
  meter(f, 3);
  assert.notStrictEqual(engine._smartGridErrorSec(f, m, 7, 10).mode, 'bar');
  Object.assign(f.transport, { kickBeatSeconds: 0, kickConfidence: 0.9 });
  assert.strictEqual(engine._smartGridErrorSec(f, m, 7, 10).mode, 'half', '4/4 and a two-beat kick lock on half bars');
});

test('a deck takes what the studio remembers: a current analysis is not redone, an older one or an override is', async () => {
  const calls = [];
  const client = {
    analyzeFile: async (file, opts) => { calls.push(opts); return { normalizedBpm: 121, rawDetectedBpm: 60.5, beatGridOffset: 0.2, confidence: 0.8, analysisVersion: 'bpm-v4-gridfit-1' }; },
    analyzeRhythm: async () => null,
  };
  const rows = [
    // [remembered, analysed?, bpm after, override after]
    [{ bpm: 128.0004, analysisVersion: 'bpm-v4-gridfit-1', firstBeatSeconds: 0.1 }, false, 128, null],
    [{ bpm: 128, analysisVersion: 'bpm-v3' }, true, 121, null],
    [{ bpm: 128, manualBpmOverride: 126, analysisVersion: 'bpm-v4-gridfit-1' }, true, 126, 126],
    [{ bpm: 128, manualBpmOverride: 0, analysisVersion: 'bpm-v4-gridfit-1' }, false, 128, null],
    [{}, true, 121, null],
  ];
  for (const [known, analysed, bpm, override] of rows) {
    calls.length = 0;
    const { load, settle } = rig({ client });
    const d = await load('deck1', known);
    await settle();
    assert.deepStrictEqual([calls.length > 0, d.bpm, d.manualBpmOverride], [analysed, bpm, override], JSON.stringify(known));
    if (analysed) assert.deepStrictEqual(calls[0].force, true);
    d.unload();
  }
});

test('manual BPM, taps, Beat 1 and the analysis record', async () => {
  // A re-analysis finds the same grid.
  const grid = { normalizedBpm: 120, rawDetectedBpm: 120, beatGridOffset: 0.25, confidence: 0.9, analysisVersion: 'bpm-v4-gridfit-1' };
  const client = { analyzeFile: async () => grid, analyzeRhythm: async () => null };
  const { load, settle, records, tick } = rig({ client });
  const d = await load('deck1', { bpm: 120, normalizedBpm: 120, analysisVersion: 'bpm-v4-gridfit-1', firstBeatSeconds: 0.25 });
  await settle();
  assert.deepStrictEqual(records.map((r) => [r.trackId, r.bpm, r.manualBpmOverride]), [['song-deck1', 120, null]]);
  for (const bad of [25, 310, NaN]) assert.strictEqual(d.setBpmManual(bad), false);
  assert.strictEqual(d.bpm, 120);
  assert.strictEqual(d.setBpmManual(128.456), true);
  assert.deepStrictEqual([d.bpm, d.manualBpmOverride, d.bpmConfidence], [128.46, 128.46, 1]);
  assert.deepStrictEqual(records[records.length - 1].manualBpmOverride, 128.46);
  d.clearBpmManualOverride();
  assert.deepStrictEqual([d.bpm, d.manualBpmOverride], [120, null], 'back to the automatic tempo');

  // Taps 500 ms apart give 120; after a 3 s pause a new series starts.
  for (let i = 0; i < 4; i++) { d.tapTempo(); tick(500); }
  assert.strictEqual(d.tapPreviewBpm, 120);
  tick(3000);
  assert.strictEqual(d.tapTempo(), null);
  assert.strictEqual(d._tapTimes.length, 1);

  // Beat 1 at the playhead's nearest beat; it survives a re-analysis and
  // follows a grid shift onto the nearest beat, folded to the first bar.
  d.offsetSec = 10.27;
  assert.strictEqual(d.setDownbeatHere(), 10.25);
  assert.deepStrictEqual([d.transport.downbeatSource, d.transport.downbeatSeconds, d.transport.downbeatConfidence], ['user', 0.25, 1]);
  await d.analyzeBpm();
  assert.deepStrictEqual([d.transport.downbeatSource, d.transport.downbeatSeconds], ['user', 0.25]);
  d.shiftBeatGridOffset(0.1);
  assert.ok(Math.abs(d.transport.downbeatSeconds - 0.35) < 1e-9, `Beat 1 at ${d.transport.downbeatSeconds}`);
  const rec = records[records.length - 1];
  assert.deepStrictEqual([rec.downbeatSource, rec.userDownbeatSeconds, rec.firstBeatSeconds], ['user', 10.25, 0.35]);
  assert.strictEqual(d.resetDownbeat(), true);
  assert.strictEqual(d.resetDownbeat(), false);
  d.unload();
});

test('a steady tone beside a playing song: its tempo is shown, but Smart Play and SYNC never pitch either deck to it', async () => {
  const { page, engine, load, settle } = rig({ scripts: ['online/js/controllers/deck-action-api.js'] });
  const sync = page.VantzSyncGroup;
  engine.autoSyncOnPlay = true;
  const song = await load('deck1', {}, drumSong({ bpm: 124, bars: 30, pattern: offbeatHats, changes: true }));
  const tone = await load('deck2', {}, toneSong({ hz: 1000, seconds: 30 }));
  await settle();
  assert.strictEqual(song.bpm.toFixed(2), '124.00');
  assert.ok(tone.bpm > 1 && tone.bpmConfidence <= 0.1, `the tone reads ${tone.bpm} at confidence ${tone.bpmConfidence}`);
  song.play();
  assert.deepStrictEqual(plain(sync.play('deck2', engine)).autoSynced, false);
  assert.deepStrictEqual(plain(engine.syncDeck('deck2', {})), { ok: false, error: 'Both decks need a BPM to sync' });
  assert.deepStrictEqual(plain(engine.syncDeck('deck1', {})).ok, false, 'nor does the song follow the tone');
  assert.deepStrictEqual([tone.pitchPercent, song.pitchPercent, tone.sync, song.sync], [0, 0, false, false]);
  // The DJ's own tempo is one to act on.
  tone.setBpmManual(124);
  assert.strictEqual(plain(engine.syncDeck('deck2', {})).ok, true);
});
