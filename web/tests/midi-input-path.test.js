'use strict';
// The MIDI input path in Node: the Web MIDI manager over a fake MIDI access,
// the capability probe, the controller bus, and the profile mapper (Pioneer
// LSB rows, jog twins, presses and releases, repeats, learn, lamps, motors),
// with one table of controls played through both the mapper and the
// controller core's dispatcher, which must build the same parameters.
const test = require('node:test');
const assert = require('node:assert');
const { controllerPath, plain } = require('./support/controller-path');

// A Web MIDI access with ports the test plugs and unplugs.
function fakeMidi() {
  const inputs = new Map();
  const outputs = new Map();
  const sent = [];
  const access = { inputs, outputs, sysexEnabled: false, onstatechange: null };
  const port = (id, name, type, extra = {}) => ({ id, name, manufacturer: extra.manufacturer || '', version: '1', state: 'connected', connection: 'closed', type,
    onmidimessage: null, send(bytes) { if (extra.broken) throw new Error('gone'); sent.push([id, Array.from(bytes)]); } });
  return {
    access, sent,
    plugIn: (id, name, extra) => { const p = port(id, name, 'input', extra); inputs.set(id, p); if (access.onstatechange) access.onstatechange({ port: p }); return p; },
    plugOut: (id, name, extra) => { const p = port(id, name, 'output', extra); outputs.set(id, p); if (access.onstatechange) access.onstatechange({ port: p }); return p; },
    unplug(id) { for (const m of [inputs, outputs]) if (m.has(id)) { m.get(id).state = 'disconnected'; access.onstatechange({ port: m.get(id) }); } },
    play: (id, data, timeStamp) => inputs.get(id).onmidimessage({ data: Uint8Array.from(data), timeStamp }),
    navigator: { userAgent: 'Mozilla/5.0 Chrome/120.0', requestMIDIAccess: async () => access },
  };
}

// The path with a started manager, an invoke recorder in front of the deck
// action API, and the mapper running `profile`.
async function mapperRig(profile, { device = null, ports = [['out-1', 'DDJ-400']] } = {}) {
  const midi = fakeMidi();
  const session = { getActiveDevice: () => device };
  const rig = controllerPath({ globals: { navigator: midi.navigator, isSecureContext: true, VantzControllerSession: session } });
  for (const [id, name] of ports) midi.plugOut(id, name);
  midi.plugIn('in-1', 'DDJ-400');
  await rig.page.VantzMidiManager.start();
  rig.page.VantzControllerBus.attachMidiManager(rig.page.VantzMidiManager);
  const calls = [];
  const api = rig.page.VantzDeckActions;
  const real = api.invoke;
  api.invoke = (action, params) => { calls.push([action, plain(params)]); return real(action, params); };
  const M = rig.page.VantzMidiMapper;
  M.setProfile(profile);
  let t = 100;
  const send = (...messages) => { for (const m of messages) midi.play('in-1', m, (t += 5)); };
  const take = () => calls.splice(0).map(([a, p]) => [a, { ...p, shift: undefined, midiTimeStamp: undefined }]).map(plain);
  return { ...rig, midi, M, calls, send, take };
}

const row = (id, action, type, channel, number, extra = {}) => ({ id, action, type, channel, number, ...extra });

test('Pioneer high-resolution faders: a DDJ master row on CC 0x28 runs on 0x08; Hercules and acceptLsb rows stay', async () => {
  const master = row('master', 'mixer.master_volume', 'cc', 6, 0x28, { control: 'fader' });
  const cases = [
    [{ manufacturer: 'Pioneer DJ', model: 'DDJ-400', mappings: [master] }, null, 0x08],
    [{ manufacturer: 'Hercules', displayName: 'DJControl Inpulse 500', mappings: [master] }, null, 0x28],
    [{ manufacturer: 'Pioneer DJ', mappings: [{ ...master, acceptLsb: true }] }, null, 0x28],
    [{ profileId: 'generic', mappings: [master] }, { name: 'DDJ-FLX4' }, 0x08],
  ];
  for (const [profile, device, runsOn] of cases) {
    const { send, take } = await mapperRig(profile, { device });
    send([0xb6, 0x28, 100], [0xb6, 0x08, 64]);
    const got = take();
    assert.strictEqual(got.length, 1, JSON.stringify(profile));
    assert.strictEqual(got[0][1].normalized, (runsOn === 0x08 ? 64 : 100) / 127, JSON.stringify(profile));
  }
  const { M } = await mapperRig(null);
  assert.strictEqual(M.coerceAbsoluteMapping(row('jog', 'deck.jog', 'cc', 0, 0x22, { relative: true }), { profile: { model: 'DDJ-400' } }).number, 0x22, 'jogs are relative');
  assert.strictEqual(M.coerceAbsoluteMapping(row('b', 'deck.play', 'note', 0, 0x28), { profile: { model: 'DDJ-400' } }).number, 0x28, 'notes stay');
});

test('a jog row on CC 0x22 also runs for 0x23, unless the profile maps 0x23 on that channel itself', async () => {
  const jog = row('d1-jog', 'deck.jog', 'cc', 0, 0x22, { deck: 1, control: 'jog', relative: true, jogRole: 'platter-vinyl' });
  const { send, take, M } = await mapperRig({ mappings: [jog] });
  assert.strictEqual(M.getProfile().mappings[0].jogRole, 'platterVinyl', 'roles made canonical');
  send([0xb0, 0x23, 66], [0xb1, 0x23, 66], [0xb0, 0x22, 64]);
  assert.deepStrictEqual(take(), [['deck.jog', { deck: 1, delta: 2, jogRole: 'platterVinyl' }]], 'channel 1 has no twin; a centre tick is dropped');
  const own = row('d1-bend', 'deck.pitch_bend', 'cc', 0, 0x23, { deck: 1, control: 'jog', relative: true, jogRole: 'wheelSide' });
  const taken = await mapperRig({ mappings: [jog, own] });
  taken.send([0xb0, 0x23, 62]);
  assert.deepStrictEqual(taken.take(), [['deck.pitch_bend', { deck: 1, delta: -2, jogRole: 'wheelSide' }]]);
});

test('presses and releases, repeats, and a learn handler that takes every message', async () => {
  const rows = [
    row('play', 'deck.play_toggle', 'note', 0, 11, { deck: 1, control: 'button' }),
    row('hold', 'fx.hold', 'note', 4, 71, { deck: 1, control: 'button', momentary: true }),
    row('xf', 'mixer.crossfader', 'cc', 6, 31, { control: 'fader' }),
    row('bare', 'deck.cue', 'note', 0, 12, { deck: 1 }),
  ];
  const { send, take, M, calls, deck } = await mapperRig({ mappings: rows });
  send([0x90, 11, 0], [0x80, 11, 0]);
  assert.deepStrictEqual(take(), [], 'velocity 0 on a play button does nothing');
  send([0x94, 71, 127], [0x94, 71, 0]);
  assert.deepStrictEqual(take().map(([a, p]) => [a, p.active]), [['fx.hold', true], ['fx.hold', false]], 'a momentary button ends its effect');
  send([0xb6, 31, 64], [0xb6, 31, 64], [0xb6, 31, 64], [0xb6, 31, 65]);
  assert.deepStrictEqual(take().map(([, p]) => p.normalized), [64 / 127, 65 / 127], 'a repeated crossfader value runs once');
  send([0x90, 12, 127], [0x90, 12, 0]);
  assert.strictEqual(take().length, 1, 'a note row without a control word is a button');
  const learned = [];
  M.setLearnHandler((m) => learned.push(plain(m)));
  send([0x90, 11, 127]);
  assert.deepStrictEqual([calls.length, learned], [0, [{ type: 'note', channel: 0, number: 11, value: 127, portId: 'in-1', portName: 'DDJ-400' }]]);
  M.setLearnHandler(null);
  send([0x90, 11, 127]);
  assert.deepStrictEqual([take().length, deck(1).playing], [1, true]);
  assert.deepStrictEqual(plain(M.mappingCoverage(M.getProfile())), { status: 'partial', total: 4, mapped: 4 });
  assert.strictEqual(M.mappingCoverage(null).status, 'none');
});

test('lamps: row feedback from the deck state to the controller\'s own ports, never a software synthesizer', async () => {
  const fb = (number) => ({ type: 'note', channel: 0, number, on: 127, off: 0 });
  const rows = [
    row('play1', 'deck.play_toggle', 'note', 0, 11, { deck: 1, control: 'button', feedback: fb(11) }),
    row('sync1', 'deck.sync_toggle', 'note', 0, 88, { deck: 1, control: 'button', feedback: fb(88) }),
    row('sync2', 'deck.sync_toggle', 'note', 1, 88, { deck: 2, control: 'button', feedback: { ...fb(88), channel: 1 } }),
    row('loopin', 'deck.loop_in', 'note', 0, 16, { deck: 1, control: 'button', feedback: fb(16) }),
  ];
  const ports = [['out-ddj', 'MIDIOUT2 (DDJ-400)'], ['out-other', 'Lamp Box'], ['out-gs', 'Microsoft GS Wavetable Synth']];
  const { send, midi, page } = await mapperRig({ mappings: rows }, { device: { name: 'DDJ-400', inputIds: ['in-1'], outputIds: [] }, ports });
  const sent = () => midi.sent.splice(0).map(([id, b]) => id + ' ' + b.join(','));
  send([0x90, 16, 127]);
  assert.deepStrictEqual(sent(), ['out-ddj 144,16,127'], 'a press lights its lamp on the device\'s port, found by base name');
  send([0x90, 11, 127]);
  assert.deepStrictEqual(sent(), ['out-ddj 144,11,127']);
  page.VantzMidiMapper.syncFeedbackFromState(page.VantzDeckActions.getState());
  assert.deepStrictEqual(sent(), ['out-ddj 144,88,0', 'out-ddj 145,88,0'], 'the play lamp is lit already');
  page.VantzDeckActions.invoke('deck.pause', { deck: 1 });
  page.VantzMidiMapper.syncFeedbackFromState(page.VantzDeckActions.getState());
  assert.deepStrictEqual(sent(), ['out-ddj 144,11,0']);
  page.VantzMidiMapper.syncFeedbackFromState(page.VantzDeckActions.getState());
  assert.deepStrictEqual(sent(), [], 'a steady state sends nothing');
  // SYNC refreshes the lamps from the group: the reference stays lit while a follower follows.
  send([0x90, 88, 127]);
  assert.deepStrictEqual(sent(), ['out-ddj 144,88,127']);
  send([0x91, 88, 127]);
  assert.deepStrictEqual(sent(), ['out-ddj 145,88,127']);
  // Without its own port, every output but the synthesizer.
  const other = await mapperRig({ mappings: rows }, { device: { name: 'Unknown' }, ports });
  other.page.VantzDeckActions.invoke('deck.vinyl_toggle', { deck: 2 });
  assert.deepStrictEqual(other.midi.sent.map(([id, b]) => id + ' ' + b.join(',')), ['out-ddj 145,23,127', 'out-other 145,23,127']);
});

test('motors follow the decks: +8 % at 33⅓ rpm sends 9503, 45 rpm at 0 % sends 13926; off when stopped or switched off', async () => {
  const motor = { enabled: true, on: 127, off: 0, center: 8192, fullScale: 16384, ratioMin: 0.5, ratioMax: 1.5, nominalRpm: 100 / 3,
    decks: { 1: { onOff: { status: 0x91, number: 0x20 }, speed: { status: 0xb1, msb: 0x20, lsb: 0x21 } },
      2: { onOff: { status: 0x92, number: 0x20 }, speed: { status: 0xb2, msb: 0x20, lsb: 0x21 } } } };
  const { M, midi, deck, take, page } = await mapperRig({ capabilities: { platter: { motor } }, mappings: [] });
  assert.strictEqual(M.motorValue(motor, 1.08), 9503);
  assert.strictEqual(M.motorValue(motor, 1.35), 13926);
  assert.strictEqual(M.motorValue(motor, 9), 16383);
  Object.assign(deck(1), { playing: true, pitchPercent: 8 });
  Object.assign(deck(2), { playing: true, scratchRpm: 45 });
  const sent = () => midi.sent.splice(0).map(([, b]) => b.join(','));
  M.syncFeedbackFromState(page.VantzDeckActions.getState());
  assert.deepStrictEqual(sent(), ['177,32,74', '177,33,31', '145,32,127', '178,32,108', '178,33,102', '146,32,127']);
  const reported = take().map(([a, p]) => [a, p.deck, p.active, Math.round(p.ratio * 1000) / 1000]);
  assert.deepStrictEqual(reported, [['deck.motor_state', 1, true, 1.08], ['deck.motor_state', 2, true, 1.35]]);
  assert.strictEqual(page.VantzDeckActions.getPlatterState(1).motor, 'running');
  M.syncMotors();
  assert.deepStrictEqual(sent(), [], 'an unchanged speed is not sent again');
  deck(1).playing = false;
  M.syncMotors();
  assert.deepStrictEqual(sent(), ['145,32,0']);
  assert.strictEqual(M.setMotorsEnabled(false), false);
  assert.deepStrictEqual(sent(), ['146,32,0']);
  assert.strictEqual(page.localStorage.getItem('vantz.platterMotors'), 'off');
  M.syncMotors();
  assert.deepStrictEqual(sent(), []);
});

// One definition and mapping: each control and entry a case of the
// parameter rules. The same messages go through the controller core and
// through the mapper running the layered rows compiled from them.
const TABLE = {
  controls: {
    PLAY: { kind: 'button', deck: 1, input: { type: 'note', channel: 0, number: 11 } },
    PAD: { kind: 'pad', deck: 1, input: { type: 'note', channel: 7, number: 0 } },
    EQ: { kind: 'knob', deck: 1, input: { type: 'cc', channel: 0, number: 7 } },
    TEMPO: { kind: 'fader', deck: 1, input: { type: 'cc', channel: 0, number: 9 } },
    TEMPO14: { kind: 'fader', deck: 2, input: { type: 'pitchbend', channel: 1, number: 0 } },
    JOG: { kind: 'jog', deck: 1, input: { type: 'cc', channel: 0, number: 33 }, encoding: 'offset64', jogRole: 'platterVinyl', ticksPerRevolution: 720 },
    BROWSE: { kind: 'encoder', deck: null, input: { type: 'cc', channel: 6, number: 64 } },
    PLATTER: { kind: 'jog', deck: 2, input: { type: 'cc', channel: 1, number: 40 }, positionRange: 128, motorized: true, jogRole: 'platterVinyl', ticksPerRevolution: 720 },
    JOGNOTE: { kind: 'jog', deck: 2, input: { type: 'note', channel: 1, number: 54 } },
    TOUCH: { kind: 'touch', deck: 1, input: { type: 'note', channel: 0, number: 54 }, jogRole: 'platterTouch' },
    HOLD: { kind: 'button', deck: 1, input: { type: 'note', channel: 4, number: 71 } },
    EJECT: { kind: 'button', deck: 1, input: { type: 'note', channel: 0, number: 20 } },
    NUDGE: { kind: 'button', deck: 1, input: { type: 'note', channel: 0, number: 21 } },
    RANGE: { kind: 'button', deck: 1, input: { type: 'cc', channel: 0, number: 22 } },
    CCTOUCH: { kind: 'button', deck: 2, input: { type: 'cc', channel: 1, number: 23 } },
  },
  entries: [
    { id: 'play', control: 'PLAY', action: 'deck.play_toggle', params: { deck: 1 } },
    { id: 'pad', control: 'PAD', action: 'pad.trigger', params: { deck: 1, padIndex: 3, beats: '4', stem: 7 } },
    { id: 'eq', control: 'EQ', action: 'deck.eq_hi', params: { deck: 1, invert: true } },
    { id: 'tempo', control: 'TEMPO', action: 'deck.pitch', params: { deck: 1, rangeMin: -8, rangeMax: 8 } },
    { id: 'tempo14', control: 'TEMPO14', action: 'deck.pitch', params: { deck: 2, rangeMin: -16, rangeMax: 16 } },
    { id: 'jog', control: 'JOG', action: 'deck.jog', params: { deck: 1, scale: 2, sensitivity: 0.7 } },
    { id: 'browse', control: 'BROWSE', action: 'library.scroll', params: {} },
    { id: 'platter', control: 'PLATTER', action: 'deck.jog', params: { deck: 2, sensitivity: 1 } },
    { id: 'jognote', control: 'JOGNOTE', action: 'deck.jog', params: { deck: 2 } },
    { id: 'touch', control: 'TOUCH', action: 'deck.scratch', params: { deck: 1 } },
    { id: 'hold', control: 'HOLD', action: 'fx.hold', params: { deck: 1, momentary: true } },
    { id: 'eject', control: 'EJECT', action: 'deck.eject', params: { deck: 1, triggerOnRelease: true } },
    { id: 'nudge', control: 'NUDGE', action: 'deck.pitch_nudge', params: { deck: 1, delta: 0.5 } },
    { id: 'range', control: 'RANGE', action: 'deck.tempo_range_cycle', params: { deck: 1, rangeSteps: [6, 10, 16] } },
    { id: 'cctouch', control: 'CCTOUCH', action: 'deck.scratch', params: { deck: 2 } },
  ],
  messages: [
    [0x90, 11, 127], [0x90, 11, 0], [0x97, 0, 100], [0x87, 0, 0], [0xb0, 7, 0], [0xb0, 7, 127], [0xb0, 7, 127], [0xb0, 7, 40],
    [0xb0, 9, 96], [0xe1, 0, 64], [0xe1, 127, 127], [0xb0, 33, 67], [0xb0, 33, 64], [0xb0, 33, 60], [0xb6, 64, 3], [0xb6, 64, 125],
    [0xb1, 40, 120], [0xb1, 40, 4], [0x91, 54, 127], [0x91, 54, 0], [0x90, 54, 127], [0x80, 54, 0], [0x94, 71, 127], [0x94, 71, 0],
    [0x90, 20, 127], [0x90, 20, 0], [0x90, 21, 127], [0xb0, 22, 127], [0xb0, 22, 0], [0xb1, 23, 127], [0xb1, 23, 0],
  ],
};

test('the mapper and the controller core\'s dispatcher build the same parameters, message for message', async () => {
  const definition = { deviceDefinitionSchemaVersion: 1, id: 'table', decks: 2, controls: TABLE.controls };
  const mapping = { mappingSchemaVersion: 1, id: 'table.factory', packageId: 'table', entries: TABLE.entries };
  const core = [];
  const rig = await mapperRig(null);
  const C = rig.page.VantzControllerCore;
  const attached = C.attach({ definition, mapping, latency: null, invoke: (a, p) => { core.push([a, plain(p)]); } });
  rig.M.setProfile({ profileId: 'table', mappings: C.compileToLegacyRows(definition, mapping) });
  let t = 100;
  for (const m of TABLE.messages) { t += 5; attached.handleMidi(m, t); rig.midi.play('in-1', m, t); }
  const mapped = rig.calls.splice(0);
  assert.deepStrictEqual(mapped, core);
  const actions = core.map(([a]) => a);
  assert.deepStrictEqual([core.length, actions.filter((a) => a === 'deck.scratch').length, actions.filter((a) => a === 'deck.eq_hi').length], [25, 6, 3]);
  assert.strictEqual(core.find(([a, p]) => a === 'deck.pitch' && p.deck === 2)[1].normalized, 8192 / 16383, 'a 14-bit tempo fader reads all its bits');
});

test('the controller bus: normalised messages as bytes, envelopes by source, the manager attached once', async () => {
  const midi = fakeMidi();
  const { page } = controllerPath({ globals: { navigator: midi.navigator, isSecureContext: true } });
  const bus = page.VantzControllerBus;
  const bytes = [
    [{ type: 'note', channel: 17, number: 200 }, [0x91, 72, 127]],
    [{ type: 'note_on', value: 300 }, [0x90, 0, 127]],
    [{ type: 'note_off', channel: 2, number: 5, value: 99 }, [0x82, 5, 0]],
    [{ type: 'cc', channel: 3, number: 7, value: -4 }, [0xb3, 7, 0]],
    [{ type: 'pitchbend', channel: 1, value: 16383 }, [0xe1, 127, 127]],
    [{ type: 'pitchbend', value: 99999 }, [0xe0, 127, 127]],
    [{ type: 'sysex' }, null],
  ];
  for (const [msg, want] of bytes) assert.deepStrictEqual(plain(bus.toMidiBytes(msg)), want, JSON.stringify(msg));
  const seen = [];
  bus.onMessage((e) => seen.push(plain(e)));
  bus.onMessage(() => { throw new Error('a broken listener'); });
  bus.setShift(true);
  bus.emit({ type: 'cc', channel: 0, number: 1, value: 5, source: 'virtual', controlId: 'd1_pitch', timeStamp: 42 });
  bus.setShift(false);
  bus.emit({ data: [0x90, 1, 1] });
  assert.deepStrictEqual(seen.map((e) => [e.portId, e.portName, e.manufacturer, e.source, e.controlId, e.shift]),
    [['virtual-vantz', 'Vantz Virtual Controller', 'Vantz Tolve', 'virtual', 'd1_pitch', true], ['bus', 'Controller Bus', '', 'bus', null, false]]);
  assert.strictEqual(seen[0].timeStamp, 42);
  assert.deepStrictEqual([bus.attachMidiManager(page.VantzMidiManager), bus.attachMidiManager(page.VantzMidiManager)], [true, false]);
  midi.plugIn('in-1', 'Pad');
  await page.VantzMidiManager.start();
  midi.play('in-1', [0xb0, 1, 2], 77.5);
  assert.deepStrictEqual(seen.slice(2).map((e) => [e.source, e.portId, e.timeStamp, e.data]), [['midi', 'in-1', 77.5, [0xb0, 1, 2]]]);
  assert.deepStrictEqual(plain(bus.getLast().data), [0xb0, 1, 2]);
});

test('the Web MIDI manager: refusals, ports merged into devices, unplugging, sending', async () => {
  const refusals = [
    [{ navigator: { userAgent: 'x' } }, 'Web MIDI API not available'],
    [{ navigator: fakeMidi().navigator, isSecureContext: false, location: { hostname: 'dj.example' } }, 'HTTPS required for Web MIDI'],
  ];
  for (const [globals, text] of refusals) {
    const { page } = controllerPath({ globals });
    await assert.rejects(page.VantzMidiManager.start(), (e) => e.message === text);
  }
  const midi = fakeMidi();
  const { page } = controllerPath({ globals: { navigator: midi.navigator, isSecureContext: true } });
  const m = page.VantzMidiManager;
  midi.plugIn('in-a', 'Deck Pad', { manufacturer: 'Vantz' });
  midi.plugOut('out-a', 'Deck Pad', { manufacturer: 'Vantz' });
  midi.plugOut('out-b', 'Broken', { broken: true });
  const changes = [];
  m.onDevicesChanged((d) => changes.push(plain(d)));
  const got = [];
  m.onMessage((msg) => got.push(plain(msg)));
  m.onMessage(() => { throw new Error('a broken listener'); });
  const d = plain(await m.start());
  assert.deepStrictEqual(d.devices.map((x) => [x.name, x.inputIds, x.outputIds, x.usbVid]), [['Deck Pad', ['in-a'], ['out-a'], null], ['Broken', [], ['out-b'], null]]);
  midi.play('in-a', [0x90, 60, 100], 12.5);
  assert.deepStrictEqual(got, [{ data: [0x90, 60, 100], timeStamp: 12.5, portId: 'in-a', portName: 'Deck Pad', manufacturer: 'Vantz' }]);
  assert.deepStrictEqual([m.send('out-a', [0x90, 1, 2]), m.send('out-b', [1]), m.send('nope', [1]), m.sendToAllOutputs([0xb0, 0, 0])], [true, false, false, true]);
  midi.unplug('out-a');
  assert.deepStrictEqual(changes[changes.length - 1].outputs.map((o) => o.id), ['out-b']);
  assert.strictEqual(m.send('out-a', [0x90, 1, 2]), false);
  m.stop();
  assert.deepStrictEqual([m.isStarted(), plain(m.getDevices()).inputs], [false, []]);
});

test('the capability probe: secure context, Web MIDI, permission, ports', async () => {
  const chrome = 'Mozilla/5.0 Chrome/120.0 Safari/537.36';
  const access = (ins, outs, sysex) => async () => ({ sysexEnabled: sysex, inputs: new Map(ins.map((n, i) => ['i' + i, { name: n }])), outputs: new Map(outs.map((n, i) => ['o' + i, { name: n }])) });
  const denied = async () => { throw Object.assign(new Error('no'), { name: 'NotAllowedError' }); };
  const rows = [
    [{ userAgent: chrome, requestMIDIAccess: access(['A'], ['A'], false) }, true, 'MIDI Input and Output'],
    [{ userAgent: chrome, requestMIDIAccess: access(['A'], ['A'], true) }, true, 'Full MIDI Support'],
    [{ userAgent: chrome, requestMIDIAccess: access(['A'], [], false) }, true, 'MIDI Input Only'],
    [{ userAgent: chrome, requestMIDIAccess: access([], ['A'], false) }, true, 'Controller Not Detected'],
    [{ userAgent: chrome, requestMIDIAccess: denied }, true, 'Permission Required'],
    [{ userAgent: chrome, requestMIDIAccess: access(['A'], ['A']) }, false, 'Permission Required'],
    [{ userAgent: 'Mozilla/5.0 Firefox/115.0' }, true, 'Unsupported Browser'],
  ];
  for (const [navigator, secure, label] of rows) {
    const { page } = controllerPath({ globals: { navigator, isSecureContext: secure, location: { hostname: 'dj.example' } } });
    const r = plain(await page.VantzMidiCapability.probe({ sysex: true }));
    assert.strictEqual(r.capabilityLabel, label, navigator.userAgent + ' ' + secure);
  }
  const { page } = controllerPath({ globals: { navigator: { userAgent: 'Mozilla/5.0 Firefox/115.0' }, isSecureContext: true } });
  const ff = plain(await page.VantzMidiCapability.probe());
  assert.deepStrictEqual([ff.browser, ff.primarySupported, ff.notes], ['firefox', false,
    ['Firefox Web MIDI support is limited; use Chrome or Edge for Online DJ controllers.', 'Primary supported browsers for Online DJ MIDI: Chrome and Edge.']]);
  const names = [['2- DDJ-FLX4', 'ddj-flx4'], ['MIDIOUT2 (DDJ-FLX4)', 'ddj-flx4'], ['  Deck Pad ', 'deck pad']];
  for (const [name, base] of names) assert.strictEqual(page.VantzMidiCapability.portBaseName(name), base);
  for (const [name, synth] of [['Microsoft GS Wavetable Synth', true], ['FLUID Synth (1234)', true], ['TiMidity port 0', true], ['DDJ-400', false]]) {
    assert.strictEqual(page.VantzMidiCapability.isSoftwareSynth(name), synth, name);
  }
});
