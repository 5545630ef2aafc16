'use strict';
// The studio's song caches, library BPM passes and stems queue in Node, on a
// bare studio object with the installed methods and stand-in stores.
const test = require('node:test');
const assert = require('node:assert');
const { loadPageScripts } = require('./support/page-script');
const { manualTimers } = require('./support/desktop-page');

const settle = async () => { for (let i = 0; i < 20; i++) await new Promise((r) => setImmediate(r)); };

function studioWith({ tracks = [], detector, manager, timers = null } = {}) {
  const writes = [];
  const db = {
    getAll: async () => [{ id: 'known', bpm: 124, firstBeatSeconds: 0.2, confidence: 0.9, analysisVersion: 'v', keyText: '8A' }],
    putBpmAnalysis: async (row) => { writes.push(row); return row; },
    isStaleBpmAnalysisWrite: (id, { decks }) => !decks.some((d) => d.loaded && d.trackId === id),
    addTrackToCrate: async (crate, id) => { writes.push({ crate, id }); },
  };
  const page = loadPageScripts(['online/js/song-analysis.js'], {
    VantzLocalDb: db, VantzBpmClient: detector, vantzLocalAiStems: manager, localStorage: require('./support/page-script').memoryStorage(),
    ...(timers ? { setTimeout: timers.setTimeout, clearTimeout: timers.clearTimeout } : {}),
  });
  const decks = new Map([['deck1', { id: 'deck1', loaded: true, trackId: 'known' }], ['deck2', { id: 'deck2', loaded: false }]]);
  const studio = {
    bpmCache: new Map(), beatCache: new Map(), keyCache: new Map(), libraryTracks: tracks, prepareTracks: [], selection: new Set(),
    stemsPrepQueue: [], stemsPrepStatus: new Map(), crates: [{ id: 'c1', name: 'Stems' }], libraryView: 'all', visible: ['deck1', 'deck2'],
    engine: { decks, deck: (id) => decks.get(id), ctx: { decodeAudioData: async () => ({ audio: true }) } },
    root: { querySelectorAll: () => [], querySelector: () => null },
    statusMsg: '', renders: 0,
    _say(t) { this.statusMsg = t; }, _setStore() {}, renderLibrary() { this.renders++; },
    async _resolveLibraryFile(t) { return t.file || null; },
  };
  Object.setPrototypeOf(studio, page.VantzSongAnalysis.methods);
  return { studio, writes };
}
const file = (name) => ({ name, size: 3, lastModified: 4, arrayBuffer: async () => new ArrayBuffer(3) });

test('a deck result equal to the cache writes nothing; a changed grid writes once; a song that left its deck changes nothing', async () => {
  const { studio, writes } = studioWith({ tracks: [{ id: 'known', name: 'Known' }] });
  await studio._loadBpmCaches();
  assert.deepStrictEqual([studio.bpmCache.get('known'), studio.keyCache.get('known'), studio.beatCache.get('known').firstBeatSeconds], [124, '8A', 0.2]);
  const record = { trackId: 'known', bpm: 124.001, firstBeatSeconds: 0.2, beatGridOffset: 0.2, confidence: 0.9, analysisVersion: 'v', beatsPerBar: 4, barGridBeats: 4 };
  studio._onDeckBpm(record);
  await settle();
  assert.strictEqual(writes.length, 0, 'the same BPM to the hundredth and the same grid');
  studio._onDeckBpm({ ...record, firstBeatSeconds: 0.25, beatGridOffset: 0.25 });
  await settle();
  assert.deepStrictEqual(writes.map((w) => [w.trackId, w.bpm, w.firstBeatSeconds, w.downbeatSource]), [['known', 124, 0.25, 'auto']]);
  assert.strictEqual(studio.libraryTracks[0].bpm, 124);
  studio._onDeckBpm({ ...record, trackId: 'elsewhere', bpm: 90 });
  await settle();
  assert.strictEqual(writes.length, 1);
  assert.strictEqual(studio.bpmCache.has('elsewhere'), false);
  // What the deck is told next time.
  const grid = studio.knownGridOf({ id: 'known', name: 'Known' });
  assert.deepStrictEqual([grid.bpm, grid.firstBeatSeconds, grid.analysisVersion, grid.confidence, grid.key], [124, 0.25, 'v', 0.9, '8A']);
  assert.strictEqual(studio.knownGridOf({ id: 'new' }), null);
});

test('library passes: an override survives, songs without a file need reconnecting, a stop says so with the counts so far', async () => {
  let release = null;
  const runs = [];
  const detector = {
    usingWorker: true,
    hasSessionResult: () => false,
    analyzeFile: (f, opts) => { runs.push(opts.trackId); return f.name === 'slow.wav' ? new Promise((r) => { release = r; }) : Promise.resolve(f.name === 'noise.wav' ? null : { normalizedBpm: 126.5, beatGridOffset: 0.3, confidence: 0.8, analysisVersion: 'bpm-v4-gridfit-1' }); },
  };
  const tracks = [
    { id: 'a', name: 'A', file: file('a.wav'), availability: 'ready' },
    { id: 'o', name: 'Override', manualBpmOverride: 122, file: file('o.wav'), availability: 'ready' },
    { id: 'n', name: 'Noise', file: file('noise.wav'), availability: 'ready' },
    { id: 'x', name: 'No file', availability: 'ready' },
    { id: 's', name: 'Slow', file: file('slow.wav'), availability: 'ready' },
    { id: 'z', name: 'Z', file: file('z.wav'), availability: 'ready' },
  ];
  const { studio } = studioWith({ tracks, detector });
  const pass = studio.analyzeLibraryBpm({ auto: false });
  await settle();
  assert.strictEqual(studio.statusMsg, 'Analyzing BPM 4/5… (Slow)');
  studio.analyzeLibraryBpm({ auto: false });
  release({ normalizedBpm: 100 });
  await pass;
  assert.strictEqual(studio.statusMsg, 'Stopped for All Music — 2 analyzed, 1 need folder reconnect, 1 could not detect (worker)');
  assert.deepStrictEqual(runs, ['a', 'n', 's']);
  assert.deepStrictEqual([tracks[0].bpm, tracks[1].bpm, tracks[1].manualBpmOverride, tracks[3].availability], [126.5, undefined, 122, 'needs-reconnect']);
  await studio.analyzeLibraryBpm({ auto: false });
  assert.deepStrictEqual(runs.slice(3), ['n', 'z'], 'the override is never analysed over');
  assert.strictEqual(tracks[1].manualBpmOverride, 122);
  tracks.length = 1;
  await studio.analyzeLibraryBpm({ auto: false });
  assert.strictEqual(studio.statusMsg, 'Every track in All Music already has a BPM — click the BPM column to sort');
});

test('stems queue: one song at a time, waiting while a deck prepares its own; a model needing consent pauses it', async () => {
  const timers = manualTimers();
  const seen = [];
  let consent = false;
  const manager = { separate: async (opts) => { seen.push(opts.trackId); return consent ? { needsModelConsent: true } : { stems: {} }; } };
  const tracks = [{ id: 'a', name: 'A', file: file('a.wav') }, { id: 'b', name: 'B', file: file('b.wav') }, { id: 'gone', name: 'Gone' }];
  const { studio, writes } = studioWith({ tracks, manager, timers });
  studio.engine.decks.get('deck1').stemsPreparing = true;
  assert.strictEqual(studio.addToStemsPrep('a'), true);
  assert.strictEqual(studio.addToStemsPrep('a'), false, 'already queued');
  await settle();
  assert.deepStrictEqual([seen.length, studio.stemsPrepStatus.get('a'), studio.stemsPrepBadge('a')], [0, 'queued', '⚡ Queued']);
  studio.engine.decks.get('deck1').stemsPreparing = false;
  timers.run(1500);
  await settle();
  assert.deepStrictEqual([seen, studio.stemsPrepStatus.get('a'), studio.stemsPrepBadge('a')], [['a'], 'cached', '⚡ Stems Ready']);
  assert.deepStrictEqual(writes, [{ crate: 'c1', id: 'a' }]);
  assert.strictEqual(studio._stemsPrepBulk(['a']), 0);
  assert.strictEqual(studio.statusMsg, 'Selected tracks are already cached or queued for stems');
  studio.addToStemsPrep('gone');
  await settle();
  assert.deepStrictEqual([studio.stemsPrepStatus.get('gone'), studio.statusMsg], ['failed', 'File not accessible — reconnect music folder first']);
  consent = true;
  studio.addToStemsPrep('b');
  await settle();
  assert.deepStrictEqual([studio.stemsPrepStatus.get('b'), studio.stemsPrepQueue.map((e) => e.id)], ['queued', ['b']]);
  assert.strictEqual(studio.statusMsg, '⚡ Stems Prep paused — open a deck’s STEMS panel to download the AI model first, then resume here');
});
