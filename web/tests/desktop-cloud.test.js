'use strict';
// The desktop cloud library bridge's logic on manual timers: the status poll
// (the library's cloud facts, a refresh only when the revision changes after
// the first poll), the progress of songs kept on this PC, and the entries the
// native side takes, converted from each drive's own shapes.
const test = require('node:test');
const assert = require('node:assert');
const { desktopPage, settle } = require('./support/desktop-page');

const FILES = ['online/desktop/platform.js', 'online/desktop/cloud-library.js'];

function setup(statuses) {
  const library = { cloud: { online: true, songs: null }, refreshes: 0, redecorations: 0,
    refresh() { this.refreshes++; return Promise.resolve(); }, redecorate() { this.redecorations++; return Promise.resolve(); } };
  class FakeStudio {
    constructor() { this.statusMsg = ''; this.libraryView = 'all'; this.engine = { emit() {} }; }
    _renderCloudView() {}
    renderLibrary() {}
    _cloudState() { return { browser: null }; }
  }
  const studio = new FakeStudio();
  const queue = statuses.slice();
  const keeps = [];
  const page = desktopPage(FILES, {
    routes: {
      'GET /__desktop/cloud': () => queue.length > 1 ? queue.shift() : queue[0],
      'POST /__desktop/cloud/keep': (b) => { keeps.push(b); return { ok: true, changed: b.ids.length, queued: b.ids.length, removed: 0 }; },
    },
    globals: { VantzStudioController: FakeStudio, __vantzStudio: studio, VantzDesktopLibrary: library },
  });
  return { page, studio, library, keeps, C: page.ctx.VantzDesktopCloud, I: page.ctx.VantzDesktopCloud._internal };
}

const status = (o) => ({ online: true, songs: 2, rev: 5, fetching: [], queued: 0, kept: { songs: 0, bytes: 0 }, lastError: null, ...o });
const pollNow = async (I) => { await I.poll(); await settle(); };

test('the first poll gives the library its cloud facts without a refresh; a new revision refreshes it', async () => {
  const { library, I } = setup([status({ songs: 3 }), status({ songs: 3 }), status({ songs: 4, rev: 6 }), status({ songs: 4, rev: 6, online: false })]);
  await settle();
  assert.deepStrictEqual({ ...library.cloud }, { online: true, songs: 3 });
  assert.deepStrictEqual([library.refreshes, library.redecorations], [0, 0], 'the first poll only learns the revision');
  await pollNow(I);
  assert.deepStrictEqual([library.refreshes, library.redecorations], [0, 0]);
  await pollNow(I);
  assert.deepStrictEqual([library.refreshes, library.redecorations, library.cloud.songs], [1, 1, 4]);
  await pollNow(I);
  assert.deepStrictEqual([library.cloud.online, library.redecorations], [false, 2], 'going offline re-decorates');
});

test('songs kept on this PC show their progress, then what is kept', async () => {
  const GiB = 1024 ** 3;
  const { studio, keeps, C, I } = setup([status()]);
  await settle();
  await C.keep(['d_a', 'd_b', 'd_c', 'd_d'], true);
  assert.deepStrictEqual(JSON.parse(JSON.stringify(keeps)), [{ ids: ['d_a', 'd_b', 'd_c', 'd_d'], on: true }]);
  assert.strictEqual(studio.statusMsg, 'Saving 4 songs to this PC…');
  const rows = [
    [status({ fetching: [{ id: 'd_a', name: 'Song A', provider: 'dropbox', done: 50, total: 199 }], queued: 3 }), 'Saving to this PC: “Song A” from Dropbox 25 % · 3 more'],
    [status({ fetching: [{ id: 'd_d', name: 'Song D', provider: 'google', done: 10, total: 0 }], queued: 0 }), 'Saving to this PC: “Song D” from Google Drive'],
    [status({ kept: { songs: 4, bytes: 3.56 * GiB } }), 'Available Offline: 4 songs kept on this PC (3.6 GB)'],
  ];
  for (const [st, text] of rows) {
    I.progress(st);
    assert.strictEqual(studio.statusMsg, text);
  }
  assert.strictEqual(I.watching.size, 0, 'the list is cleared once nothing is fetched or queued');
  studio.statusMsg = '';
  I.progress(status({ kept: { songs: 1, bytes: 10 } }));
  assert.strictEqual(studio.statusMsg, '', 'nothing to report without songs being kept');
  assert.deepStrictEqual([I.sizeText(10), I.sizeText(5.4 * 1024 * 1024), I.sizeText(GiB)], ['1 MB', '5 MB', '1.0 GB']);
  await C.keep(['d_a'], false);
  assert.strictEqual(studio.statusMsg, 'No longer kept on this PC: it plays from the cloud when loaded (Internet Required)');
});

test('entries for the native side: a whole size or null, an RFC 3339 time or null, the browsed folder', () => {
  const { I } = setup([status()]);
  const rows = [
    [{ id: 'g1', name: 'a.mp3', size: '48044', modifiedTime: '2024-05-01T10:00:00.000Z', resourceKey: 'rk' }, 'My Drive / Sets',
      { size: 48044, modified: '2024-05-01T10:00:00.000Z', resourceKey: 'rk', folder: 'My Drive / Sets' }],
    [{ id: 'm1', name: 'b.wav', size: 12, modified: 1714557600000 }, null, { size: 12, modified: '2024-05-01T10:00:00.000Z', resourceKey: null, folder: null }],
    [{ id: 'd1', name: 'c.wav', size: 1.5, client_modified: '2024-05-01T12:00:00+02:00', resource_key: 'k' }, null,
      { size: null, modified: '2024-05-01T10:00:00.000Z', resourceKey: 'k', folder: null }],
    [{ id: 'x', name: 'd.wav', size: '12a', modified: 'yesterday' }, null, { size: null, modified: null, resourceKey: null, folder: null }],
    [{ id: 'y', name: 'e.wav', size: -4, modified: 8.64e15 + 1 }, null, { size: null, modified: null, resourceKey: null, folder: null }],
  ];
  for (const [raw, folder, want] of rows) {
    const e = JSON.parse(JSON.stringify(I.toEntry(raw, folder)));
    assert.deepStrictEqual(e, { id: raw.id, name: raw.name, ...want }, raw.id);
  }
  assert.strictEqual(I.folderPath([{ id: '', name: 'Home' }, { id: 'root', name: 'My Drive' }, { id: 's', name: 'Sets' }]), 'My Drive / Sets');
  assert.strictEqual(I.folderPath([{ id: '', name: 'Home' }]), null);
});
