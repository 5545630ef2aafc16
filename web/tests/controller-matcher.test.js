'use strict';
// Which package a device matches, at which tier, and the stable instance ids;
// and the personal jog calibration laid over compiled rows.
const test = require('node:test');
const assert = require('node:assert');
const { loadPageScripts } = require('./support/page-script');

const plain = (v) => JSON.parse(JSON.stringify(v));
const page = loadPageScripts(['online/js/controller-core/matcher.js', 'online/js/controllers/jog-calibration.js']);
const M = page.VantzControllerMatcher;
const Jog = page.VantzJogCalibration;

const REGISTRY = {
  packages: [
    { id: 'pioneer-ddj-flx4', manufacturer: 'Pioneer DJ', names: { midiInput: 'DDJ-FLX4', midiOutput: 'DDJ-FLX4' }, aliases: ['DDJ-FLX4', 'FLX4'], manufacturerAliases: ['Pioneer', 'AlphaTheta'], usb: [{ vid: '0x2b73', pid: '0x0037' }] },
    { id: 'acme-t7', manufacturer: 'Acme', names: { midiInput: 'Acme T7 MIDI', midiOutput: null }, aliases: ['T7'], manufacturerAliases: [], usb: [] },
    { id: 'acme-t70', manufacturer: 'Acme', names: { midiInput: 'Acme T70 MIDI' }, aliases: ['T70'], usb: [{ vid: 0x1234, pid: 0x70 }] },
    { id: 'twin-a', identification: { names: { midiInput: 'Twin Deck' }, aliases: [], usb: [] } },
    { id: 'twin-b', identification: { names: { midiInput: 'Twin Deck' }, aliases: [], usb: [] } },
    { id: 'twin-a', names: { midiInput: 'Shadowed Duplicate' } },
  ],
};

test('names lose port decorations and punctuation; USB ids become four hex digits', () => {
  for (const [raw, want] of [['2- DDJ-FLX4', 'ddj flx4'], ['MIDIIN2 (DDJ-FLX4)', 'ddj flx4'], ['midiout (Acme T7)', 'acme t7'], ['  Mixer__One!! ', 'mixer one']]) {
    assert.strictEqual(M.norm(raw), want, raw);
  }
  assert.strictEqual(M.stripPortName('MIDIIN2 (DDJ-FLX4)'), 'DDJ-FLX4');
  for (const [raw, want] of [[0x2b73, '2b73'], ['0x2B73', '2b73'], ['37', '0037'], [0x10000, null], ['zz', null], [1.5, null], [null, null]]) {
    assert.strictEqual(M.usbId(raw), want, String(raw));
  }
});

test('each device reaches the tier of the first rule that holds', () => {
  const m = M.createMatcher(REGISTRY);
  const cases = [
    // device, tier, top package, reason, score, auto-selected
    [{ name: 'DDJ-FLX4', usbVid: 0x2b73, usbPid: 0x37 }, 'EXACT', 'pioneer-ddj-flx4', 'usb+name', 1000, true],
    [{ name: 'FLX4', usbVid: '2b73', usbPid: '0037' }, 'HIGH', 'pioneer-ddj-flx4', 'usb+alias', 900, true],
    [{ name: 'DDJ-FLX4', manufacturer: 'Pioneer' }, 'MEDIUM', 'pioneer-ddj-flx4', 'midi-name', 710, true],
    [{ name: 'Something', usbVid: 0x1234, usbPid: 0x70 }, 'MEDIUM', 'acme-t70', 'usb-only', 650, true],
    [{ name: 'MIDIIN2 (DDJ-FLX4)', inputName: 'MIDIIN2 (DDJ-FLX4)' }, 'MEDIUM', 'pioneer-ddj-flx4', 'midi-name', 700, true],
    [{ name: 'T7', manufacturer: 'Acme' }, 'MEDIUM', 'acme-t7', 'alias', 610, true],
    [{ name: 'My T7 Pro' }, 'LOW', 'acme-t7', 'partial-name', 300, false],
    [{ name: 'Twin Deck' }, 'MEDIUM', 'twin-a', 'midi-name', 700, false],
    [{ name: 'Unrelated Box' }, 'UNKNOWN', undefined, undefined, undefined, false],
  ];
  for (const [device, tier, top, reason, score, auto] of cases) {
    const r = plain(m.match(device));
    assert.strictEqual(r.confidence, tier, device.name);
    assert.strictEqual(r.autoSelect, auto, device.name);
    assert.strictEqual(r.packageId, auto ? top : null, device.name);
    if (top) assert.deepStrictEqual([r.candidates[0].packageId, r.candidates[0].reason, r.candidates[0].score], [top, reason, score], device.name);
    else assert.deepStrictEqual(r.candidates, []);
  }
  // "t7" is a word of "my t7 pro" but never found inside "t70".
  assert.ok(!m.match({ name: 'My T7 Pro' }).candidates.some((c) => c.packageId === 'acme-t70'));
  assert.strictEqual(m.match({ name: 'Twin Deck' }).ambiguous, true);
  assert.strictEqual(m.match({ name: 'Shadowed Duplicate' }).confidence, 'UNKNOWN', 'the first entry of an id is kept');
});

test('instance ids are stable per port, numbered in port order, and freed on release', () => {
  const m = M.createMatcher(REGISTRY);
  const dev = (portId) => ({ name: 'DDJ-FLX4', portId });
  const first = m.matchAll([dev('port-b'), dev('port-a'), { name: 'nothing', portId: 'port-c' }]).map((r) => r.instanceId);
  assert.deepStrictEqual(first, ['pioneer-ddj-flx4#2', 'pioneer-ddj-flx4#1', null]);
  assert.strictEqual(m.match(dev('port-b')).instanceId, 'pioneer-ddj-flx4#2');
  assert.strictEqual(m.releaseInstance('pioneer-ddj-flx4', 'port-a'), true);
  assert.strictEqual(m.match(dev('port-z')).instanceId, 'pioneer-ddj-flx4#1', 'smallest free number');
  assert.strictEqual(m.instanceId('pioneer-ddj-flx4', 'port-b'), 'pioneer-ddj-flx4#2');
});

const DEFINITION = {
  id: 'acme-t7',
  version: '1.2.0',
  controls: {
    DECK1_JOG: { kind: 'jog', deck: 1, input: { type: 'cc', channel: 0, number: 34 } },
    DECK1_PLATTER: { kind: 'jog', deck: 1, input: { type: 'cc', channel: 0, number: 35 } },
    DECK2_JOG: { kind: 'jog', deck: 2, input: { type: 'cc', channel: 1, number: 34 } },
    DECK1_PLAY: { kind: 'button', deck: 1, input: { type: 'note', channel: 0, number: 11 } },
    DECK1_WHEEL_ABS: { kind: 'jog', deck: 1, input: { type: 'cc', channel: 0, number: 40 } },
  },
};
const ROWS = [
  { id: 'j1', action: 'deck.jog', type: 'cc', channel: 0, number: 34, deck: 1, control: 'jog', relative: true, relativeEncoding: 'twos', scale: 2 },
  { id: 'j1b', action: 'deck.scratch_bend', type: 'cc', channel: 0, number: 34, deck: 1, control: 'platter', relative: true },
  { id: 'p1', action: 'deck.play', type: 'note', channel: 0, number: 11, deck: 1, control: 'button' },
  { id: 'a1', action: 'deck.jog', type: 'cc', channel: 0, number: 40, deck: 1, control: 'jog', positionRange: 128, relativeEncoding: 'twos' },
];
const entry = (input, extra = {}) => ({ input, ticksPerRevolution: 719.6, encoding: 'offset64', direction: 'reversed', ...extra });
const OVERRIDE = {
  packageId: 'acme-t7',
  deviceDefinitionVersion: '1.0.0',
  mappingVersion: '1.0.0',
  calibrationVersion: 2,
  controls: {
    DECK1_JOG: entry({ type: 'cc', channel: 0, number: 34 }),
    DECK1_WHEEL_ABS: entry({ type: 'cc', channel: 0, number: 40 }, { direction: 'normal' }),
    DECK1_PLATTER: entry({ type: 'cc', channel: 0, number: 35 }),
    DECK2_JOG: entry({ type: 'cc', channel: 1, number: 99 }),
    DECK1_PLAY: entry({ type: 'note', channel: 0, number: 11 }),
    GONE_JOG: entry({ type: 'cc', channel: 3, number: 3 }),
  },
};

test('a calibration override rewrites the jog rows of its controls and says what it skipped', () => {
  const rows = JSON.parse(JSON.stringify(ROWS));
  const r = plain(Jog.applyOverrideToRows(rows, OVERRIDE, { versions: { definition: '1.2.0' }, definition: DEFINITION }));
  assert.deepStrictEqual(rows, ROWS, 'the given rows are never changed');
  assert.deepStrictEqual(r.applied, ['DECK1_JOG', 'DECK1_WHEEL_ABS']);
  assert.deepStrictEqual(r.skipped, [
    { control: 'DECK1_PLATTER', reason: 'not_mapped' },
    { control: 'DECK2_JOG', reason: 'input_changed' },
    { control: 'DECK1_PLAY', reason: 'input_changed' },
    { control: 'GONE_JOG', reason: 'input_changed' },
  ]);
  assert.deepStrictEqual(r.rows[0], { ...ROWS[0], relativeEncoding: 'offset64', scale: -2, ticksPerRevolution: 719.6 });
  assert.deepStrictEqual(r.rows[1], { ...ROWS[1], relativeEncoding: 'offset64', scale: -1, ticksPerRevolution: 719.6 });
  assert.deepStrictEqual(r.rows[2], ROWS[2]);
  assert.deepStrictEqual(r.rows[3], { ...ROWS[3], ticksPerRevolution: 719.6 }, 'an absolute platter keeps its encoding and scale');
});

test('an override for another package or definition major version skips every control', () => {
  for (const [override, ctx] of [
    [OVERRIDE, { versions: { definition: '2.0.0' }, definition: DEFINITION }],
    [{ ...OVERRIDE, packageId: 'other-pkg' }, { versions: { definition: '1.0.0' }, definition: DEFINITION }],
    [{ ...OVERRIDE, deviceDefinitionVersion: undefined }, { definition: DEFINITION }],
  ]) {
    const r = plain(Jog.applyOverrideToRows(ROWS, override, ctx));
    assert.deepStrictEqual(r.applied, []);
    assert.ok(r.skipped.length === 6 && r.skipped.every((s) => s.reason === 'incompatible_definition'));
    assert.deepStrictEqual(r.rows, ROWS);
  }
});
