'use strict';
// The deck song menus' list and the studio's marking of a song it could not
// open, in Node over the studio's own methods.
const test = require('node:test');
const assert = require('node:assert');
const { loadPageScripts } = require('./support/page-script');

const page = loadPageScripts(['online/js/library-panel.js', 'online/js/studio-session.js', 'online/js/studio.js'], {
  VantzDeckView: { DECK_LABELS: { deck1: 'DECK 1', deck2: 'DECK 2', deck3: 'DECK 3', deck4: 'DECK 4' }, setText() {} },
  Blob: class {},
});
const proto = page.VantzStudioController.prototype;

// A studio holding only what the menu list reads, counting its rebuilds.
function studioWith(libraryTracks, pins = []) {
  const s = Object.create(proto);
  Object.assign(s, { libraryTracks, prepareTracks: pins, favourites: new Set(), root: null, builds: 0 });
  s.songsForQuickLoad = function () { this.builds++; return proto.songsForQuickLoad.call(this); };
  return s;
}
const names = (s) => [...s._songMenuList().songs].map((t) => t.name);

test('the song menu lists the pins in order, then every other All Music song by name', () => {
  const lib = [
    { id: 'b', name: 'bravo', source: 'session-import' },
    { id: 'A', name: 'Alpha', source: 'session-import' },
    { id: 'z', name: 'zulu', source: 'session-import' },
    { id: 'f', name: 'folder only', source: 'directory' },
    { id: 'p', name: 'promoted', source: 'directory', inAllMusic: true },
    { id: 'c', name: 'charlie', source: 'cloud' },
  ];
  const s = studioWith(lib, [lib[2], { id: 'gone', name: 'left the library' }, lib[1]]);
  assert.deepStrictEqual(names(s), ['zulu', 'Alpha', 'bravo', 'charlie', 'promoted']);
  assert.deepStrictEqual(s.prepareTracks.map((t) => t.id), ['z', 'A'], 'a pin whose song left is dropped');
  s.favourites = new Set(['f']);
  assert.deepStrictEqual(names(s), ['zulu', 'Alpha', 'bravo', 'charlie', 'folder only', 'promoted'], 'a favoured folder song joins');
  assert.deepStrictEqual(names(studioWith([])), []);
});

test('the song menu list is rebuilt only when the library, the pins or the favourites change', () => {
  const lib = [{ id: 'b', name: 'bravo' }, { id: 'a', name: 'alpha' }];
  const s = studioWith(lib);
  const first = s._songMenuList();
  for (let i = 0; i < 50; i++) s._songMenuList();
  assert.strictEqual(s.builds, 1, 'frames with nothing changed reuse the list');

  const changes = [
    ['a song added', () => lib.push({ id: 'c', name: 'charlie' }), ['alpha', 'bravo', 'charlie']],
    ['a song pinned', () => s.addToQuickLoad('c'), ['charlie', 'alpha', 'bravo']],
    ['a pin removed', () => s.removeFromQuickLoad('c'), ['alpha', 'bravo', 'charlie']],
    ['a song replaced, then the library drawn', () => { lib[0] = { id: 'b', name: 'aardvark' }; s.renderLibrary(); }, ['aardvark', 'alpha', 'charlie']],
    ['a song renamed in place and announced', () => { lib[0].name = 'abacus'; s._libraryChanged(); }, ['abacus', 'alpha', 'charlie']],
    ['a folder song favoured', () => { lib.push({ id: 'f', name: 'folder', source: 'directory' }); s._songMenuList(); s.favourites.add('f'); }, ['abacus', 'alpha', 'charlie', 'folder']],
  ];
  for (const [what, change, expected] of changes) {
    change();
    assert.deepStrictEqual(names(s), expected, what);
  }
  const builds = s.builds;
  s._songMenuList();
  assert.strictEqual(s.builds, builds, 'stable again after a change');

  // The same ids and names after a rebuild keep the very same key, so a menu
  // drawn from it is not redrawn.
  const t = studioWith([{ id: 'a', name: 'alpha' }]);
  const key = t._songMenuList().key;
  t.renderLibrary();
  assert.strictEqual(t._songMenuList().key, key);
  assert.notStrictEqual(first.key, s._songMenuList().key);
});

test('a song whose file cannot be opened becomes needs-reconnect, as the panel and the store read it', async () => {
  const s = Object.create(proto);
  const said = [];
  let drawn = 0;
  Object.assign(s, {
    visible: ['deck1', 'deck2'], root: null, libraryStatus: { hasSavedFolder: false, permission: 'none' },
    engine: { deck: (id) => ({ id }) },
    _say: (text) => said.push(text), renderLibrary: () => { drawn++; },
  });
  const track = { id: 't1', name: 'gone.mp3', availability: 'ready', handle: { getFile: async () => { throw new Error('moved'); } } };
  assert.strictEqual(await s.loadTrackToDeck(track, 'deck1'), false);
  assert.strictEqual(track.availability, 'needs-reconnect');
  assert.strictEqual(track.status, undefined);
  assert.strictEqual(page.VantzLibraryPanel.isLoadable({ ...track, handle: null }), false, 'no longer offered as loadable');
  assert.ok(drawn > 0, 'the library is drawn again to show its Reconnect button');
  assert.strictEqual(said.at(-1), 'Could not open file — use Connect Music Folder or Reconnect Files to reselect this track');
});

test('a deck song menu is redrawn only when its list or its deck song changed, and never while open', () => {
  const menu = { writes: 0, value: '', set innerHTML(html) { this.writes++; this.html = html; }, get innerHTML() { return this.html; } };
  page.document = { activeElement: null };
  const s = studioWith([]);
  s.root = { querySelector: () => menu };
  const draw = (trackId) => s._renderSongMenu('deck1', { trackId });
  draw(null);
  assert.strictEqual(menu.html, '<option value="" disabled>Connect music in Library…</option>');
  draw(null);
  assert.strictEqual(menu.writes, 1);

  s.libraryTracks.push({ id: 'a', name: 'A & B' }, { id: 'b', name: 'bee' });
  page.document.activeElement = menu;
  draw(null);
  assert.strictEqual(menu.writes, 1, 'an open menu is left alone');
  page.document.activeElement = null;
  draw(null);
  assert.strictEqual(menu.html, '<option value="">Choose song…</option><option value="a">A &amp; B</option><option value="b">bee</option>');
  draw('b');
  assert.deepStrictEqual([menu.writes, menu.value], [3, 'b']);
  draw('b');
  assert.strictEqual(menu.writes, 3);
  draw('elsewhere');
  assert.strictEqual(menu.value, '', 'a deck song outside the list shows the head');
});
