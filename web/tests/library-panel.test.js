'use strict';
// The library panel's rules without a page: All Music, Quick Load order,
// smart crate rules, sorting, folder browsing and the docked filters.
const test = require('node:test');
const assert = require('node:assert');
const { loadPageScripts } = require('./support/page-script');

const panel = loadPageScripts(['online/js/library-panel.js']).VantzLibraryPanel;
const plain = (v) => JSON.parse(JSON.stringify(v));
const ids = (list) => plain(list.map((t) => t.id));

const folderSong = (i, extra = {}) => ({ id: 'f' + i, name: 'Folder ' + i, source: 'directory', directoryHandleId: 'music-root', relativePath: 'x/' + i + '.mp3', ...extra });

test('a big folder adds nothing to All Music until songs are pinned, favourited or promoted', () => {
  const tracks = Array.from({ length: 3000 }, (_, i) => folderSong(i));
  tracks.push({ id: 'p1', name: 'Picked', source: 'file-handle' }, { id: 'up', name: 'Promoted', source: 'directory', inAllMusic: true });
  assert.deepStrictEqual(ids(panel.allMusic(tracks, [], new Set())), ['p1', 'up']);
  assert.deepStrictEqual(ids(panel.allMusic(tracks, ['f7'], new Set(['f9']))), ['f7', 'f9', 'p1', 'up']);
});

test('Quick Load is the pins in order, then All Music by name; pins of songs gone are dropped', () => {
  const tracks = [{ id: 'a', name: 'delta' }, { id: 'b', name: 'Alpha' }, { id: 'c', name: 'charlie' }, { id: 'd', name: 'Émile' }, folderSong(1)];
  const { pins, list } = panel.quickLoadList(tracks, ['c', 'gone', 'f1', 'c'], new Set());
  assert.deepStrictEqual(plain(pins), ['c', 'f1']);
  assert.deepStrictEqual(ids(list), ['c', 'f1', 'b', 'a', 'd']);
});

test('smart crate rules match, and their summary reads back', () => {
  const bpm = new Map([['cached', 126]]);
  const songs = {
    fast: { id: 'fast', name: 'Night Drive', artist: 'Kolo', bpm: 128, rating: 5, key: '8a' },
    slow: { id: 'slow', name: 'Slow Jam', bpm: 90, rating: 3, key: '5B' },
    exact: { id: 'exact', name: 'Edge', bpm: 120 },
    none: { id: 'none', name: 'Unanalysed' },
    cached: { id: 'cached', name: 'From cache', album: 'Drive Time' },
    override: { id: 'override', name: 'Fixed', bpm: 100, manualBpmOverride: 122 },
  };
  const cases = [
    [{ ...panel.parseBpmRange('120-') }, ['fast', 'exact', 'cached', 'override'], 'BPM 120–…'],
    [{ ...panel.parseBpmRange('90–120') }, ['slow', 'exact'], 'BPM 90–120'],
    [{ ...panel.parseBpmRange('-100') }, ['slow'], 'BPM …–100'],
    [{ text: 'drive' }, ['fast', 'cached'], 'matches “drive”'],
    [{ minRating: 4 }, ['fast'], '4★+'],
    [{ minRating: 9 }, ['fast'], '5★+'],
    [{ key: '8A' }, ['fast'], 'key 8A'],
    [{ stemsReady: true }, ['exact'], 'stems ready'],
    [{ text: 'e', bpmMin: 100, bpmMax: 125 }, ['exact', 'override'], 'matches “e” · BPM 100–125'],
    [{}, Object.keys(songs), 'no rules yet — matches everything'],
  ];
  const ctx = { bpmCache: bpm, stemsReady: (t) => t.id === 'exact' };
  for (const [rules, expected, summary] of cases) {
    const got = Object.values(songs).filter((t) => panel.smartMatch(t, rules, ctx)).map((t) => t.id);
    assert.deepStrictEqual(got, expected, JSON.stringify(rules));
    assert.strictEqual(panel.ruleSummary(rules), summary);
  }
  assert.deepStrictEqual(plain(panel.parseBpmRange('')), { bpmMin: 0, bpmMax: 0 });
  assert.deepStrictEqual(plain(panel.parseBpmRange('fast')), { bpmMin: 0, bpmMax: 0 });
});

test('sorting by name or BPM keeps songs without a BPM last in both directions', () => {
  const list = [{ id: 'n', name: 'none' }, { id: 'b', name: 'Bee', bpm: 128 }, { id: 'a', name: 'ant', bpm: 90 }, { id: 'c', name: 'Cat' }, { id: 'm', name: 'mid' }];
  const cache = new Map([['m', 110]]);
  const cases = [
    [{ key: 'bpm', dir: -1 }, ['b', 'm', 'a', 'n', 'c']],
    [{ key: 'bpm', dir: 1 }, ['a', 'm', 'b', 'n', 'c']],
    [{ key: 'name', dir: 1 }, ['a', 'b', 'c', 'm', 'n']],
    [{ key: 'name', dir: -1 }, ['n', 'm', 'c', 'b', 'a']],
    [null, ['n', 'b', 'a', 'c', 'm']],
  ];
  for (const [sort, expected] of cases) assert.deepStrictEqual(ids(panel.sortTracks(list, sort, cache)), expected, JSON.stringify(sort));
});

test('folder browsing lists songs at the open path and subfolders with their counts', () => {
  const tracks = [
    folderSong(1, { relativePath: 'top.mp3', name: 'Top' }),
    folderSong(2, { relativePath: 'House/a.mp3', name: 'A' }),
    folderSong(3, { relativePath: 'House\\Deep\\b.mp3', name: 'B' }),
    folderSong(4, { relativePath: 'house2/c.mp3', name: 'C' }),
    folderSong(5, { relativePath: 'House/gone.mp3', availability: 'missing' }),
    folderSong(6, { relativePath: 'House/other.mp3', directoryHandleId: 'folder-2' }),
  ];
  const rootView = panel.folderListing(tracks, 'music-root', '');
  assert.deepStrictEqual([ids(rootView.songs), plain(rootView.subfolders)], [['f1'],
    [{ name: 'House', path: 'House', count: 2 }, { name: 'house2', path: 'house2', count: 1 }]]);
  const house = panel.folderListing(tracks, 'music-root', '/House/');
  assert.deepStrictEqual([house.path, ids(house.songs), plain(house.subfolders)], ['House', ['f2'], [{ name: 'Deep', path: 'House/Deep', count: 1 }]]);
});

test('docked filters and their empty texts', () => {
  const list = [{ id: 'a', name: 'A', updatedAt: 5, rating: 4, playCount: 2 }, { id: 'b', name: 'Vocal stems', updatedAt: 9, rating: 5 },
    { id: 'c', name: 'C', lastPlayedAt: 3 }, { id: 'd', name: 'restem' }];
  const favourites = new Set(['c']);
  const cases = [
    ['__recent', ['b', 'a']], ['__history', ['c']], ['__played', ['a']], ['__rated', ['b', 'a']], ['__fav', ['c']],
    ['__stems', ['b']], ['__playlists', []], ['__all', ['a', 'b', 'c', 'd']],
  ];
  for (const [filter, expected] of cases) assert.deepStrictEqual(ids(panel.dockedFilter(list, filter, { favourites })), expected, filter);
  assert.deepStrictEqual(ids(panel.dockedFilter([{ id: 'x' }, { id: 'y' }], '__recent', {})), ['y', 'x']);
  assert.strictEqual(panel.emptyText('__fav', ' q '), 'No tracks match this search in the current filter.');
  assert.strictEqual(panel.emptyText('__fav', ''), 'No favorites yet — star a track to add it here.');
  assert.strictEqual(panel.emptyText(null, ''), 'No tracks listed yet — use Add Music.');
});

test('which songs a deck can load', () => {
  const cases = [
    [{ availability: 'ready', file: {} }, true],
    [{ availability: 'missing', file: {} }, false],
    [{ availability: 'ready', relativePath: 'a.mp3', handleKind: 'directory-child' }, true],
    [{ availability: 'ready', relativePath: 'a.mp3', handleKind: 'directory-file' }, false],
    [{ availability: 'ready', handleKind: 'file' }, true],
    [{ availability: 'needs-reconnect', handleKind: 'file' }, false],
    [{ availability: 'needs-reconnect', relativePath: 'a.mp3', handleKind: 'directory-child' }, false],
    [{ availability: 'ready' }, false],
  ];
  for (const [t, loadable] of cases) assert.strictEqual(panel.isLoadable(t), loadable, JSON.stringify(t));
});

test('the finder caps its rows and matches name, path and whole BPM', () => {
  const tracks = Array.from({ length: 600 }, (_, i) => ({ id: 's' + i, name: 'Song ' + i.toString(36), bpm: i === 5 ? 127.6 : 0 }));
  tracks.push({ id: 'm', name: 'Missing', availability: 'missing', source: 'directory' });
  const all = panel.finderRows(tracks, [], new Set(), '', new Map());
  assert.deepStrictEqual([all.rows.length, all.total, all.more], [500, 600, 'Showing 500 of 600 — type to narrow.']);
  assert.deepStrictEqual(ids(panel.finderRows(tracks, [], new Set(), '128', new Map()).rows), ['s5']);
});
