'use strict';
// The jog calibration engine: counting revolutions, the result and its
// direction check, decoding problems, guided detection of the encoding, the
// idle release, the personal override (build, merge, storage) and the save
// target of a user profile.
const test = require('node:test');
const assert = require('node:assert');
const { loadPageScripts, memoryStorage } = require('./support/page-script');
const { fixturePackage } = require('./support/controller-core');

const plain = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
function engine(globals = {}) {
  const page = loadPageScripts(['online/js/controller-core/decoder.js', 'online/js/controllers/midi-mapper.js', 'online/js/controllers/jog-calibration.js'],
    { localStorage: memoryStorage(), performance: { now: () => 0 }, navigator: { userAgent: 'Mozilla/5.0 (X11; Linux x86_64) Chrome/120.0' }, ...globals });
  return { page, J: page.VantzJogCalibration };
}
const cc = (number, value, ts) => ({ type: 'cc', channel: 0, number, value, ts });

// A session with the jog on CC 33 confirmed and `encoding` chosen.
function measuring(J, encoding = 'offset64') {
  const s = J.createSession({ deck: 1 });
  for (let i = 0; i < 6; i++) s.observe(cc(33, 66, i));
  s.confirmRotation(s.identifyCandidates()[0]);
  assert.ok(s.confirmEncoding(encoding).ok);
  return s;
}
// `ticks` ticks sent as +2 steps (or −2 counter-clockwise), odd ones as one.
function turn(s, direction, turns, ticks, { encoding = 'offset64' } = {}) {
  assert.ok(s.beginRevolution(direction, turns).ok);
  const sign = direction === 'cw' ? 1 : -1;
  const value = (d) => (encoding === 'offset64' ? 64 + d : (d < 0 ? 128 + d : d));
  for (let left = ticks; left > 0; left -= 2) s.observe(cc(33, value(sign * Math.min(2, left))));
  return s.endRevolution();
}

test('3598 ticks over five turns read 719.6 a turn, and two clockwise and one counter-clockwise sweeps make a reliable 720', () => {
  const { J } = engine();
  const s = measuring(J);
  const first = turn(s, 'cw', 5, 3598);
  assert.deepStrictEqual([first.ok, first.ticksPerTurn], [true, 719.6]);
  assert.strictEqual(s.result().confidence, 'low', 'one sample is not enough');
  assert.match(s.result().message, /\(have 1 \/ 0\)$/);
  turn(s, 'cw', 5, 3602);
  assert.strictEqual(turn(s, 'ccw', 5, 3600).ticksPerTurn, 720);
  const r = s.result();
  assert.deepStrictEqual([r.ok, r.confidence, r.ticksPerRevolution, r.message], [true, 'high', 720, 'Measurements consistent']);
  const patch = plain(s.toMappingPatch());
  assert.deepStrictEqual(patch.mappings[0], { id: 'd1-jog-calibrated', action: 'deck.jog', type: 'cc', channel: 0, number: 33, deck: 1, control: 'jog',
    relative: true, relativeEncoding: 'offset64', ticksPerRevolution: 720 });
  assert.deepStrictEqual([patch.calibration.calibrationVersion, patch.calibration.direction, patch.calibration.forwardReverse.consistent], [2, 'normal', true]);
});

test('refused measurements say why and keep nothing', () => {
  const { J } = engine();
  const cases = [
    ['no ticks', (s) => { s.beginRevolution('cw', 1); return s.endRevolution(); }, 'No rotation detected — nothing was counted'],
    ['a nudge', (s) => turn(s, 'cw', 3, 12), 'Only 12 ticks counted across 3 turn(s) — that is not a full revolution'],
    ['wrong way', (s) => turn(s, 'ccw', 1, 700), 'Rotation decoded in the wrong direction for a ccw turn'],
    ['no control', () => J.createSession().beginRevolution('cw', 5), 'Confirm the rotation control and encoding first'],
  ];
  for (const [name, run, error] of cases) {
    const s = measuring(J);
    // The wrong-way case turns a counter-clockwise sweep clockwise.
    const r = name === 'wrong way' ? (() => { s.beginRevolution('ccw', 1); for (let i = 0; i < 350; i++) s.observe(cc(33, 66)); return s.endRevolution(); })() : run(s);
    assert.strictEqual(r.error, error, name);
    assert.strictEqual(s.state.samples.length, 0, name);
  }
  const back = measuring(J);
  back.beginRevolution('cw', 1);
  for (let i = 0; i < 300; i++) back.observe(cc(33, i % 4 === 3 ? 62 : 66));
  assert.match(back.endRevolution().error, /^\d+% of the movement went backwards \(\d+ reversals\) — rotate one way only$/);
});

test('an offset64 wheel confirmed as twos is a decoding problem that points at offset64', () => {
  const { J } = engine();
  const s = measuring(J, 'twos');
  const r = turn(s, 'cw', 5, 3600);
  assert.strictEqual(r.ok, false);
  assert.strictEqual(r.decodingProblem, true);
  assert.strictEqual(r.error, 'Each step decoded to about 62 ticks. A real jog step is a few ticks, so this is a decoding problem, not your rotation.');
  assert.strictEqual(r.advice, 'These readings look like offset64, not twos — go back and choose offset64.');
  assert.strictEqual(J.bestEncodingFor([65, 66, 66, 65]).encoding, 'offset64');
  assert.deepStrictEqual(plain(J.proposeEncoding([1, 2, 127, 126, 1])), { encoding: 'twos', confidence: 'high', reason: 'values near 0 and 127' });
});

test('forward and reverse: 718.7 against 723.2 is consistent, more than 5 % apart needs hardware review and saves nothing', () => {
  const { J } = engine();
  const sample = (direction, ticksPerTurn) => ({ direction, ticksPerTurn });
  const ok = J.resultOf([sample('cw', 718.7), sample('cw', 718.7), sample('ccw', 723.2)]);
  assert.deepStrictEqual([ok.ok, ok.forwardReverse.deltaPct, ok.forwardReverse.consistent, ok.ticksPerRevolution], [true, 0.62, true, 720]);
  const skewed = J.resultOf([sample('cw', 700), sample('cw', 700), sample('ccw', 740)]);
  assert.deepStrictEqual([skewed.ok, skewed.hardwareReview, skewed.ticksPerRevolution, skewed.forwardReverse.deltaPct], [false, true, null, 5.56]);
  assert.strictEqual(skewed.message, 'Hardware Review Required: forward 700 and reverse 740 ticks/rev differ by 5.56% (more than 5%). Not saved — one value would make one direction move further than the hand.');
  const loose = J.resultOf([sample('cw', 700), sample('cw', 760), sample('ccw', 730)]);
  assert.deepStrictEqual([loose.ok, loose.confidence, loose.message], [false, 'low', 'Measurements inconsistent — not saved as position-authoritative']);
});

// Recorded phases: values every `gap` ms.
const phase = (values, gap = 20) => values.map((value, i) => ({ value, t: i * gap }));
test('guided detection names the decoder the motions show, and stays uncertain when two explain them equally', () => {
  const { J } = engine();
  const offset = { rest: phase([64, 64]), slowFwd: phase([65, 65, 66, 65, 65, 66]), fastFwd: phase([67, 68, 68, 67, 68, 68], 8),
    slowBack: phase([63, 63, 62, 63, 63]), fastBack: phase([61, 60, 60, 61, 60], 8), stop: phase([64]) };
  const twos = { rest: phase([0]), slowFwd: phase([1, 1, 2, 1, 1]), fastFwd: phase([3, 4, 4, 3, 4], 8),
    slowBack: phase([127, 127, 126, 127]), fastBack: phase([125, 124, 124, 125], 8), stop: [] };
  const reversed = { ...offset, slowFwd: offset.slowBack, fastFwd: offset.fastBack, slowBack: offset.slowFwd, fastBack: offset.fastFwd };
  // Small forward steps and backward 96s decode alike as twos and signedbit.
  const even = { slowFwd: phase([2, 2, 2, 2, 2]), fastFwd: phase([4, 4, 4, 4, 4], 8), slowBack: phase([96, 96, 96, 96]), fastBack: phase([96, 96, 96, 96], 8) };
  const cases = [[offset, 'offset64', false, true], [twos, 'twos', false, true], [reversed, 'offset64', true, true], [even, 'twos', false, false]];
  for (const [phases, encoding, inverted, accepted] of cases) {
    const r = J.analyzeJogPhases(phases);
    assert.deepStrictEqual([r.encoding, r.inverted, r.accepted], [encoding, inverted, accepted], encoding + ' ' + JSON.stringify(r.candidates.map((c) => [c.encoding, c.score])));
    if (accepted) { assert.ok(r.confidence >= J.AUTO_MIN_CONFIDENCE, String(r.confidence)); assert.strictEqual(r.message, 'The captured motion matches this decoder'); }
    else assert.strictEqual(r.message, 'Two decoders explain the movement about equally well — repeat the spins');
  }
  assert.strictEqual(J.analyzeJogPhases({}).message, 'Not enough movement was captured to identify this platter');
  const s = J.createSession();
  s.beginAutoPhase('slowFwd');
  assert.strictEqual(s.endAutoPhase().error, 'Only 0 readings arrived — turn the platter a little more');
  // The idle release: twice the slow phases' 95th-percentile gap, 20..1000 ms.
  for (const [gap, want] of [[100, 200], [5, 20], [800, 1000]]) {
    assert.strictEqual(J.idleReleaseFrom({ slowFwd: phase(new Array(6).fill(65), gap), slowBack: phase(new Array(6).fill(63), gap) }), want, String(gap));
  }
  assert.strictEqual(J.idleReleaseFrom({ slowFwd: phase([65, 65, 65], 100) }), null, 'fewer than 8 gaps');
});

// A full package-mode measurement of the fixture's deck 1 jog (CC 33) with
// its touch note 54.
function measuredPackageSession(J) {
  const s = measuring(J);
  turn(s, 'cw', 5, 3598); turn(s, 'cw', 5, 3602); turn(s, 'ccw', 5, 3600);
  s.beginTouchProbe();
  s.observe({ type: 'note', channel: 0, number: 54, value: 127 });
  s.observe({ type: 'note_off', channel: 0, number: 54, value: 0 });
  assert.ok(s.endTouchProbe().ok);
  return s;
}

test('a personal override: built against the definition, merged, saved local first, and skipped once the definition\'s major version moves', async () => {
  const pkg = fixturePackage();
  const requests = [];
  const fetch = async (url, init) => { requests.push([url, init && init.method]); return { ok: false, status: 401, json: async () => ({ error: 'Sign in' }) }; };
  const { page, J } = engine({ fetch });
  const s = measuredPackageSession(J);
  const built = J.buildOverride({ session: s, packageId: pkg.package.id, definition: pkg.definition, versions: pkg.package.versions, now: Date.UTC(2026, 0, 2) });
  assert.ok(built.ok, built.error);
  const entry = plain(built.override.controls.DECK1_JOG);
  assert.deepStrictEqual([entry.ticksPerRevolution, entry.encoding, entry.direction, entry.touch, entry.platform, entry.method, entry.samples],
    [720, 'offset64', 'normal', { control: 'DECK1_JOG_TOUCH' }, 'linux', 'guided', 3]);
  assert.deepStrictEqual([built.override.deviceDefinitionVersion, built.override.mappingVersion, built.override.calibrationVersion], ['1.0.0', '1.2.0', 2]);
  const wrong = measuring(J);
  for (const t of [['cw', 3598], ['cw', 3600], ['ccw', 3600]]) turn(wrong, t[0], 5, t[1]);
  wrong.state.control = { type: 'cc', channel: 5, number: 99 };
  assert.match(J.buildOverride({ session: wrong, packageId: pkg.package.id, definition: pkg.definition }).error, /^The wheel you turned does not send one of this controller's jog messages/);
  assert.strictEqual(J.buildOverride({ session: J.createSession(), packageId: 'x', definition: pkg.definition }).error, 'The calibration is not reliable enough to save.');

  const saved = await J.saveOverride(built.override, { label: 'Jog' });
  assert.deepStrictEqual([saved.ok, saved.account, saved.message], [true, 'signed-out', 'Saved for Jog on this device. Sign in to keep it on your account.']);
  assert.deepStrictEqual(requests, [['/api/controllers/system/me/calibrations/vantz-test-two-deck', 'PUT']]);
  assert.strictEqual(plain(J.getStoredOverride('vantz-test-two-deck')).controls.DECK1_JOG.ticksPerRevolution, 720);
  assert.ok(page.localStorage.getItem('vantz.controller.calibration.vantz-test-two-deck'));

  const jogRow = { id: 'd1-jog', action: 'deck.jog', type: 'cc', channel: 0, number: 33, deck: 1, relative: true };
  const now = J.applyOverrideToRows([jogRow], built.override, { definition: pkg.definition, versions: pkg.package.versions });
  assert.deepStrictEqual(plain(now.rows[0]).ticksPerRevolution, 720);
  const moved = J.applyOverrideToRows([jogRow], built.override, { definition: { ...pkg.definition, version: '2.0.0' }, versions: { definition: '2.0.0' } });
  assert.deepStrictEqual(plain(moved.skipped), [{ control: 'DECK1_JOG', reason: 'incompatible_definition' }]);
  const next = { ...built.override, deviceDefinitionVersion: '2.0.0', controls: { DECK2_JOG: { ...entry, input: { type: 'cc', channel: 1, number: 33 } } } };
  assert.deepStrictEqual(Object.keys(J.mergeOverride(built.override, next).controls), ['DECK2_JOG'], 'controls of another major version are dropped');
  assert.deepStrictEqual(Object.keys(J.mergeOverride(built.override, { ...next, deviceDefinitionVersion: '1.4.0' }).controls).sort(), ['DECK1_JOG', 'DECK2_JOG']);
  const dirty = J.sanitizeOverride({ ...built.override, extra: 1, controls: { DECK1_JOG: { ...entry, bogus: true }, BAD: { input: null, ticksPerRevolution: 5 } } });
  assert.deepStrictEqual([Object.keys(dirty), Object.keys(dirty.controls), dirty.controls.DECK1_JOG.bogus],
    [['packageId', 'deviceDefinitionVersion', 'mappingVersion', 'calibrationVersion', 'controls'], ['DECK1_JOG'], undefined]);
  const removed = await J.removeOverride('vantz-test-two-deck', { fetch: async () => ({ ok: false, status: 404 }) });
  assert.deepStrictEqual([removed.message, J.getStoredOverride('vantz-test-two-deck')], ['Removed from your account and this device.', null]);
});

test('calibrating an official profile saves a draft copy and leaves the official one as it was', () => {
  const { J } = engine();
  const official = { id: 'acme-one', displayName: 'Acme One', source: 'official', listTier: 'official',
    mappings: [{ id: 'j', action: 'deck.jog', type: 'cc', channel: 0, number: 33, deck: 1, jogRole: 'platterVinyl', sensitivity: 2, relative: true },
      { id: 'j2', action: 'deck.jog', type: 'cc', channel: 0, number: 34, deck: 1, jogRole: 'wheelSide', relative: true }] };
  const before = JSON.stringify(official);
  const s = measuredPackageSession(J);
  const target = J.saveTargetFor(official);
  assert.deepStrictEqual([target.profile.id, target.profile.source, target.profile.reviewStatus, target.profile.displayName, target.message],
    ['acme-one-calibrated', 'user', 'draft', 'Acme One (calibrated)', 'Saved as user profile "acme-one-calibrated" (draft, pending review).']);
  const out = J.applyCalibration(target.profile, s.toMappingPatch());
  assert.strictEqual(JSON.stringify(official), before);
  const jog = out.mappings.find((r) => r.id === 'd1-jog-calibrated');
  assert.deepStrictEqual([jog.ticksPerRevolution, jog.jogRole, jog.sensitivity, out.mappings.find((r) => r.id === 'j2').ticksPerRevolution], [720, 'platterVinyl', 2, undefined]);
  assert.strictEqual(out.jogCalibration[1].jogRole, 'platterVinyl');
  assert.strictEqual(J.removeCalibration(out, 1).mappings.find((r) => r.id === 'd1-jog-calibrated').ticksPerRevolution, undefined);
  assert.strictEqual(J.saveTargetFor({ id: 'mine', source: 'user' }).message, 'Saved to mine.');
});
