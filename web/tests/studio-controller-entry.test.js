'use strict';
// The studio's side of the controller path: the deck SYNC buttons and Smart
// Play in the words of the status line from each answer of the sync group,
// the library cursor a controller browses with (also over the desktop
// library's table), and the sampler from a controller.
const test = require('node:test');
const assert = require('node:assert');
const { controllerPath, plain } = require('./support/controller-path');
const { desktopPage, settle } = require('./support/desktop-page');
const { fakeContext, fakeBuffer } = require('./support/fake-audio');

const STUDIO_FILES = ['online/js/deck-view.js', 'online/js/deck-controls.js', 'online/js/sampler/sampler-engine.js', 'online/js/studio.js'];

// A studio object of the real class, without its page.
function studioOf(page, engine, fields = {}) {
  const studio = Object.create(page.VantzStudioController.prototype);
  return Object.assign(studio, {
    engine, statusMsg: '', visible: ['deck1', 'deck2'], activeLoadDeck: 'deck1', libraryTracks: [], prepareTracks: [], selection: new Set(),
    root: { querySelector: () => null, querySelectorAll: () => [] }, loads: [],
    loadTrackToDeck(track, deck) { this.loads.push([track.id, deck]); return Promise.resolve(true); },
  }, fields);
}

test('SYNC and Smart Play say what the sync group did', () => {
  const { page, engine } = controllerPath({ files: STUDIO_FILES, ids: ['deck1', 'deck2', 'deck3'] });
  const C = page.VantzDeckControls;
  const studio = studioOf(page, engine);
  engine.deck('deck3').loaded = false;
  const press = (act, id, shift) => {
    C.ui(studio, id).shift.held = !!shift;
    C.run(studio, act, id, null, null);
    C.ui(studio, id).shift.held = false;
    return studio.statusMsg;
  };
  const rows = [
    ['sync', 'deck1', false, 'Sync reference — DECK 1. Press SYNC on any other deck to join it.'],
    ['sync', 'deck2', false, 'Beat Sync — DECK 2 BPM and beats locked'],
    ['sync', 'deck2', false, 'Beat Sync off — DECK 2'],
    ['sync', 'deck2', false, 'Beat Sync — DECK 2 BPM and beats locked'],
    ['sync', 'deck2', true, 'Beat Sync off — DECK 2'],
    ['sync', 'deck1', false, 'Beat Sync off — all linked decks'],
    ['sync', 'deck3', false, 'Load a track before using Beat Sync'],
    ['sync-all', 'deck1', false, 'Beat Sync All — BPMs and beatgrids snapped to Master'],
    ['sync-off', 'deck1', false, 'Sync Off — decks keep their current tempo'],
    ['toggle-play', 'deck1', false, 'DECK 1 playing'],
    ['toggle-play', 'deck2', false, 'Smart Play — DECK 2 started in sync'],
  ];
  for (const [act, id, shift, want] of rows) assert.strictEqual(press(act, id, shift), want, act + ' ' + id);
  engine.syncOff();
  engine.deck('deck2').bpm = 0;
  assert.strictEqual(press('sync', 'deck2'), 'Beat Sync — could not lock DECK 2 (check both decks have a BPM)');
  assert.strictEqual(C.syncText({ ok: true, joined: true, resnapped: true }, 'DECK 2'), 'Beat Sync — DECK 2 BPM and beats locked / phase re-snapped');
});

test('the library cursor: browse, back, pick and load, with its texts', () => {
  const { page, engine } = controllerPath({ files: STUDIO_FILES });
  const songs = ['Alpha', 'Bravo', 'Charlie'].map((name, i) => ({ id: 's' + i, name }));
  const focus = { el: null };
  page.document = { get activeElement() { return focus.el; } };
  const studio = studioOf(page, engine);
  const lib = (action, p) => { const r = studio.controllerLibrary(action, p); return [studio.statusMsg, plain(r)]; };
  assert.deepStrictEqual(lib('library.browse_down'), ['Library is empty — add music to browse it from the controller',
    { ok: true, deferred: true, detail: 'library empty' }]);
  studio.libraryTracks = songs;
  assert.strictEqual(lib('library.load_deck', { deck: 2 })[0], 'Select a track (turn the browse knob or click a song) first');
  const steps = [
    ['library.browse_down', 'Selected: Alpha (1/3)'],
    ['library.browse_down', 'Selected: Bravo (2/3)'],
    ['library.browse_down', 'Selected: Charlie (3/3)'],
    ['library.browse_down', 'Selected: Charlie (3/3)'],
    ['library.back', 'Library: back to the top'],
    ['library.browse_up', 'Selected: Alpha (1/3)'],
  ];
  for (const [action, text] of steps) assert.strictEqual(lib(action)[0], text, action);
  studio._ctrlCursorId = null;
  assert.strictEqual(lib('library.browse_up')[0], 'Selected: Charlie (3/3)', 'up from no pick starts at the end');
  // The pick: the cursor, else the focused row, else the row ticked last.
  lib('library.load_deck', { deck: 2 });
  studio._ctrlCursorId = null;
  focus.el = { closest: () => ({ getAttribute: (k) => (k === 'data-track' ? 's1' : null) }) };
  lib('library.load_deck', { deck: 1 });
  focus.el = null;
  studio.selection = new Set(['s1', 's0']);
  lib('library.load_deck', { deck: 9 });
  assert.deepStrictEqual(studio.loads, [['s2', 'deck2'], ['s1', 'deck1'], ['s0', 'deck1']]);
  // The visible list, when there is one, is what the cursor walks.
  studio._libVisibleIds = ['s2', 's0'];
  studio.selection = new Set();
  assert.strictEqual(lib('library.browse_down')[0], 'Selected: Charlie (1/2)');
  assert.deepStrictEqual(lib('library.preview')[1], { ok: true, deferred: true, detail: 'library.preview' });
  let added = null;
  studio.addToQuickLoad = (id) => { added = id; };
  lib('library.quickload_add');
  assert.strictEqual(added, 's2');
});

test('the sampler from a controller: banks, volume and pads counted from 1, also through the pads in sampler mode', () => {
  const { page, engine } = controllerPath({ files: STUDIO_FILES });
  const studio = studioOf(page, engine);
  page.VantzDeckActions.bind({ engine, studio });
  const sampler = page.VantzSampler;
  sampler.attach(fakeContext(), { connect() {} });
  sampler.setBuffer('kick', fakeBuffer(100));
  sampler.assignPad(0, 'kick', 'Kick');
  sampler.banks.push({ id: 'bank-2', name: 'Bank 2', page: 0, pads: sampler.banks[0].pads.map((p) => ({ ...p, sampleKey: null })) });
  const say = (action, p) => { page.VantzDeckActions.invoke(action, p || {}); return studio.statusMsg; };
  const rows = [
    ['sampler.trigger', { padIndex: 1 }, 'Sampler pad 1 — Kick'],
    ['sampler.trigger', { padIndex: 2 }, 'Pad 2 empty'],
    ['sampler.volume', { normalized: 0.5 }, 'Sampler volume 50 %'],
    ['sampler.bank_next', {}, 'Sampler Bank 2'],
    ['sampler.page_next', {}, 'Sampler page 1'],
    ['sampler.bank_prev', {}, 'Sampler Bank 1'],
    ['sampler.stop_all', {}, 'Sampler stopped'],
  ];
  for (const [action, p, text] of rows) assert.strictEqual(say(action, p), text, action);
  studio.statusMsg = '';
  page.VantzDeckActions.invoke('pad.set_mode', { padMode: 'sampler', deck: 1 });
  assert.strictEqual(say('pad.hotcue', { deck: 1, padIndex: 1 }), 'Sampler pad 1 — Kick', 'a deck pad in sampler mode');
});

test('eject and the next effect from a controller work as the deck\'s own buttons', () => {
  const { page, engine } = controllerPath({ files: ['online/js/fx-registry.js', ...STUDIO_FILES] });
  const studio = studioOf(page, engine, { deckTrackIds: { deck2: 's1' } });
  page.VantzDeckActions.bind({ engine, studio });
  const fx = page.VantzFx.deckEffects().map((e) => e.key);
  const say = (action, p) => { page.VantzDeckActions.invoke(action, p); return studio.statusMsg; };
  assert.strictEqual(say('fx.select_next', { deck: 1 }), 'DECK 1 → Auto Filter');
  assert.strictEqual(engine.deck('deck1').effectId, fx[0]);
  engine.deck('deck1').effectId = fx[fx.length - 1];
  assert.strictEqual(say('fx.select_next', { deck: 1 }), 'DECK 1 effect off');
  assert.strictEqual(say('deck.eject', { deck: 2 }), 'DECK 2 ejected');
  assert.deepStrictEqual([engine.deck('deck2').loaded, studio.deckTrackIds.deck2], [false, null]);
});

test('with the desktop library, a cursor set by browsing is the row its table loads', async () => {
  const rows = ['a', 'b', 'c'].map((x) => ({ id: 'd_' + x, title: 'Song ' + x.toUpperCase(), fileName: x + '.mp3', relPath: x + '.mp3', available: true, playable: true }));
  const page = desktopPage(['online/desktop/platform.js', ...STUDIO_FILES, 'online/desktop/library-bridge.js'], {
    routes: {
      'GET /__desktop/library/status': () => ({ rev: 1, scan: { state: 'idle' }, folders: [{ id: 1, path: '/music', available: true }], tracks: { total: 3 } }),
      'GET /__desktop/library/search': () => ({ total: 3, rows }),
    },
    globals: { document: undefined },
  });
  const studio = studioOf(page.ctx, { emit() {}, deck: () => null, snapshot: () => ({ decks: {} }) }, {
    libraryView: 'all', _lcCrateFilter: null, isLibraryConsoleLayoutSkin: () => true, renderLibrary() {},
  });
  page.ctx.__vantzStudio = studio;
  await page.ctx.VantzDesktopLibrary._internal.fetchPage();
  await settle();
  for (const text of ['Selected: Song A (1/3)', 'Selected: Song B (2/3)']) {
    studio.controllerLibrary('library.browse_down');
    assert.strictEqual(studio.statusMsg, text);
  }
  studio.controllerLibrary('library.load_deck', { deck: 2 });
  assert.deepStrictEqual(studio.loads, [['d_b', 'deck2']]);
});
