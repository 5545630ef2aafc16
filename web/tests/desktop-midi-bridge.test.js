'use strict';
// The native MIDI bridge in a page context: event batches with their ports
// and time stamps, the clock link's choice of offset, sending, the device
// rows, refused Web MIDI, the offline profile check and the studio patches.
const test = require('node:test');
const assert = require('node:assert');
const { desktopPage, settle } = require('./support/desktop-page');

const FILES = ['online/desktop/platform.js', 'online/desktop/native-midi.js'];
const PORTS = [
  { handle: 1, key: 'in:pad', name: 'Deck Pad', manufacturer: 'Vantz Audio', direction: 'input', state: 'connected', usbVid: '0a4b', usbPid: '1234', interfaceNumber: 0 },
  { handle: 2, key: 'out:pad', name: 'Deck Pad', manufacturer: 'Vantz Audio', direction: 'output', state: 'connected', usbVid: '0a4b', usbPid: '1234' },
  { handle: 3, key: 'out:busy', name: 'Lamp Box', direction: 'output', state: 'busy' },
  { handle: 4, key: 'out:synth', name: 'GS Synth', direction: 'output', state: 'connected', synth: true },
  { handle: 5, key: 'in:other', name: 'Other Deck', direction: 'input', state: 'busy' },
];

function setup({ now, globals = {}, routes = {} } = {}) {
  const clock = { t: 1000 };
  const nav = { userAgent: 'test' };
  const page = desktopPage(FILES, {
    globals: { performance: { now: now || (() => clock.t) }, navigator: nav, TypeError, __vantzStudio: { statusMsg: '', engine: { emit() {} } }, ...globals },
    routes: { 'POST /__desktop/midi/start': () => ({ rev: 1, ports: PORTS }), ...routes },
  });
  const M = page.ctx.VantzMidiManager;
  const I = page.ctx.VantzDesktopMidi._internal;
  return { page, M, I, clock, nav };
}

test('a batch reaches the listeners with its port; an unknown handle is "native-" + handle; unsynced times are the handling time', async () => {
  const { page, M, I, clock } = setup();
  I.applySnapshot({ rev: 1, ports: PORTS });
  const got = [];
  const off = M.onMessage((m) => got.push(m));
  clock.t = 5000;
  page.deliver({ vantzMidi: { e: [[1, 123456789, 3, 0x90, 60, 100], [7, 123456790, 2, 0xC0, 5, 0]] } });
  assert.deepStrictEqual(got.map((m) => [m.portId, m.portName, Array.from(m.data), m.timeStamp]),
    [['in:pad', 'Deck Pad', [0x90, 60, 100], 5000], ['native-7', '', [0xC0, 5], 5000]]);
  assert.deepStrictEqual({ ...M.getLatencyStats() }, { count: 2, p50: 0, p95: 0, p99: 0, max: 0, mean: 0 });
  off();
  page.deliver({ vantzMidi: { e: [[1, 1, 1, 0xF8, 0, 0]] } });
  assert.strictEqual(got.length, 2);
  assert.strictEqual(page.ctx.VantzDesktopMidi.rows().length, 3);
});

test('the clock keeps the offset of the shortest round trip, unless it is over 60 s old', () => {
  const { page, M, I, clock } = setup();
  const reply = (sentAt, rttMs, nativeUs) => {
    clock.t = sentAt;
    I.ping();
    clock.t = sentAt + rttMs;
    page.deliver({ vantzMidi: { clock: I.clock.next, t: nativeUs } });
  };
  assert.strictEqual(M.getClock().offsetUs, null);
  reply(1000, 4, 9_001_002_000);
  assert.deepStrictEqual({ ...M.getClock() }, { offsetUs: 9_000_000_000, rttUs: 4000, samples: 1 });
  reply(2000, 10, 9_002_555_000);
  assert.strictEqual(M.getClock().offsetUs, 9_000_000_000, 'a longer round trip is ignored');
  reply(70000, 10, 9_070_005_000 + 777);
  assert.deepStrictEqual({ ...M.getClock() }, { offsetUs: 9_000_000_777, rttUs: 10000, samples: 3 }, 'the best one was stale');
  page.deliver({ vantzMidi: { clock: 999, t: 1 } });
  assert.strictEqual(M.getClock().samples, 3, 'an unknown ping is not a sample');
  // Synced, event times are native times on the page's clock.
  const got = [];
  M.onMessage((m) => got.push(m.timeStamp));
  clock.t = 70100;
  page.deliver({ vantzMidi: { e: [[1, 9_000_000_777 + 70_090_000, 1, 0xF8, 0, 0]] } });
  assert.deepStrictEqual(got, [70090]);
  assert.strictEqual(M.getLatencyStats().max, 10);
});

test('start, device rows and sending: busy and synth outputs are refused, merges by maker and name', async () => {
  const { page, M } = setup();
  assert.deepStrictEqual(JSON.parse(JSON.stringify(M.getDevices())), { started: false, inputs: [], outputs: [], devices: [] });
  const started = M.start();
  for (let i = 0; i < 12; i++) { page.timers.run(30); await settle(); }
  const d = await started;
  assert.strictEqual(d.started, true);
  assert.strictEqual(page.ctx.VantzDesktopApp.nativeMidi, true);
  assert.deepStrictEqual(d.inputs.map((r) => r.id), ['in:pad']);
  assert.deepStrictEqual(d.outputs.map((r) => r.id), ['out:pad'], 'no busy port, no synthesizer');
  assert.deepStrictEqual(JSON.parse(JSON.stringify(d.devices)), [{ manufacturer: 'Vantz Audio', name: 'Deck Pad', version: '', inputIds: ['in:pad'], outputIds: ['out:pad'],
    inputCount: 1, outputCount: 1, state: 'connected', usbVid: '0a4b', usbPid: '1234', interfaceNumber: 0, native: true }]);
  assert.strictEqual(page.messages().filter((m) => m.vantzMidiClock).length, 10, 'ten clock pings first');
  const before = page.posted.length;
  assert.deepStrictEqual([M.send('out:busy', [0x90, 1, 1]), M.send('out:synth', [0x90]), M.send('in:pad', [0x90]), M.send('nope', [1])], [false, false, false, false]);
  assert.strictEqual(page.posted.length, before, 'nothing posted');
  assert.strictEqual(M.send('out:pad', new Uint8Array([0x90, 60, 127])), true);
  assert.deepStrictEqual(page.messages().at(-1), { vantzMidiOut: { key: 'out:pad', b: [0x90, 60, 127] } });
  assert.strictEqual(M.sendToAllOutputs([0xB0, 1, 2]), true);
  assert.deepStrictEqual(page.messages().at(-1), { vantzMidiOut: { b: [0xB0, 1, 2] } });
  // The native output carries short messages only: what it would refuse is
  // never posted, answers false and is counted as not sent.
  const posted = page.posted.length;
  assert.deepStrictEqual([M.send('out:pad', [0xF0, 0x00, 0x20, 0x7F, 0xF7]), M.send('out:pad', [0x90, 60]), M.send('out:pad', [0x90, 60, 128]),
    M.sendToAllOutputs([0xF0, 0x7E, 0xF7])], [false, false, false, false]);
  assert.strictEqual(page.posted.length, posted);
  assert.deepStrictEqual(JSON.parse(JSON.stringify(page.ctx.VantzDesktopMidi.collectDiagnostics().notSent)),
    { count: 4, last: 'F0 7E F7', why: 'Only short MIDI messages leave the program: system exclusive is never sent.' });
  assert.deepStrictEqual([M.forgetRepeats('out:busy'), M.forgetRepeats('out:pad')], [false, true]);
  assert.deepStrictEqual(page.messages().at(-1), { vantzMidiOut: { key: 'out:pad', forget: true } });
  assert.strictEqual(page.ctx.__vantzStudio.statusMsg, 'Other Deck is open in another program. Close it to use the controller here.');
});

test('Web MIDI is refused; an offline profile check fails like a browser offline, other 503s pass', async () => {
  const answers = { desktop_offline: { status: 503, body: { code: 'desktop_offline' } }, busy: { status: 503, body: { code: 'overloaded' } } };
  let next = 'desktop_offline';
  const fetch = async (url) => {
    const a = String(url).includes('validate') ? answers[next] : { status: 200, body: {} };
    const r = { status: a.status, ok: a.status < 300, json: async () => a.body };
    r.clone = () => r;
    return r;
  };
  const { page, nav } = setup({ globals: { fetch, DOMException: class extends Error { constructor(m, n) { super(m); this.name = n; } } } });
  await assert.rejects(nav.requestMIDIAccess(), { name: 'NotSupportedError', message: 'Vantz Tolve DJ reads controllers natively, not through Web MIDI.' });
  await assert.rejects(page.ctx.fetch('/api/controllers/validate?x=1', { method: 'POST' }), { name: 'TypeError', message: 'Failed to fetch (offline)' });
  next = 'busy';
  assert.strictEqual((await page.ctx.fetch('/api/controllers/validate', { method: 'POST' })).status, 503);
});

test('studio patches: actions and learn are recorded against the message being handled; calibration patches get the jog role', async () => {
  const invoked = [];
  let learn = null;
  const profile = { mappings: [{ id: 'j1', action: 'deck.jog', type: 'cc', channel: 0, number: 33, jogRole: 'wheelSide', sensitivity: 1.4 }] };
  const globals = {
    VantzDeckActions: { invoke(a, p) { invoked.push([a, p]); return { ok: true }; } },
    VantzMidiMapper: { getProfile: () => profile, setLearnHandler(fn) { learn = fn; }, parseMidi: (d) => ({ type: 'cc', channel: d[0] & 15, number: d[1], value: d[2] }) },
    VantzJogCalibration: { createSession: () => ({ toMappingPatch: () => ({ mappings: [{ action: 'deck.jog', channel: 0, number: 33 }, { action: 'deck.scratch', channel: 0, number: 54 }], calibration: { deck: 1 } }) }) },
  };
  const { page, M, I } = setup({ globals });
  I.patchStudio();
  const seen = [];
  page.ctx.VantzMidiMapper.setLearnHandler((parsed) => seen.push(parsed));
  M.onMessage(() => {
    page.ctx.VantzDeckActions.invoke('deck.jog', { deck: 1, delta: 0.123456, role: 'wheelSide', active: true, normalized: 0.50049 });
    learn({ type: 'cc', number: 33 });
  });
  page.deliver({ vantzMidi: { e: [[1, 0, 3, 0xB0, 33, 65]] } });
  assert.strictEqual(invoked.length, 1);
  assert.deepStrictEqual(JSON.parse(JSON.stringify(page.ctx.VantzDesktopMidi.rows()[0].actions)),
    [{ a: 'deck.jog', deck: 1, delta: 0.123, role: 'wheelSide', touch: true, value: 0.5 }, { a: 'learn' }]);
  assert.strictEqual(seen[0].ts, 1000);
  const patch = page.ctx.VantzJogCalibration.createSession().toMappingPatch();
  assert.deepStrictEqual(JSON.parse(JSON.stringify(patch)), {
    mappings: [{ action: 'deck.jog', channel: 0, number: 33, jogRole: 'wheelSide', sensitivity: 1.4 }, { action: 'deck.scratch', channel: 0, number: 54, jogRole: 'platterTouch' }],
    calibration: { deck: 1, jogRole: 'wheelSide', touch: { type: 'note', channel: 0, number: 54 }, timestamps: 'native-capture', measuredWith: 'Vantz Tolve DJ desktop (native MIDI)' },
  });
});

test('loaded in the page\'s order, the native manager replaces the web one and its patches apply to the real deck actions and mapper', async () => {
  const { CONTROLLER_CORE_FILES } = require('./support/controller-core');
  const { fakeEngine } = require('./support/controller-path');
  const files = ['online/desktop/platform.js', 'online/js/controllers/deck-action-api.js', 'online/js/controllers/midi-capability.js',
    'online/js/controllers/midi-manager.js', 'online/desktop/native-midi.js', 'online/js/controllers/controller-bus.js',
    ...CONTROLLER_CORE_FILES, 'online/js/controllers/midi-mapper.js'];
  // The page is still loading while its scripts run; the patches wait for it.
  const ready = [];
  const document = { readyState: 'loading', addEventListener: (type, fn) => { if (type === 'DOMContentLoaded') ready.push(fn); } };
  const page = desktopPage(files, { globals: { performance: { now: () => 1000 }, navigator: { userAgent: 'test' }, document, TypeError },
    routes: { 'GET /__desktop/midi/devices': () => ({ rev: 2, ports: PORTS }) } });
  const ctx = page.ctx;
  ready.forEach((fn) => fn());
  assert.strictEqual(ctx.VantzMidiManager.isNative, true);
  const probed = await ctx.VantzMidiCapability.probe();
  assert.deepStrictEqual([probed.platform, probed.inputs, probed.outputs, probed.capabilityLabel], ['desktop', 1, 1, 'MIDI Input and Output']);
  const engine = fakeEngine(['deck1', 'deck2']);
  ctx.VantzDeckActions.bind({ engine, studio: {} });
  ctx.VantzControllerBus.attachMidiManager(ctx.VantzMidiManager);
  ctx.VantzDesktopMidi._internal.applySnapshot({ rev: 1, ports: PORTS });
  ctx.VantzMidiMapper.setProfile({ mappings: [{ id: 'p1', action: 'deck.play_toggle', type: 'note', channel: 0, number: 11, deck: 1, control: 'button' }] });
  page.deliver({ vantzMidi: { e: [[1, 5_000_000, 3, 0x90, 11, 127]] } });
  assert.strictEqual(engine.deck('deck1').playing, true, 'the message played the deck through bus, mapper and deck actions');
  assert.deepStrictEqual(JSON.parse(JSON.stringify(ctx.VantzDesktopMidi.rows()[0].actions)), [{ a: 'deck.play_toggle', deck: 1 }]);
  const learned = [];
  ctx.VantzMidiMapper.setLearnHandler((m) => learned.push(m));
  page.deliver({ vantzMidi: { e: [[1, 5_000_500, 3, 0xb0, 7, 64]] } });
  assert.deepStrictEqual([learned.length, learned[0].number, learned[0].ts, learned[0].portId], [1, 7, 1000, 'in:pad']);
  assert.deepStrictEqual(JSON.parse(JSON.stringify(ctx.VantzDesktopMidi.rows()[1].actions)), [{ a: 'learn' }]);
});

test('the probe names the platform the user agent names and MIDI as the machine has it: none without a sequencer', async () => {
  const webkit = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/60.5 Safari/605.1.15';
  const cases = [
    [{ name: 'midi', supported: true }, [true, 'MIDI Input and Output']],
    [{ name: 'midi', supported: false }, [false, 'No MIDI on this computer']],
  ];
  for (const [transport, want] of cases) {
    const files = ['online/desktop/platform.js', 'online/js/controllers/midi-capability.js', 'online/desktop/native-midi.js'];
    const page = desktopPage(files, { globals: { performance: { now: () => 1000 }, navigator: { userAgent: webkit }, TypeError },
      routes: { 'GET /__desktop/midi/devices': () => ({ rev: 2, ports: PORTS, transports: [transport, { name: 'hid', supported: false }] }) } });
    const probed = await page.ctx.VantzDesktopMidi._internal.probe();
    assert.deepStrictEqual([probed.browser, probed.webMidiApi, probed.capabilityLabel], ['Vantz Tolve DJ (Linux x86_64)', ...want], JSON.stringify(transport));
  }
});
