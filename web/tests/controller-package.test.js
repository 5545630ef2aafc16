'use strict';
// Controller packages: the compiled profile and its rows as the web service
// serves them (compared as JSON text, key order included), overlays, the
// layered rows the profile mapper runs, the file hash and cache key, and
// profiles handed in from outside the catalogue.
const test = require('node:test');
const assert = require('node:assert');
const crypto = require('node:crypto');
const { loadControllerCore, fixturePackage, plain } = require('./support/controller-core');

const page = loadControllerCore();
const Core = page.VantzControllerCore;
const Contracts = page.VantzContracts;
const sha256 = (text) => crypto.createHash('sha256').update(text, 'utf8').digest('hex');

// Written from the package by hand: the first row keeps its recorded field
// order (its "note" is not in it), the others take the default order with
// the entry's other legacy keys last.
const FACTORY_ROWS = [
  '{"id":"d1-play","action":"deck.play_toggle","type":"note","channel":0,"number":11,"deck":1,"control":"button","feedback":{"type":"note","channel":0,"number":11},"confidence":"HIGH"}',
  '{"id":"d2-play","action":"deck.play_toggle","type":"note","channel":1,"number":11,"deck":2,"control":"button"}',
  '{"id":"d1-sync","action":"deck.sync_toggle","type":"note","channel":0,"number":88,"deck":1,"control":"button","layer":"main"}',
  '{"id":"d1-cue","action":"deck.cue","type":"note","channel":0,"number":12,"deck":1,"control":"button"}',
  '{"id":"d1-cue-pfl","action":"mixer.pfl","type":"note","channel":0,"number":12,"deck":1,"control":"button"}',
  '{"id":"d1-pad1","action":"pad.hotcue","type":"note","channel":7,"number":0,"deck":1,"control":"pad","padIndex":1}',
  '{"id":"mode-sampler","action":"pad.set_mode","type":"note","channel":6,"number":30,"control":"button","padMode":"sampler"}',
  '{"id":"d2-mode-roll","action":"pad.set_mode","type":"note","channel":1,"number":30,"deck":2,"control":"button","padMode":"roll"}',
  '{"id":"d1-jog","action":"deck.jog","type":"cc","channel":0,"number":33,"deck":1,"control":"jog","jogRole":"platterVinyl","ticksPerRevolution":null,"sensitivity":0.5,"sensitivityUntuned":true}',
  '{"id":"d1-touch","action":"deck.scratch","type":"note","channel":0,"number":54,"deck":1,"control":"scratch_touch","jogRole":"platterTouch"}',
  '{"id":"d1-eq-hi","action":"deck.eq_hi","type":"cc","channel":0,"number":7,"deck":1,"control":"knob"}',
  '{"id":"xfader","action":"mixer.crossfader","type":"cc","channel":6,"number":31,"control":"fader","valueMin":0,"valueMax":16383}',
  '{"id":"d1-tempo","action":"deck.pitch","type":"pitchbend","channel":0,"number":0,"deck":1,"control":"fader","rangeMin":-8,"rangeMax":8,"invert":true}',
  '{"id":"browse","action":"library.scroll","type":"cc","channel":6,"number":64,"control":"encoder","relativeEncoding":"offset64"}',
];

test('factory rows equal the served rows as JSON text; layered and unknown entries are left out with warnings', () => {
  const pkg = fixturePackage();
  const { rows, warnings } = Core.compilePackage(pkg, []);
  assert.deepStrictEqual(plain(rows.map((r) => JSON.stringify(r))), FACTORY_ROWS);
  assert.deepStrictEqual(plain(warnings), [
    { id: 'd1-pad1-sampler', control: 'DECK1_PAD_1', warning: 'has a when condition; left out of the legacy rows' },
    { id: 'd1-pad1-sampler-stop', control: 'DECK1_PAD_1', warning: 'has a when condition; left out of the legacy rows' },
    { id: 'd2-eject-never', control: 'DECK2_PLAY', warning: 'has a when condition; left out of the legacy rows' },
    { id: 'ghost', control: 'DECK9_GHOST', warning: 'unknown control' },
  ]);
  // Rows are copies: changing one never reaches the package.
  rows[0].feedback.number = 99;
  assert.strictEqual(pkg.mapping.entries[0].legacy.feedback.number, 11);
});

test('profile keys follow the package\'s field order; keys without a value are left out', () => {
  const pkg = fixturePackage();
  const { profile } = Core.compilePackage(pkg);
  const { mappings, ...top } = plain(profile);
  assert.strictEqual(mappings.length, FACTORY_ROWS.length);
  assert.strictEqual(JSON.stringify(top), JSON.stringify({
    schemaVersion: 1,
    profileId: 'vantz-test-two-deck',
    manufacturer: 'Vantz',
    model: 'Test Two-Deck',
    displayName: 'Vantz Test Two-Deck',
    transport: 'midi',
    platforms: ['web', 'desktop'],
    listTier: 'official',
    compatibility: 'community_mapping',
    reviewStatus: 'reviewed',
    deviceMatch: { manufacturerAliases: ['Vantz Tolve'], nameAliases: ['TTD-2'], usbVid: '0x1234', usbPid: '0x0042',
      midiInputs: ['Test Two-Deck MIDI 1'], midiOutputs: ['Test Two-Deck MIDI 1'] },
    capabilities: pkg.definition.capabilities,
    outputs: { note: 'play lamps follow playback' },
    metadata: { author: 'Vantz Tolve', mappingVersion: '1.2.0' },
    scripts: [],
    source: 'official',
  }));
  assert.deepStrictEqual(plain(Object.keys(profile).slice(-3)), ['mappings', 'scripts', 'source']);

  // An order without "mappings" gets it at the end; no order is the default one.
  pkg.package.legacy.fieldOrder = ['profileId', 'schemaVersion'];
  assert.deepStrictEqual(Object.keys(Core.compilePackage(pkg).profile), ['profileId', 'schemaVersion', 'mappings']);
  delete pkg.package.legacy.fieldOrder;
  pkg.definition.transport = ['midi', 'hid'];
  pkg.audio = { legacy: { audioInterface: 'built-in' } };
  const fallback = Core.compilePackage(pkg).profile;
  assert.deepStrictEqual(Object.keys(fallback), ['schemaVersion', 'profileId', 'manufacturer', 'model', 'displayName', 'transport',
    'listTier', 'compatibility', 'reviewStatus', 'deviceMatch', 'capabilities', 'audioInterface', 'outputs', 'mappings', 'scripts',
    'platforms', 'metadata', 'source']);
  assert.deepStrictEqual(plain(fallback.transport), ['midi', 'hid']);
});

test('overlays: community then personal; an add keeps the factory position, new ids append, removals drop', () => {
  const community = {
    kind: 'community',
    basedOn: { packageId: 'vantz-test-two-deck', community: { id: 'c1', version: '1' } },
    add: [{ id: 'c-extra', control: 'DECK1_SYNC', action: 'deck.sync_on', params: { deck: 1 } }],
  };
  const personal = {
    kind: 'personal',
    controls: { DECK1_LOAD: { kind: 'button', deck: 1, input: { type: 'note', channel: 6, number: 70 } } },
    add: [
      { id: 'd2-play', control: 'DECK2_PLAY', action: 'deck.play', params: { deck: 2 } },
      { id: 'd1-load', control: 'DECK1_LOAD', action: 'library.load_deck', params: { deck: 1 } },
    ],
    remove: ['d1-eq-hi', 'c-extra'],
  };
  const foreign = { kind: 'personal', basedOn: { packageId: 'another-controller' }, remove: ['d1-play'] };
  const factoryIds = JSON.parse(`[${FACTORY_ROWS.join(',')}]`).map((r) => r.id);
  const cases = [
    { overlays: [community], ids: [...factoryIds, 'c-extra'] },
    { overlays: [community, personal], ids: [...factoryIds.filter((id) => id !== 'd1-eq-hi'), 'd1-load'] },
    { overlays: [foreign], ids: factoryIds },
  ];
  for (const { overlays, ids } of cases) {
    const { rows } = Core.compilePackage(fixturePackage(), overlays);
    assert.deepStrictEqual(plain(rows.map((r) => r.id)), ids, JSON.stringify(overlays.map((o) => o.kind)));
  }
  const { rows } = Core.compilePackage(fixturePackage(), [community, personal]);
  assert.strictEqual(JSON.stringify(rows.find((r) => r.id === 'd2-play')),
    '{"id":"d2-play","action":"deck.play","type":"note","channel":1,"number":11,"deck":2,"control":"button"}');
  assert.strictEqual(JSON.stringify(rows[rows.length - 1]),
    '{"id":"d1-load","action":"library.load_deck","type":"note","channel":6,"number":70,"deck":1,"control":"button"}');
});

test('layered rows keep `when` entries with `unless` and `whenDeck`; an invalid `when` never becomes a row', () => {
  const pkg = fixturePackage();
  const rows = plain(Core.compileToLegacyRows(pkg.definition, pkg.mapping, null));
  const byId = Object.fromEntries(rows.map((r) => [r.id, r]));
  assert.ok(!byId['d2-eject-never'] && !byId.ghost);
  const pad = (id) => {
    const { when, unless, whenDeck, action } = byId[id];
    return { action, when, unless, whenDeck };
  };
  assert.deepStrictEqual([pad('d1-pad1'), pad('d1-pad1-sampler'), pad('d1-pad1-sampler-stop')], [
    { action: 'pad.hotcue', when: undefined, unless: [{ padMode: 'sampler' }, { padMode: 'sampler', shift: true }], whenDeck: undefined },
    { action: 'sampler.trigger', when: { padMode: 'sampler' }, unless: [{ padMode: 'sampler', shift: true }], whenDeck: 1 },
    { action: 'sampler.stop_all', when: { padMode: 'sampler', shift: true }, unless: undefined, whenDeck: 1 },
  ]);
  // 14-bit controls are read by their MSB: the range on the 7-bit scale.
  assert.deepStrictEqual([byId.xfader.valueMin, byId.xfader.valueMax, byId['d1-tempo'].valueMax, byId['d1-tempo'].number], [0, 127, 127, 0]);
  assert.deepStrictEqual([byId['d1-jog'].relative, byId.browse.relative, byId['d1-eq-hi'].relative], [true, true, undefined]);
  assert.ok(!('unless' in byId['d1-play']), 'a message without layered rows gets no conditions');

  // Row by row the mapper's filter picks what the mapping engine would.
  const State = page.VantzControllerState;
  const table = [
    { padMode: 'hotcue', shift: false, runs: ['d1-pad1'] },
    { padMode: 'sampler', shift: false, runs: ['d1-pad1-sampler'] },
    { padMode: 'sampler', shift: true, runs: ['d1-pad1-sampler-stop'] },
  ];
  for (const { padMode, shift, runs } of table) {
    const state = State.create({ decks: 2 });
    state.setDeck(1, 'padMode', padMode);
    state.setGlobal('shift', shift);
    state.setDeck(1, 'shift', shift);
    const onPad = rows.filter((r) => r.type === 'note' && r.channel === 7 && r.number === 0);
    assert.deepStrictEqual(onPad.filter((r) => Core.filterRow(r, state)).map((r) => r.id), runs, `${padMode} shift=${shift}`);
    assert.strictEqual(Core.filterRow({ id: 'x', when: { foo: 1 } }, state), false);
  }
});

test('applyRowEffects sets the pad mode on a press, on the row\'s deck or on every deck', () => {
  const state = page.VantzControllerState.create({ decks: 2 });
  const cases = [
    { row: { action: 'pad.set_mode', deck: 2, padMode: 'roll' }, pressed: false, changed: false, modes: ['hotcue', 'hotcue'] },
    { row: { action: 'pad.set_mode', deck: 2, padMode: 'roll' }, pressed: true, changed: true, modes: ['hotcue', 'roll'] },
    { row: { action: 'pad.set_mode', padMode: 'sampler' }, pressed: undefined, changed: true, modes: ['sampler', 'sampler'] },
    { row: { action: 'pad.set_mode' }, pressed: true, changed: true, modes: ['hotcue', 'hotcue'] },
    { row: { action: 'pad.hotcue', padMode: 'roll' }, pressed: true, changed: false, modes: ['hotcue', 'hotcue'] },
  ];
  for (const { row, pressed, changed, modes } of cases) {
    assert.strictEqual(Core.applyRowEffects(row, state, pressed), changed, JSON.stringify(row));
    assert.deepStrictEqual([state.getDeck(1, 'padMode'), state.getDeck(2, 'padMode')], modes, JSON.stringify(row));
  }
});

test('file hash: the document as two-space JSON with a newline, integer-like keys first', async () => {
  const doc = { b: 1, 2: { on: 127 }, a: [1] };
  assert.strictEqual(await Contracts.controllerFileHash(doc),
    sha256('{\n  "2": {\n    "on": 127\n  },\n  "b": 1,\n  "a": [\n    1\n  ]\n}\n'));
});

test('cache key: versions, then the hashes sorted by file name; absent output and audio are "-"', async () => {
  const hashes = { 'package.core': 'cc', 'sources.json': 'dd', 'definition.json': 'aa', 'mapping.factory.json': 'bb' };
  const cases = [
    { versions: { definition: '1.0.0', mapping: '1.2.0', output: null, audio: null }, head: '1.0.0|1.2.0|-|-' },
    { versions: { definition: '1.0.0', mapping: '1.2.0', output: '1.0.1' }, head: '1.0.0|1.2.0|1.0.1|-' },
    { versions: { definition: '2', mapping: '3', output: '4', audio: '5' }, head: '2|3|4|5' },
  ];
  for (const { versions, head } of cases) {
    const key = await Contracts.controllerCacheKey(versions, hashes);
    assert.strictEqual(key, sha256(head + '\ndefinition.json=aa\nmapping.factory.json=bb\npackage.core=cc\nsources.json=dd').slice(0, 16), head);
    assert.match(key, /^[0-9a-f]{16}$/);
  }
});

test('profiles from outside the catalogue: the first fault is named, a good one is normalised', () => {
  const refused = [
    [null, 'Profile must be an object'],
    [['x'], 'Profile must be an object'],
    [{ name: 'y' }, 'Profile id required'],
    [{ id: '   ', name: 'y' }, 'Profile id required'],
    [{ profileId: 'x' }, 'Profile name required'],
    [{ id: 'x', name: 'y', mappings: {} }, 'Profile mappings must be an array'],
    [{ id: 'x', name: 'y', mappings: [{}] }, 'Mapping[0] missing action'],
    [{ id: 'x', name: 'y', mappings: [{ action: 'deck.play' }, { action: '' }] }, 'Mapping[1] missing action'],
  ];
  for (const [raw, error] of refused) assert.deepStrictEqual(plain(Contracts.validateControllerProfile(raw)), { ok: false, error }, JSON.stringify(raw));

  const ok = Contracts.validateControllerProfile({ profileId: ' ttd ', displayName: 'Test', listTier: 'official', transport: 'hid',
    deviceMatch: { usbVid: '0x1234' }, staffVerified: true });
  assert.deepStrictEqual(plain(ok), { ok: true, value: { id: 'ttd', name: 'Test', manufacturer: '', model: '', catalogTier: 'official',
    connectionMethod: 'hid', passedTestMatrix: false, staffVerified: true, mappings: [], match: { usbVid: '0x1234' }, schemaVersion: 1 } });
  assert.strictEqual(Contracts.validateControllerProfile({ id: 'x', name: 'y', transport: 'midi' }).value.connectionMethod, 'web-midi');
  assert.strictEqual(Contracts.CONTROLLER_PROFILE_SCHEMA_VERSION, 1);
  assert.deepStrictEqual([
    Contracts.isFullySupported({ passedTestMatrix: true, staffVerified: true }),
    Contracts.isFullySupported({ passedTestMatrix: true, staffVerified: 'yes' }),
    Contracts.isFullySupported({ passedTestMatrix: true }),
    Contracts.isFullySupported(null),
  ], [true, false, false, false]);
});
