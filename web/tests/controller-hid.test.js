'use strict';
// HID controllers: input reports to control events, lamps packed into output
// reports, and the WebHID transport over a fake navigator.hid.
const test = require('node:test');
const assert = require('node:assert');
const { loadPageScripts } = require('./support/page-script');
const { CONTROLLER_CORE_FILES, plain } = require('./support/controller-core');

const HID_FILES = ['online/js/controller-core/hid-decoder.js', 'online/js/controller-core/hid-output.js', 'online/js/controller-core/hid-transport.js'];
const load = (globals = {}) => loadPageScripts([...CONTROLLER_CORE_FILES, ...HID_FILES], globals);
const page = load();
const { VantzControllerHidDecoder: Dec, VantzHidOutput: Out } = page;

const hidInput = (f) => ({ type: 'hid', reportId: 1, ...f });
const decoderFor = (controls, options) => Dec.createHidDecoder({ controls }, options);
// The events a run of reports gives, in the few fields that tell them apart.
function run(decoder, reports, reportId = 1) {
  return reports.map((bytes) => plain(decoder.decode(reportId, bytes, 0).map((e) => {
    const out = { control: e.control };
    for (const k of ['pressed', 'released', 'delta', 'normalized', 'value']) if (e[k] !== null && e[k] !== false) out[k] = e[k];
    return out;
  })));
}

test('input reports decode to the controls whose fields changed', () => {
  const rows = [
    {
      what: 'a button on bit 5 of byte 4: 0 -> 1 presses, 1 -> 1 is nothing, other bits are not it',
      controls: { PLAY: { kind: 'button', input: hidInput({ byteOffset: 4, bitOffset: 5, length: 1 }) } },
      reports: [[0, 0, 0, 0, 0x00], [0, 0, 0, 0, 0x20], [0, 0, 0, 0, 0x20], [9, 9, 9, 9, 0x3f], [0, 0, 0, 0, 0x1f]],
      expect: [[], [{ control: 'PLAY', pressed: true, normalized: 1, value: 1 }], [], [], [{ control: 'PLAY', released: true, normalized: 0, value: 0 }]],
    },
    {
      what: 'a 16-bit little-endian jog counter wraps the shorter way round',
      controls: { JOG: { kind: 'jog', input: hidInput({ byteOffset: 0, length: 16 }) } },
      reports: [[0xfa, 0xff], [0x04, 0x00], [0xfa, 0xff], [0xfa, 0xff]],
      expect: [[], [{ control: 'JOG', delta: 10, value: 4 }], [{ control: 'JOG', delta: -10, value: 65530 }], []],
    },
    {
      what: 'a 12-bit big-endian fader reads bytes 2-3 with the first byte most significant',
      controls: { XF: { kind: 'fader', input: hidInput({ byteOffset: 2, length: 12, endian: 'big' }) } },
      reports: [[0, 0, 0, 0], [0xff, 0xff, 0x0a, 0xbc], [0, 0, 0x0f, 0xff]],
      expect: [[], [{ control: 'XF', normalized: 0xabc / 4095, value: 0xabc }], [{ control: 'XF', normalized: 1, value: 4095 }]],
    },
    {
      what: 'a pad held at the first report: no press, its release swallowed, the next press counts',
      controls: { PAD: { kind: 'pad', input: hidInput({ byteOffset: 0, length: 8 }) } },
      reports: [[100], [60], [0], [30], [90], [0]],
      expect: [[], [], [], [{ control: 'PAD', pressed: true, normalized: 30 / 255, value: 30 }], [], [{ control: 'PAD', released: true, normalized: 0, value: 0 }]],
    },
    {
      what: 'with "sync" a held switch presses at the baseline and a knob reports its place',
      options: { initial: 'sync' },
      controls: {
        SHIFT: { kind: 'switch', input: hidInput({ byteOffset: 0, length: 1 }) },
        GAIN: { kind: 'knob', input: hidInput({ byteOffset: 1, length: 8, range: { min: 0, max: 200 } }) },
        BROWSE: { kind: 'encoder', input: hidInput({ byteOffset: 2, length: 4 }) },
      },
      reports: [[1, 250, 3], [0, 100, 1]],
      expect: [[{ control: 'SHIFT', pressed: true, normalized: 1, value: 1 }, { control: 'GAIN', normalized: 1, value: 250 }],
        [{ control: 'SHIFT', released: true, normalized: 0, value: 0 }, { control: 'GAIN', normalized: 0.5, value: 100 }, { control: 'BROWSE', delta: -2, value: 1 }]],
    },
    {
      what: 'a short report leaves the fields past its end alone; the first full one is their baseline',
      controls: { A: { kind: 'fader', input: hidInput({ byteOffset: 0, length: 8 }) }, B: { kind: 'fader', input: hidInput({ byteOffset: 3, length: 8 }) } },
      reports: [[0], [10], [10, 0, 0, 7], [10, 0, 0, 51]],
      expect: [[], [{ control: 'A', normalized: 10 / 255, value: 10 }], [], [{ control: 'B', normalized: 0.2, value: 51 }]],
    },
  ];
  for (const row of rows) {
    const decoder = decoderFor(row.controls, row.options);
    assert.deepStrictEqual(plain(decoder.errors), [], row.what);
    assert.deepStrictEqual(run(decoder, row.reports), row.expect, row.what);
  }
});

test('fields of 32 bits in a 39-bit window read exactly', () => {
  // bytes little-endian: the field starts at bit 7 of byte 0 and ends in byte 4.
  const field = (f) => Dec.parseHidField({ type: 'hid', reportId: 0, byteOffset: 0, bitOffset: 7, length: 32, ...f });
  const all = [0x80, 0xff, 0xff, 0xff, 0x7f];
  const top = [0x00, 0x00, 0x00, 0x00, 0x40]; // only bit 38 set: field bit 31
  const rows = [
    [field(), all, 4294967295],
    [field({ signed: true }), all, -1],
    [field(), top, 2147483648],
    [field({ signed: true }), top, -2147483648],
    [field({ mask: 0x80000001 }), all, 0x80000001],
    [field({ mask: 0xfffffffe }), [0x80, 0, 0, 0, 0x40], 0x80000000],
    [field({ endian: 'big' }), [0x7f, 0xff, 0xff, 0xff, 0x80], 4294967295],
    [field(), [0x80, 0xff, 0xff, 0xff], null], // a byte short
  ];
  for (const [f, bytes, want] of rows) assert.strictEqual(Dec.readField(f, bytes), want, JSON.stringify([f.mask, f.signed, bytes]));
  assert.strictEqual(Dec.wrapDelta(4294967290, 5, 32), 11);
  assert.strictEqual(Dec.wrapDelta(5, 4294967290, 32), -11);

  // Writing puts the value's bits back in place and leaves the neighbours alone.
  for (const [f, value] of [[field(), 0x80000001], [field({ signed: true }), -2], [field({ endian: 'big' }), 0xdeadbeef]]) {
    const before = [0x55, 0, 0, 0, 0xaa];
    const bytes = Uint8Array.from(before);
    const [low, high] = f.big ? [4, 0] : [0, 4];
    Out.writeField(f, bytes, value);
    assert.strictEqual(Dec.readField(f, bytes), value);
    assert.strictEqual(bytes[low] & 0x7f, before[low] & 0x7f, 'the bits below the field stay');
    assert.strictEqual(bytes[high] & 0x80, before[high] & 0x80, 'the bit above the field stays');
  }
});

test('the definition compiles with its errors and warnings; bad payloads are counted, never thrown', () => {
  const decoder = decoderFor({
    PLAY: { kind: 'button', input: hidInput({ byteOffset: 0, length: 1 }) },
    CUE: { kind: 'button', input: hidInput({ byteOffset: 0, length: 1 }) },
    PLAY_ALT: { kind: 'button', input: hidInput({ byteOffset: 0, length: 1 }), sharedWith: ['PLAY'] },
    WIDE: { kind: 'fader', input: hidInput({ byteOffset: 0, length: 33 }) },
    FAR: { kind: 'fader', input: hidInput({ byteOffset: 1023, bitOffset: 4, length: 8 }) },
    BADRANGE: { kind: 'knob', input: hidInput({ byteOffset: 2, length: 8, range: { min: 0, max: 256 } }) },
    ODD: { kind: 'wheel', input: hidInput({ byteOffset: 3, length: 8 }) },
    'bad name': { kind: 'button', input: hidInput({ byteOffset: 4, length: 1 }) },
    MIDI_PLAY: { kind: 'button', input: { type: 'note', channel: 0, number: 11 } },
    ENC: { kind: 'encoder', input: hidInput({ byteOffset: 5, length: 8, mask: 0x0f }), encoding: 'twos' },
  });
  assert.deepStrictEqual(plain(decoder.errors), [
    { control: 'CUE', error: 'hid field already used by PLAY' },
    { control: 'WIDE', error: 'bad hid input' },
    { control: 'FAR', error: 'bad hid input' },
    { control: 'BADRANGE', error: 'bad hid input' },
    { control: 'ODD', error: 'bad kind' },
    { control: 'bad name', error: 'bad name or control' },
  ]);
  assert.deepStrictEqual(plain(decoder.warnings.map((w) => w.warning)), [
    'mask on a counter field: wrap is still computed at 2^length',
    'encoding is a MIDI byte convention and is ignored for HID fields',
  ]);
  assert.deepStrictEqual(plain(decoder.controlNames()), ['PLAY', 'PLAY_ALT', 'ENC']);
  assert.deepStrictEqual(plain(decoder.control('PLAY').shared), ['PLAY_ALT']);

  for (const payload of [null, 'abc', [1, 256], { length: 3 }, new Uint16Array(6)]) assert.deepStrictEqual(plain(decoder.decode(1, payload, 0)), []);
  assert.deepStrictEqual(plain(decoder.decode(7, [1, 2, 3], 0)), []);
  const stats = plain(decoder.stats());
  assert.deepStrictEqual([stats.malformed, stats.unknownReports, stats.skippedNonHid], [5, 1, 1]);
  // A DataView, as WebHID delivers reports, and a mask read on an encoder.
  decoder.decode(1, new DataView(Uint8Array.from([0, 0, 0, 0, 0, 0xf2]).buffer), 0);
  const [ev] = decoder.decode(1, new DataView(Uint8Array.from([1, 0, 0, 0, 0, 0x51]).buffer), 0);
  assert.deepStrictEqual(plain({ control: ev.control, type: ev.type, channel: ev.channel, reportId: ev.reportId, msbOnly: ev.msbOnly }),
    { control: 'PLAY', type: 'hid', channel: null, reportId: 1, msbOnly: false });
});

// Lamps on report 2: PLAY on bit 0 of byte 0, a 2-bit colour in bits 4-5, a dimmable level in byte 1.
const OUTPUT = { outputs: {
  PLAY_LED: { message: { type: 'hid', reportId: 2, byteOffset: 0, length: 1 }, bind: { state: 'deck.playing', deck: 1 } },
  COLOUR: { message: { type: 'hid', reportId: 2, byteOffset: 0, bitOffset: 4, length: 2 }, values: { red: 1, green: 2, huge: 9 }, bind: { state: 'deck.sync', deck: 1 } },
  LEVEL: { message: { type: 'hid', reportId: 2, byteOffset: 1, length: 8 }, values: { on: 127, dim: 20 }, bind: { state: 'no.such.state' } },
  MIDI_LED: { message: { type: 'note', channel: 0, number: 11 }, bind: { state: 'deck.playing', deck: 1 } },
  BROKEN: { message: { type: 'hid', reportId: 2, byteOffset: 0, length: 40 } },
  OUTSIDE: { message: { type: 'hid', reportId: 2, byteOffset: 3, length: 8 } },
} };

function outputRig(extra = {}) {
  let clock = 0;
  const sent = [];
  const out = Out.createHidOutput({ output: OUTPUT, reportLengths: { 2: 3 }, setTimer: null, now: () => clock, send: (id, bytes) => { sent.push([id, Array.from(bytes)]); }, ...extra });
  return { out, sent, advance: (ms) => { clock += ms; } };
}

test('lamps follow studio state into the report bytes, one flush per 16 ms', () => {
  const { out, sent, advance } = outputRig();
  assert.deepStrictEqual(plain(out.unsupported()), [
    { name: 'BROKEN', reason: 'bad hid message' },
    { name: 'OUTSIDE', reason: 'field outside the device\'s report length' },
  ]);
  assert.deepStrictEqual(plain(out.unboundBinds()), ['LEVEL']);
  assert.strictEqual(out.skippedNonHid(), 1);
  assert.deepStrictEqual(plain(out.reportIds()), [2]);

  out.update({ decks: { 1: { playing: true, sync: false } } });
  assert.deepStrictEqual(sent, [[2, [0x01, 0, 0]]]);
  // Inside the window the change waits, in manual mode until the next call.
  out.update({ decks: { 1: { playing: true, sync: true } } });
  assert.strictEqual(sent.length, 1);
  assert.strictEqual(out.pending(), true);
  advance(16);
  out.tick();
  assert.deepStrictEqual(sent[1], [2, [0x31, 0, 0]]);

  const rows = [
    ['COLOUR', 'green', true, 0x21],
    ['COLOUR', 'huge', false, 0x21], // 9 does not fit two bits: not a named value
    ['COLOUR', 5, false, 0x21],
    ['COLOUR', 1, true, 0x11],
    ['LEVEL', 'dim', true, 0x11, 20],
    ['LEVEL', true, true, 0x11, 127],
    ['LEVEL', null, true, 0x11, 0],
    ['NOPE', true, false, 0x11, 0],
  ];
  for (const [name, value, ok, byte0, byte1 = 0] of rows) {
    assert.strictEqual(out.set(name, value), ok, `${name} ${value}`);
    assert.deepStrictEqual(Array.from(out.buffer(2)), [byte0, byte1, 0], `${name} ${value}`);
  }
  // Changes inside the window go out as one report; bytes equal to the last sent are not sent again.
  advance(16);
  out.flush();
  out.set('LEVEL', 'dim');
  out.set('LEVEL', 0);
  advance(16);
  out.flush();
  assert.deepStrictEqual(sent.slice(2).map((s) => s[1]), [[0x11, 0, 0]]);

  assert.strictEqual(out.allOff(), 1);
  assert.deepStrictEqual(sent[sent.length - 1], [2, [0, 0, 0]]);
  // After all off the same studio state lights them again.
  advance(16);
  out.update({ decks: { 1: { playing: true, sync: true } } });
  assert.deepStrictEqual(sent[sent.length - 1], [2, [0x31, 0, 0]]);
});

test('a failed send is forgotten, so the next change sends the report again', async () => {
  let fail = true;
  const sent = [];
  const errors = [];
  const { out, advance } = outputRig({
    send: (id, bytes) => { if (fail) return Promise.reject(new Error('unplugged')); sent.push(Array.from(bytes)); return Promise.resolve(); },
    onError: (e) => errors.push(e.message),
  });
  out.set('LEVEL', 'dim');
  await new Promise((r) => setImmediate(r));
  assert.deepStrictEqual([errors, out.errorCount(), out.pending()], [['unplugged'], 1, true]);
  fail = false;
  advance(16);
  out.tick();
  assert.deepStrictEqual(sent, [[0, 20, 0]]);
});

// A fake WebHID: devices with report descriptors, input reports on demand.
function fakeHid({ devices, secure = true, activation = true }) {
  const listeners = {};
  const on = (bag) => ({
    addEventListener: (k, f) => { (bag[k] || (bag[k] = [])).push(f); },
    removeEventListener: (k, f) => { bag[k] = (bag[k] || []).filter((g) => g !== f); },
  });
  const made = devices.map((d) => {
    const bag = {};
    const dev = { opened: false, sent: [], ...d, ...on(bag),
      async open() { this.opened = true; }, async close() { this.opened = false; },
      async sendReport(id, data) { this.sent.push([id, Array.from(data)]); } };
    dev.input = (reportId, bytes) => (bag.inputreport || []).forEach((f) => f({ reportId, data: new DataView(Uint8Array.from(bytes).buffer), timeStamp: 5 }));
    return dev;
  });
  const hid = { ...on(listeners), getDevices: async () => made, requestDevice: async () => made.slice(0, 1),
    fire: (kind, device) => (listeners[kind] || []).forEach((f) => f({ device })) };
  const navigator = { hid, userActivation: { isActive: activation } };
  return { ctx: load({ navigator, isSecureContext: secure }), devices: made, hid };
}

const DEFINITION = { id: 'test-hid', identification: { hid: [{ vid: '0x1234', pid: '0x0001' }, { vid: 4660, usagePage: '0xFF00', usage: 1 }, { pid: 2 }] },
  controls: { PLAY: { kind: 'button', input: hidInput({ byteOffset: 4, bitOffset: 5, length: 1 }) } } };
const PACKAGES = [{ id: 'test-hid', definition: DEFINITION, output: OUTPUT }];
const COLLECTIONS = [{ usagePage: 0x01, usage: 4, children: [{ usagePage: 0xff00, usage: 1 }],
  inputReports: [{ reportId: 1, items: [{ reportSize: 8, reportCount: 5 }] }],
  outputReports: [{ reportId: 2, items: [{ reportSize: 1, reportCount: 8 }, { reportSize: 8, reportCount: 2 }] }] }];

test('availability, filters and matching', () => {
  const T = page.VantzHidTransport;
  for (const [env, reason] of [
    [{ navigator: null }, 'no-navigator'],
    [{ navigator: { hid: {} }, isSecureContext: false }, 'insecure-context'],
    [{ navigator: {}, isSecureContext: true }, 'no-webhid'],
    [{ navigator: { hid: { requestDevice() {}, getDevices() {} } }, isSecureContext: true, document: { permissionsPolicy: { allowsFeature: () => false } } }, 'blocked-by-permissions-policy'],
  ]) assert.deepStrictEqual(plain(T.detect(env)), { available: false, reason, message: 'This controller needs Vantz Tolve Desktop or a browser with WebHID' });

  assert.deepStrictEqual(['0x1A2b', 'ffff', 65535, '0x12345', -1, '', 'zz', 1.5].map(T.parseUsbId), [0x1a2b, 0xffff, 0xffff, null, null, null, null, null]);
  // The entry without a vendor id is skipped, and duplicates give one filter.
  const twice = [...PACKAGES, { id: 'again', definition: DEFINITION }];
  assert.deepStrictEqual(plain(T.buildFilters(twice)), [{ vendorId: 0x1234, productId: 1 }, { vendorId: 0x1234, usagePage: 0xff00, usage: 1 }]);

  const score = (device) => { const m = T.matchDevice(device, PACKAGES); return m && m.score; };
  assert.deepStrictEqual([
    score({ vendorId: 0x1234, productId: 1, collections: [] }), // vendor and product
    score({ vendorId: 0x1234, productId: 9, collections: COLLECTIONS }), // usage found among the children
    score({ vendorId: 0x1234, productId: 9, collections: [{ usagePage: 0xff00, usage: 2 }] }),
    score({ vendorId: 0x9999, productId: 1, collections: COLLECTIONS }),
  ], [2, 3, null, null]);
  assert.deepStrictEqual(plain(T.reportLengths({ collections: COLLECTIONS }, 'output')), { 2: 3 });
  assert.deepStrictEqual(plain(T.declaredOutputReports(OUTPUT)), [2]);
});

test('a permitted device opens, decodes its reports and sends only declared output reports', async () => {
  const { ctx, devices, hid } = fakeHid({ devices: [
    { vendorId: 0x1234, productId: 1, productName: 'Test HID Deck', collections: COLLECTIONS },
    { vendorId: 0x4321, productId: 1, productName: 'A keyboard' },
  ] });
  const events = [];
  const gone = [];
  const transport = ctx.VantzHidTransport.createHidTransport({ packages: PACKAGES, onEvents: (evs, c) => events.push([c.id, ...evs.map((e) => [e.control, e.pressed])]), onDisconnect: (c) => gone.push(c.id) });
  assert.deepStrictEqual(plain((await transport.getDevices()).map((p) => [p.packageId, p.score])), [['test-hid', 3]]);
  const [conn] = await transport.connectPermitted();
  assert.deepStrictEqual([conn.id, conn.packageId, conn.productName, devices[0].opened, devices[1].opened], [1, 'test-hid', 'Test HID Deck', true, false]);
  assert.strictEqual(await transport.open(devices[0]), conn, 'an open device answers its connection');

  devices[0].input(1, [0, 0, 0, 0, 0]);
  devices[0].input(1, [0, 0, 0, 0, 0x20]);
  devices[0].input(1, [0, 0, 0, 0, 0x20]);
  assert.deepStrictEqual(plain(events), [[1, ['PLAY', true]]]);

  const sendRows = [
    [2, [1, 2, 3], { ok: true }],
    [3, [1], { ok: false, reason: 'report-not-declared' }],
    [256, [1], { ok: false, reason: 'bad-report-id' }],
    [2, [], { ok: false, reason: 'bad-data' }],
    [2, [300], { ok: false, reason: 'bad-data' }],
  ];
  for (const [id, data, want] of sendRows) assert.deepStrictEqual(plain(await conn.sendReport(id, data)), want, `report ${id}`);
  assert.deepStrictEqual(devices[0].sent, [[2, [1, 2, 3]]]);

  // Its lamps go out through the same checks.
  const lamps = conn.createOutput({ setTimer: null });
  lamps.update({ decks: { 1: { playing: true } } });
  await new Promise((r) => setImmediate(r));
  assert.deepStrictEqual(devices[0].sent[1], [2, [1, 0, 0]]);

  transport.start();
  hid.fire('disconnect', devices[0]);
  assert.deepStrictEqual([gone, transport.connections().length], [[1], 0]);
  assert.deepStrictEqual(plain(await conn.sendReport(2, [1])), { ok: false, reason: 'closed' });
  hid.fire('connect', devices[0]);
  await new Promise((r) => setImmediate(r));
  assert.deepStrictEqual(plain(transport.connections().map((c) => c.id)), [2]);
  await transport.stop();
  assert.deepStrictEqual([transport.connections().length, devices[0].opened], [0, false]);
});

test('asking for a device: gesture, cancel and no package', async () => {
  const rows = [
    [{ activation: false }, PACKAGES, { ok: false, reason: 'user-gesture-required' }],
    [{}, [{ id: 'midi-only', definition: { controls: {} } }], { ok: false, reason: 'no-hid-definitions' }],
    [{ devices: [] }, PACKAGES, { ok: false, reason: 'cancelled' }],
    [{ devices: [{ vendorId: 0x1234, productId: 7 }] }, PACKAGES, { ok: false, reason: 'no-matching-definition' }],
    [{}, PACKAGES, { ok: true }],
  ];
  for (const [opts, packages, want] of rows) {
    const { ctx } = fakeHid({ devices: [{ vendorId: 0x1234, productId: 1 }], ...opts });
    const answer = await ctx.VantzHidTransport.createHidTransport({ packages }).requestDevice();
    assert.deepStrictEqual({ ok: answer.ok, reason: answer.reason }, { reason: undefined, ...want }, JSON.stringify(opts));
  }
});
