'use strict';
// The community client: what may leave the device, the older catalogue's
// install and restore copy, the offline share queue, and the package-mode
// install through the live runtime.
const test = require('node:test');
const assert = require('node:assert');
const { loadPageScripts, memoryStorage } = require('./support/page-script');

const plain = (v) => JSON.parse(JSON.stringify(v));
function load(globals = {}) {
  return loadPageScripts(['online/js/controller-tools/mapping-workflows.js', 'online/js/controllers/community-mappings.js'],
    { localStorage: memoryStorage(), indexedDB: null, ...globals });
}

test('cleaning removes code, secrets, paths and addresses before anything is shared', () => {
  const C = load().VantzCommunityData;
  const profile = {
    profileId: 'p', displayName: 'My layout', scripts: ['alert(1)'],
    metadata: { notes: 'Saved from C:\\Users\\dj\\Documents\\map.xml', sourceRefs: [{ title: 'Manual', url: 'https://example.test/manual.pdf' }], Email: 'dj@example.test' },
    source: { url: 'https://example.test/ref' },
    mappings: [{ id: 'a', action: 'deck.play_toggle', note: 'ok text', Script: 'x', link: 'https://evil.test/x' }],
    extra: ['fine', '<script>x</script>', '/home/dj/music', '../up', 'Bearer abcdefghijklmnop', 'a'.repeat(41).replace(/a/g, 'f'), '\\\\server\\share\\x'],
  };
  const before = JSON.stringify(profile);
  const { profile: out, removed } = C.sanitizeProfile(profile);
  assert.strictEqual(JSON.stringify(profile), before, 'the input is not changed');
  assert.deepStrictEqual(plain(out.scripts), []);
  assert.strictEqual(out.metadata.notes, undefined);
  assert.strictEqual(out.metadata.Email, undefined);
  assert.strictEqual(out.metadata.sourceRefs[0].url, 'https://example.test/manual.pdf');
  assert.strictEqual(out.source.url, 'https://example.test/ref');
  assert.deepStrictEqual(plain(out.mappings[0]), { id: 'a', action: 'deck.play_toggle', note: 'ok text' });
  assert.deepStrictEqual(plain(out.extra), ['fine']);
  for (const p of ['metadata.notes', 'metadata.Email', 'mappings.0.Script', 'mappings.0.link', 'extra.1']) assert.ok(removed.includes(p), p);
});

test('a share needs an explicit choice and a reasonable size', () => {
  const C = load().VantzCommunityData;
  assert.strictEqual(C.buildSharePayload({ profile: {} }).error, 'Sharing needs an explicit choice.');
  assert.strictEqual(C.buildSharePayload({ shareConfirmed: true, profile: { big: Array.from({ length: 400 }, () => 'ab '.repeat(200)) } }).error, 'This mapping is too large to share.');
  const ok = C.buildSharePayload({ shareConfirmed: true, name: 'N', profile: { mappings: [] }, device: { name: 'DDJ', vid: '0x2b73', inputNames: ['A', 'B'] } });
  assert.strictEqual(ok.ok, true);
  assert.deepStrictEqual(plain(ok.body.hardwareIdentifiers), { midiDeviceName: 'DDJ', midiManufacturer: '', usbVendorId: '0x2b73', usbProductId: '', ports: ['A', 'B'] });
  assert.strictEqual(ok.body.displayName, 'anonymous');
  for (const [a, b, want] of [['1.2.10', '1.2.9', 1], ['1.0', '1.0.0', 0], ['0.9.9', '1.0.0', -1]]) assert.strictEqual(C.semverCmp(a, b), want, a + ' vs ' + b);
});

// Answers by path; records what was sent.
function fakeRequest(routes) {
  const sent = [];
  const request = async (method, p, body) => {
    sent.push([method, p, body]);
    const r = typeof routes === 'function' ? routes(method, p, body) : routes[method + ' ' + p.split('?')[0]];
    return { ok: false, status: 404, json: null, error: 'HTTP 404', errors: [], offline: false, unauthorized: false, ...(r || {}) };
  };
  return { sent, request };
}

test('an older-catalogue install keeps a restore copy and a rollback swaps it back', async () => {
  const ctx = load();
  const applied = [];
  ctx.VantzControllerSession = {
    getStatus: () => ({ profile: { profileId: 'factory-x', mappings: [] } }),
    getActiveDevice: () => ({ name: 'X' }),
    applyProfile: async (p, d, o) => { applied.push([p.profileId, o.remember]); return { ok: true }; },
  };
  let version = '1.0.0';
  const { request } = fakeRequest((m, p) => (m === 'POST' && p === '/m1/install'
    ? { ok: true, status: 200, json: { mapping: { name: 'Club <b>', version, profile: { profileId: 'c-m1-' + version, mappings: [], scripts: ['x'] } } } } : null));
  const client = ctx.VantzCommunityData.createClient({ request, storage: ctx.VantzCommunityData.createStorage({ indexedDB: null }) });
  const first = await client.install('m1', { version });
  assert.strictEqual(first.message, 'Installed “Club <b>” v1.0.0. Your previous mapping was saved and this one is active now.');
  assert.strictEqual(client.getInstalled()[0].restore.kind, 'active-mapping');
  assert.deepStrictEqual(plain(client.getInstalled()[0].profile.scripts), []);
  version = '1.1.0';
  await client.install('m1', { version });
  assert.deepStrictEqual(plain(client.getInstalled()[0].restore).version, '1.0.0');
  assert.strictEqual((await client.rollback('m1')).message, 'Rolled back to v1.0.0.');
  assert.strictEqual((await client.rollback('m1')).message, 'There is no previous mapping to restore.');
  assert.deepStrictEqual(applied, [['c-m1-1.0.0', false], ['c-m1-1.1.0', false], ['c-m1-1.0.0', false]]);
  const rows = [[{ unauthorized: true, status: 401 }, 'Sign in to install Community Mappings.'], [{ offline: true, status: 0 }, 'You’re offline — can’t download new mappings right now.'],
    [{ ok: true, status: 200, json: {} }, 'The server returned no mapping.']];
  for (const [answer, words] of rows) {
    const c = ctx.VantzCommunityData.createClient({ request: async () => ({ ok: false, ...answer }), storage: ctx.VantzCommunityData.createStorage({ indexedDB: null, localStorage: null }) });
    assert.strictEqual((await c.install('m2')).message, words);
  }
});

test('an update waits for the decks, and a skipped version is not offered again', async () => {
  const ctx = load();
  let playing = true;
  ctx.VantzDeckActions = { getState: () => ({ decks: { 1: { playing } } }) };
  const { request } = fakeRequest({ 'GET /m1/updates': { ok: true, status: 200, json: { updateAvailable: true, latestVersion: '1.1.0' } } });
  const storage = ctx.VantzCommunityData.createStorage({ indexedDB: null, localStorage: null });
  await storage.set('installed', [{ mappingId: 'm1', name: 'A', version: '1.0.0', profile: {} }]);
  const client = ctx.VantzCommunityData.createClient({ request, storage });
  const [offer] = await client.checkUpdates();
  assert.strictEqual(offer.latestVersion, '1.1.0');
  assert.strictEqual((await client.applyUpdate(offer)).message, 'A deck is playing. Update after your set.');
  await client.keepCurrent(offer);
  assert.deepStrictEqual(plain(await client.checkUpdates()), []);
  playing = false;
  assert.strictEqual(client.canApplyUpdate(), true);
});

test('an offline share is queued (the last 20) and sent later', async () => {
  const ctx = load();
  let online = false;
  const { request, sent } = fakeRequest(() => (online ? { ok: true, status: 201, json: {} } : { offline: true, status: 0 }));
  const client = ctx.VantzCommunityData.createClient({ request, storage: ctx.VantzCommunityData.createStorage({ indexedDB: null }) });
  for (let i = 0; i < 22; i++) {
    const r = await client.share({ shareConfirmed: true, name: 'n' + i, profile: { notes: 'C:\\Users\\dj\\x' } });
    assert.strictEqual(r.message, "You're offline. Your share is queued and will be sent when you're back online.");
  }
  assert.strictEqual(client.getPending()[0].body.name, 'n2');
  assert.strictEqual(client.getPending()[0].body.profile.notes, undefined);
  online = true;
  await client.flushPending();
  assert.deepStrictEqual(plain(client.getPending()), []);
  assert.ok(sent.slice(-20).every(([m, p]) => m === 'POST' && p === '/submit'));
});

test('package mode: an install is the DJ choice, applied at once during a set with a warning, and restorable', async () => {
  const ctx = load();
  const C = ctx.VantzCommunityData;
  const calls = [];
  let answer = { ok: true, applied: true, warning: 'performing' };
  let selection = { kind: 'factory' };
  const live = {
    getActive: () => ({ source: 'package', packageId: 'pkg' }),
    getSelection: () => selection,
    select: async (pkg, sel, opts) => { calls.push([pkg, sel.kind, sel.id || null, opts.userInitiated]); selection = sel; return answer; },
  };
  const installs = [];
  const api = { install: async (id) => { installs.push(id); return { ok: true }; } };
  const item = { id: 'c-7', name: 'Open format', version: '2', overlay: { kind: 'community', add: [], remove: [] } };
  const now = await C.installSystemCommunity({ packageId: 'pkg', item, live, api });
  assert.deepStrictEqual([now.ok, now.warning, now.message], [true, 'performing', 'Installed “Open format”. It\'s in use now.']);
  assert.deepStrictEqual(installs, ['c-7']);
  assert.deepStrictEqual(plain(C.readPreviousSelection('pkg')), { kind: 'factory' });
  answer = { ok: true, applied: false, deferred: true, reason: 'performing' };
  assert.strictEqual((await C.installSystemCommunity({ packageId: 'pkg', item: { ...item, version: '3' }, live, api })).message, 'Installed “Open format”. It switches on when your decks stop.');
  answer = { ok: true, applied: true };
  assert.strictEqual((await C.restorePreviousSystemSelection({ packageId: 'pkg', live })).message, 'Your previous mapping is back.');
  assert.deepStrictEqual(calls.map((c) => c.slice(1)), [['community', 'c-7', true], ['community', 'c-7', true], ['community', 'c-7', true]]);
  assert.strictEqual((await C.restorePreviousSystemSelection({ packageId: 'pkg', live })).message, 'There is no previous mapping to restore.');
  const other = await C.installSystemCommunity({ packageId: 'other', item, live, api });
  assert.strictEqual(other.message, 'Connect this exact controller to install its mapping.');
});

test('system items are normalised from varying fields and sorted', () => {
  const C = load().VantzCommunityData;
  const items = [
    { id: 'a', rating: 4.5, ratingCount: 2, installs: 1, updatedAt: '2026-01-01' },
    { id: 'b', rating: { avg: 4.5, count: 9 }, installs: 50, createdAt: '2025-01-01' },
    { id: 'c', status: 'featured', testsPassed: 3, updatedAt: '2026-06-01', author: { displayName: 'DJ C' } },
  ].map(C.normalizeSystemItem);
  assert.deepStrictEqual([items[0].name, items[0].version, items[0].author, items[2].verified, items[2].author], ['Community mapping', '1.0.0', 'Community DJ', true, 'DJ C']);
  const order = (sort) => C.sortSystemItems(items, sort).map((i) => i.id).join('');
  assert.deepStrictEqual(['rating', 'installs', 'newest', 'verified'].map(order), ['bac', 'bac', 'cab', 'cab']);
});

test('a test result needs a real mark and reads as worked, partial or broken', () => {
  const C = load().VantzCommunityData;
  const rows = [
    [{}, null],
    [{ 'Play / Pause': 'skip' }, null],
    [{ 'Play / Pause': 'works', Cue: 'works' }, 'worked'],
    [{ 'Play / Pause': 'works', Cue: 'fails' }, 'partial'],
    [{ 'Play / Pause': 'fails', Cue: 'skip' }, 'broken'],
    [{ 'Play / Pause': 'works', Unknown: 'fails' }, 'worked'],
  ];
  for (const [marks, outcome] of rows) {
    const r = C.buildTestReport({ marks });
    assert.strictEqual(r.ok ? r.body.outcome : r.error, outcome || 'Mark at least one control as Works or Doesn’t work.', JSON.stringify(marks));
  }
  assert.strictEqual(C.buildTestReport({ marks: { Cue: 'works' }, reporting: true }).body.outcome, 'partial');
});

test('after a match the offer runs once per device and never recommends a beta', async () => {
  const ctx = load();
  const offers = [];
  const rows = [
    [{ verified: [{ id: 'v1', name: 'Verified one' }], beta: [{ id: 'b1', name: 'Beta one' }] }, 'v1'],
    [{ beta: [{ id: 'b1', name: 'Beta one' }] }, null],
    [{ official: [{ id: 'o1', name: 'Official' }], verified: [{ id: 'v1' }] }, 'o1'],
  ];
  for (const [groups, recommended] of rows) {
    const { request, sent } = fakeRequest({ 'GET /match': { ok: true, status: 200, json: { groups } } });
    const client = ctx.VantzCommunityData.createClient({ request, storage: ctx.VantzCommunityData.createStorage({ indexedDB: null, localStorage: null }), onDiscovered: (r) => offers.push(r) });
    const device = { name: 'DDJ-SB3', manufacturer: 'Pioneer DJ' };
    const r = await client.discover(device);
    assert.strictEqual(r.recommended ? r.recommended.id : null, recommended, JSON.stringify(groups));
    assert.strictEqual(await client.discover({ ...device }), null, 'once per device');
    assert.match(sent[0][1], /^\/match\?name=DDJ-SB3&/);
  }
  assert.strictEqual(offers.length, 3);
});
