'use strict';
// The studio's pure parts in Node: state stores, the boot's rules, the state
// manager's leave guard.
const test = require('node:test');
const assert = require('node:assert');
const { loadPageScripts, memoryStorage } = require('./support/page-script');

const plain = (v) => JSON.parse(JSON.stringify(v));

test('a subscriber that throws does not stop the others', () => {
  const page = loadPageScripts(['online/js/core/event-bus.js', 'online/js/core/app-state.js', 'online/js/studioStore.js']);
  const seen = [];
  const stores = [
    ['app state', page.VantzAppState, (s) => s.patch({ activeDeck: 'deck2' })],
    ['studio store', page.VantzStudioStore, (s) => s.setState({ samplerReady: true })],
  ];
  for (const [name, store, change] of stores) {
    store.subscribe(() => { throw new Error('bad subscriber'); });
    store.subscribe(() => seen.push(name));
    change(store);
  }
  const bus = page.VantzEventBus.create();
  bus.on('x', () => { throw new Error('bad'); });
  bus.on('x', () => seen.push('bus'));
  bus.emit('x');
  assert.deepStrictEqual(seen, ['app state', 'studio store', 'bus']);
});

test('app state patches only known keys, merges extras and hands out copies', () => {
  const page = loadPageScripts(['online/js/core/app-state.js']);
  const s = page.VantzAppState;
  const calls = [];
  s.subscribe((snap, patch) => calls.push([plain(snap), plain(patch)]));
  s.patch({ activeDeck: 'deck1', bogus: 1, extras: { a: 1 } });
  s.patch({ extras: { b: 2 } });
  const snap = s.get();
  assert.strictEqual(snap.bogus, undefined);
  assert.deepStrictEqual(plain(snap.extras), { a: 1, b: 2 });
  snap.extras.c = 3;
  assert.strictEqual(s.get().extras.c, undefined);
  assert.strictEqual(calls.length, 2);
  assert.strictEqual(s.setError(new Error('x')).lastError, 'Error: x');
});

test('event bus: once, off, clear and counts', () => {
  const page = loadPageScripts(['online/js/core/event-bus.js']);
  const bus = page.VantzEventBus.create();
  let n = 0;
  bus.once('a', () => n++);
  const off = bus.on('a', () => n++);
  bus.emit('a'); bus.emit('a');
  assert.strictEqual(n, 3);
  off();
  assert.strictEqual(bus.listenerCount('a'), 0);
  bus.on('b', () => n++);
  bus.clear();
  assert.strictEqual(bus.emit('b'), 0);
});

test('studio store debug snapshot carries no audio nodes', () => {
  const page = loadPageScripts(['online/js/studioStore.js']);
  const store = page.VantzStudioStore;
  assert.strictEqual(store.debugSnapshot().engine, null);
  store.attach({ engine: { snapshot: () => ({ ctxState: 'running', phase: 'B', features: { webAudio: true }, decks: { deck1: {} } }) } });
  assert.deepStrictEqual(plain(store.debugSnapshot().engine), { ctxState: 'running', phase: 'B', features: { webAudio: true } });
  assert.strictEqual(store.debugSnapshot().ui.libraryView, 'all');
});

function boot(storage = {}) {
  return loadPageScripts(['online/online.js'], { localStorage: memoryStorage(storage) }).VantzStudioBoot;
}

test('user chip, label and key', () => {
  const b = boot();
  const rows = [
    { user: null, chip: 'Signed out', label: '', key: 'admin' },
    { user: { id: 7, username: 'djv', name: 'DJV' }, chip: '@djv', label: '@djv', key: '7' },
    { user: { username: 'djv', name: 'Vantz' }, chip: '@djv', label: 'Vantz', key: 'djv' },
    { user: { name: 'Vantz', email: 'v@x.example' }, chip: 'Vantz', label: 'Vantz', key: 'v@x.example' },
    { user: { email: 'v@x.example' }, chip: 'v@x.example', label: 'v@x.example', key: 'v@x.example' },
    { user: {}, chip: 'Signed in', label: 'Signed in', key: 'user' },
  ];
  for (const r of rows) {
    assert.strictEqual(b.userChip(r.user), r.chip, JSON.stringify(r.user));
    assert.strictEqual(b.userLabel(r.user), r.label, JSON.stringify(r.user));
    assert.strictEqual(b.userKey(r.user), r.key, JSON.stringify(r.user));
  }
});

test('deck count: stored choice, then the stored preferences, then the configuration', () => {
  const b = boot();
  const rows = [
    [{ deckCount: 2 }, { 'vantz.deckCount': '4' }, 4],
    [{ deckCount: 4 }, { 'vantz.deckCount': '2' }, 2],
    [{ deckCount: 4 }, { 'vantz.deckCount': '3' }, 4],
    [{ deckCount: 2 }, { 'vantz.uiPrefs': '{"deckCount":4}' }, 4],
    [{ deckCount: 4 }, { 'vantz.uiPrefs': 'not json' }, 4],
    [{}, {}, 2],
    [null, {}, 2],
  ];
  for (const [config, stored, want] of rows) {
    assert.strictEqual(b.deckCountFor(config, (k) => (k in stored ? stored[k] : null)), want, JSON.stringify([config, stored]));
  }
});

test('boot messages: first line, 180 characters, the code once', async () => {
  const b = boot();
  const long = 'x'.repeat(300);
  const rows = [
    [new Error('No audio device\nat line 2'), 'IOS_AUDIO_BOOT_01', 'No audio device [IOS_AUDIO_BOOT_01]'],
    [new Error('failed [IOS_AUDIO_BOOT_03]'), 'IOS_AUDIO_BOOT_03', 'failed [IOS_AUDIO_BOOT_03]'],
    [new Error(''), 'IOS_AUDIO_BOOT_05', 'Try again after a click (browser audio policy). [IOS_AUDIO_BOOT_05]'],
    [new Error(long), null, 'x'.repeat(180) + ' [IOS_AUDIO_BOOT_00]'],
  ];
  for (const [err, code, want] of rows) assert.strictEqual(b.bootUserMessage(err, code), want);
  await assert.rejects(b.runAudioBootStage('engine.init', 'IOS_AUDIO_BOOT_01', () => { throw new Error('one\ntwo'); }),
    (e) => e.message === 'one [IOS_AUDIO_BOOT_01]' && e.code === 'IOS_AUDIO_BOOT_01' && !e.message.includes('at '));
});

test('gates by access state', () => {
  const b = boot();
  const cfg = { title: 'Studio X', maintenanceMessage: 'Back soon', comingSoonMessage: 'Soon!', subtitle: 'Sub' };
  const rows = [
    ['login_required', 'Create an account or sign in', ['Create account / Sign in', 'Back to site']],
    ['maintenance', 'Studio X', ['Retry', 'Back to site']],
    ['disabled', 'Account disabled', ['Back to site']],
    ['coming_soon', 'Coming soon', ['Learn more']],
    ['something_new', 'Coming soon', ['Learn more']],
    ['verify_email', 'Verify your email', ['Resend Verification Email', 'Back to site']],
  ];
  for (const [access, title, actions] of rows) {
    const g = b.gateFor({ access, config: cfg, verification: { email: 'a@b.example', remainingLabel: '12 minutes left' } });
    assert.strictEqual(g.title, title, access);
    assert.deepStrictEqual(plain(g.actions.map((a) => a.label)), actions, access);
  }
  const v = b.gateFor({ access: 'verify_email', verification: { email: 'a@b.example', remainingLabel: '12 minutes left' } });
  assert.match(v.lead, /We sent a verification link to a@b\.example\. You must verify.*created\. 12 minutes left\. Didn't receive/);
  assert.strictEqual(b.gateFor({ access: 'login_required' }).actions[0].href, '/?signin=1&return=%2Fonline%2F');
});

test('offline start uses the last granted answer; without one the failure stands', async () => {
  const storage = memoryStorage();
  const b = loadPageScripts(['online/online.js'], { localStorage: storage }).VantzStudioBoot;
  const answer = (status, body) => async () => ({ ok: status < 300, status, json: async () => body });
  const offline = answer(503, { error: 'The web service cannot be reached.' });
  await assert.rejects(b.fetchAccess(offline), /cannot be reached/);
  await assert.rejects(b.fetchAccess(async () => { throw new TypeError('Failed to fetch'); }), /Failed to fetch/);
  const granted = { access: 'granted', config: { deckCount: 4 }, user: { id: 1, username: 'djv' } };
  assert.strictEqual((await b.fetchAccess(answer(200, granted))).access, 'granted');
  const kept = await b.fetchAccess(offline);
  assert.deepStrictEqual(plain(kept), { ...granted, offline: true });
  assert.strictEqual((await b.fetchAccess(async () => { throw new TypeError('Failed to fetch'); })).offline, true);
  // Only an offline answer falls back; the service saying no is shown.
  await assert.rejects(b.fetchAccess(answer(500, {})), /Status failed/);
  await assert.rejects(b.fetchAccess(answer(401, { error: 'Sign in again' })), /Sign in again/);
  // A later refusal while online replaces nothing, and is no grant.
  assert.strictEqual((await b.fetchAccess(answer(200, { access: 'login_required' }))).access, 'login_required');
  assert.strictEqual((await b.fetchAccess(offline)).access, 'granted');
});

test('leaving while recording asks for confirmation; leaving while idle does not', () => {
  const listeners = {};
  const target = () => ({ addEventListener: (t, fn) => { listeners[t] = fn; }, removeEventListener: (t) => { delete listeners[t]; } });
  const win = target();
  const page = loadPageScripts(['online/js/stateManager.js'], { document: { ...target(), visibilityState: 'visible' }, addEventListener: win.addEventListener, removeEventListener: win.removeEventListener });
  const order = [];
  const studio = { rec: { state: 'idle' }, persistUiSettingsNow: () => order.push('ui'), persistSession: () => { order.push('session'); throw new Error('disk'); }, scheduleSave() {} };
  page.VantzControllerStore = { persistAllNow: () => order.push('controllers') };
  page.VantzStateManager.attach(studio);
  for (const [state, asks] of [['idle', false], ['recording', true], ['paused', true], ['stopped', false]]) {
    studio.rec.state = state;
    const e = { prevented: false, preventDefault() { this.prevented = true; }, returnValue: undefined };
    listeners.beforeunload(e);
    assert.strictEqual(e.prevented, asks, state);
    if (asks) assert.match(e.returnValue, /A mix is currently being recorded/);
  }
  assert.deepStrictEqual(order.slice(0, 3), ['ui', 'controllers', 'session']);
});
