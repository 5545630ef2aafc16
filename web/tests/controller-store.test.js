'use strict';
// The controller store over an in-memory song store and local storage:
// scoping by user, older records, the jog timing trim and the offline cache.
const test = require('node:test');
const assert = require('node:assert');
const { loadPageScripts, memoryStorage } = require('./support/page-script');

const plain = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
const { until } = require('./support/until');

function memoryDb() {
  const stores = new Map();
  const of = (s) => { if (!stores.has(s)) stores.set(s, new Map()); return stores.get(s); };
  return {
    stores,
    put: async (s, v) => { of(s).set(v.id, JSON.parse(JSON.stringify(v))); return v.id; },
    get: async (s, k) => (of(s).has(k) ? JSON.parse(JSON.stringify(of(s).get(k))) : null),
    getAll: async (s) => Array.from(of(s).values()).map((v) => JSON.parse(JSON.stringify(v))),
    del: async (s, k) => { of(s).delete(k); return true; },
  };
}

function setup({ local = {}, db = memoryDb() } = {}) {
  const localStorage = memoryStorage(local);
  const page = loadPageScripts(['online/js/controllers/controller-store.js'], { localStorage, VantzLocalDb: db || undefined });
  return { store: page.VantzControllerStore, localStorage, db };
}

test('the jog timing trim is a whole number of milliseconds from -12 to 30, kept per device', () => {
  const { store } = setup();
  const dev = { manufacturer: 'Pioneer DJ', name: 'DDJ-FLX4' };
  for (const [given, kept] of [[45, 30], ['abc', 0], [-20, -12], [7.6, 8], ['12', 12]]) {
    assert.deepStrictEqual(plain(store.saveJogTimingTrim(dev, given)), { ok: true, trimMs: kept }, String(given));
    assert.strictEqual(store.getJogTimingTrim(dev), kept);
  }
  assert.strictEqual(store.getJogTimingTrim({ manufacturer: 'x', name: 'other' }), 0);
  assert.strictEqual(store.getJogTimingTrim(null), 8 - 8 + 12, 'the last device answers without one');
  assert.deepStrictEqual(plain(store.saveJogTimingTrim(null, 5)), { ok: false, error: 'Select a controller before saving jog timing.' });
  assert.strictEqual(store.getPrefs().lastDeviceKey, 'pioneer dj|ddj-flx4');
});

test('an empty "{}" in local storage hides no database record', async () => {
  const db = memoryDb();
  await db.put('controllerMappings', { id: 'assignments:local', kind: 'assignments', userKey: 'local', data: { 'a|b': 'prof-1' } });
  const { store, localStorage } = setup({ local: { 'vantz.controller-assignments': '{}' }, db });
  assert.deepStrictEqual(plain(store.getAssignments()), {});
  await store.whenLoaded();
  assert.deepStrictEqual(plain(store.getAssignments()), { 'a|b': 'prof-1' });
  assert.strictEqual(localStorage.getItem('vantz.controller-assignments'), '{"a|b":"prof-1"}');
});

test('user B never sees user A\'s records; a first sign-in takes over the older unscoped ones', async () => {
  const { store, localStorage, db } = setup({ local: { 'vantz.controller-assignments': '{"old|dev":"legacy-prof"}' } });
  store.setUserKey('alice');
  assert.deepStrictEqual(plain(store.getAssignments()), { 'old|dev': 'legacy-prof' }, 'older records copied over');
  store.setAssignment('a|dev', 'alice-prof');
  store.savePrefs({ lastProfileId: 'alice-prof' });
  await store.saveUserProfile({ id: 'alice-own', name: 'Alice profile', mappings: [] });
  store.persistAllNow();
  assert.strictEqual(localStorage.getItem('vantz.controller-assignments'), '{"old|dev":"legacy-prof"}', 'no mirror of a signed-in user');

  store.setUserKey('bob');
  await store.whenLoaded();
  const assignments = plain(store.getAssignments());
  assert.ok(!('a|dev' in assignments), 'bob gets none of alice\'s assignments');
  assert.strictEqual(store.getPrefs().lastProfileId, undefined);
  assert.deepStrictEqual(plain(await store.listUserProfiles()), []);

  store.setUserKey('alice');
  assert.deepStrictEqual(plain(await store.listUserProfiles()).map((p) => p.id), ['alice-own']);
  assert.strictEqual(store.getAssignments()['a|dev'], 'alice-prof');
  await db.put('controllerMappings', { id: 'older-row', profile: { id: 'older-row', name: 'Older' } });
  store.setUserKey('local');
  assert.deepStrictEqual(plain(await store.listUserProfiles()).map((p) => p.id), ['older-row'], 'a row without a user key is the signed-out user\'s');
  await assert.rejects(store.saveUserProfile({ name: 'no id' }), /Invalid profile/);
});

test('two accounts on one computer each keep their own profile of the same id; older rows stay readable', async () => {
  const db = memoryDb();
  // An older build keyed rows by the profile id alone.
  await db.put('controllerMappings', { id: 'old-learned', kind: 'profile', userKey: 'alice', profile: { id: 'old-learned', name: 'From before' } });
  const { store } = setup({ db });
  const calibrated = (who) => ({ id: 'pioneer-ddj-flx4-calibrated', name: who + ' calibration', mappings: [] });
  const names = async () => plain(await store.listUserProfiles()).map((p) => p.name).sort();
  store.setUserKey('alice');
  await store.saveUserProfile(calibrated('Alice'));
  store.setUserKey('bob');
  await store.saveUserProfile(calibrated('Bob'));
  assert.deepStrictEqual(await names(), ['Bob calibration']);
  store.setUserKey('alice');
  assert.deepStrictEqual(await names(), ['Alice calibration', 'From before']);
  // The older row moves to its own key and is listed once.
  await until('the older row to move', () => !db.stores.get('controllerMappings').has('old-learned'));
  assert.deepStrictEqual(await names(), ['Alice calibration', 'From before']);
  store.setUserKey('bob');
  await store.deleteUserProfile('pioneer-ddj-flx4-calibrated');
  assert.deepStrictEqual(await names(), []);
  store.setUserKey('alice');
  assert.deepStrictEqual(await names(), ['Alice calibration', 'From before'], 'Bob deleting his leaves Alice\'s');
  await store.deleteUserProfile('old-learned');
  assert.deepStrictEqual(await names(), ['Alice calibration']);
});

test('the offline cache uses the database, else local storage, and refuses bad keys', async () => {
  const withDb = setup();
  assert.strictEqual(await withDb.store.putSystemCache('pkg:acme-t7', { a: 1 }), true);
  assert.deepStrictEqual(plain(await withDb.store.getSystemCache('pkg:acme-t7')), { a: 1 });
  assert.strictEqual(withDb.db.stores.get('controllerMappings').get('ctrlsys:pkg:acme-t7').kind, 'controllerSystemCache');
  assert.deepStrictEqual(plain(await withDb.store.listUserProfiles()), [], 'cache rows are never profiles');
  await withDb.store.deleteSystemCache('pkg:acme-t7');
  assert.strictEqual(await withDb.store.getSystemCache('pkg:acme-t7'), null);

  const noDb = setup({ db: null });
  assert.strictEqual(await noDb.store.putSystemCache('registry', { packages: [] }), true);
  assert.strictEqual(noDb.localStorage.getItem('vantz.ctrlsys.registry'), '{"packages":[]}');
  assert.deepStrictEqual(plain(await noDb.store.getSystemCache('registry')), { packages: [] });
  for (const bad of ['', 'has space', 'x'.repeat(201), 'slash/key']) assert.strictEqual(await noDb.store.putSystemCache(bad, 1), false, bad);
});
