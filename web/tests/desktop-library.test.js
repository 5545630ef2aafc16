'use strict';
// The library bridge's logic: rows as studio tracks, redecorating in chunks
// the tracks route answers, drops, waveforms, the scan texts.
const test = require('node:test');
const assert = require('node:assert');
const { desktopPage, settle } = require('./support/desktop-page');

const FILES = ['online/desktop/platform.js', 'online/desktop/library-bridge.js'];

// A fresh class per page: the bridge wraps the prototype once.
const makeStudioClass = () => class FakeStudio {
  constructor() { this.libraryTracks = []; this.prepareTracks = []; this.statusMsg = ''; this.engine = { deck: () => null, emit() {}, snapshot: () => ({ decks: {} }) }; this.rec = { state: 'idle' }; this.loads = []; }
  async loadTrackToDeck(track, deckId) { this.loads.push([track.id, deckId]); return true; }
  _resolveLibraryFile() { return null; }
  knownGridOf() { return null; }
  _persistBpmAnalysis() {}
  _onDeckKey() {}
  async restoreSession() { return true; }
  renderLibraryConsoleBrowser() {}
  _libraryChanged() { this.changes = (this.changes || 0) + 1; }
};

// A document that records the bridge's listeners and answers no query.
function fakeDocument() {
  const listeners = {};
  const doc = {
    listeners,
    addEventListener: (type, fn) => { (listeners[type] = listeners[type] || []).push(fn); },
    querySelector: () => null,
    querySelectorAll: () => [],
    getElementById: () => null,
    confirms: [],
    defaultView: { confirm: (text) => { doc.confirms.push(text); return true; } },
    dispatch: (type, e) => (listeners[type] || []).forEach((fn) => fn({ preventDefault() {}, stopPropagation() {}, ...e })),
  };
  return doc;
}

// An element for delegated clicks: `closest` matches attribute selectors on itself.
function fakeTarget(doc, attrs) {
  const t = {
    ownerDocument: doc,
    id: '',
    getAttribute: (k) => (k in attrs ? String(attrs[k]) : null),
    closest: (sel) => {
      const parts = [...sel.matchAll(/\[([\w-]+)(?:="([^"]*)")?\]/g)];
      return parts.length && parts.every(([, k, v]) => k in attrs && (v === undefined || String(attrs[k]) === v)) ? t : null;
    },
  };
  return t;
}

function setup(routes = {}, globals = {}) {
  const FakeStudio = makeStudioClass();
  const studio = new FakeStudio();
  const page = desktopPage(FILES, {
    routes: { 'GET /__desktop/library/status': () => ({ rev: 1, scan: { state: 'idle' }, folders: [], tracks: { total: 0 } }), ...routes },
    globals: { VantzStudioController: FakeStudio, __vantzStudio: studio, File: class { constructor(parts, name, o) { this.name = name; this.type = o.type; this.lastModified = o.lastModified; } }, ...globals },
  });
  return { page, studio, L: page.ctx.VantzDesktopLibrary, I: page.ctx.VantzDesktopLibrary._internal };
}

const row = (id, extra = {}) => ({ id, title: '', fileName: id + '.mp3', fileSize: 10, mtimeMs: 5, relPath: 'a/' + id + '.mp3', available: true, playable: true, ...extra });

test('a library row becomes a studio track that can load only when it can play now', () => {
  const { I, L } = setup();
  const t = I.applyRow({ id: 'd_1', key: '8A' }, row('d_1', { artist: '', bpm: 124, durationMs: 61000 }));
  assert.strictEqual(t.name, 'd_1');
  assert.strictEqual(t.artist, null);
  assert.strictEqual(t.key, '8A');
  assert.strictEqual(t.bpm, 124);
  assert.strictEqual(t.durationSec, 61);
  assert.strictEqual(t.availability, 'ready');
  assert.deepStrictEqual({ ...t.handle }, { kind: 'file', desktop: true });
  const gone = I.applyRow({ id: 'd_2' }, row('d_2', { available: false, status: 'missing' }));
  assert.strictEqual(gone.availability, 'missing');
  assert.strictEqual(gone.handle, null);
  const cloudy = I.applyRow({ id: 'd_3' }, row('d_3', { cloud: { offline: false, local: false, label: 'Dropbox' } }));
  assert.strictEqual(cloudy.relativePath, 'Dropbox');
  L.cloud.online = false;
  assert.strictEqual(I.applyRow({ id: 'd_3' }, row('d_3', { cloud: { offline: false, local: false, label: 'Dropbox' } })).availability, 'missing');
  assert.strictEqual(L.cloudState(row('x', { cloud: { offline: true, local: true } })), 'offline');
  assert.strictEqual(L.cloudState(row('x', { cloud: { offline: true, local: false } })), 'saving');
  assert.strictEqual(L.cloudState(row('x', { cloud: { offline: false } })), 'internet');
});

test('redecorate asks for every desktop track in chunks of 2000 and marks the removed ones missing', async () => {
  const asked = [];
  const { studio, L } = setup({ 'POST /__desktop/library/tracks': (body) => { asked.push(body.ids.length); return { tracks: body.ids.filter((id) => id !== 'd_7').map((id) => row(id)) }; } });
  await settle();
  for (let i = 0; i < 4500; i++) studio.libraryTracks.push({ id: 'd_' + i.toString(16), availability: 'ready' });
  studio.libraryTracks.push({ id: 'local-1', availability: 'ready' });
  await L.redecorate();
  assert.deepStrictEqual(asked, [2000, 2000, 500]);
  const t7 = studio.libraryTracks.find((t) => t.id === 'd_7');
  assert.strictEqual(t7.availability, 'missing');
  assert.strictEqual(studio.libraryTracks.find((t) => t.id === 'd_8').source, 'desktop');
  assert.strictEqual(studio.libraryTracks.find((t) => t.id === 'local-1').source, undefined);
  assert.ok(studio.changes > 0, 'the songs changed in place are announced to the deck song menus');
});

test('dropped entries: folders one by one, then every song in one request; decks take one song', async () => {
  let paths = [];
  const adds = [];
  const { page, studio, L, I } = setup({
    'GET /__desktop/paths/': () => ({ paths }),
    'POST /__desktop/library/folders/add': (b) => { adds.push(['folder', b.path]); return { mode: 'folder' }; },
    'POST /__desktop/library/files/add': (b) => { adds.push(['files', b.paths]); return { tracks: b.paths.map((p, i) => row('d_a' + i, { fileName: p, playable: !p.endsWith('.wma') })) }; },
  });
  page.requests.length = 0;
  // Paths are asked for under the request id posted with the files.
  const routes = (u) => u.startsWith('/__desktop/paths/');
  page.ctx.fetch = ((orig) => (url, init) => orig(routes(String(url)) ? '/__desktop/paths/' : url, init))(page.ctx.fetch);

  paths = [{ path: '/m/A', isDir: true }, { path: '/m/B', isDir: true }, { path: '/m/C', isDir: true }, { path: '/m/x.MP3' }, { path: '/m/y.flac' }, { path: '/m/notes.txt' }];
  await L.handleDrop([{ name: 'A' }], [], null);
  assert.deepStrictEqual(adds, [['folder', '/m/A'], ['folder', '/m/B'], ['folder', '/m/C'], ['files', ['/m/x.MP3', '/m/y.flac']]]);
  const msg = page.posted.find((p) => p.text);
  assert.match(JSON.parse(msg.text).vantzPaths, /^p[0-9a-z]+$/);

  adds.length = 0;
  paths = [{ path: '/m/A', isDir: true }];
  await L.handleDrop([{ name: 'A' }], [], 'deck2');
  assert.deepStrictEqual(adds, []);
  assert.strictEqual(L.state.notice, 'Drop a song (not a folder) on a deck to load it.');

  paths = [{ path: '/m/song.wav' }];
  await L.handleDrop([{ name: 'song.wav' }], [], 'deck2');
  assert.deepStrictEqual(studio.loads, [['d_a0', 'deck2']]);

  // Nothing playable in the drop says so, on a deck too.
  paths = [{ path: '/m/cover.jpg' }];
  await L.handleDrop([{ name: 'cover.jpg' }], [], 'deck1');
  assert.strictEqual(L.state.notice, 'cover.jpg isn\'t a music file Vantz Tolve DJ can play.');

  paths = [{ path: '/m/readme.pdf' }];
  await L.handleDrop([{ name: 'readme.pdf' }], [], null);
  assert.strictEqual(L.state.notice, 'readme.pdf isn\'t a music file Vantz Tolve DJ can play.');
  const sorted = I.sortDropped([]);
  assert.deepStrictEqual([sorted.folders.length, sorted.songs.length, sorted.rejected], [0, 0, null]);
});

test('a waveform is taken only with 512 values in every list', () => {
  const { I } = setup();
  const w = (n) => ({ v: 1, peaks: new Array(512).fill(0), bandPeaks: { low: new Array(512).fill(0), mid: new Array(n).fill(0), high: new Array(512).fill(0) } });
  assert.strictEqual(I.validWave(w(512)), true);
  assert.strictEqual(I.validWave(w(511)), false);
  assert.strictEqual(I.validWave({ ...w(512), v: 2 }), false);
});

test('times ago and the access bar\'s scan texts', async () => {
  const { I, L } = setup();
  const now = 10_000_000_000;
  const cases = [[0, 'never'], [now - 30_000, 'just now'], [now - 5 * 60_000, '5 min ago'], [now - 3 * 3_600_000, '3 h ago'], [now - 3 * 86_400_000, '3 days ago']];
  for (const [at, want] of cases) assert.strictEqual(I.agoText(at, now), want);
  const folder = { id: 1, path: '/music', available: true };
  const texts = [
    [{ scan: { state: 'listing', rootId: 1, filesFound: 12 }, folders: [folder] }, 'Finding music in /music… 12 files'],
    [{ scan: { state: 'reading', rootId: 1, filesFound: 8, processed: 3 }, folders: [folder] }, 'Scanning /music · 3 of 8 (37%)'],
    [{ scan: { state: 'paused', rootId: 1, filesFound: 0, processed: 0 }, folders: [folder] }, 'Paused /music · 0 of 0 (0%)'],
    [{ scan: { state: 'idle' }, folders: [] }, 'No music folder yet — click Add Music Folder (your files stay where they are)'],
    [{ scan: { state: 'done' }, folders: [folder, { id: 2, path: '/usb', available: false }], tracks: { total: 5 } }, '2 folders · 5 songs · 1 drive unavailable'],
  ];
  for (const [status, want] of texts) { L.state.status = status; assert.strictEqual(I.accessText(), want); }
  L.state.status = { scan: { state: 'done', filesFound: 4, elapsedMs: 1500, added: 4, errors: 1, errorSamples: [{ path: '/m/bad.mp3', error: 'no audio' }] },
    folders: [{ id: 3, path: '/usb', available: false, volumeKind: 'removable', volumeLabel: 'STICK' }], tracks: { total: 4, withBpm: 1 }, formats: { playable: ['mp3', 'wav'] } };
  const html = I.foldersHtml(now);
  assert.match(html, /USB drive/);
  assert.match(html, /Drive unavailable<\/span> Plug in STICK — songs and settings are kept\./);
  assert.match(html, /data-desktop-act="rescan" data-folder="3" disabled/);
  assert.match(html, /Last scan finished: 4 files in 1\.5 s · 4 new · 0 changed · 0 moved · 0 missing · 1 errors/);
  assert.match(html, /\/m\/bad\.mp3 — no audio/);
  assert.match(html, /4 songs · 1 with BPM · plays MP3, WAV/);
});

test('loading a cloud song that cannot play now says why; a desktop song loads through the studio with its file', async () => {
  const { studio, L } = setup({ 'GET /__desktop/library/waveform/d_5': () => ({ status: 404, body: { error: 'none' } }) });
  L.cloud.online = false;
  const cloudRow = row('d_9', { title: 'Far Away', cloud: { offline: false, local: false, label: 'Dropbox' } });
  const t = L.ensureStudioTrack(cloudRow, false);
  assert.strictEqual(await studio.loadTrackToDeck(t, 'deck1'), false);
  assert.strictEqual(studio.statusMsg, '“Far Away” is in Dropbox: it needs the internet to play. Choose Available Offline while online to keep it on this PC.');
  L.cloud.online = true;
  const t5 = L.ensureStudioTrack(row('d_5', { title: 'Near' }), false);
  assert.strictEqual(await studio.loadTrackToDeck(t5, 'deck1'), true);
  assert.deepStrictEqual(studio.loads, [['d_5', 'deck1']]);
});

// A table host whose scroll box is made anew at every redraw, like innerHTML does.
function tableHost() {
  const host = {
    _html: '', box: null,
    classList: { add() {}, remove() {}, toggle() {} },
    getBoundingClientRect: () => ({ height: 300 }),
    querySelector: (sel) => (sel === '.vtd-lib-scroll' ? host.box : null),
  };
  Object.defineProperty(host, 'innerHTML', { get: () => host._html, set: (v) => { host._html = v; host.box = { scrollTop: 0 }; } });
  return host;
}

function catalogue(total, extra = () => ({})) {
  const searches = [];
  return {
    searches,
    routes: {
      'GET /__desktop/library/status': () => ({ rev: 1, scan: { state: 'idle' }, folders: [{ id: 1, path: '/m', available: true }], tracks: { total } }),
      'GET /__desktop/library/search': (_, url) => {
        const q = new URL(url, 'http://x').searchParams;
        searches.push([q.get('sort'), q.get('desc'), q.get('limit')]);
        const n = Math.min(total, Number(q.get('limit')));
        return { total, tookMs: 2.25, rows: Array.from({ length: n }, (_, i) => row('d_' + i.toString(16), { title: 'Song ' + i, ...extra(i) })) };
      },
    },
  };
}

async function showTable(studio, host) {
  studio.root = { querySelector: (sel) => (sel === '[data-el="lc-track-table"]' ? host : null), ownerDocument: null };
  studio.isLibraryConsoleLayoutSkin = () => true;
  studio.libraryView = 'all';
  studio.visible = ['deck1', 'deck2'];
  await settle();
  studio.renderLibraryConsoleBrowser();
  for (let i = 0; i < 5; i++) await settle();
}

test('the table shows 100 of a large catalogue, offers more once all fetched rows show, and marks the sort', async () => {
  const cat = catalogue(2500);
  const { studio, L } = setup(cat.routes);
  const host = tableHost();
  await showTable(studio, host);
  const count = (html) => (html.match(/<tr class="lc-track-row"/g) || []).length;
  assert.strictEqual(count(host.innerHTML), 100);
  assert.match(host.innerHTML, /Showing 100 of 2,500 — search to narrow down<\/div>/);
  L.state.shown = 400;
  studio.renderLibraryConsoleBrowser();
  assert.match(host.innerHTML, /Showing 400 of 2,500 — search to narrow down <button type="button" data-desktop-act="more">Show 400 more<\/button>/);
  assert.match(host.innerHTML, /title="Sort by Artist">Artist ▴/);
  assert.match(host.innerHTML, /data-desktop-load="deck2" data-id="d_0" title="Load to Deck 2">D2/);
  assert.deepStrictEqual(cat.searches, [['artist', '0', '400']]);
});

test('the Music Folders buttons name the folder by the id the status gives; an unknown folder sends nothing', async () => {
  const posts = [];
  const doc = fakeDocument();
  setup({
    'GET /__desktop/library/status': () => ({ rev: 1, scan: { state: 'idle' }, folders: [{ id: 3, path: '/usb/Sets', available: true }], tracks: { total: 0 } }),
    'POST /__desktop/library/folders/rescan': (b) => { posts.push(['rescan', b]); return { ok: true }; },
    'POST /__desktop/library/folders/remove': (b) => { posts.push(['remove', b]); return { ok: true }; },
  }, { document: doc });
  for (let i = 0; i < 3; i++) await settle();
  const click = async (attrs) => { doc.dispatch('click', { target: fakeTarget(doc, attrs) }); for (let i = 0; i < 3; i++) await settle(); };
  await click({ 'data-desktop-act': 'rescan', 'data-folder': '3' });
  await click({ 'data-desktop-act': 'remove', 'data-folder': '3' });
  // A rescan without a known id would rescan every folder.
  await click({ 'data-desktop-act': 'rescan', 'data-folder': '9' });
  assert.deepStrictEqual(posts, [['rescan', { id: 3 }], ['remove', { id: 3 }]]);
  assert.deepStrictEqual(doc.confirms, ['Remove /usb/Sets from your library?\n\nYour music files are not deleted.']);
});

test('analysis learned by the studio is kept natively: the override, the first beat or grid offset, the key', async () => {
  const posts = [];
  const { studio } = setup({ 'POST /__desktop/library/analysis/d_1': (b) => { posts.push(b); return { ok: true }; } });
  studio._persistBpmAnalysis({ trackId: 'd_1', bpm: 127.9, manualBpmOverride: 128, beatGridOffset: 0.25, confidence: 0.9, analysisVersion: 'v3' });
  studio._persistBpmAnalysis({ trackId: 'd_1', bpm: 126, firstBeatSeconds: 0.5, beatGridOffset: 0.25, confidence: 0.8, analysisVersion: 'v3' });
  studio._persistBpmAnalysis({ trackId: 'local-2', bpm: 90 });
  studio._onDeckKey({ trackId: 'd_1', key: '8A' });
  await settle();
  assert.deepStrictEqual(posts, [
    { bpm: 128, firstBeatSec: 0.25, confidence: 0.9, analysisVersion: 'v3' },
    { bpm: 126, firstBeatSec: 0.5, confidence: 0.8, analysisVersion: 'v3' },
    { key: '8A' },
  ]);
});

test('a library song from the last session is read once its row is known; background work never fetches a cloud song', async () => {
  const rows = { d_5: row('d_5', { title: 'Back' }), d_6: row('d_6', { cloud: { offline: false, local: false, label: 'Dropbox' } }) };
  const { page, studio } = setup({
    'POST /__desktop/library/tracks': (b) => ({ tracks: b.ids.filter((id) => rows[id]).map((id) => rows[id]) }),
    'GET /__desktop/media/d_5': () => ({}),
    'GET /__desktop/media/d_6': () => ({}),
  });
  await settle();
  // As the song store gives it back: no row, no handle.
  const saved = { id: 'd_5', name: 'Back', source: 'desktop', handleKind: 'desktop' };
  const file = await studio._resolveLibraryFile(saved);
  assert.strictEqual(file.name, 'd_5.mp3');
  assert.strictEqual(saved.availability, 'ready');
  const gone = { id: 'd_7', name: 'Gone' };
  assert.strictEqual(await studio._resolveLibraryFile(gone), null);
  assert.strictEqual(gone.availability, 'missing');
  assert.strictEqual(await studio._resolveLibraryFile({ id: 'd_6', name: 'Far' }), null);
  assert.ok(!page.requests.some((r) => r.url === '/__desktop/media/d_6'), 'a cloud song is not downloaded by background work');
});

test('restoring the session puts the rows back and loads the playlists and crates at once', async () => {
  const { studio } = setup();
  await settle();
  const loaded = [];
  studio.loadPlaylists = async () => { loaded.push('playlists'); };
  studio.loadCrates = async () => { loaded.push('crates'); };
  assert.strictEqual(await studio.restoreSession(), true);
  assert.deepStrictEqual(loaded.sort(), ['crates', 'playlists']);
});

test('songs picked in the folder picker that are not music add nothing and leave the Add music window open', async () => {
  const { studio } = setup({ 'POST /__desktop/library/folders/add': () => ({ mode: 'files', tracks: [] }) });
  await settle();
  let closed = 0;
  studio._setAddMusicModalOpen = () => { closed++; };
  await studio.connectMusicFolder();
  assert.strictEqual(studio.statusMsg, 'No music files to add');
  assert.strictEqual(closed, 0);
});

test('scrolling near the end appends the next 100 rows in place; a redraw of the same list keeps the scroll', async () => {
  const doc = fakeDocument();
  const cat = catalogue(2500);
  const { studio, L } = setup(cat.routes, { document: doc });
  const host = tableHost();
  await showTable(studio, host);
  const appended = [];
  const foot = { innerHTML: '' };
  const box = { classList: { contains: (c) => c === 'vtd-lib-scroll' }, scrollHeight: 5000, clientHeight: 400, scrollTop: 3900,
    querySelector: (sel) => (sel === 'tbody' ? { insertAdjacentHTML: (pos, html) => appended.push([pos, html]) } : null),
    parentNode: { querySelector: (sel) => (sel === '.vtd-lib-foot' ? foot : null) } };
  doc.dispatch('scroll', { target: box });
  assert.strictEqual(appended.length, 1);
  const nums = [...appended[0][1].matchAll(/<tr class="lc-track-row"[^>]*><td>(\d+)<\/td>/g)].map((m) => Number(m[1]));
  assert.deepStrictEqual([appended[0][0], nums.length, nums[0], nums[99]], ['beforeend', 100, 101, 200]);
  assert.strictEqual(foot.innerHTML, 'Showing 200 of 2,500 — search to narrow down');
  box.scrollTop = 100; // far from the end: nothing more
  doc.dispatch('scroll', { target: box });
  assert.strictEqual(appended.length, 1);

  host.box.scrollTop = 900;
  studio.renderLibraryConsoleBrowser();
  assert.strictEqual(host.box.scrollTop, 900);
  assert.strictEqual(L.state.shown, 200, 'a refresh of the same list keeps what was shown');
  L.state.sort = 'bpm';
  host.box.scrollTop = 900;
  studio.renderLibraryConsoleBrowser();
  assert.strictEqual(host.box.scrollTop, 0);
});

test('table rows: a cloud song\'s album cell holds only its chip; the headphone button toggles the preview and is lit while it plays', async () => {
  const toggled = [];
  const audio = { togglePreview: async (id) => { toggled.push(id); if (id === 'd_1') throw new Error('No headphone output'); }, preview: { status: () => ({ key: 'd_0', playing: true }) } };
  const doc = fakeDocument();
  const cat = catalogue(3, (i) => (i === 2 ? { cloud: { offline: false, local: false, label: 'Dropbox' } } : { album: 'LP' }));
  const { studio, L } = setup(cat.routes, { document: doc, VantzDesktopAudio: audio });
  const host = tableHost();
  await showTable(studio, host);
  const html = host.innerHTML;
  assert.match(html, /<td><span class="vtd-cloud-chip" data-vtd-cloud="internet">Internet Required<\/span><\/td>/);
  assert.match(html, /data-desktop-preview="1" data-id="d_0" title="Preview in headphones" class="is-on" aria-pressed="true">🎧/);
  assert.match(html, /data-desktop-preview="1" data-id="d_1" title="Preview in headphones">🎧/);
  doc.dispatch('click', { target: fakeTarget(doc, { 'data-desktop-preview': '1', 'data-id': 'd_1' }) });
  for (let i = 0; i < 3; i++) await settle();
  assert.deepStrictEqual(toggled, ['d_1']);
  assert.strictEqual(L.state.notice, 'No headphone output');
});

test('cloud chips on the studio\'s own rows: the Album cell (emptied without an album), else the name; once per state', async () => {
  const doc = fakeDocument();
  const { L } = setup({}, { document: doc });
  await settle();
  // An entry that keeps the chips put into it, so that it can be asked for them again.
  const entry = (tag, attrs, cells) => {
    const put = [];
    const slot = (name) => ({ textContent: name, insertAdjacentHTML: (pos, h) => put.push([name, h]) });
    const tds = Array.from({ length: cells }, (_, i) => slot('td' + i));
    const nameEl = slot('name');
    return {
      put, tds, tagName: tag,
      getAttribute: (k) => (k in attrs ? attrs[k] : null),
      querySelectorAll: (sel) => (sel === 'td' ? tds : []),
      querySelector: (sel) => {
        if (sel === '.vtd-cloud-chip') {
          const last = put[put.length - 1];
          return last ? { getAttribute: () => /data-vtd-cloud="(\w+)"/.exec(last[1])[1], remove: () => put.pop() } : null;
        }
        return nameEl;
      },
    };
  };
  const noAlbum = entry('TR', { 'data-id': 'd_a' }, 6);
  const withAlbum = entry('TR', { 'data-id': 'd_b' }, 6);
  const ql = entry('DIV', { 'data-ql-id': 'd_c' }, 0);
  const plain = entry('TR', { 'data-id': 'd_d' }, 6);
  doc.querySelectorAll = () => [noAlbum, withAlbum, ql, plain];
  L.ensureStudioTrack(row('d_a', { cloud: { offline: false, local: false, label: 'Dropbox' } }), false);
  L.ensureStudioTrack(row('d_b', { album: 'LP', cloud: { offline: true, local: false, label: 'OneDrive' } }), false);
  L.ensureStudioTrack(row('d_c', { cloud: { offline: true, local: true, label: 'Google Drive' } }), false);
  L.ensureStudioTrack(row('d_d'), false);
  L.labelStudioRows();
  assert.strictEqual(noAlbum.put.length, 0, 'nothing before the cloud facts are known');
  L.cloud.songs = 3;
  L.labelStudioRows();
  L.labelStudioRows();
  assert.deepStrictEqual(noAlbum.put.map((p) => p[0]), ['td4']);
  assert.strictEqual(noAlbum.tds[4].textContent, '');
  assert.match(noAlbum.put[0][1], /data-vtd-cloud="internet">Internet Required/);
  assert.deepStrictEqual(withAlbum.put.map((p) => p[0]), ['td4']);
  assert.strictEqual(withAlbum.tds[4].textContent, 'td4');
  assert.deepStrictEqual(ql.put.map((p) => p[0]), ['name']);
  assert.match(ql.put[0][1], /Available Offline/);
  assert.strictEqual(plain.put.length, 0);
});

// The studio page in Chromium with a stand-in web view and library routes: the
// table in the real layout, its scroll, the studio's other views, the folder window.
test('the desktop table in the studio page', async (t) => {
  const { launch } = require('./support/browser');
  const { startStub } = require('./support/stub-server');
  const { GRANTED } = require('./support/studio-stub');
  const total = 1000;
  const songs = Array.from({ length: total }, (_, i) => row('d_' + (i + 1).toString(16), { title: 'Song ' + String(i).padStart(4, '0'), artist: 'A', durationMs: 60000 }));
  // The native library: a folder of 1,000 songs, or (rev 2) none at all.
  let lib = { rev: 1, total, folders: [{ id: 4, path: '/music', available: true, trackCount: total }] };
  const stub = await startStub({
    'GET /api/online/status': () => GRANTED,
    'GET /__desktop/library/status': () => ({ rev: lib.rev, scan: { state: 'idle' }, folders: lib.folders, tracks: { total: lib.total, withBpm: 0 }, formats: { playable: ['mp3'] } }),
    'GET /__desktop/library/search': (req) => {
      const limit = Number(new URL(req.url, 'http://x').searchParams.get('limit'));
      return { total: lib.total, tookMs: 1.5, rows: songs.slice(0, Math.min(limit, lib.total)) };
    },
    'POST /__desktop/library/tracks': (req, body) => ({ tracks: songs.filter((s) => JSON.parse(body).ids.includes(s.id)) }),
    'POST /__desktop/library/folders/rescan': () => ({ ok: true }),
  });
  const browser = await launch();
  t.after(async () => { await browser.close(); await stub.close(); });
  const page = await browser.newPage();
  await page.addInitScript(() => {
    window.chrome = { webview: { postMessage() {}, postMessageWithAdditionalObjects() {}, addEventListener() {}, removeEventListener() {} } };
  });
  await require('./support/first-run').skipFirstRun(page);
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(stub.origin + '/online/');
  const table = '[data-el="lc-track-table"]';
  await page.waitForFunction((sel) => document.querySelectorAll(sel + ' tr[data-desktop-row]').length === 100, table, { timeout: 15000 });
  assert.ok(await page.$eval(table, (el) => el.classList.contains('vtd-contained')), 'the layout gives the table its height');

  await t.test('scrolling to the end appends rows and keeps the place; a status refresh keeps it too', async () => {
    const before = await page.evaluate((sel) => {
      const sc = document.querySelector(sel + ' .vtd-lib-scroll');
      sc.scrollTop = sc.scrollHeight;
      return sc.scrollTop;
    }, table);
    assert.ok(before > 0, 'the table scrolls');
    await page.waitForFunction((sel) => document.querySelectorAll(sel + ' tr[data-desktop-row]').length === 200, table);
    await page.evaluate(() => VantzDesktopLibrary.rerender());
    const after = await page.evaluate((sel) => ({
      top: document.querySelector(sel + ' .vtd-lib-scroll').scrollTop,
      rows: document.querySelectorAll(sel + ' tr[data-desktop-row]').length,
      foot: document.querySelector(sel + ' .vtd-lib-foot').textContent,
    }), table);
    assert.strictEqual(after.top, before);
    assert.strictEqual(after.rows, 200);
    assert.strictEqual(after.foot, 'Showing 200 of 1,000 — search to narrow down');
  });

  await t.test('another view of the studio hides the table', async () => {
    await page.evaluate(() => { const s = window.__vantzStudio; s.libraryView = 'crates'; s.renderLibrary(); });
    assert.strictEqual(await page.evaluate((sel) => getComputedStyle(document.querySelector(sel)).display, table), 'none');
    await page.evaluate(() => { const s = window.__vantzStudio; s.libraryView = 'all'; s.renderLibrary(); });
    assert.notStrictEqual(await page.evaluate((sel) => getComputedStyle(document.querySelector(sel)).display, table), 'none');
  });

  await t.test('Music Folders: Rescan names the folder by its number', async () => {
    await page.click('[data-desktop-act="folders"]');
    await page.click('#vtd-folders [data-desktop-act="rescan"][data-folder="4"]');
    await page.waitForFunction(() => true);
    for (let i = 0; i < 50 && !stub.calls('POST /__desktop/library/folders/rescan').length; i++) await new Promise((r) => setTimeout(r, 20));
    assert.deepStrictEqual(stub.calls('POST /__desktop/library/folders/rescan').map((c) => JSON.parse(c.body)), [{ id: 4 }]);
    await page.keyboard.press('Escape');
    assert.strictEqual(await page.$('#vtd-folders'), null);
  });

  await t.test('the program\'s own music folder raises no banner of the browser\'s', async () => {
    const seen = await page.evaluate(async () => {
      const s = window.__vantzStudio;
      await s._refreshLibraryStatus();
      s._syncMusicRestoreBanner();
      return [s.libraryStatus.folders.map((f) => f.name), !!document.querySelector('[data-el="music-restore-banner"]')];
    });
    assert.deepStrictEqual(seen, [['/music'], false]);
  });

  await t.test('with no folder, songs of this session (the demo songs) are counted in All Tracks and the table says nothing of an empty library', async () => {
    lib = { rev: 2, total: 0, folders: [] };
    await page.evaluate(() => VantzDesktopLibrary.refresh());
    await page.waitForFunction(() => VantzDesktopLibrary.state.page && VantzDesktopLibrary.state.page.total === 0 && VantzDesktopLibrary.state.status.tracks.total === 0);
    const seen = await page.evaluate(() => {
      const s = window.__vantzStudio;
      for (const name of ['Demo Groove', 'Demo Lift']) s.libraryTracks.push({ id: 'vantz-demo-' + name, name, source: 'vantz-demo', availability: 'ready' });
      s.renderLibrary();
      const text = (sel) => { const el = document.querySelector(sel); return el ? el.textContent.replace(/\s+/g, ' ').trim() : ''; };
      return { all: text('[data-act="lc-crate-filter"][data-filter="__all"]'), own: document.querySelectorAll('[data-el="lc-own-table"] tbody tr').length,
        table: text('[data-el="lc-track-table"]') };
    });
    assert.deepStrictEqual([seen.all, seen.own], ['All Tracks 2', 2]);
    assert.doesNotMatch(seen.table, /Add a music folder|No songs yet/);
  });
  assert.deepStrictEqual(errors, []);
});

test('background BPM analysis: 5 songs a round plus one per failure, decoded in the page, kept natively; nothing while a deck plays', async () => {
  const rows = { d_1: row('d_1', { title: 'One' }), d_2: row('d_2', { title: 'Bad' }), d_3: row('d_3', { title: 'Three' }) };
  const asked = [];
  const posts = [];
  const result = { normalizedBpm: 128.00049, bpm: 128.00049, beatGridOffset: 0.1, confidence: 0.9, analysisVersion: 'bpm-v4-gridfit-1' };
  const routes = {
    'GET /__desktop/library/unanalyzed': (_, url) => { asked.push(url.split('?')[1]); return { ids: ['f1', 'd_1', 'd_2', 'd_3'] }; },
    'POST /__desktop/library/tracks': (b) => ({ tracks: b.ids.filter((id) => rows[id]).map((id) => rows[id]) }),
    'GET /__desktop/library/search': () => ({ total: 0, rows: [] }),
  };
  for (const id of Object.keys(rows)) {
    routes['GET /__desktop/media/' + id] = () => ({});
    routes['POST /__desktop/library/analysis/' + id] = (b) => { posts.push([id, b]); return {}; };
  }
  let L;
  const made = setup(routes, {
    File: class { constructor(parts, name) { this.name = name; } async arrayBuffer() { return new ArrayBuffer(1); } },
    VantzBpm: { ALGORITHM_VERSION: 'bpm-v4-gridfit-1', decodeBytes: async () => ({ decoded: true }) },
    VantzBpmClient: { analyzeFile: async () => null, analyzeDecoded: async (buf) => (buf.decoded && L.state.analysis.current !== 'Bad' ? result : null) },
  });
  L = made.L;
  const { I, studio } = made;
  await settle();
  for (let i = 0; i < 6; i++) L.state.analysis.failed.add('f' + i);
  assert.strictEqual(await I.backgroundBpm(), true);
  assert.deepStrictEqual(asked, ['limit=11'], 'six failed songs ask for 11');
  assert.deepStrictEqual(posts, [
    ['d_1', { bpm: 128, firstBeatSec: 0.1, confidence: 0.9, analysisVersion: 'bpm-v4-gridfit-1' }],
    ['d_3', { bpm: 128, firstBeatSec: 0.1, confidence: 0.9, analysisVersion: 'bpm-v4-gridfit-1' }],
  ]);
  assert.ok(L.state.analysis.failed.has('d_2') && !L.state.analysis.busy && L.state.analysis.current === null);
  studio.engine.snapshot = () => ({ decks: { deck1: { playing: true } } });
  assert.strictEqual(await I.backgroundBpm(), false);
  assert.strictEqual(asked.length, 1);
});
