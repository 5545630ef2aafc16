'use strict';
// The DDJ-SB3 root audit in Node: nothing at all without ddjAudit=1; with
// it, only the SB3's messages during a test are recorded, with the mapper's
// candidates, the deck actions and engine calls they caused, and the
// capture goes nowhere but into the export.
const test = require('node:test');
const assert = require('node:assert');
const { controllerPath, plain } = require('./support/controller-path');
const { loadPageScripts } = require('./support/page-script');

const FILE = 'online/js/controllers/ddj-sb3-root-audit.js';

test('without ddjAudit=1 in the address it publishes nothing, hooks nothing and starts no timer', () => {
  for (const search of ['', '?ddjAudit=0', '?ddjaudit=1', '?x=1&ddjAudit=yes']) {
    const timers = [];
    const { page } = controllerPath({ files: [FILE], globals: { location: { search, href: 'http://x/online/' + search },
      setInterval: (f, ms) => timers.push(ms) } });
    const handle = page.VantzMidiMapper.handleMessage;
    assert.strictEqual(page.VantzDDJSB3Audit, undefined, search);
    assert.deepStrictEqual(timers, [], search);
    assert.strictEqual(page.VantzMidiMapper.handleMessage, handle, search);
  }
  // No page address at all: the same.
  assert.strictEqual(loadPageScripts([FILE]).VantzDDJSB3Audit, undefined);
});

const PROFILE = { profileId: 'pioneer-ddj-sb3', displayName: 'Pioneer DDJ-SB3', mappings: [
  { id: 'd1-jog-top', action: 'deck.jog', type: 'cc', channel: 0, number: 34, deck: 1, control: 'jog', relative: true, relativeEncoding: 'twos',
    jogRole: 'platterVinyl', ticksPerRevolution: 720 },
  { id: 'd1-jog-edge', action: 'deck.jog', type: 'cc', channel: 0, number: 33, deck: 1, control: 'jog', relative: true, jogRole: 'wheelSide' },
  { id: 'd1-touch', action: 'deck.scratch', type: 'note', channel: 0, number: 54, deck: 1, control: 'scratch_touch' },
] };

test('with ddjAudit=1: a test records the SB3 alone, with candidates, invocations, engine calls and authority; the export and its file name', () => {
  const outbound = [];
  const { page, engine } = controllerPath({ files: [FILE], globals: {
    location: { search: '?ddjAudit=1', href: 'http://x/online/?ddjAudit=1' }, setInterval: () => 1, clearInterval: () => {},
    fetch: (...a) => { outbound.push(['fetch', a]); return Promise.reject(new Error('no')); },
    navigator: { userAgent: 'TestAgent', sendBeacon: (...a) => { outbound.push(['beacon', a]); return true; } },
  } });
  page.__vantzStudio = { engine, vinylAngles: { deck1: 10, deck2: 0 } };
  page.VantzMidiMapper.setProfile(PROFILE);
  const A = page.VantzDDJSB3Audit;
  const bus = page.VantzControllerBus;
  const sb3 = (data, t) => bus.emit({ data, timeStamp: t, portName: 'PIONEER DDJ-SB3', portId: 'in-1', source: 'midi' });

  sb3([0xb0, 34, 1], 1);  // before any test: not recorded
  const t1 = A.startTest('03 Platter top extremely slow clockwise');
  sb3([0x90, 54, 127], 10);
  sb3([0xb0, 34, 2], 11);
  sb3([0xb0, 34, 127], 12);
  bus.emit({ data: [0xb0, 34, 5], timeStamp: 13, portName: 'Other DJ Controller', portId: 'in-2', source: 'midi' });
  sb3([0xb0, 33, 65], 14);
  assert.strictEqual(A.markLastNoSound(), 'midi-4');
  A.startTest('05 Platter top medium speed');
  assert.deepStrictEqual([t1.audibility, t1.note], ['not_marked', 'superseded by next test']);
  bus.emit({ data: [0xb0, 34, 3], timeStamp: 20, portName: 'DDJ_sb3 MIDI', portId: 'in-3', source: 'midi' });
  A.stopTest('heard', 'loud');
  assert.strictEqual(A.markFirstAudible(), 'midi-5');
  sb3([0xb0, 34, 1], 30);  // after the test: not recorded

  const x = plain(A.exportPayload());
  assert.deepStrictEqual(x.events.map((e) => [e.id, e.testId, e.type, e.number, e.rawValue, e.portName]), [
    ['midi-1', 'test-1', 'note', 54, 127, 'PIONEER DDJ-SB3'],
    ['midi-2', 'test-1', 'cc', 34, 2, 'PIONEER DDJ-SB3'],
    ['midi-3', 'test-1', 'cc', 34, 127, 'PIONEER DDJ-SB3'],
    ['midi-4', 'test-1', 'cc', 33, 65, 'PIONEER DDJ-SB3'],
    ['midi-5', 'test-2', 'cc', 34, 3, 'DDJ_sb3 MIDI'],
  ]);
  const [touch, slow, back, edge] = x.events;
  assert.deepStrictEqual([touch.statusHex, touch.statusClass, touch.capturedPreMapping, touch.mappedAction, touch.authorityMode], ['90', '0x90', true, 'deck.scratch', 'TOUCH_GATE']);
  assert.deepStrictEqual(slow.mappingCandidates, [{ id: 'd1-jog-top', action: 'deck.jog', deck: 1, control: 'jog', jogRole: 'platterVinyl',
    relativeEncoding: 'twos', ticksPerRevolution: 720, decodedSignedDelta: 2 }]);
  assert.deepStrictEqual([slow.mappedAction, slow.jogRole, slow.decodedSignedDelta, slow.accumulatedTicks, slow.ticksPerRevolution],
    ['deck.jog', 'platterVinyl', 2, 2, 720]);
  assert.deepStrictEqual([back.decodedSignedDelta, back.accumulatedTicks], [-1, 1], 'the running sum within the test');
  assert.strictEqual(slow.invocations[0].action, 'deck.jog');
  assert.ok(slow.engineCalls.length >= 1 && slow.engineCalls.every((c) => ['scratchMove', 'scratchJog', 'setScratch'].includes(c.method)), JSON.stringify(slow.engineCalls));
  assert.strictEqual(slow.authorityMode, 'POSITION_AUTH');
  assert.strictEqual(edge.jogRole, 'wheelSide');
  assert.strictEqual(edge.authorityMode, 'BEND_ONLY');
  assert.strictEqual(slow.beforeMappingDeckState.deckId, 'deck1');
  assert.strictEqual(slow.beforeMappingDeckState.visualAngleDeg, 10);
  assert.deepStrictEqual(Object.keys(slow.after), ['25ms', '50ms', '100ms', '250ms', '650ms']);
  assert.deepStrictEqual([x.boundary.lastNoSoundEventId, x.boundary.firstAudibleEventId, x.boundary.slowEvent.id, x.boundary.fastEvent.id],
    ['midi-4', 'midi-5', 'midi-4', 'midi-5']);
  assert.deepStrictEqual(x.tests.map((t) => [t.id, t.label, t.audibility, t.eventIds.length]),
    [['test-1', '03 Platter top extremely slow clockwise', 'not_marked', 4], ['test-2', '05 Platter top medium speed', 'heard', 1]]);
  assert.strictEqual(x.tests[0].activeProfile.id, 'pioneer-ddj-sb3');
  assert.strictEqual(x.auditVersion, 'ddj-sb3-root-audit-1');
  assert.strictEqual(x.page, 'http://x/online/?ddjAudit=1');
  assert.strictEqual(A.fileName('2026-12-16T02:31:05.123Z'), 'ddj-sb3-root-audit-2026-12-16T02-31-05-123Z.json');
  assert.strictEqual(x.controllerTestSessionId, null, 'no Test My Controller run in this page');

  // The mapper still did its work, and nothing left the page.
  assert.ok(page.VantzDeckActions.getPlatterState(1) !== null);
  assert.deepStrictEqual(outbound, []);
  assert.strictEqual(A.reset({ confirm: false }), true);
  assert.deepStrictEqual([A.state.events.length, A.state.tests.length], [0, 0]);
});

test('beside a Test My Controller run: its report counts the capture and the export carries the run\'s session id', () => {
  const { page } = controllerPath({ files: [FILE, 'online/js/controller-tools/raw-monitor.js', 'online/js/controller-tools/test-my-controller.js'], globals: {
    location: { search: '?ddjAudit=1', href: 'http://x/online/?ddjAudit=1' }, setInterval: () => 1, clearInterval: () => {} } });
  page.VantzMidiMapper.setProfile(PROFILE);
  const A = page.VantzDDJSB3Audit;
  A.startTest('01 Touch platter top without moving');
  page.VantzControllerBus.emit({ data: [0x90, 54, 127], timeStamp: 1, portName: 'PIONEER DDJ-SB3', portId: 'in-1', source: 'midi' });
  A.stopTest('none', '');
  const definition = { id: 'pioneer-ddj-sb3', identification: { midiInputNames: ['PIONEER DDJ-SB3'] },
    controls: { DECK1_PLAY: { kind: 'button', input: { type: 'note', channel: 0, number: 11 } } } };
  const monitor = page.VantzRawMonitor.createMonitor({ subscribe: () => () => {} });
  const session = page.VantzTestMyController.createSession({ definition, monitor, studio: { read: () => null, rows: () => [] } });
  const report = plain(session.report({ userAgent: 'TestAgent' }));
  assert.deepStrictEqual(report.rawAudit, { available: true, events: 1 });
  assert.ok(!JSON.stringify(report).includes('"bytes"'), 'the captured messages stay in the page');
  assert.strictEqual(A.exportPayload().controllerTestSessionId, session.testSessionId);
  assert.match(session.testSessionId, /^cts-/);
});
