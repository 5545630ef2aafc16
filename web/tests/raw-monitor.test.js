'use strict';
// The raw MIDI monitor in Node: decoding and 14-bit pairing, what listeners
// and captures get, relative decodings and their guesses, sending with the
// software-synthesizer refusal, and the three transports (injected, the
// studio's MIDI manager, Web MIDI beside the studio's own handler).
const test = require('node:test');
const assert = require('node:assert');
const { loadPageScripts } = require('./support/page-script');
const { virtualTime, plain } = require('./support/controller-path');

const FILE = 'online/js/controller-tools/raw-monitor.js';
const load = (globals = {}) => loadPageScripts([FILE], globals).VantzRawMonitor;
const M = load();
const msg = (data, t, port = 'DDJ-SB3') => ({ data, timeStamp: t, portName: port, portId: 'in-1' });

test('decoding: kinds, zero-velocity notes, pitch bend, SysEx, system and broken messages', () => {
  const rows = [
    [[0x90, 0x24, 0x00], { kind: 'note_off', number: 36, channel: 0, zeroVelocity: true }, 'Note off #36 · MIDI ch 1 (note on, velocity 0)'],
    [[0x91, 0x0B, 0x7F], { kind: 'note_on', number: 11, channel: 1, value: 127 }, 'Note on #11 · MIDI ch 2 · velocity 127'],
    [[0x80, 0x0B, 0x40], { kind: 'note_off', number: 11 }, 'Note off #11 · MIDI ch 1'],
    [[0xB6, 0x13, 0x05], { kind: 'cc', channel: 6, number: 19, value: 5 }, 'CC #19 · MIDI ch 7 · value 5'],
    [[0xE0, 0x00, 0x40], { kind: 'pitchbend', value: 64, value14: 8192 }, 'Pitch bend · MIDI ch 1 · 8192'],
    [[0xE0, 0x10], { kind: 'pitchbend', value14: null, incomplete: true }, 'Pitch bend · MIDI ch 1 · incomplete'],
    [[0xC2, 0x05], { kind: 'other', other: 'program_change', value: 5 }, 'program_change 0xC2 · MIDI ch 3'],
    [[0xF0, 0x7E, 0x00, 0xF7], { kind: 'sysex', sysex: 'F0 7E 00 F7', channel: null }, 'SysEx 4 bytes'],
    [[0xFA], { kind: 'other', system: 'start' }, 'start 0xFA'],
    [[0x40, 0x10], { malformed: true, statusHex: '0x40' }, null],
  ];
  for (const [bytes, want, text] of rows) {
    const e = M.decode(msg(bytes, 5));
    for (const [k, v] of Object.entries(want)) assert.deepStrictEqual(e[k], v, `${bytes} ${k}`);
    if (text) assert.strictEqual(M.describe(e), text);
  }
  assert.strictEqual(M.decode({ data: [] }), null);
  const long = M.decode({ data: [0xF0, ...new Array(2000).fill(1)] });
  assert.deepStrictEqual([long.bytes.length, long.truncated, long.device, long.t >= 0], [1024, true, 'unknown', true]);
});

test('a 14-bit pair within 40 ms shows its full value; clock never reaches a listener; broken bytes are kept but never captured', async () => {
  const mon = M.createMonitor({ subscribe: () => () => {} });
  const seen = [];
  mon.onEvent((e) => seen.push(e));
  mon.onEvent(() => { throw new Error('a bad listener'); });
  mon.ingest(msg([0xB0, 0x01, 0x40], 100));
  const paired = mon.ingest(msg([0xB0, 0x21, 0x10], 120));
  assert.deepStrictEqual([paired.value14, paired.pairedWith], [8208, 1]);
  assert.strictEqual(M.describe(paired), 'CC #33 · MIDI ch 1 · value 16 (14-bit 8208)');
  const late = mon.ingest(msg([0xB0, 0x21, 0x11], 200));
  assert.strictEqual(late.value14, undefined, 'the partner is 100 ms old');
  const other = mon.ingest(msg([0xB0, 0x01, 0x41], 205, 'Another controller'));
  assert.strictEqual(other.value14, undefined, 'another device is no partner');

  const capture = mon.captureNext({ timeoutMs: 0 });
  assert.strictEqual(mon.ingest(msg([0xF8], 210)), null);
  assert.strictEqual(mon.ingest(msg([0xFE], 211)), null);
  const broken = mon.ingest(msg([0x40, 0x10], 212));
  assert.strictEqual(broken.malformed, true);
  mon.ingest(msg([0x80, 0x24, 0x00], 213));
  mon.ingest(msg([0x90, 0x24, 0x7F], 214));
  const got = await capture;
  assert.deepStrictEqual([got.kind, got.number], ['note_on', 36], 'not the broken byte, not the release');
  assert.ok(seen.every((e) => e.system !== 'clock' && e.system !== 'active_sensing'));
  assert.ok(mon.getBuffer().some((e) => e.malformed));
  assert.deepStrictEqual(plain(mon.getSeenDevices()), [
    { name: 'DDJ-SB3', portId: 'in-1', count: 6, lastT: 214 },
    { name: 'Another controller', portId: 'in-1', count: 1, lastT: 205 },
  ]);

  const realtime = M.createMonitor({ subscribe: () => null, keepRealtime: true });
  assert.strictEqual(realtime.ingest(msg([0xF8], 1)).ignorable, true);
  assert.strictEqual(M.isMeaningful(realtime.getBuffer()[0]), false);
});

test('the ring keeps the newest events, oldest first, within its clamped capacity', () => {
  assert.deepStrictEqual([M.createMonitor({}).capacity, M.createMonitor({ capacity: 0 }).capacity, M.createMonitor({ capacity: 1e9 }).capacity],
    [M.DEFAULT_CAPACITY, M.DEFAULT_CAPACITY, 10000]);
  const mon = M.createMonitor({ capacity: 3 });
  for (let i = 1; i <= 5; i++) mon.ingest(msg([0xB0, 0x40 + i, i], i));
  assert.deepStrictEqual(plain(mon.getBuffer().map((e) => e.value)), [3, 4, 5]);
  mon.clear();
  assert.strictEqual(mon.getBuffer().length, 0);
});

test('events against inputs: notes both ways, pitch bend by channel, SysEx only by a non-empty pattern, HID never', () => {
  const note = M.decode(msg([0x90, 0x24, 0x7F], 1));
  const release = M.decode(msg([0x80, 0x24, 0x00], 1));
  const bend = M.decode(msg([0xE3, 0x00, 0x40], 1));
  const sysex = M.decode(msg([0xF0, 0x00, 0x20, 0x7F, 0xF7], 1));
  const rows = [
    [note, { type: 'note', channel: 0, number: 36 }, true],
    [release, { type: 'note', channel: 0, number: 36 }, true],
    [note, { type: 'note', channel: 1, number: 36 }, false],
    [note, { type: 'cc', channel: 0, number: 36 }, false],
    [bend, { type: 'pitchbend', channel: 3, number: 99 }, true],
    [sysex, { type: 'sysex', bytes: [0xF0, 0x00, 0x20] }, true],
    [sysex, { type: 'sysex', bytes: 'F0 00 21' }, false],
    [sysex, { type: 'sysex', bytes: [] }, false],
    [sysex, { type: 'sysex', bytes: '' }, false],
    [note, { type: 'hid', reportId: 1, byteOffset: 0, bitOffset: 0 }, false],
  ];
  for (const [e, input, want] of rows) assert.strictEqual(M.matchesInput(e, input), want, JSON.stringify(input));
  assert.deepStrictEqual(plain(M.eventToInput(bend)), { type: 'pitchbend', channel: 3 });
  assert.deepStrictEqual([M.inputKey(M.eventToInput(note)), M.inputKey(M.eventToInput(bend)), M.inputKey(M.eventToInput(sysex)),
    M.inputKey({ type: 'hid', reportId: 2, byteOffset: 5, bitOffset: 3 })], ['note:0:36', 'pitchbend:3:-', 'sysex:F0 00 20 7F F7', 'hid:2:5:3']);
  const filters = [
    [{ type: 'note', channel: 0 }, release, true],
    [{ kind: ['cc', 'pitchbend'] }, bend, true],
    [{ device: 'in-1', number: 36 }, note, true],
    [{ device: 'Other' }, note, false],
    [() => { throw new Error('a bad filter'); }, note, false],
  ];
  for (const [f, e, want] of filters) assert.strictEqual(M.passesFilter(e, f), want, String(JSON.stringify(f)));
});

test('relative values and encoding guesses', () => {
  const rows = [['twos', 64, -64], ['twos', 1, 1], ['twos', 127, -1], ['offset64', 63, -1], ['signedbit', 65, -1], ['signedbit', 3, 3],
    ['incdec', 64, -1], ['incdec', 0, 0], ['incdec', 5, 1], ['auto', 5, null]];
  for (const [enc, v, want] of rows) assert.strictEqual(M.decodeRelative(v, enc), want, `${enc} ${v}`);
  assert.deepStrictEqual(plain(M.encodingCandidates([1, 1, 2], [127, 126])), [{ encoding: 'twos', meanStep: 1.4 }]);
  assert.deepStrictEqual(plain(M.encodingCandidates([65, 66], [63])), [{ encoding: 'offset64', meanStep: 1.33 }]);
  assert.deepStrictEqual(plain(M.encodingCandidates([1, 2], [65])), [{ encoding: 'signedbit', meanStep: 1.33 }]);
  assert.deepStrictEqual(plain(M.encodingCandidates([1], [])), []);
});

test('captures end by time-out, by cancelling and when the monitor stops', async () => {
  const clock = virtualTime();
  const mon = M.createMonitor({ subscribe: () => () => {}, now: clock.now, timers: clock });
  await mon.start();
  const timed = mon.captureNext({ timeoutMs: 500, filter: { type: 'cc' } });
  mon.ingest(msg([0x90, 0x24, 0x7F], 1));
  clock.advance(500);
  await assert.rejects(timed, (e) => e.code === 'TIMEOUT' && e.message === 'No control message arrived in time');
  const first = mon.captureNext({});
  first.cancel('Skipped');
  await assert.rejects(first, (e) => e.code === 'CANCELLED' && e.message === 'Skipped');
  const second = mon.captureNext({ timeoutMs: Infinity });
  mon.cancelCaptures();
  await assert.rejects(second, (e) => e.code === 'CANCELLED' && e.message === 'Capture cancelled');
  const third = mon.captureNext({ timeoutMs: 0 });
  mon.stop();
  await assert.rejects(third, (e) => e.code === 'CANCELLED' && e.message === 'Monitor stopped');
  assert.strictEqual(clock.pending(), 0, 'no timer left behind');
  const released = mon.captureNext({ includeReleases: true, filter: { number: 36 } });
  mon.ingest(msg([0x90, 0x24, 0x00], 2));
  assert.strictEqual((await released).zeroVelocity, true);
});

test('sending: unknown ports, software synthesizers and bad bytes are refused', () => {
  const sent = [];
  const outs = [{ id: 'o1', name: 'DDJ-SB3' }, { id: 'o2', name: 'Microsoft GS Wavetable Synth' }, { id: 'o3', name: 'FLUID Synth (1234)' },
    { id: 'o4', name: 'TiMidity port 0' }];
  const mon = M.createMonitor({ subscribe: () => null, outputs: () => outs, send: (id, b) => { sent.push([id, b]); return true; } });
  const code = (fn) => { try { fn(); return 'sent'; } catch (e) { return `${e.code}: ${e.message}`; } };
  assert.strictEqual(mon.send('o1', [0x90, 0x0B, 0x7F]), true);
  assert.deepStrictEqual(plain(sent), [['o1', [0x90, 0x0B, 0x7F]]]);
  assert.strictEqual(code(() => mon.send('o2', [0x90, 1, 1])), 'SOFTWARE_SYNTH: Refusing to send to a software synthesizer.');
  for (const id of ['o3', 'o4']) assert.match(code(() => mon.send(id, [0x90, 1, 1])), /^SOFTWARE_SYNTH/);
  assert.strictEqual(code(() => mon.send('gone', [0x90, 1, 1])), 'NO_PORT: That output port is not connected.');
  for (const bad of [[], [0x10, 1], [0x90, 256], 'F0']) assert.strictEqual(code(() => mon.send('o1', bad)), 'BAD_BYTES: Not a valid MIDI message.');
  for (const name of ['Apple DLS Synth', 'virtualsynth', 'Microsoft MIDI Mapper', 'A Software Synth']) assert.ok(M.isSoftwareSynthName(name), name);
  assert.ok(!M.isSoftwareSynthName('DJControl Inpulse 500'));
  assert.strictEqual(sent.length, 1);
});

test('transports: the studio\'s MIDI manager (the native bridge in the desktop program), Web MIDI beside the studio, or none', async () => {
  // A manager shaped like the desktop's native bridge.
  const listeners = new Set();
  const native = {
    isNative: true, started: false, startedWith: null, sent: [],
    isStarted() { return this.started; },
    async start(o) { this.started = true; this.startedWith = o; return this.getDevices(); },
    onMessage(fn) { listeners.add(fn); return () => listeners.delete(fn); },
    getDevices: () => ({ started: true, inputs: [{ id: 'k-in', name: 'DDJ-SB3', manufacturer: 'Pioneer', type: 'input' }],
      outputs: [{ id: 'k-out', name: 'DDJ-SB3', manufacturer: 'Pioneer', type: 'output' }] }),
    send(id, b) { this.sent.push([id, b]); return true; },
  };
  const withManager = load({ VantzMidiManager: native, navigator: { requestMIDIAccess: async () => { throw new Error('refused'); } } });
  const mon = withManager.createMonitor({});
  assert.deepStrictEqual(plain(await mon.start()), { mode: 'manager' });
  assert.deepStrictEqual([mon.getMode(), mon.isRunning(), plain(native.startedWith)], ['manager', true, { sysex: true }]);
  for (const fn of listeners) fn({ data: [0x90, 0x0B, 0x7F], timeStamp: 7, portName: 'DDJ-SB3', portId: 'k-in' });
  assert.strictEqual(mon.getBuffer()[0].number, 11);
  assert.deepStrictEqual(plain(mon.getOutputs()), [{ id: 'k-out', name: 'DDJ-SB3', manufacturer: 'Pioneer' }]);
  assert.strictEqual(mon.send('k-out', [0xB0, 1, 2]), true);
  mon.stop();
  assert.strictEqual(listeners.size, 0);

  // Web MIDI: an added listener, so the studio's own handler keeps its messages.
  const ports = new Map();
  const access = { inputs: ports, outputs: new Map(), listeners: [], addEventListener(t, fn) { this.listeners.push(fn); }, removeEventListener() {} };
  const port = (id) => {
    const p = { id, name: id, type: 'input', state: 'connected', opened: false, handlers: new Set(), onmidimessage: null,
      open() { this.opened = true; return Promise.resolve(this); },
      addEventListener(t, fn) { this.handlers.add(fn); }, removeEventListener(t, fn) { this.handlers.delete(fn); },
      play(data) { const e = { data: Uint8Array.from(data), timeStamp: 3 }; if (this.onmidimessage) this.onmidimessage(e); for (const h of this.handlers) h(e); } };
    ports.set(id, p);
    return p;
  };
  const a = port('A');
  let studioHeard = 0;
  a.onmidimessage = () => { studioHeard++; };
  const web = load({ navigator: { requestMIDIAccess: async () => access } }).createMonitor({});
  assert.deepStrictEqual(plain(await web.start()), { mode: 'webmidi' });
  a.play([0x90, 1, 1]);
  const b = port('B');
  for (const fn of access.listeners) fn({ port: b });
  b.play([0x90, 2, 1]);
  b.state = 'disconnected';
  for (const fn of access.listeners) fn({ port: b });
  b.play([0x90, 3, 1]);
  assert.deepStrictEqual(plain(web.getBuffer().map((e) => [e.device, e.number])), [['A', 1], ['B', 2]]);
  assert.deepStrictEqual([studioHeard, a.opened], [1, true]);
  web.stop();
  assert.strictEqual(a.handlers.size, 0);

  await assert.rejects(load({}).createMonitor({}).start(), (e) => e.code === 'NO_TRANSPORT'
    && e.message === 'No MIDI connection is available here (this browser has no Web MIDI).');
  const injected = M.createMonitor({ subscribe: () => () => {} });
  assert.deepStrictEqual(plain(await injected.start()), { mode: 'injected' });
  assert.deepStrictEqual(plain(await injected.start()), { mode: 'injected' });
  assert.deepStrictEqual(plain(M.createMonitor({}).getOutputs()), []);
});
