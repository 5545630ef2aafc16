'use strict';
// The mapping editors' shared rules: the labels of the live controller
// screen, and Test My Controller opened from an editor.
const test = require('node:test');
const assert = require('node:assert');
const { loadPageScripts } = require('./support/page-script');

const plain = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
const load = (globals) => loadPageScripts(['online/js/controllers/deck-action-api.js', 'online/js/controller-tools/mapping-workflows.js'], globals);

test('status and selection labels come from the page, whatever the service sends', () => {
  const w = load().VantzMappingWorkflows;
  const status = [
    [{ factoryStatus: 'hardware_verification_required' }, 'Hardware Verification Required'],
    [{ factoryStatus: 'documentation_built' }, 'Hardware Verification Required'],
    ['hardware_verification_required', 'Hardware Verification Required'],
    [{ factoryStatus: 'documentation_built', statusOverlay: { status: 'hardware_tested' } }, 'Hardware Tested'],
    [{ factoryStatus: 'documentation_built', statusOverlay: { status: 'vantz_verified' } }, 'Vantz Tolve Verified'],
    [{ verification: { status: 'HARDWARE_TESTED' } }, 'Hardware Tested'],
    [{ factoryStatus: 'fully supported <b>by us</b>' }, 'Hardware Verification Required'],
    [null, 'Hardware Verification Required'],
  ];
  for (const [input, want] of status) assert.strictEqual(w.statusLabel(input), want, JSON.stringify(input));
  const selection = [
    [{ kind: 'community', id: 'c1', name: 'Club set' }, 'Club set'],
    [{ kind: 'community', id: 'c1' }, 'Community Mapping'],
    [{ kind: 'personal', id: 'm1', name: '  Mine\u0007 ' }, 'Mine'],
    [{ kind: 'personal', id: 'm1', name: '' }, 'My Mapping'],
    [{ kind: 'factory', name: 'Anything' }, 'Vantz Tolve Factory Mapping'],
    [null, 'Vantz Tolve Factory Mapping'],
  ];
  for (const [input, want] of selection) assert.strictEqual(w.selectionLabel(input), want, JSON.stringify(input));
  assert.strictEqual(w.selectionLabel({ kind: 'personal', name: 'x'.repeat(300) }).length, 120);
});

// A stand-in for the test dialog: `open` answers a handle whose session holds
// the given results; the test closes it through that handle.
function fakeTest(results) {
  const handles = [];
  const opened = [];
  return {
    handles,
    opened,
    open: (o) => {
      opened.push(o);
      if (o.definition.id === 'explodes') throw new Error('no monitor');
      const h = { session: { resultsList: () => results }, close() {} };
      handles.push(h);
      return h;
    },
  };
}
const tick = () => new Promise((r) => setImmediate(r));

test('Test My Controller from an editor: its errors, the definition from the live runtime, and what counts as tested', async () => {
  const none = load().VantzMappingWorkflows;
  assert.strictEqual(none.testAvailable(), false);
  assert.deepStrictEqual(plain(await none.openTest({ packageId: 'p', definition: { id: 'p' } })),
    { ok: false, tested: false, results: [], error: 'Test My Controller isn\'t available in this build.' });
  // The checklist half alone (no dialog yet) is not the test.
  assert.strictEqual(load({ VantzTestMyController: { buildChecklist() {} } }).VantzMappingWorkflows.testAvailable(), false);

  const cases = [
    ['one control checked', [{ control: 'A', status: 'SKIPPED' }, { control: 'B', status: 'WRONG_INPUT' }], true],
    ['only skips', [{ control: 'A', status: 'SKIPPED' }], false],
    ['nothing run', [], false],
  ];
  for (const [name, results, tested] of cases) {
    const tool = fakeTest(results);
    const w = load({ VantzTestMyController: tool }).VantzMappingWorkflows;
    w.session.markSaved('pkg');
    let out = null;
    const running = w.openTest({ packageId: 'pkg', definition: { id: 'pkg' } }).then((r) => { out = r; });
    await tick();
    assert.strictEqual(out, null, name + ': resolves only when the dialog closes');
    tool.handles[0].close();
    await running;
    assert.deepStrictEqual(plain(out), { ok: true, tested, results }, name);
    assert.strictEqual(w.session.readyToShare('pkg'), tested, name + ': a real test after the save makes it ready to share');
  }

  // Without a definition the live runtime's package gives it; without either, the words for it.
  const tool = fakeTest([]);
  const live = { getPackage: async (id) => (id === 'known' ? { definition: { id: 'known' }, mapping: { entries: [] }, package: { versions: { definition: '1.0.0' } } } : null) };
  const w = load({ VantzTestMyController: tool, VantzControllerLive: live }).VantzMappingWorkflows;
  const running = w.openTest({ packageId: 'known' });
  await tick();
  assert.deepStrictEqual(plain([tool.opened[0].definition, tool.opened[0].versions]), [{ id: 'known' }, { definition: '1.0.0' }]);
  tool.handles[0].close();
  await running;
  assert.strictEqual((await w.openTest({ packageId: 'unknown' })).error, 'Test My Controller needs this controller\'s definition (check your internet connection).');
  assert.strictEqual((await w.openTest({ definition: { id: 'explodes' } })).error, 'Could not open Test My Controller.');
});

const fs = require('node:fs');
const path = require('node:path');
const PKG = JSON.parse(fs.readFileSync(path.join(__dirname, 'fixtures', 'controller-package.json'), 'utf8'));
const BUTTON = { kind: 'button', deck: 2 };
const PAD = { kind: 'pad', deck: 1, hardwareLayer: 'roll' };

test('the fields each action shows, and where their starting values come from', () => {
  const w = load().VantzMappingWorkflows;
  const keys = (action, control, o) => w.paramFieldsFor(action, control, o).map((f) => f.key);
  const fields = [
    ['deck.play_toggle', BUTTON, ['deck']],
    ['mixer.crossfader', { kind: 'fader' }, []],
    ['pad.hotcue', PAD, ['deck', 'padIndex', 'padMode']],
    ['pad.trigger', PAD, ['deck', 'padIndex', 'padMode', 'beats', 'momentary']],
    ['pad.set_mode', BUTTON, ['padMode']],
    ['deck.stem_toggle', BUTTON, ['deck', 'stem']],
    ['fx.select', BUTTON, ['deck', 'fxId']],
    ['fx.param', { kind: 'knob' }, ['deck', 'paramIndex']],
    ['fx.hold', BUTTON, ['deck', 'momentary']],
    ['deck.pitch_bend', BUTTON, ['deck', 'delta', 'momentary']],
    ['deck.pitch_nudge', { kind: 'encoder' }, ['deck', 'delta']],
    ['deck.loop_size', BUTTON, ['deck', 'delta']],
    ['deck.loop_size', { kind: 'knob' }, ['deck']],
    ['library.scroll', { kind: 'encoder' }, ['scale']],
    ['deck.jog', { kind: 'jog' }, ['deck', 'sensitivity']],
  ];
  for (const [action, control, want] of fields) assert.deepStrictEqual(plain(keys(action, control)), want, action + ' on a ' + control.kind);
  const field = (action, key, o, control = BUTTON) => w.paramFieldsFor(action, control, o).find((f) => f.key === key);
  assert.deepStrictEqual(plain(field('deck.play_toggle', 'deck', { decks: 1 }).options.map((x) => x.value)), [1, 2], 'at least two decks');
  assert.deepStrictEqual(plain(field('deck.play_toggle', 'deck', { decks: 12 }).options.map((x) => x.value)), [1, 2, 3, 4, 5, 6, 7, 8], 'at most eight');
  assert.deepStrictEqual(plain(field('pad.trigger', 'padMode', {}, PAD).options.map((x) => x.value)), ['loop', 'roll', 'sampler', 'stems', 'beatjump', 'fx', 'slicer']);
  assert.deepStrictEqual(plain(field('pad.hotcue', 'padMode', {}, PAD).options.map((x) => x.value)), ['hotcue', 'hotcue_delete']);
  assert.strictEqual(field('deck.loop_size', 'delta').label, 'Step (−1 halves, +1 doubles)');
  const mapping = { entries: [{ params: { fxId: 'bitcrush' } }, { params: { fxId: 'echo' } }, { params: { fxId: '<script>' } }] };
  assert.deepStrictEqual(plain(field('fx.select', 'fxId', { effects: w.effectIdsOf(mapping) }).options.map((x) => x.value)), ['echo', 'reverb', 'flanger', 'bitcrush']);

  const defaults = [
    ['the control\'s deck', 'deck.play_toggle', BUTTON, { name: 'DECK1_PLAY' }, { deck: 2 }],
    ['the deck in the name', 'deck.play_toggle', { kind: 'button' }, { name: 'DECK3_PLAY' }, { deck: 3 }],
    ['deck 1 at last', 'deck.play_toggle', { kind: 'button' }, { name: 'PLAY' }, { deck: 1 }],
    ['the previous deck first', 'deck.cue', BUTTON, { name: 'DECK1_PLAY', previous: { action: 'deck.play_toggle', params: { deck: 4 } } }, { deck: 4 }],
    ['the pad from the name', 'pad.hotcue', { kind: 'pad', deck: 1 }, { name: 'DECK1_PAD_7' }, { deck: 1, padIndex: 7, padMode: 'hotcue' }],
    ['a trigger in its hardware layer', 'pad.trigger', PAD, { name: 'DECK1_PAD_2' }, { deck: 1, padIndex: 2, padMode: 'roll', beats: 1, momentary: true }],
    ['a trigger without a layer loops', 'pad.trigger', { kind: 'pad', deck: 1 }, { name: 'DECK1_PAD_2' }, { deck: 1, padIndex: 2, padMode: 'loop', beats: 1 }],
    ['a hot cue layer is no trigger mode', 'pad.trigger', { kind: 'pad', deck: 1, hardwareLayer: 'hotcue' }, { name: 'P1' }, { deck: 1, padIndex: 1, padMode: 'loop', beats: 1 }],
    ['a rule\'s own mode', 'pad.trigger', { kind: 'pad', deck: 1 }, { name: 'DECK1_PAD_2', when: { padMode: 'beatjump' } }, { deck: 1, padIndex: 2, padMode: 'beatjump', beats: 1 }],
    ['the same action keeps its values', 'pad.trigger', PAD, { name: 'DECK1_PAD_2', previous: { action: 'pad.trigger', params: { deck: 1, padIndex: 5, padMode: 'slicer', beats: -0.5 } } },
      { deck: 1, padIndex: 5, padMode: 'slicer', beats: -0.5 }],
    ['another action drops them', 'pad.hotcue', PAD, { name: 'DECK1_PAD_2', previous: { action: 'pad.trigger', params: { deck: 1, padIndex: 5, padMode: 'slicer', beats: 2 } } },
      { deck: 1, padIndex: 5, padMode: 'hotcue' }],
    ['mode buttons start at hot cue', 'pad.set_mode', BUTTON, {}, { padMode: 'hotcue' }],
    ['stems start with vocals', 'deck.stem_solo', BUTTON, {}, { deck: 2, stem: 'vocals' }],
    ['effects start with echo', 'fx.select', BUTTON, {}, { deck: 2, fxId: 'echo' }],
    ['the first parameter', 'fx.param', { kind: 'knob', deck: 1 }, {}, { deck: 1, paramIndex: 0 }],
    ['a bend is held', 'deck.pitch_bend', BUTTON, {}, { deck: 2, delta: 4, momentary: true }],
    ['a nudge steps by one', 'deck.pitch_nudge', { kind: 'encoder', deck: 1 }, {}, { deck: 1, delta: 1 }],
    ['loop size on a button doubles', 'deck.loop_size', BUTTON, {}, { deck: 2, delta: 1 }],
    ['loop size on a knob has no step', 'deck.loop_size', { kind: 'knob', deck: 1 }, {}, { deck: 1 }],
    ['jog feel', 'deck.jog', { kind: 'jog', deck: 1 }, {}, { deck: 1, sensitivity: 0.4 }],
    ['one row per step', 'library.scroll', { kind: 'encoder' }, {}, { scale: 1 }],
    ['a tempo fader keeps its range steps', 'deck.pitch', { kind: 'fader', deck: 1, tempo: { bits: 14 } },
      { name: 'DECK1_TEMPO', previous: { action: 'deck.tempo_range_cycle', params: { deck: 1, rangeSteps: [8, 16, 50] } } }, { deck: 1, rangeSteps: [8, 16, 50] }],
    ['the same fader action keeps its range', 'deck.pitch', { kind: 'fader', deck: 1 },
      { name: 'DECK1_TEMPO', previous: { action: 'deck.pitch', params: { deck: 1, rangeMin: -8, rangeMax: 8, invert: true } } }, { deck: 1, rangeMin: -8, rangeMax: 8, invert: true }],
  ];
  for (const [name, action, control, ctx, want] of defaults) assert.deepStrictEqual(plain(w.defaultParamsFor(action, control, ctx)), want, name);
});

test('parameters and entries in words', () => {
  const w = load().VantzMappingWorkflows;
  const rows = [
    ['deck.play_toggle', {}, ''],
    ['pad.hotcue', { deck: 1, padIndex: 3, padMode: 'hotcue_delete' }, 'Deck 1 · Pad 3 · delete hot cue'],
    ['pad.trigger', { deck: 2, padIndex: 1, padMode: 'loop', beats: 0.5, momentary: true }, 'Deck 2 · Pad 1 · loop · 0.5 beats · while held'],
    ['pad.trigger', { padMode: 'roll', beats: 1 }, 'roll · 1 beat'],
    ['fx.select', { deck: 1, fxId: 'bit_crush' }, 'Deck 1 · Bit Crush'],
    ['fx.param', { deck: 1, paramIndex: 0 }, 'Deck 1 · parameter 0'],
    ['deck.stem_toggle', { deck: 1, stem: 'drums' }, 'Deck 1 · drums'],
    ['library.scroll', { scale: 3 }, '3 rows per step'],
    ['deck.pitch', { deck: 1, rangeMin: -8, rangeMax: 8, invert: true }, 'Deck 1 · range -8..8 · reversed'],
    ['deck.tempo_range_cycle', { deck: 1, rangeSteps: [8, 16, 50] }, 'Deck 1 · ranges 8/16/50'],
    ['deck.jog', { deck: 1, sensitivity: 0.4 }, 'Deck 1 · feel 0.4'],
  ];
  for (const [action, params, want] of rows) assert.strictEqual(w.describeParams(action, params), want, action);
  assert.strictEqual(w.describeEntry({ action: 'deck.loop_size', params: { deck: 1, delta: -1 } }), 'Loop Size · Deck 1 · step -1');
  assert.strictEqual(w.describeEntry({ action: 'deck.cue', params: {} }), 'Cue');
});

test('the editor model: groups in order, pads by hardware layer with the mode buttons apart, and which pads take pad-mode rules', () => {
  const w = load().VantzMappingWorkflows;
  const draft = w.createDraft({ packageId: PKG.package.id, definition: PKG.definition, mapping: PKG.mapping });
  const model = w.buildEditorModel({ draft });
  assert.deepStrictEqual(plain(model.groups.map((g) => g.id)), ['transport', 'mixer', 'jog', 'pads', 'browser', 'headphones', 'other']);
  assert.deepStrictEqual(plain(model.groups.find((g) => g.id === 'jog').controls.map((c) => c.name)), ['DECK1_JOG', 'DECK1_JOG_TOUCH']);
  const pads = model.groups.find((g) => g.id === 'pads');
  assert.deepStrictEqual(plain(pads.sections.map((s) => [s.id, s.label, s.controls.map((c) => c.name)])),
    [['layer:hotcue', 'Hot Cue pads', ['DECK1_PAD_1']], ['modes', 'Pad mode buttons', ['PAD_MODE_SAMPLER', 'DECK2_PAD_MODE_ROLL']]]);
  assert.strictEqual(model.byName.DECK1_PAD_1.label, 'Pad 1 · Hot Cue');
  assert.strictEqual(model.byName['DECK1_CUE.PFL'].group, 'headphones');
  // A learned control without a telling name goes by what it runs.
  draft.addControl('USER_CC_1_20', { kind: 'knob', input: { type: 'cc', channel: 0, number: 20 } });
  draft.assign('USER_CC_1_20', { action: 'sampler.volume', params: {} });
  const again = w.buildEditorModel({ draft });
  assert.deepStrictEqual([again.byName.USER_CC_1_20.group, again.byName.USER_CC_1_20.added], ['sampler', true]);

  const soft = [
    ['a pad without a hardware layer', 'DECK1_PAD_3', { kind: 'pad', deck: 1 }, [], true],
    ['a pad named so, of another kind', 'DECK1_PADS_4', { kind: 'button' }, [], true],
    ['a pad sent per hardware layer', 'DECK1_PAD_3_ROLL', { kind: 'pad', hardwareLayer: 'roll' }, [], false],
    ['a layered pad whose mapping reads the software mode', 'DECK1_PAD_1', { kind: 'pad', hardwareLayer: 'hotcue' }, [{ action: 'sampler.trigger', when: { padMode: 'sampler' } }], true],
    ['a mode button', 'DECK1_PAD_MODE_HOTCUE', { kind: 'button' }, [], false],
    ['a button that sets the pad mode', 'MODE_A', { kind: 'button' }, [{ action: 'pad.set_mode' }], false],
    ['a play button', 'DECK1_PLAY', { kind: 'button' }, [], false],
  ];
  for (const [name, control, c, entries, want] of soft) assert.strictEqual(w.isSoftwareModePad(control, c, entries), want, name);
  assert.deepStrictEqual(plain(w.padSectionOf('DECK1_PAD_3', { kind: 'pad' }, [])), { id: 'pads', label: 'Pads' });
  assert.deepStrictEqual(plain(w.padSectionOf('P', { kind: 'pad', hardwareLayer: 'mode_a' }, [])), { id: 'layer:mode_a', label: 'Mode A pads', layer: 'mode_a' });
});

test('editing over a community mapping forks it; without its overlay editing starts from factory', async () => {
  const OVER = { overlaySchemaVersion: 1, kind: 'community', basedOn: { packageId: 'pkg' }, add: [], remove: ['d1-sync'] };
  const api = (items) => ({ request: async (m, p) => { assert.strictEqual(p, '/community?packageId=pkg'); return { ok: true, json: { items } }; } });
  const live = { getSelection: () => ({ kind: 'community', id: 'c7', version: '2', name: 'Club' }) };
  const w = load().VantzMappingWorkflows;
  assert.deepStrictEqual(plain(await w.resolveSelectionBase('pkg', api([{ id: 'c7', name: 'Club set', version: '3', isMine: true, overlay: OVER }]), live)),
    { kind: 'community', overlay: OVER, community: { id: 'c7', version: '3', ownerIsMe: true, name: 'Club set' } });
  assert.deepStrictEqual(plain(await w.resolveSelectionBase('pkg', api([{ id: 'c8', overlay: OVER }]), live)), { kind: 'factory' });
  assert.deepStrictEqual(plain(await w.resolveSelectionBase('pkg', { request: async () => ({ ok: false, offline: true }) }, live)), { kind: 'factory' });
  // The community client's own reading of an item is used when the page has it.
  const cd = { normalizeSystemItem: (it) => ({ ...it, name: 'Normalised', isMine: false, version: '9' }) };
  const w2 = load({ VantzCommunityData: cd }).VantzMappingWorkflows;
  assert.deepStrictEqual(plain((await w2.resolveSelectionBase('pkg', api([{ id: 'c7', overlay: OVER, ownerIsMe: false }]), live)).community),
    { id: 'c7', version: '9', ownerIsMe: false, name: 'Normalised' });
  // A fork's overlay holds the community changes and names its base.
  const draft = w.createDraft({ packageId: PKG.package.id, definition: PKG.definition, mapping: PKG.mapping, base: OVER });
  const fork = plain(draft.toOverlay({ kind: 'personal', community: { id: 'c7', version: '3' } }));
  assert.deepStrictEqual([fork.remove, fork.basedOn.community], [['d1-sync'], { id: 'c7', version: '3' }]);
});
