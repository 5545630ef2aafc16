'use strict';
// The studio's presentation rules in Node: window classes and the shell,
// the mixer's slot, the withdrawn skin ids, where each preference is read
// from, the performance statistics and mark cap, and the visit streak.
const test = require('node:test');
const assert = require('node:assert');
const { loadPageScripts, memoryStorage } = require('./support/page-script');

function load(files, storage = {}) {
  const localStorage = memoryStorage(storage);
  const ctx = loadPageScripts(files, { localStorage, sessionStorage: memoryStorage(), location: { search: '', pathname: '/online/' } });
  return { ctx, localStorage };
}

test('window classes: the shell and the mixer slot each keep their own tablet bounds', () => {
  const { ctx } = load(['online/js/shell/shell-selection.js', 'online/js/studio-layout.js']);
  const L = ctx.VantzStudioLayout;
  const S = ctx.VantzShellSelection;
  const shellAt = (w, h) => S.resolveShell({ width: w, height: h, query: '', path: '/online/', preference: 'auto', media: {} }).shell;
  // [width, height, layout mode, responsive mode, shell, mixer slot with two decks]
  const rows = [
    [1024, 640, 'tablet', 'tablet-landscape', 'mobile', 'compact-2'],
    [844, 390, 'mobile', 'phone-landscape', 'mobile', 'sheet-2'],
    [390, 844, 'mobile', 'phone-portrait', 'mobile', 'sheet-2'],
    [768, 1024, 'tablet', 'tablet-portrait', 'mobile', 'sheet-2'],
    [1023, 700, 'tablet', 'tablet-landscape', 'mobile', 'tablet-landscape-2'],
    [1280, 800, 'compact', 'compact-desktop', 'desktop', 'compact-2'],
    [1440, 900, 'standard', 'desktop', 'desktop', 'desktop-2'],
    [1920, 1080, 'wide', 'wide-desktop', 'desktop', 'desktop-2'],
  ];
  for (const [w, h, mode, responsive, shell, slot] of rows) {
    const c = L.classifyViewport(w, h);
    assert.deepStrictEqual([c.layoutMode, c.responsiveMode, shellAt(w, h), L.mixerSlotKey(w, h, 2)], [mode, responsive, shell, slot], `${w} × ${h}`);
  }
  assert.strictEqual(L.mixerSlotKey(1440, 900, 4), 'desktop-4', 'four decks have a slot of their own');
  // The address and the route come before the window.
  assert.strictEqual(S.resolveShell({ width: 1440, height: 900, query: '?view=mobile', path: '/online/', media: {} }).shell, 'mobile');
  assert.strictEqual(S.resolveShell({ width: 390, height: 844, query: '', path: '/online/', preference: 'desktop', media: {} }).shell, 'desktop');
  assert.strictEqual(S.resolveShell({ width: 1440, height: 900, query: '', path: '/online/mobile/', media: {} }).shell, 'mobile');
});

test('skins: a withdrawn id opens its live skin and is stored as it; an unknown id opens the default', () => {
  const cases = [
    ['vantz-st-louis-nights', 'vantz-classic', 'vantz-classic'],
    ['vantz-city-chicago', 'vantz-library-console', 'vantz-library-console'],
    ['vantz-neon-nights', 'vantz-neon-nights', 'vantz-neon-nights'],
    ['no-such-skin', 'vantz-library-console', 'no-such-skin'],
  ];
  for (const [stored, opens, kept] of cases) {
    const { ctx, localStorage } = load(['online/js/skins/skin-registry.js'], { 'vantz.skin': stored });
    assert.deepStrictEqual([ctx.VantzSkinRegistry.readStored(), localStorage.getItem('vantz.skin')], [opens, kept], stored);
  }
  const R = load(['online/js/skins/skin-registry.js']).ctx.VantzSkinRegistry;
  assert.strictEqual(R.list().filter((s) => R.screenFamily(s.id) === 'other').length, 0, 'every shipped skin has a family screen');
  assert.strictEqual(R.THEMES.length, 10);
  assert.deepStrictEqual(['0.5', '1.07', 'x', '2'].map(R.normaliseScale), ['0.85', '1.05', '1', '1.25']);
  assert.strictEqual(R.normaliseTheme('nope'), 'warmTolve');
});

test('preferences: a single key over the record over the song store row; old key names are read once', () => {
  const { ctx } = load(['online/js/studio-session.js']);
  const S = ctx.VantzStudioSession;
  const keys = (o) => (k) => (Object.prototype.hasOwnProperty.call(o, k) ? o[k] : null);
  const record = { theme: 'dark', deckCount: 4, skinId: 'vantz-neon-nights', mixerDocked: false };
  const row = { theme: 'rosewood', uiScale: '1.1', waveOrient: 'vertical', skinId: 'vantz-classic' };
  const p = S.readUiPreferences(keys({ 'vantz.theme': 'highContrast', 'vantz.mixerDocked': '1' }), record, row);
  assert.deepStrictEqual([p.theme, p.deckCount, p.skinId, p.mixerDocked, p.uiScale, p.waveOrient], ['highContrast', 4, 'vantz-neon-nights', true, '1.1', 'vertical']);
  const none = S.readUiPreferences(keys({}), null, null);
  assert.deepStrictEqual([none.theme, none.deckCount, none.mixerDocked, none.skinId], ['warmTolve', 2, true, null]);
  // A record of the old shape names its skin "skin".
  assert.strictEqual(S.readUiPreferences(keys({}), { skin: 'vantz-classic' }, null).skinId, 'vantz-classic');

  // The versioned state: its own keys win over its fields; another version is rebuilt from the record.
  const state = JSON.stringify({ v: 1, navWorkspace: 'library', deckCount: 2, mobileWorkspace: 'mixer' });
  const st = S.readUiState(keys({ 'vantzTolve.uiState.v1': state, 'vantz.deckCount': '4' }), null);
  assert.deepStrictEqual([st.navWorkspace, st.deckCount, st.mobileWorkspace], ['library', 4, 'mixer']);
  const rebuilt = S.readUiState(keys({ 'vantzTolve.uiState.v1': JSON.stringify({ v: 0, navWorkspace: 'library' }) }), { navWorkspace: 'effects', deckCount: 4 });
  assert.deepStrictEqual([rebuilt.navWorkspace, rebuilt.deckCount], ['effects', 4]);
  assert.strictEqual(S.readUiState(keys({ 'vantzTolve.uiState.v1': '{broken' }), null), null);

  const store = memoryStorage({ 'vantz.hpVolume': '0.4', 'vantz.waveOrientation': 'vertical', 'vantz.waveOrient': 'horizontal' });
  const s = { get: store.getItem, set: store.setItem, remove: store.removeItem };
  S.migrateRenamedKeys(s);
  assert.deepStrictEqual([store.getItem('vantz.hpVol'), store.getItem('vantz.waveOrient'), store.getItem('vantz.hpVolume'), store.getItem('vantz.waveOrientation')],
    ['0.4', 'horizontal', null, null], 'a value under the new name is kept; the old names go');
});

test('performance: p95 of four samples is the largest, of five the fourth; the 6,001st mark drops the oldest', () => {
  const { ctx } = load(['online/js/diagnostics/runtime-perf.js']);
  const P = ctx.VantzRuntimePerf;
  const { stats } = P._rules;
  assert.deepStrictEqual([stats([4, 1, 3, 2]).p95, stats([5, 1, 4, 2, 3]).p95, stats([]).p95, stats([7, NaN]).count], [4, 4, null, 1]);
  P.setAllowed(true);
  assert.ok(P.startMeasurement().ok);
  for (let i = 0; i <= P.MAX_MARKS; i++) P.mark('m' + i);
  const marks = P.session().marks.filter((m) => /^vt\.m\d+$/.test(m.name));
  assert.deepStrictEqual([marks.length, marks[0].name, marks[marks.length - 1].name], [6000, 'vt.m1', 'vt.m6000']);
  P.stopMeasurement();
  P.setAllowed(false);
  assert.strictEqual(P.startMeasurement().ok, false, 'measuring needs an administrator');
});

test('visits: consecutive local days make a streak, a skipped day starts again, a second visit the same day counts no day', () => {
  const { ctx } = load(['online/js/studio-guide.js']);
  const G = ctx.VantzStudioGuide;
  const at = (d, h) => new Date(2026, 2, d, h).getTime();
  let r = G.countVisit(null, at(10, 23));
  r = G.countVisit(r, at(11, 1));
  assert.deepStrictEqual([r.visits, r.streak, r.days], [2, 2, 2]);
  r = G.countVisit(r, at(11, 20));
  assert.deepStrictEqual([r.visits, r.streak, r.days], [3, 2, 2]);
  r = G.countVisit(r, at(13, 9));
  assert.deepStrictEqual([r.streak, r.best], [1, 2]);
  assert.strictEqual(G.shownStreak(r, at(15, 9)), 0, 'a streak not kept up shows as none');
});
