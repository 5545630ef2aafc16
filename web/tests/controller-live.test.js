'use strict';
// The live controller runtime over a fake web service: which catalogues it
// trusts, which package versions it runs, and how activations, selections,
// calibrations and lamps come out.
const test = require('node:test');
const assert = require('node:assert');
const L = require('./support/controller-live');

// Hashing runs off the event loop: wait on the condition, generously.
const tick = () => new Promise((r) => setTimeout(r, 2));
async function until(cond) { for (let i = 0; i < 10000 && !cond(); i++) await tick(); assert.ok(cond(), 'condition never held'); }
const plain = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
const ID = 'vantz-test-two-deck';
const REG = '/api/controllers/system/registry';
const PKG = '/api/controllers/system/packages/' + ID;
const SHELL = '/api/controllers/profiles/' + ID;
const DEVICE = { manufacturer: 'Vantz Tolve', name: 'Test Two-Deck MIDI 1', inputIds: ['in-1'], outputIds: ['out-1'] };

let KEY;
let GOOD;
test.before(async () => {
  KEY = await L.makeKey();
  GOOD = await L.hashedPackage();
});

// One runtime and its fakes; routes answer the good package unless changed.
async function setup({ routes = {}, crypto, registry, pkg = GOOD, storage, deckState } = {}) {
  const page = L.loadLivePage(crypto === null ? { crypto: undefined } : {});
  const compiled = page.VantzControllerCore.compilePackage(plain(pkg), []);
  const reg = registry || await L.signRegistry(KEY, 'cat-1', [L.registryEntry(pkg)]);
  const service = L.fakeService({
    ['GET ' + REG]: { status: 200, body: reg, headers: { ETag: '"r1"' } },
    ['GET ' + PKG]: { status: 200, body: pkg },
    ['GET ' + SHELL]: { status: 200, body: { profile: compiled.profile, servedFrom: 'package', packageId: ID, cacheKey: pkg.package.cacheKey, packageVersions: pkg.package.versions } },
    ...routes,
  });
  const timers = L.fakeTimers();
  const store = L.fakeStore();
  const midi = L.fakeMidi([{ id: 'out-1', name: 'Test Two-Deck MIDI 1' }, { id: 'synth', name: 'FluidSynth port' }]);
  const actions = L.fakeDeckActions(deckState || { decks: { 1: { playing: false }, 2: { playing: false } } });
  let mapperProfile = null;
  const mapper = { getProfile: () => mapperProfile, setProfile: (p) => { mapperProfile = p; } };
  const logs = [];
  const live = page.VantzControllerLive.create({
    fetch: service.fetch, registryKey: KEY.registryKey, setTimer: timers.setTimer, clearTimer: timers.clearTimer,
    store, midi, mapper, deckActions: actions, storage: storage || L.memoryStorage(), log: (...a) => logs.push(a),
    ...(crypto === null ? { crypto: null } : {}),
  });
  return { page, live, service, timers, store, midi, actions, mapper, logs, compiled, reg };
}

test('a catalogue is used only when its signature verifies with the embedded key', async () => {
  const entry = L.registryEntry(GOOD);
  const cases = [
    ['signed', await L.signRegistry(KEY, 'cat-1', [entry]), 'signed'],
    ['other key id', await L.signRegistry(KEY, 'cat-1', [entry], { keyId: '0123456789abcdef' }), 'invalid'],
    ['cache key changed after signing', { ...(await L.signRegistry(KEY, 'cat-1', [entry])), packages: [{ ...entry, cacheKey: 'ffffffffffffffff' }] }, 'invalid'],
    // What a package is matched and shown by is signed too.
    ...await Promise.all([
      ['port names', { names: { midiInput: 'Other Controller', midiOutput: 'Other Controller' } }],
      ['USB ids', { usb: [{ vid: 0x1234, pid: 0x5678 }] }],
      ['matchable', { matchable: false }],
      ['review status', { reviewStatus: 'approved-by-nobody' }],
    ].map(async ([field, change]) => [field + ' changed after signing',
      { ...(await L.signRegistry(KEY, 'cat-1', [entry])), packages: [{ ...entry, ...change }] }, 'invalid'])),
    ['signed over its ids and cache keys alone', await L.signRegistry(KEY, 'cat-1', [entry], {},
      (version, packages) => version + '\n' + packages.map((p) => p.id + ':' + p.cacheKey).sort().join('\n')), 'invalid'],
    ['wrong algorithm', await L.signRegistry(KEY, 'cat-1', [entry], { alg: 'RS256' }), 'invalid'],
    ['no signature', { catalogVersion: 'cat-1', packages: [entry] }, 'missing'],
    ['computed version', { ...(await L.signRegistry(KEY, 'cat-1', [entry])), catalogVersion: undefined }, 'missing'],
  ];
  for (const [what, registry, trust] of cases) {
    const { live } = await setup({ registry });
    const info = plain(await live.checkForUpdates());
    if (trust === 'signed') {
      assert.deepStrictEqual([info.signature, info.source, info.catalogVersion, info.packages], ['signed', 'network', 'cat-1', 1], what);
      assert.ok(info.lastCheckedAt, what);
    } else {
      assert.strictEqual(info.signature, null, what + ': never used');
      assert.deepStrictEqual([info.rejected.trust, info.rejected.from], [trust, 'network'], what);
      assert.strictEqual(plain(live.rejections())[0].reason, 'catalog not used: registry signature ' + trust, what);
    }
  }
});

test('a refused catalogue leaves the previous one active; a computed version is never signed', async () => {
  const t = await setup();
  assert.strictEqual((await t.live.checkForUpdates()).signature, 'signed');
  const forged = { ...t.reg, catalogVersion: 'cat-2' };
  t.service.routes['GET ' + REG] = { status: 200, body: forged };
  const info = plain(await t.live.checkForUpdates());
  assert.deepStrictEqual([info.catalogVersion, info.signature, info.rejected.catalogVersion], ['cat-1', 'signed', 'cat-2']);
  assert.strictEqual(t.logs.filter((l) => l[0] === '[controller-live] controller catalog rejected').length, 1);
  await t.live.checkForUpdates();
  assert.strictEqual(t.logs.filter((l) => l[0] === '[controller-live] controller catalog rejected').length, 1, 'logged once per identical refusal');

  const bare = await setup({ crypto: null, registry: { packages: [L.registryEntry(GOOD)] } });
  const noCrypto = plain(await bare.live.checkForUpdates());
  assert.strictEqual(noCrypto.signature, 'missing');
  const computed = await setup({ registry: { ...t.reg, catalogVersion: null } });
  const c = plain(await computed.live.checkForUpdates());
  assert.match(String(c.rejected && c.rejected.catalogVersion), /^[0-9a-f]{12}$|^null$/);
  assert.strictEqual(c.signature, null, 'a signature over a computed version is refused');
});

test('without WebCrypto the catalogue is unverifiable and used; a first download runs unchecked, an update is refused', async () => {
  const t = await setup({ crypto: null });
  const info = plain(await t.live.checkForUpdates());
  assert.deepStrictEqual([info.signature, info.source], ['unverifiable', 'network']);
  await t.live.getPackage(ID);
  await t.live.whenCached();
  assert.strictEqual(JSON.parse(t.store.rows.get('pkg:' + ID)).integrity, 'unchecked');

  const newer = await L.hashedPackage((p) => { p.package.versions.mapping = '1.3.0'; });
  t.service.routes['GET ' + PKG] = { status: 200, body: newer };
  t.service.routes['GET ' + REG] = { status: 200, body: { ...t.reg, catalogVersion: 'cat-2', packages: [L.registryEntry(newer)] } };
  await t.live.checkForUpdates();
  const got = plain(await t.live.getPackage(ID));
  assert.strictEqual(got.package.versions.mapping, '1.2.0', 'the version already held keeps running');
  assert.deepStrictEqual(plain(t.live.rejections()).map((r) => [r.reason, r.where]), [['update not applied: registry signature unverifiable', 'update']]);
});

test('a downloaded version whose output changed by one byte is refused and the held version runs', async () => {
  const t = await setup();
  await t.live.getPackage(ID);
  const newer = await L.hashedPackage((p) => { p.package.versions.mapping = '1.3.0'; });
  const tampered = JSON.parse(JSON.stringify(newer));
  tampered.output.outputs.DECK1_PLAY_LED.message.number = 12;
  t.service.routes['GET ' + PKG] = { status: 200, body: tampered };
  t.service.routes['GET ' + REG] = { status: 200, body: await L.signRegistry(KEY, 'cat-2', [L.registryEntry(newer)]) };
  await t.live.checkForUpdates();
  const got = plain(await t.live.getPackage(ID));
  assert.strictEqual(got.package.versions.mapping, '1.2.0');
  const r = plain(t.live.rejections()).pop();
  assert.deepStrictEqual([r.reason, r.where, r.version], ['output.json hash mismatch', 'download', '1.3.0']);

  // The package checks, first failure wins.
  const checks = [
    [(p) => { p.package.migrationGate = 'hold'; }, 'migration gate not passed'],
    [(p) => { p.mapping.entries[0].scripts = ['x()']; }, 'mapping contains scripts (or a forbidden key)'],
    [(p) => { p.package.files = p.package.files.filter((f) => f !== 'output.json'); }, 'output.json not listed in package.json'],
    [(p) => { p.output.outputSchemaVersion = 2; }, 'unsupported output.json schema'],
  ];
  for (const [edit, reason] of checks) {
    const bad = await L.hashedPackage(edit);
    const b = await setup({ pkg: bad, registry: await L.signRegistry(KEY, 'cat-1', [L.registryEntry(bad)]) });
    await assert.rejects(b.live.getPackage(ID), new RegExp(reason.replace(/[().]/g, '\\$&')));
  }
  await assert.rejects(t.live.getPackage('Bad Id'), /invalid package id/);
});

test('a copy the desktop kept or carried is used but never counts as the server confirming the catalogue', async () => {
  for (const mark of ['offline', 'bundled']) {
    const t = await setup();
    t.service.routes['GET ' + REG] = { status: 200, body: t.reg, headers: { 'x-vantz-desktop-cache': mark } };
    const info = plain(await t.live.checkForUpdates());
    assert.deepStrictEqual([info.signature, info.source, info.lastCheckedAt], ['signed', mark === 'offline' ? 'cache' : 'bundled', null], mark);
  }
});

test('the desktop program falls back to the carried catalogue when nothing else answers', async () => {
  const page = L.loadLivePage();
  const reg = await L.signRegistry(KEY, 'cat-1', [L.registryEntry(GOOD)]);
  const service = L.fakeService({ 'GET /online/desktop/controller-profiles/_api_controllers_system_registry.json': { status: 200, body: reg } });
  const live = page.VantzControllerLive.create({ fetch: service.fetch, registryKey: KEY.registryKey, isDesktop: () => true, store: L.fakeStore(), log: () => {} });
  const info = plain(await live.checkForUpdates());
  assert.deepStrictEqual([info.signature, info.source], ['signed', 'bundled']);
});

test('detection: tiers from the matcher, and a SysEx identity reply lifts an unknown device', async () => {
  const withSysex = { ...L.registryEntry(GOOD), sysexIdentity: 'F0 7E 7F 06 02 00 20 7F' };
  const other = { ...L.registryEntry(GOOD), id: 'other-pkg', names: {}, aliases: [], usb: [], sysexIdentity: 'f07e7f0602aa' };
  const soft = { ...L.registryEntry(GOOD), id: 'vantz-learn-starter', names: { midiInput: 'Test Two-Deck MIDI 1' }, matchable: false };
  const t = await setup({ registry: await L.signRegistry(KEY, 'cat-1', [withSysex, other, soft]) });
  const byName = plain(await t.live.detect(DEVICE));
  assert.deepStrictEqual([byName.confidence, byName.autoSelect, byName.packageId, byName.instanceId], ['MEDIUM', true, ID, ID + '#1']);
  const byReply = plain(await t.live.detect({ name: 'Unnamed', inputIds: ['in-9'], sysexIdentity: [0xf0, 0x7e, 0x05, 0x06, 0x02, 0x00, 0x20, 0x7f, 0x01, 0x02, 0xf7] }));
  assert.deepStrictEqual([byReply.confidence, byReply.autoSelect, byReply.packageId], ['MEDIUM', true, ID]);
  for (const [stored, reply, want] of [
    ['F0 7E 7F 06 02 00 20 7F', 'f07e05060200207f0102f7', true],
    ['F0 7E 7F 06 02 00 20 7F', 'f07e050602002080', false],
    ['00 20 7F 01', '00207f01', true],
    ['00 20 7F 01', '00207f0102', false],
    ['00 20 7F 01 02', '00207f010233', true],
  ]) assert.strictEqual(t.live.sysexIdentityMatches(stored, reply), want, stored + ' / ' + reply);
});

test('activation runs the package rows and drives the lamps on the device\'s own port only', async () => {
  const t = await setup({ deckState: { decks: { 1: { playing: true, sync: false }, 2: { playing: false, sync: false } } } });
  const answer = await t.live.activate(ID, DEVICE, { matchedBy: 'auto' });
  const a = plain(answer);
  assert.deepStrictEqual([a.source, a.packageId, a.selectionStatus, a.selection], ['package', ID, 'ok', { kind: 'factory' }]);
  assert.deepStrictEqual(a.profile.mappings, plain(t.compiled.rows));
  const snap = plain(t.live.getActive());
  assert.deepStrictEqual([snap.source, snap.matchedBy, snap.output.running], ['package', 'auto', true]);
  assert.ok(t.midi.sent.every((m) => m.id === 'out-1'), 'never a synthesizer or another device');
  assert.deepStrictEqual(t.midi.sent[0].bytes, [240, 0, 32, 127, 3, 1, 247], 'the connect sequence first');
  assert.ok(t.midi.sent.some((m) => m.bytes.join() === '144,11,127'), 'deck 1 play lamp lit');
  assert.ok(t.midi.sent.some((m) => m.bytes.join() === '145,11,0'), 'deck 2 play lamp sent dark');

  // The mapper runs the profile: pushes reach the lamps; another profile suspends them.
  t.mapper.setProfile(answer.profile);
  t.live.profileApplied(t.mapper.getProfile());
  t.actions.set({ decks: { 1: { playing: false }, 2: { playing: false } } });
  t.timers.fire(16);
  assert.ok(t.midi.sent.some((m) => m.bytes.join() === '144,11,0'));
  assert.strictEqual(t.live.outputOwnsFeedback({ mappings: [] }), false);

  t.live.deactivate();
  assert.strictEqual(t.live.getActive(), null);
  assert.deepStrictEqual(t.midi.sent[t.midi.sent.length - 1].bytes, [176, 127, 0], 'the disconnect sequence last');
});

test('every failure falls back to the served profile with its reason', async () => {
  const legacy = { profileId: ID, displayName: 'Legacy', metadata: { mappingVersion: '0.9' }, mappings: [{ id: 'x', action: 'deck.play' }] };
  const bad = await L.hashedPackage();
  const broken = JSON.parse(JSON.stringify(bad));
  broken.definition.decks = 3; // hashed before the change
  const cases = [
    ['hash check fails', { [ 'GET ' + PKG]: { status: 200, body: broken } }, { servedFrom: 'package', cacheKey: bad.package.cacheKey }, 'package_unavailable'],
    ['served legacy', {}, { servedFrom: 'legacy' }, 'server_served_legacy'],
    ['no serving facts', { ['GET ' + SHELL]: { status: 500, body: {} } }, null, 'package_unknown'],
    ['rows differ from the served ones', {}, { servedFrom: 'package', cacheKey: GOOD.package.cacheKey }, 'compile_mismatch'],
  ];
  for (const [what, routes, served, reason] of cases) {
    const t = await setup({ routes });
    const a = plain(await t.live.activate(ID, DEVICE, served ? { legacyProfile: legacy, served } : {}));
    const r = plain(t.live.fallbacks()).pop();
    assert.strictEqual(r.reason, reason, what);
    if (served) assert.deepStrictEqual([a.source, a.profile.displayName, r.legacyVersion], ['legacy-fallback', 'Legacy', '0.9'], what);
    else assert.strictEqual(a, null, what + ': nothing usable known');
  }
});

test('of two quick activations only the second commits; a slow one times out to the legacy profile', async () => {
  let release;
  const slow = new Promise((r) => { release = r; });
  const t = await setup();
  const gate = { ...t.service.routes };
  let first = true;
  t.service.routes['GET ' + PKG] = async () => { if (first) { first = false; await slow; } return gate['GET ' + PKG]; };
  const one = t.live.activate(ID, DEVICE);
  await until(() => t.service.calls.some((c) => c.url === PKG));
  const two = t.live.activate(ID, { ...DEVICE, name: 'Second' });
  const second = plain(await two);
  release();
  assert.deepStrictEqual(plain(await one), { superseded: true, profile: null });
  assert.strictEqual(second.source, 'package');
  assert.strictEqual(plain(t.live.getActive()).deviceKey, 'vantz tolve|second');

  const s = await setup({ routes: { ['GET ' + PKG]: () => new Promise(() => {}) } });
  const legacy = { profileId: ID, displayName: 'Legacy', mappings: [] };
  const pending = s.live.activate(ID, DEVICE, { legacyProfile: legacy, served: { servedFrom: 'package', cacheKey: GOOD.package.cacheKey } });
  await until(() => s.service.calls.some((c) => c.url === PKG));
  s.timers.fire(6000);
  const a = plain(await pending);
  assert.deepStrictEqual([a.source, a.fallback.reason], ['legacy-fallback', 'timeout']);
});

const COMMUNITY = { kind: 'community', add: [{ id: 'c-play', control: 'DECK1_CUE', action: 'deck.play_toggle', params: { deck: 1 } }], remove: ['d1-cue'] };
const FORK = { kind: 'personal', basedOn: { community: { id: 'c1' } }, add: [{ id: 'p-sync', control: 'DECK1_CUE', action: 'deck.sync_toggle', params: { deck: 1 } }] };
const overlayRoutes = {
  ['GET /api/controllers/system/community?packageId=' + ID]: { status: 200, body: { items: [{ id: 'c1', version: '1', overlay: COMMUNITY }] } },
  ['GET /api/controllers/system/me/mappings?packageId=' + ID]: { status: 200, body: [{ id: 'p1', overlay: FORK, basedOn: FORK.basedOn }] },
};
const rowIds = (a) => a.profile.mappings.map((r) => r.id);

test('selections: a user choice during a set applies with a warning, an automatic one waits; a personal fork replaces its base', async () => {
  const t = await setup({ routes: overlayRoutes });
  await t.live.activate(ID, DEVICE);
  t.actions.set({ decks: { 1: { playing: true }, 2: { playing: false } } });
  const auto = plain(await t.live.select(ID, { kind: 'community', id: 'c1' }));
  assert.deepStrictEqual([auto.ok, auto.deferred, auto.reason], [true, true, 'performing']);
  assert.deepStrictEqual(plain(t.live.getActive()).pendingSelection, { kind: 'community', id: 'c1' });
  const user = plain(await t.live.select(ID, { kind: 'community', id: 'c1' }, { userInitiated: true }));
  assert.deepStrictEqual([user.ok, user.applied, user.warning], [true, true, 'performing']);
  assert.ok(rowIds(user).includes('c-play') && !rowIds(user).includes('d1-cue'));

  const fork = plain(await t.live.select(ID, { kind: 'personal', id: 'p1', community: { id: 'c1' } }, { userInitiated: true }));
  assert.ok(fork.applied);
  assert.ok(rowIds(fork).includes('p-sync') && !rowIds(fork).includes('c-play'), 'the fork is applied alone');
  assert.ok(rowIds(fork).includes('d1-cue'), 'its community base is not under it');
  assert.deepStrictEqual(plain(t.live.getSelection(ID)), { kind: 'personal', id: 'p1', community: { id: 'c1' } });

  assert.strictEqual((await t.live.select(ID, { kind: 'bogus' })).reason, 'invalid_selection');
  assert.strictEqual((await t.live.select('Bad Id', { kind: 'factory' })).reason, 'invalid_package');
});

test('an overlay that redefines a factory control is refused and the mapping stays', async () => {
  const evil = { kind: 'community', controls: { DECK1_PLAY: { kind: 'button', input: { type: 'note', channel: 0, number: 99 } } }, add: [] };
  const t = await setup({ routes: { ['GET /api/controllers/system/community?packageId=' + ID]: { status: 200, body: { items: [{ id: 'evil', overlay: evil }] } } } });
  const a = plain(await t.live.activate(ID, DEVICE));
  const r = plain(await t.live.select(ID, { kind: 'community', id: 'evil' }, { userInitiated: true }));
  assert.deepStrictEqual([r.ok, r.reason, r.errors], [false, 'overlay_invalid', ['$.controls.DECK1_PLAY: overlays add controls, they never redefine hardware']]);
  assert.deepStrictEqual(plain(t.live.getActive()).selection, a.selection);
  const errs = plain(t.live.validateOverlay({ kind: 'x', add: [{ id: 'a', control: 'NOPE', action: 'Bad', extra: 1 }], remove: ['a', 'a'] }, { packageId: ID, controls: {}, entries: [] }));
  assert.deepStrictEqual(errs, ['$.kind: must be "personal" or "community"', '$.add[0].extra: unknown field', '$.add[0].control: unknown control NOPE',
    '$.add[0].action: invalid action id', '$.remove[1]: duplicate id']);
});

test('a calibration the account answers after 300 ms gives way to the local copy', async () => {
  const override = (ticks) => ({ packageId: ID, deviceDefinitionVersion: '1.0.0', mappingVersion: '1.2.0', calibrationVersion: 2,
    controls: { DECK1_JOG: { input: GOOD.definition.controls.DECK1_JOG.input, ticksPerRevolution: ticks, encoding: 'offset64', direction: 'normal' } } });
  const storage = L.memoryStorage({ ['vantz.controller.calibration.' + ID]: JSON.stringify(override(720)) });
  let answerAccount;
  const t = await setup({ storage, routes: { ['GET /api/controllers/system/me/calibrations/' + ID]: () => new Promise((r) => { answerAccount = r; }) } });
  const pending = t.live.activate(ID, DEVICE);
  await until(() => t.service.calls.some((c) => c.url === PKG));
  let done = false;
  pending.then(() => { done = true; });
  for (let i = 0; i < 10000 && !done; i++) { t.timers.fire(300); await tick(); }
  const a = plain(await pending);
  answerAccount({ status: 200, body: { override: override(999) } });
  const jog = a.profile.mappings.find((r) => r.id === 'd1-jog');
  assert.strictEqual(jog.ticksPerRevolution, 720);
  assert.deepStrictEqual(plain(t.live.getActive()).calibration, { source: 'local', applied: ['DECK1_JOG'], skipped: [] });

  // An account copy in time wins; an account with none (404) leaves the local one.
  const inTime = await setup({ storage: L.memoryStorage({ ['vantz.controller.calibration.' + ID]: JSON.stringify(override(720)) }),
    routes: { ['GET /api/controllers/system/me/calibrations/' + ID]: { status: 200, body: { calibration: override(1440) } } } });
  const b = plain(await inTime.live.activate(ID, DEVICE));
  assert.strictEqual(b.profile.mappings.find((r) => r.id === 'd1-jog').ticksPerRevolution, 1440);
  const none = await setup({ storage: L.memoryStorage({ ['vantz.controller.calibration.' + ID]: JSON.stringify(override(720)) }) });
  const c = plain(await none.live.activate(ID, DEVICE));
  assert.strictEqual(c.profile.mappings.find((r) => r.id === 'd1-jog').ticksPerRevolution, 720);
});
