'use strict';
// Deck reconnection in Node: matching a re-picked file, classifying why a
// source went away, the manager's retry schedule on an injected clock, a deck
// waiting for folder permission, a newer load winning over a recovery, and a
// restore that puts the deck back where it was.
const test = require('node:test');
const assert = require('node:assert');
const { loadPageScripts } = require('./support/page-script');

const page = loadPageScripts(['online/js/track-reconnection.js', 'online/js/music-folders.js'], {
  AbortController, navigator: { onLine: true },
});
const R = page.VantzTrackReconnection;
const M = page.VantzMusicFolders;

// A clock the manager's timers run on: advance(ms) fires what falls due, in order.
function fakeClock() {
  let now = 0;
  let next = 1;
  const timers = new Map();
  return {
    now: () => now,
    setTimeout: (fn, ms) => { const id = next++; timers.set(id, { fn, at: now + ms }); return id; },
    clearTimeout: (id) => timers.delete(id),
    async advance(ms) {
      const end = now + ms;
      await settle();
      for (;;) {
        const due = [...timers.entries()].filter(([, t]) => t.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
        if (!due) break;
        timers.delete(due[0]);
        now = due[1].at;
        due[1].fn();
        await settle();
      }
      now = end;
      await settle();
    },
  };
}
const settle = async () => { for (let i = 0; i < 10; i++) await new Promise((r) => setImmediate(r)); };
const file = (name, size, type, lastModified) => ({ name, size, type, lastModified, slice() { return { arrayBuffer: async () => new ArrayBuffer(0) }; } });
const song = { id: 't1', name: 'Sunrise', fileName: 'Sunrise.mp3', size: 4000, type: 'audio/mpeg', lastModified: 77, source: 'file-handle' };

function manager(hooks) {
  const clock = fakeClock();
  const mgr = new R.TrackReconnectionManager({ setTimeout: clock.setTimeout, clearTimeout: clock.clearTimeout, online: () => true, ...hooks });
  return { mgr, clock };
}

test('a re-picked file: name and size restore at once, type and time alone wait for Use or Cancel', async () => {
  const expected = { fileName: 'Sunrise.mp3', size: 4000, mimeType: 'audio/mpeg', lastModified: 77 };
  const rows = [
    [file('SUNRISE.mp3', 4000, '', 1), 80, true],
    [file('My Sunrise.mp3', 4000, 'audio/mpeg', 77), 15 + 40 + 10 + 10, true],
    [file('other.mp3', 9, 'audio/mpeg', 77), 20, false],
    [file('other.mp3', 0, '', 0), 0, false],
  ];
  for (const [f, score, same] of rows) assert.deepStrictEqual({ ...R.filesLikelySame(f, expected) }, { score, same }, f.name);

  const restored = [];
  const { mgr } = manager({ restoreDeck: async (id, f) => { restored.push(f.name); return { ok: true }; } });
  mgr.registerConnected({ deckId: 'deck1', track: song, file: file('Sunrise.mp3', 4000, 'audio/mpeg', 77) });
  mgr.hooks.pickAudioFile = async () => file('sunrise.MP3', 4000, '', 5);
  await mgr.chooseFileAgain('deck1');
  assert.deepStrictEqual([restored.length, mgr.get('deck1').connectionState], [1, 'connected'], 'score 80 restores without asking');

  mgr.hooks.pickAudioFile = async () => file('other.mp3', 9, 'audio/mpeg', 5);
  await mgr.chooseFileAgain('deck1');
  const snap = mgr.get('deck1');
  assert.strictEqual(snap.connectionState, 'locating-file');
  assert.deepStrictEqual({ ...snap.mismatchPending, file: undefined }, { selectedName: 'other.mp3', expectedName: 'sunrise.MP3', file: undefined, score: 20 });
  assert.strictEqual(M.recoveryView(snap, 'Sunrise').mismatch, 'Original: sunrise.MP3 · Selected: other.mp3');
  assert.strictEqual(restored.length, 1, 'nothing is loaded before the DJ decides');
  await mgr.acceptMismatch('deck1');
  assert.deepStrictEqual([restored, mgr.get('deck1').connectionState], [['sunrise.MP3', 'other.mp3'], 'connected']);
});

test('why a source went away, first match wins', () => {
  const err = (props) => Object.assign(new Error(props.message || ''), props);
  const rows = [
    [err({ message: 'offline', status: 404 }), { offline: true }, 'network-offline'],
    [err({ status: 401 }), {}, 'auth-expired'],
    [err({ status: 403, message: 'permission' }), {}, 'auth-expired'],
    [err({ status: 404 }), {}, 'remote-missing'],
    [err({ status: 503 }), {}, 'remote-5xx'],
    [err({ name: 'NotAllowedError' }), {}, 'permission-denied'],
    [err({ message: 'Access denied by the user' }), {}, 'permission-denied'],
    [err({ name: 'NotFoundError' }), {}, 'file-missing'],
    [err({ message: 'No such file or directory' }), {}, 'file-missing'],
    [err({ message: 'Failed to fetch' }), {}, 'network-error'],
    [err({ message: 'Request timed out' }), {}, 'network-error'],
    [err({ message: 'Unable to decode audio data' }), {}, 'decode-failure'],
    [err({ message: 'The object URL was revoked' }), {}, 'object-url-invalid'],
    [err({ message: 'invalid blob url' }), {}, 'object-url-invalid'],
    [err({ message: 'something else' }), {}, 'source-unavailable'],
    [null, {}, 'source-unavailable'],
  ];
  for (const [e, opts, want] of rows) assert.strictEqual(R.classifyDisconnectReason(e, opts), want, JSON.stringify(e && e.message) + ' ' + (e && e.status));
  assert.deepStrictEqual(['network-offline', 'remote-5xx', 'decode-failure', 'remote-missing'].map(R.isRetryableReason), [true, true, false, false]);
  assert.strictEqual(R.explanationFor('remote-missing', 'Sunrise.mp3'), 'Sunrise.mp3 is no longer available on the server.');
  assert.strictEqual(R.explanationFor('file-missing'), 'This track could not be found. Choose the file again.');
});

test('a 503 retries four times, at about 0, 1, 4 and 12 s, then needs a reconnect; a 404 stops at once', async () => {
  for (const [status, attempts, end] of [[503, [0, 1000, 4000, 12000], 'reconnect-required'], [404, [0], 'reconnect-required']]) {
    const at = [];
    const { mgr, clock } = manager({
      resolveSource: async () => { at.push(clock.now()); throw Object.assign(new Error('HTTP ' + status), { status }); },
      restoreDeck: async () => ({ ok: true }),
    });
    mgr.registerConnected({ deckId: 'deck2', track: { id: 'c1', name: 'Far', cloudProvider: 'dropbox', cloudFileId: 'f1' } });
    mgr.reportDisconnect('deck2', new Error('Failed to fetch'));
    await clock.advance(60000);
    assert.deepStrictEqual(at, attempts, 'attempt times for ' + status);
    assert.strictEqual(mgr.get('deck2').connectionState, end);
  }
});

test('a deck waiting for its folder spends no attempt until a later report starts them', async () => {
  let asked = 0;
  const { mgr, clock } = manager({ resolveSource: async () => { asked++; return null; }, restoreDeck: async () => ({ ok: true }) });
  mgr.registerConnected({ deckId: 'deck1', track: { ...song, source: 'directory', relativePath: 'a/Sunrise.mp3' } });
  mgr.reportDisconnect('deck1', null, { reason: 'source-unavailable', awaitSource: true });
  await clock.advance(60000);
  const snap = mgr.get('deck1');
  assert.deepStrictEqual([asked, snap.retryCount, snap.connectionState, snap.awaitingSource], [0, 0, 'reconnecting', true]);
  assert.strictEqual(M.recoveryView(snap, 'Sunrise').indicator, 'Waiting for folder…');
  mgr.reportDisconnect('deck1', null, { reason: 'source-unavailable' });
  await clock.advance(60000);
  assert.deepStrictEqual([asked, mgr.get('deck1').connectionState], [4, 'reconnect-required']);
});

test('another song loaded while a recovery runs stays on the deck', async () => {
  let release;
  const restored = [];
  const { mgr } = manager({
    resolveSource: () => new Promise((r) => { release = r; }),
    restoreDeck: async (id, f) => { restored.push(f.name); return { ok: true }; },
  });
  mgr.registerConnected({ deckId: 'deck1', track: song });
  mgr.reportDisconnect('deck1', new Error('Failed to fetch'));
  await settle();
  assert.strictEqual(typeof release, 'function', 'the first attempt is waiting for its source');
  mgr.registerConnected({ deckId: 'deck1', track: { id: 't2', name: 'Other', fileName: 'Other.mp3' } });
  release(file('Sunrise.mp3', 4000, 'audio/mpeg', 77));
  await settle();
  assert.deepStrictEqual(restored, []);
  assert.deepStrictEqual([mgr.get('deck1').trackId, mgr.get('deck1').connectionState], ['t2', 'connected']);
});

test('a restore puts the deck back; a saved position past the new end seeks just before it', async () => {
  class Studio {}
  M.install(Studio);
  const seeks = [];
  const deck = {
    durationSec: 0, hotCues: [], eq: {},
    async loadFile(f) { this.durationSec = 10; this.loaded = true; return true; },
    seek(s) { seeks.push(s); }, setPitch(p) { this.pitchPercent = p; }, applyGains() {}, setKeyLock(on) { this.keyLock = on; },
    play() { this.playing = true; }, pause() { this.playing = false; }, _post() {},
  };
  const s = new Studio();
  Object.assign(s, {
    visible: ['deck1'], root: null, libraryTracks: [{ id: 't1', name: 'Sunrise' }], said: [],
    engine: { deck: () => deck, resume: async () => {}, ctx: { state: 'running' }, syncDeck() {} },
    _say(t) { this.said.push(t); }, scheduleSave() {}, renderLibrary() {},
  });
  const mgr = s._reconnection();
  const live = { loaded: true, trackId: 't1', offsetSec: 25, playing: true, pitchPercent: 3, gain: 1.2, eq: { high: 0.1 }, keyLock: true,
    loopActive: true, loopInSec: 4, loopOutSec: 2, loopBeats: 8, hotCues: [1.5, null] };
  mgr.registerConnected({ deckId: 'deck1', track: song, deck: live });
  mgr.hooks.resolveSource = async () => file('Sunrise.mp3', 4000, 'audio/mpeg', 77);
  mgr.reportDisconnect('deck1', new Error('Failed to fetch'), { deck: live });
  await settle();
  assert.strictEqual(mgr.get('deck1').connectionState, 'connected');
  assert.deepStrictEqual(seeks, [9.999]);
  assert.deepStrictEqual([deck.trackId, deck.pitchPercent, deck.gain, deck.keyLock, deck.playing, deck.loopActive, deck.loopBeats, [...deck.hotCues]],
    ['t1', 3, 1.2, true, true, undefined, 8, [1.5, null]], 'a loop ending before its start is dropped');
  assert.strictEqual(s.said.at(-1), 'Track restored on DECK 1');
});

test('merging a scan keeps the order and the promotions; healing gives other rows the found copy', () => {
  const lib = [
    { id: 'a', name: 'Alpha', source: 'directory', directoryHandleId: 'f1', inAllMusic: true },
    { id: 'gone', name: 'Gone', source: 'directory', directoryHandleId: 'f1', file: {} },
    { id: 'other-folder', name: 'Kept', source: 'directory', directoryHandleId: 'f2' },
    { id: 'x', name: 'Beta', fileName: 'Beta.wav', size: 9, source: 'session-import', availability: 'needs-reconnect' },
    { id: 'off', name: 'Delta', source: 'directory', directoryHandleId: 'f1', userDisconnected: true },
  ];
  const scan = [
    { id: 'a', name: 'Alpha', source: 'directory', directoryHandleId: 'f1', file: { n: 1 } },
    { id: 'b1', name: 'Beta', fileName: 'beta (copy).WAV', size: 5, source: 'directory', directoryHandleId: 'f1', relativePath: 'x/beta.wav', file: { n: 2 } },
    { id: 'b2', name: 'Beta', fileName: 'Beta.wav', size: 9, source: 'directory', directoryHandleId: 'f1', relativePath: 'y/Beta.wav', file: { n: 3 } },
    { id: 'off', name: 'Delta', source: 'directory', directoryHandleId: 'f1', file: { n: 4 } },
  ];
  const r = M.mergeScannedTracks(lib, scan, { merging: true });
  assert.deepStrictEqual(lib.map((t) => t.id).join(), 'a,gone,other-folder,x,off,b1,b2');
  assert.deepStrictEqual([r.added, lib[0].inAllMusic, lib[1].availability, 'file' in lib[1], lib[2].availability], [2, true, 'missing', false, undefined]);
  assert.deepStrictEqual([lib[4].availability, 'file' in lib[4]], ['needs-reconnect', false], 'a disconnected song gets no file');
  const healed = M.healFromScan(lib, scan);
  assert.deepStrictEqual(JSON.parse(JSON.stringify(healed.map((t) => [t.id, t.relativePath, t.availability]))), [['x', 'y/Beta.wav', 'ready']],
    'the copy of equal size wins');
});
