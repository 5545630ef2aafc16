'use strict';
// The song store over fake-indexeddb: its stores, track rows and ids, folder
// visits, playlists and crates, analysis rows, the workspace with its account
// copy, and what happens when storage or the network fails.
const test = require('node:test');
const assert = require('node:assert');
const { IDBFactory, IDBKeyRange } = require('fake-indexeddb');
// Node 18 has File and the Web Crypto API only as module members, not globals.
const { Blob, File } = require('node:buffer');
const { webcrypto } = require('node:crypto');
const { loadPageScripts, memoryStorage } = require('./support/page-script');

// A fresh database per context; fetch answers from `net` (a function).
function storeContext({ net, indexedDB, extra } = {}) {
  const calls = [];
  const fetch = async (url, init = {}) => {
    calls.push({ url, method: init.method || 'GET', body: init.body, keepalive: !!init.keepalive });
    if (!net) throw new Error('offline');
    const { status = 200, body = {} } = await net(url, init);
    return { status, ok: status >= 200 && status < 300, json: async () => body };
  };
  const ctx = loadPageScripts(['online/js/localDb.js'], {
    indexedDB: indexedDB === undefined ? new IDBFactory() : indexedDB, IDBKeyRange, crypto: webcrypto, Blob, File,
    localStorage: memoryStorage(), fetch, ...extra,
  });
  return { ctx, db: ctx.VantzLocalDb, session: ctx.VantzSessionStore, sync: ctx.VantzAccountWorkspaceSync, calls };
}

// Values from the page's context have its own prototypes: compare as data.
const plain = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
const same = (actual, expected, message) => assert.deepStrictEqual(plain(actual), plain(expected), message);

const song = (name, bytes = [1, 2, 3, 4], lastModified = 1000) => new File([Uint8Array.from(bytes)], name, { type: 'audio/wav', lastModified });

// Folder handles shaped like the browser's; what they hold lives outside the
// object, so a stored copy is a plain {kind, name} as a clone would be.
const inside = new WeakMap();
class FileHandle {
  constructor(file) { this.kind = 'file'; this.name = file.name; inside.set(this, file); }
  async getFile() { const f = inside.get(this); if (f instanceof Error) throw f; return f; }
  async queryPermission() { return 'granted'; }
}
class DirHandle {
  constructor(name, tree, permission = 'granted') {
    this.kind = 'directory';
    this.name = name;
    inside.set(this, { tree, permission });
  }
  async *entries() {
    for (const [n, v] of Object.entries(inside.get(this).tree)) yield [n, v instanceof File || v instanceof Error ? new FileHandle(v) : new DirHandle(n, v)];
  }
  async getDirectoryHandle(n) { return new DirHandle(n, inside.get(this).tree[n]); }
  async getFileHandle(n) { return new FileHandle(inside.get(this).tree[n]); }
  async queryPermission() { return inside.get(this).permission; }
  async requestPermission() { return inside.get(this).permission === 'prompt' ? 'denied' : inside.get(this).permission; }
  set(tree) { inside.get(this).tree = tree; }
}

test('opening creates every store with its key, indexes and the schema row', async () => {
  const { db } = storeContext();
  const conn = await db.openDb();
  const tx = conn.transaction(db.STORE_NAMES, 'readonly');
  const shape = (name) => {
    const s = tx.objectStore(name);
    return [s.keyPath, s.autoIncrement, Array.from(s.indexNames)];
  };
  const table = [
    ['settings', 'key', false, []],
    ['tracks', 'id', false, ['availability', 'name']],
    ['trackFingerprints', 'trackId', false, []],
    ['playlistItems', 'id', false, ['playlistId']],
    ['history', 'id', true, ['updatedAt']],
    ['deckSessions', 'deckId', false, []],
    ['recentFolders', 'id', true, ['updatedAt']],
    ['sessionRecovery', 'key', false, []],
  ];
  for (const [name, key, auto, idx] of table) same(shape(name), [key, auto, idx], name);
  assert.strictEqual(db.STORE_NAMES.length, 27);
  same(Array.from(conn.objectStoreNames).sort(), db.STORE_NAMES.slice().sort());
  conn.close();
  const schema = await db.get('schemaMetadata', 'schema');
  assert.strictEqual(schema.version, 1);
  assert.strictEqual(schema.privacy, 'local-only-no-upload');
  same(Array.from(schema.stores), db.STORE_NAMES);
});

test('track ids come from the fingerprint: same file, same id; a renamed copy is still matched', async () => {
  const { db } = storeContext();
  const a = song('Intro.wav', [9, 8, 7, 6, 5]);
  const fp = await db.fingerprintFile(a);
  assert.match(fp.headSha256, /^[0-9a-f]{64}$/);
  const text = ['Intro.wav', 5, 1000, fp.headSha256].join('|');
  let h = 2166136261;
  for (let i = 0; i < text.length; i++) h = Math.imul(h ^ text.charCodeAt(i), 16777619) >>> 0;
  const id = db.trackIdFromFingerprint(fp);
  assert.strictEqual(id, 't_' + h.toString(16) + '_5');
  assert.strictEqual(db.trackIdFromFingerprint(await db.fingerprintFile(song('Intro.wav', [9, 8, 7, 6, 5]))), id);

  const [stored] = await db.addPickedFiles([a]);
  assert.strictEqual(stored.id, id);
  const copy = song('Intro (copy).wav', [9, 8, 7, 6, 5], 5000);
  assert.notStrictEqual(db.trackIdFromFingerprint(await db.fingerprintFile(copy)), id);
  const { matched, unmatched } = await db.matchReselectedFiles([copy, song('Other.wav', [1])]);
  same(matched.map((m) => m.id), [id]);
  same(unmatched.map((f) => f.name), ['Other.wav']);
  const row = await db.get('tracks', id);
  same([row.availability, row.fileName, row.lastModified], ['ready', 'Intro (copy).wav', 5000]);
});

test('track rows merge over what is stored', async () => {
  const { db } = storeContext();
  const cases = [
    // [stored, incoming, expected fields]
    [null, { id: 'a' }, { name: 'Track', fileName: 'Track.audio', type: 'audio/*', source: 'session-import', availability: 'needs-reconnect', relativePath: null, handleKind: null }],
    [null, { id: 'b', fileName: 'Deep Cut.flac' }, { name: 'Deep Cut', fileName: 'Deep Cut.flac' }],
    [{ id: 'c', name: 'Kept', relativePath: 'x/y.mp3', size: 10 }, { id: 'c', name: '', relativePath: null }, { name: 'Kept', relativePath: 'x/y.mp3', size: 10 }],
    [{ id: 'd', userDisconnected: true }, { id: 'd', name: 'n' }, { userDisconnected: true }],
    [{ id: 'e', userDisconnected: true }, { id: 'e', userDisconnected: false }, { userDisconnected: undefined }],
    [{ id: 'f', inAllMusic: true }, { id: 'f', inAllMusic: false }, { inAllMusic: true }],
    [null, { id: 'g', source: 'cloud-gdrive' }, { cloudProvider: 'gdrive' }],
    [null, { id: 'h', file: Object.assign(song('c.mp3'), { vantzCloudProvider: 'dropbox', vantzCloudFileId: 'f1' }) },
      { cloudProvider: 'dropbox', cloudFileId: 'f1', availability: 'ready', size: 4, lastModified: 1000, file: undefined }],
  ];
  for (const [stored, incoming, expected] of cases) {
    if (stored) await db.put('tracks', stored);
    const [row] = await db.persistTrackMetadata([incoming]);
    const again = await db.get('tracks', incoming.id);
    for (const [k, v] of Object.entries(expected)) {
      same(row[k], v, incoming.id + '.' + k);
      same(again[k], v, incoming.id + '.' + k + ' stored');
    }
  }
});

function folderContext(pick) {
  const picks = [];
  const created = [];
  const env = storeContext({ extra: {
    showDirectoryPicker: async (opts) => { picks.push(opts); return pick(); },
    document: { createElement: (t) => { created.push(t); throw new Error('no file input expected'); } },
  } });
  return { ...env, picks, created };
}

test('a folder visit writes its songs; adding it again reuses it and marks songs gone as missing', async () => {
  const house = new DirHandle('House', { 'a.mp3': song('a.mp3', [1]), sub: { 'b.wav': song('b.wav', [2]), 'notes.txt': song('notes.txt', [3]) }, 'bad.mp3': new Error('unreadable') });
  const techno = new DirHandle('Techno', { 't.mp3': song('t.mp3', [4]) });
  let next = house;
  const { db, picks, created } = folderContext(() => next);
  const first = await db.addMusicFolder();
  same([first.id, first.name, first.existed, first.accessMode], ['music-root', 'House', false, 'fsa']);
  same(first.tracks.map((t) => t.relativePath).sort(), ['a.mp3', 'sub/b.wav']);
  assert.ok(first.tracks.every((t) => t.source === 'directory' && t.handleKind === 'directory-child' && t.availability === 'ready' && t.file));
  same(picks[0], { id: 'vantz-music-folder', mode: 'read' });
  next = techno;
  const second = await db.addMusicFolder();
  assert.match(second.id, /^folder-[0-9a-z]+-[0-9a-z]{6}$/);

  // The user disconnects one song; then a.mp3 disappears and the folder is added again under another case.
  const b = first.tracks.find((t) => t.relativePath === 'sub/b.wav');
  await db.persistTrackMetadata([{ id: b.id, userDisconnected: true }]);
  assert.ok(await db.loadFileHandle(b.id));
  house.set({ sub: { 'b.wav': song('b.wav', [2]) } });
  next = house;
  const again = await db.addMusicFolder('house');
  same([again.id, again.existed], ['music-root', true]);
  const rows = new Map((await db.loadAllTrackMetadata()).map((r) => [r.relativePath, r]));
  assert.strictEqual(rows.get('a.mp3').availability, 'missing');
  same([rows.get('sub/b.wav').availability, rows.get('sub/b.wav').userDisconnected], ['needs-reconnect', true]);
  assert.strictEqual(again.tracks[0].file, undefined);
  assert.strictEqual(await db.loadFileHandle(b.id), null);
  assert.strictEqual(rows.get('t.mp3').availability, 'ready', 'songs of other folders are untouched');

  const status = await db.getLibraryStatus();
  same([status.folderCount, status.hasSavedFolder, status.trackCounts.missing, status.trackCounts.needsReconnect], [2, true, 1, 1]);
  assert.strictEqual((await db.loadLibraryMemory()).folderCount, 2);
  same(await db.removeMusicFolder(second.id), { removed: 1 });
  same(created, [], 'the file input is never used with a directory picker');
});

test('with a directory picker a cancelled or empty pick never falls back to the file input', async () => {
  const abort = Object.assign(new Error('The user aborted a request.'), { name: 'AbortError' });
  const cases = [
    [() => { throw abort; }, 'AbortError', 'The user aborted a request.'],
    [() => null, 'AbortError', 'Folder selection was cancelled.'],
    [() => { throw new TypeError('picker broke'); }, 'AbortError', 'Folder selection was cancelled.'],
    [() => new DirHandle('Locked', {}, 'denied'), 'NotAllowedError', 'Folder access was not allowed. Click Allow, then try again.'],
  ];
  for (const [pick, name, message] of cases) {
    const { db, created } = folderContext(pick);
    await assert.rejects(db.addMusicFolder(), (e) => e.name === name && e.message === message);
    same(created, []);
    same(await db.listFolderRows(), []);
  }
  const { db } = folderContext(() => new DirHandle('Music', { 'x.mp3': song('x.mp3') }));
  const answers = ['again', 'cancel'];
  await assert.rejects(db.addMusicFolder('', { preview: async (s) => { assert.strictEqual(s.songs, 1); return answers.shift(); } }),
    (e) => e.name === 'AbortError' && e.message === 'Folder selection was cancelled.');
  same(answers, []);
});

test('folder names and summaries', async () => {
  for (const [label, picked, expected] of [['', 'Untitled Folder', 'Music folder'], ['untitled folder', 'Disco', 'Disco'], [' My Set ', 'x', 'My Set'], ['', '', 'Music folder']]) {
    const { db } = folderContext(() => new DirHandle(picked, {}));
    assert.strictEqual((await db.addMusicFolder(label)).name, expected, JSON.stringify([label, picked]));
  }
  const { db } = storeContext();
  const s = await db.summarizeDirectoryHandle(new DirHandle('Root', { 'track10.mp3': song('a'), 'track9.mp3': song('b'), 'cover.jpg': song('c'), Disc2: { 'x.flac': song('x') }, disc1: {} }));
  same(s.rows.map((r) => [r.path, r.kind, r.depth, r.songs === undefined ? r.audio : r.songs]), [
    ['disc1', 'folder', 0, 0], ['Disc2', 'folder', 0, 1], ['Disc2/x.flac', 'file', 1, true],
    ['cover.jpg', 'file', 0, false], ['track9.mp3', 'file', 0, true], ['track10.mp3', 'file', 0, true]]);
  same([s.songs, s.others, s.folders, s.truncated], [3, 1, 2, false]);
  const many = {};
  for (let i = 0; i < 3001; i++) many['s' + i + '.mp3'] = song('s');
  const big = await db.summarizeDirectoryHandle(new DirHandle('Big', many));
  same([big.rows.length, big.songs, big.truncated], [3000, 3001, true]);
});

test('a folder picked through a file input keeps paths without the folder name and no handles', async () => {
  const { db } = storeContext();
  const files = [['Crate/a.mp3', [1]], ['Crate/deep\\b.wav', [2]], ['Crate/readme.txt', [3]]].map(([p, b]) => {
    const f = song(p.split('/').pop(), b);
    Object.defineProperty(f, 'webkitRelativePath', { value: p });
    return f;
  });
  const tracks = await db.indexFileList(files, { folderId: 'music-root' });
  same(tracks.map((t) => [t.relativePath, t.handleKind]), [['a.mp3', 'directory-file'], ['deep/b.wav', 'directory-file']]);
  same(await db.getAll('fileHandles'), []);
});

test('playlists keep order, skip duplicates and lose their items with them', async () => {
  const { db } = storeContext();
  const a = await db.createPlaylist('  Warm up  ');
  const b = await db.createPlaylist('x'.repeat(200));
  const c = await db.createPlaylist('   ');
  same([a.name, b.name.length, c.name], ['Warm up', 120, 'Untitled playlist']);
  assert.match(a.id, /^pl_[0-9a-z]+_[0-9a-f]{6}$/);
  for (const t of ['t_1', 't_2', 't_1', 't_3']) await db.addTrackToPlaylist(a.id, t);
  same(await db.getPlaylistTrackIds(a.id), ['t_1', 't_2', 't_3']);
  await db.removeTrackFromPlaylist(a.id, 't_2');
  same(await db.getPlaylistTrackIds(a.id), ['t_1', 't_3']);
  same((await db.listPlaylists()).map((p) => [p.id, p.itemCount]), [[a.id, 2], [b.id, 0], [c.id, 0]]);
  await db.renamePlaylist(a.id, 'Peak');
  await db.deletePlaylist(a.id);
  same((await db.getAll('playlistItems')).length, 0);
  await assert.rejects(db.addTrackToPlaylist(a.id, 't_1'));
});

test('crates hold references only and are seeded once', async () => {
  const { db } = storeContext();
  const refs = [
    ['t_abc_1f', true], ['t_with/slash', true], ['pl_x\\y', true], ['music/a.mp3', false], ['C:\\songs\\a.mp3', false],
    ['', false], ['   ', false], ['d_' + 'f'.repeat(64), true], ['x'.repeat(129), false], [42, false], [null, false],
  ];
  for (const [ref, ok] of refs) assert.strictEqual(db.isValidCrateRef(ref), ok, String(ref));
  // Rows written by older code with bad references are cleaned on read.
  await db.put('crates', { id: 'cr_old', name: 'Old', trackIds: ['t_1', '../etc/passwd', 't_1', 7], playlistIds: ['pl_9', 'a/b'], createdAt: 1 });
  same(await db.getCrate('cr_old').then((c) => [c.trackIds, c.playlistIds]), [['t_1'], ['pl_9']]);

  const first = await db.ensureDefaultCrates();
  same(first.map((c) => c.name), ['Old'], 'no examples while a crate exists');
  await db.clearStore('crates');
  same((await db.ensureDefaultCrates()).map((c) => c.name), [], 'the seed setting was written either way');
  const fresh = storeContext().db;
  same((await fresh.ensureDefaultCrates()).map((c) => c.name), ['My Favorites', 'Wedding Music', 'Old School R&B', 'Hip-Hop']);

  const pl = await db.createPlaylist('Set');
  await db.addTrackToPlaylist(pl.id, 't_2');
  await db.addTrackToPlaylist(pl.id, 't_1');
  const crate = await db.createCrate('Mix');
  await db.addTrackToCrate(crate.id, 't_1');
  await db.addTrackToCrate(crate.id, 'a/b.mp3');
  await db.addPlaylistToCrate(crate.id, pl.id);
  same(await db.getCrateTrackIds(crate.id), ['t_1', 't_2']);
  const listed = (await db.listCrates()).find((c) => c.id === crate.id);
  same([listed.trackCount, listed.playlistCount], [1, 1]);
  const smart = await db.createSmartCrate('', { bpmMin: 120 });
  same([smart.name, smart.smart, smart.rules.bpmMin], ['Smart crate', true, 120]);
  await assert.rejects(db.addTrackToCrate(smart.id, 't_1'));
  same((await db.getCrate(smart.id)).trackIds, []);
});

test('deleting a song removes every row of it and keeps other songs; clearing history keeps folders, crates and settings', async () => {
  const { db } = storeContext();
  for (const id of ['t_a', 't_b']) {
    await db.persistTrackMetadata([{ id, name: id, fingerprint: { name: id, size: 1, lastModified: 1, type: '', headSha256: '' } }]);
    for (const s of ['cuePoints', 'savedLoops', 'beatGrids', 'waveformCache']) await db.put(s, { id });
    await db.putBpmAnalysis({ trackId: id, bpm: 124 });
  }
  const pl = await db.createPlaylist('P');
  await db.addTrackToPlaylist(pl.id, 't_a');
  await db.addTrackToPlaylist(pl.id, 't_b');
  const crate = await db.createCrate('C');
  await db.addTrackToCrate(crate.id, 't_a');
  await db.deleteTrackFromLibrary('t_a');
  for (const s of ['tracks', 'trackFingerprints', 'bpmAnalysis', 'cuePoints', 'savedLoops', 'beatGrids', 'waveformCache']) {
    const key = s === 'trackFingerprints' ? 'trackId' : 'id';
    same((await db.getAll(s)).map((r) => r[key]), ['t_b'], s);
  }
  same(await db.getPlaylistTrackIds(pl.id), ['t_b']);
  same((await db.getCrate(crate.id)).trackIds, []);

  await db.saveMusicDirectoryHandle(null, { id: 'music-root', label: 'Music' });
  await db.saveUiSettings({ theme: 'dark' });
  await db.clearLibraryHistory();
  for (const s of ['tracks', 'playlists', 'playlistItems', 'trackFingerprints']) assert.strictEqual((await db.getAll(s)).length, 0, s);
  assert.strictEqual((await db.listFolderRows()).length, 1);
  assert.strictEqual((await db.listCrates()).length, 1);
  assert.strictEqual((await db.loadUiSettings()).theme, 'dark');
});

test('analysis rows need a track id and keep fields other writers gave', async () => {
  const { db } = storeContext();
  assert.throws(() => db.buildBpmAnalysisRecord({ bpm: 120 }), (e) => e.name === 'DataError' && e.message === 'bpmAnalysis requires trackId');
  await assert.rejects(db.putBpmAnalysis({}), { name: 'DataError' });
  await db.putBpmAnalysis({ trackId: 't_1', bpm: 120, manualBpmOverride: 121, junk: 'dropped' });
  await db.putBpmAnalysis({ id: 't_1', keyText: '8A' });
  await db.putBpmAnalysis({ trackId: 't_1', bpm: 119.8, confidence: 0.9 });
  const row = await db.get('bpmAnalysis', 't_1');
  same([row.id, row.trackId, row.bpm, row.manualBpmOverride, row.keyText, row.confidence, row.junk], ['t_1', 't_1', 119.8, 121, '8A', 0.9, undefined]);

  const decks = [{ id: 'deck1', loaded: true, trackId: 't_1' }, { id: 'deck2', loaded: false, trackId: 't_2' }];
  const cases = [
    ['t_1', {}, false],
    ['t_2', {}, true],
    ['t_3', {}, true],
    ['t_1', { deck1: { aborted: true } }, true],
    ['t_1', { deck1: { trackId: 't_9' } }, true],
    ['t_1', { deck1: { trackId: 't_1' } }, false],
  ];
  for (const [id, snaps, stale] of cases) {
    assert.strictEqual(db.isStaleBpmAnalysisWrite(id, { decks, getReconnectSnap: (d) => snaps[d] || null }), stale, JSON.stringify([id, snaps]));
  }
});

test('UI settings merge, and a scoped write also writes the shared row', async () => {
  const { db } = storeContext();
  await db.saveUiSettings({ theme: 'a', uiScale: 1 });
  await db.saveUiSettings({ theme: 'b' }, 'u1');
  same([(await db.loadUiSettings('u1')).theme, (await db.loadUiSettings('u1')).uiScale], ['b', 1]);
  assert.strictEqual((await db.loadUiSettings()).theme, 'b');
  assert.strictEqual((await db.loadUiSettings('nobody')).theme, 'b', 'an unknown user falls back to the shared row');
  await db.saveFavoriteTrackIds(Array.from({ length: 5005 }, (_, i) => 't_' + i));
  assert.strictEqual((await db.loadFavoriteTrackIds()).length, 5000);
});

test('storage failures reject with the IndexedDB error or count as empty', async () => {
  const broken = { open() { const r = {}; setTimeout(() => { r.error = Object.assign(new Error('quota'), { name: 'QuotaExceededError' }); r.onerror && r.onerror(); }, 0); return r; } };
  // A newer build left the database at a later version: this page cannot open it.
  const newer = new IDBFactory();
  await new Promise((resolve) => { const r = newer.open('VantzTolveOnlineDB', 2); r.onsuccess = () => { r.result.close(); resolve(); }; });
  const cases = [['no IndexedDB', null, 'IndexedDB open failed'], ['open fails', broken, 'quota'], ['newer version', newer, 'VersionError']];
  for (const [what, factory, message] of cases) {
    const { db } = storeContext({ indexedDB: factory });
    await assert.rejects(db.getAll('tracks'), (e) => e.message === message || e.name === message, what);
    await assert.rejects(db.persistTrackMetadata([{ id: 't_1' }]), what);
    const status = await db.getLibraryStatus();
    same([status.folderCount, status.trackCounts.total, status.permission], [0, 0, 'none'], what);
    assert.strictEqual(await db.migrateLegacySession('u'), null, what);
    assert.strictEqual(await db.resolveTrackFile({ id: 't_1' }), null, what);
  }
  // A throw inside a transaction rolls back what it wrote.
  const { db } = storeContext();
  await assert.rejects(db.persistTrackMetadata([{ id: 't_ok' }, { id: 't_bad', get name() { throw new Error('bad row'); } }]), /bad row/);
  same(await db.getAll('tracks'), []);
});

test('a workspace save writes the recovery row even when a song fails, and mirrors a scrubbed copy', async () => {
  let answer = { status: 200, body: { revision: 4, updatedAt: 111 } };
  const { db, session, sync, calls } = storeContext({ net: async () => answer });
  const badFile = { name: 'x.mp3', size: 3, slice() { throw new Error('gone'); } };
  const tracks = [
    { id: 't_ok', name: 'Ok', file: song('ok.mp3'), handle: { kind: 'file', name: 'ok.mp3' }, token: 'secret' },
    { id: 't_bad', name: 'Bad', get file() { throw new Error('broken track'); } },
    { id: 't_dir', name: 'Folder song', source: 'directory' },
    { id: 't_pin', name: 'Pinned folder song', source: 'directory', forcePersist: true },
    { id: 't_cut', name: 'Quiet', file: badFile },
  ];
  await session.saveSession('u1', { tracks, state: { deckCount: 2, nested: { password: 'p', keep: 1 } } });
  const rec = await db.loadSessionRecovery('u1');
  same(Array.from(rec.trackIds), ['t_ok', 't_bad', 't_dir', 't_pin', 't_cut']);
  same([rec.state.deckCount, rec.accountRevision, rec.privacy], [2, 4, 'metadata-only']);
  assert.ok((await db.get('settings', 'user:u1')).lastSessionAt > 0);
  const ids = (await db.getAll('tracks')).map((t) => t.id).sort();
  same(ids, ['t_cut', 't_ok', 't_pin']);
  assert.ok(await db.loadFileHandle('t_ok'));
  const put = calls.find((c) => c.method === 'PUT');
  const body = JSON.parse(put.body);
  assert.strictEqual(put.url, '/api/dj/workspace');
  assert.ok(put.keepalive);
  same([body.schemaVersion, body.state.nested, body.tracks.length], [1, { keep: 1 }, 5]);
  assert.ok(!/secret|"file"|"handle"|"token"/.test(put.body), put.body);
  same(Object.keys(body.tracks[0]).sort(), ['id', 'name']);
  assert.strictEqual(sync.status().state, 'synced');

  // Signed out: the status says so and saves pause for five minutes.
  answer = { status: 401, body: { error: 'Sign in' } };
  await session.saveSession('u1', { tracks: [], state: {} });
  assert.strictEqual(sync.status().state, 'signed-out');
  const puts = calls.filter((c) => c.method === 'PUT').length;
  await session.saveSession('u1', { tracks: [], state: {} });
  assert.strictEqual(calls.filter((c) => c.method === 'PUT').length, puts);
});

test('a song deleted while a save writes its songs stays deleted', async () => {
  const { db, session } = storeContext({ net: async () => ({ body: { revision: 1 } }) });
  const b = { id: 't_b', name: 'B', file: song('b.mp3') };
  await session.saveSession('u1', { tracks: [{ id: 't_a', name: 'A', file: song('a.mp3') }, b], state: {} });
  same((await db.getAll('tracks')).map((t) => t.id).sort(), ['t_a', 't_b']);
  // The DJ deletes B while the next save, which read its list before, is on A.
  const deletingB = { name: 'a.mp3', size: 4, lastModified: 1000, type: 'audio/wav',
    slice: () => ({ arrayBuffer: async () => { await db.deleteTrackFromLibrary('t_b'); return new ArrayBuffer(4); } }) };
  await session.saveSession('u1', { tracks: [{ id: 't_a', name: 'A', file: deletingB }, b], state: {} });
  same((await db.getAll('tracks')).map((t) => t.id), ['t_a']);
  // A save that read its list before the studio let go of the song.
  await session.saveSession('u1', { tracks: [b], state: {} });
  same((await db.getAll('tracks')).map((t) => t.id), ['t_a']);
  // Added again, it is saved again.
  await db.persistTrackMetadata([b]);
  await session.saveSession('u1', { tracks: [b], state: {} });
  same((await db.getAll('tracks')).map((t) => t.id).sort(), ['t_a', 't_b']);
});

test('the account mirror refuses copies that are too big and never throws', async () => {
  const cases = [
    ['too many songs', { tracks: Array.from({ length: 2001 }, (_, i) => ({ id: 't_' + i })) }, 'device-only', 'Too many remembered tracks for account sync', 0],
    ['too large', { tracks: [], state: { blob2: 'x'.repeat(850 * 1024) } }, 'device-only', 'Remembered library metadata is too large for account sync', 0],
    ['network down', { tracks: [] }, 'offline', 'offline', 1],
  ];
  for (const [what, payload, state, error, fetches] of cases) {
    const { sync, calls } = storeContext();
    assert.strictEqual(await sync.save(payload), null, what);
    same([sync.status().state, sync.status().lastError, calls.length], [state, error, fetches], what);
  }
  const { sync } = storeContext();
  const built = sync.buildAccountWorkspace({ tracks: [{ id: 't', name: 'n', file: {}, cloudFileId: 'c', extra: 1 }], state: { a: [{ Handle: 1, b: 2 }] } });
  same([built.workspace.tracks[0], built.workspace.state.a[0]], [{ id: 't', name: 'n', cloudFileId: 'c' }, { b: 2 }]);
});

// A newer account copy replaces: a song it does not list was removed on
// another device and leaves this one with its fingerprint, analysis, cue
// points, loops, grid and waveform; the cue points, loops and analysis of the
// songs it lists are the copy's. Folder songs are this device's own.
test('loading the workspace imports a newer account copy in place of the songs, cue points, loops and analysis here', async () => {
  let workspace = null;
  const { db, session, sync } = storeContext({ net: async (url, init) => ((init.method || 'GET') === 'GET' ? { body: { workspace } } : { body: { revision: 7 } }) });
  // This device: a song removed elsewhere, a song the copy keeps, a folder song.
  const gone = 't_gone';
  await db.persistTrackMetadata([{ id: gone, name: 'Removed elsewhere', availability: 'ready' },
    { id: 't_web', name: 'Web song', availability: 'ready' },
    { id: 't_dir', name: 'Folder song', source: 'directory', directoryHandleId: 'music-root', relativePath: 'f.mp3', availability: 'ready' }]);
  await db.put('trackFingerprints', { trackId: gone, name: 'Removed elsewhere', size: 4 });
  for (const store of ['cuePoints', 'savedLoops', 'beatGrids', 'waveformCache']) await db.put(store, { id: gone, here: true });
  await db.putBpmAnalysis({ trackId: gone, bpm: 128 });
  await db.putBpmAnalysis({ trackId: 't_web', bpm: 90, manualBpmOverride: 91 });
  await db.put('cuePoints', { id: 't_web', cues: [1, 2, 3] });
  await db.put('savedLoops', { id: 't_web', loops: [[1, 2]] });
  await db.createPlaylist('Local list');
  await db.saveSessionRecovery('u1', { state: { deckCount: 2 }, trackIds: [] });
  const local = await db.loadSessionRecovery('u1');

  const cases = [
    ['no copy', null, 'device'],
    ['older copy', { revision: 3, updatedAt: local.updatedAt - 10, state: {}, tracks: [] }, 'device'],
    ['a tie keeps the device copy', { revision: 3, updatedAt: local.updatedAt, state: {}, tracks: [] }, 'device'],
  ];
  for (const [what, ws, source] of cases) {
    workspace = ws;
    assert.strictEqual((await session.loadSession('u1')).source, source, what);
  }
  assert.ok(await db.get('tracks', gone), 'a copy that is not newer removes nothing');
  workspace = { revision: 5, updatedAt: Date.now() + 1000, savedAt: 1, state: { deckCount: 4, accountLibrary: {
    playlists: [{ id: 'pl_acc', name: 'From account', createdAt: 1 }], playlistItems: [{ id: 'pli_1', playlistId: 'pl_acc', trackId: 't_web', position: 0 }],
    crates: [], bpmAnalysis: [{ id: 't_web', trackId: 't_web', bpm: 92 }], cuePoints: [{ id: 't_web', cues: [4] }], savedLoops: [],
    favoriteTrackIds: ['t_web'] } },
  tracks: [{ id: 't_web', name: 'Web song (account)', availability: 'ready' }] };
  const res = await session.loadSession('u1');
  same([res.source, res.state.deckCount, sync.status().source], ['account', 4, 'account']);
  const rows = new Map((await db.getAll('tracks')).map((r) => [r.id, r]));
  same([...rows.keys()].sort(), ['t_dir', 't_web']);
  same(res.tracks.map((t) => t.id).sort(), ['t_dir', 't_web'], 'the studio is given no removed song');
  for (const store of ['trackFingerprints', 'bpmAnalysis', 'cuePoints', 'savedLoops', 'beatGrids', 'waveformCache']) {
    assert.strictEqual(await db.get(store, gone), null, store + ' of the removed song');
  }
  same([rows.get('t_web').name, rows.get('t_web').availability], ['Web song (account)', 'needs-reconnect']);
  same([await db.get('bpmAnalysis', 't_web'), await db.get('cuePoints', 't_web'), await db.get('savedLoops', 't_web')],
    [{ id: 't_web', trackId: 't_web', bpm: 92 }, { id: 't_web', cues: [4] }, null], 'the copy\'s rows, not merged with these');
  same((await db.listPlaylists()).map((p) => p.name), ['From account']);
  same(await db.loadFavoriteTrackIds(), ['t_web']);
  assert.strictEqual((await db.loadSessionRecovery('u1')).accountRevision, 5);

  // The same revision again is reconciled: nothing is imported twice.
  await db.createPlaylist('Made since');
  workspace = { ...workspace, updatedAt: Date.now() + 5000 };
  assert.strictEqual((await session.loadSession('u1')).source, 'device');
  assert.strictEqual((await db.listPlaylists()).length, 2);
});

test('loading the workspace decides availability without reading songs', async () => {
  const { db, session } = storeContext();
  await db.saveMusicDirectoryHandle(null, { id: 'music-root', label: 'Input folder' });
  await db.persistTrackMetadata([
    { id: 't_in', source: 'directory', directoryHandleId: 'music-root', relativePath: 'a.mp3', handleKind: 'directory-file', availability: 'ready' },
    { id: 't_gone', source: 'directory', directoryHandleId: 'folder-x', relativePath: 'b.mp3', availability: 'missing' },
    { id: 't_cloud', source: 'cloud-gdrive', cloudFileId: 'g1', availability: 'ready' },
    { id: 't_plain', availability: 'ready' },
    { id: 't_off', availability: 'ready', userDisconnected: true },
  ]);
  const res = await session.loadSession('local');
  const got = Object.fromEntries(res.tracks.map((t) => [t.id, t.availability]));
  same(got, { t_in: 'needs-reconnect', t_gone: 'missing', t_cloud: 'ready', t_plain: 'needs-reconnect', t_off: 'needs-reconnect' });
  assert.ok(res.tracks.every((t) => t.blob === null));
  assert.strictEqual((await db.get('tracks', 't_in')).availability, 'needs-reconnect', 'an input-only folder song is rewritten');
  assert.strictEqual((await db.get('tracks', 't_plain')).availability, 'ready', 'other rows are not rewritten');
});

test('an empty store reads the legacy per-user database once', async () => {
  const indexedDB = new IDBFactory();
  await new Promise((resolve, reject) => {
    const req = indexedDB.open('vantz-online-session-dj_vantz@example.com', 1);
    req.onupgradeneeded = () => {
      req.result.createObjectStore('tracks', { keyPath: 'id' }).put({ id: 'old1', name: 'Old song' });
      req.result.createObjectStore('meta').put({ state: { deckCount: 4 } }, 'session');
    };
    req.onsuccess = () => { req.result.close(); resolve(); };
    req.onerror = () => reject(req.error);
  });
  const { session } = storeContext({ indexedDB });
  const res = await session.loadSession('DJ Vantz@Example.com');
  same([res.tracks.map((t) => [t.id, t.source]), res.state.deckCount], [[['old1', 'legacy-blob']], 4]);
  const none = await storeContext({ indexedDB }).session.loadSession('someone-else');
  same(none.tracks, []);
});

test('resolving a song: what is in hand, its own handle, its folder path; a failure marks it for reconnecting unless silent', async () => {
  const { db } = storeContext();
  const inHand = song('hand.wav');
  const folder = new DirHandle('Music', { deep: { 'path.wav': song('path.wav') } });
  const locked = new DirHandle('Locked', { 'x.wav': song('x.wav') }, 'denied');
  const cases = [
    ['file in hand', { id: 't_1', file: inHand }, {}, 'hand.wav'],
    ['disconnected', { id: 't_2', file: inHand, userDisconnected: true }, {}, null],
    ['disconnected, forced', { id: 't_3', file: inHand, userDisconnected: true }, { force: true }, 'hand.wav'],
    ['own handle', { id: 't_4', handle: new FileHandle(song('own.wav')) }, {}, 'own.wav'],
    ['folder path', { id: 't_5', relativePath: 'deep\\path.wav' }, { dirHandle: folder }, 'path.wav'],
    ['folder refused', { id: 't_6', relativePath: 'x.wav' }, { dirHandle: locked }, null],
    ['nothing to read', { id: 't_7' }, {}, null],
    ['silent and refused', { id: 't_8', relativePath: 'x.wav' }, { dirHandle: locked, silent: true }, null],
  ];
  for (const [, track] of cases) await db.persistTrackMetadata([{ ...track, file: undefined, handle: undefined, availability: 'ready' }]);
  for (const [what, track, opts, name] of cases) {
    const file = await db.resolveTrackFile(track, opts);
    assert.strictEqual(file ? file.name : null, name, what);
  }
  const avail = Object.fromEntries((await db.getAll('tracks')).map((r) => [r.id, r.availability]));
  same([avail.t_6, avail.t_7, avail.t_8, avail.t_5], ['needs-reconnect', 'needs-reconnect', 'ready', 'ready']);

  await assert.rejects(db.scanFolderHandleAndRestore({ kind: 'file' }, 'music-root'), (e) => e.code === 'invalid-handle' && e.message === 'Invalid directory handle');
  await assert.rejects(db.scanFolderHandleAndRestore(new DirHandle('P', {}, 'prompt'), 'music-root'),
    (e) => e.code === 'permission-not-granted' && e.message === 'Folder permission is not granted');
  same((await db.scanFolderHandleAndRestore(folder, 'music-root')).map((t) => t.relativePath), ['deep/path.wav']);
  assert.strictEqual(await db.grantSavedFolderAccess([folder, locked, new DirHandle('Q', {}, 'prompt')]), 1);
});
