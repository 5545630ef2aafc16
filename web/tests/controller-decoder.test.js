'use strict';
// The MIDI decoder (raw bytes to named control events from a device
// definition) and the controller state a mapping is layered on.
const test = require('node:test');
const assert = require('node:assert');
const { loadControllerCore, fixturePackage, plain } = require('./support/controller-core');

const page = loadControllerCore();
const D = page.VantzControllerDecoder;
const State = page.VantzControllerState;
const decoderFor = (controls, options) => D.createDecoder({ controls }, options);
const fixtureDecoder = () => D.createDecoder(fixturePackage().definition);
// The fields a mapping reads, without the record and raw bytes.
const facts = (ev) => {
  if (!ev) return ev;
  const { control, value, normalized, delta, pressed, released, msbOnly, shared } = ev;
  return plain({ control, value, normalized, delta, pressed, released, msbOnly, shared });
};

test('messages of the fixture: buttons, notes off, pitchbend, encoder, jog and shared controls', () => {
  const dec = fixtureDecoder();
  const cases = [
    { bytes: [0x90, 11, 127], is: { control: 'DECK1_PLAY', value: 127, normalized: 1, delta: null, pressed: true, released: false, msbOnly: false, shared: null } },
    { bytes: [0x90, 11, 0], is: { control: 'DECK1_PLAY', value: 0, normalized: 0, delta: null, pressed: false, released: true, msbOnly: false, shared: null } },
    { bytes: [0x80, 11, 64], is: { control: 'DECK1_PLAY', value: 0, normalized: 0, delta: null, pressed: false, released: true, msbOnly: false, shared: null } },
    { bytes: [0x90, 12, 127], is: { control: 'DECK1_CUE', value: 127, normalized: 1, delta: null, pressed: true, released: false, msbOnly: false, shared: ['DECK1_CUE.PFL'] } },
    { bytes: [0xe0, 0x00, 0x40], is: { control: 'DECK1_TEMPO', value: 8192, normalized: 8192 / 16383, delta: null, pressed: false, released: false, msbOnly: false, shared: null } },
    { bytes: [0xb6, 64, 65], is: { control: 'BROWSE', value: 65, normalized: null, delta: 1, pressed: false, released: false, msbOnly: false, shared: null } },
    { bytes: [0xb6, 64, 64], is: { control: 'BROWSE', value: 64, normalized: null, delta: 0, pressed: false, released: false, msbOnly: false, shared: null } },
    { bytes: [0xb0, 33, 60], is: { control: 'DECK1_JOG', value: 60, normalized: null, delta: -4, pressed: false, released: false, msbOnly: false, shared: null } },
    { bytes: [0xb0, 7, 100], is: { control: 'DECK1_EQ_HI', value: 100, normalized: 100 / 127, delta: null, pressed: false, released: false, msbOnly: false, shared: null } },
  ];
  for (const { bytes, is } of cases) assert.deepStrictEqual(facts(dec.decode(bytes, 5)), is, JSON.stringify(bytes));
  const ev = dec.decode([0x90, 54, 127], 12.5);
  assert.deepStrictEqual([ev.kind, ev.deck, ev.type, ev.channel, ev.number, ev.jogRole, ev.t, ev.rec.name], ['touch', 1, 'note', 0, 54, 'platterTouch', 12.5, 'DECK1_JOG_TOUCH']);
  assert.strictEqual(dec.decode([0x97, 0, 1]).layer, 'hotcue');
  assert.deepStrictEqual(plain(dec.errors), []);
  assert.strictEqual(dec.control('DECK1_CUE.PFL').name, 'DECK1_CUE.PFL');
});

test('messages that are no control: SysEx, real-time bytes, system and other channel messages, unmapped', () => {
  const dec = fixtureDecoder();
  const sysex = [0xf0, 0x7e, 0x00, 0x06, 0x02, 0xf7];
  assert.deepStrictEqual(plain(dec.decode(sysex, 3)), { control: null, kind: 'sysex', sysex, raw: sysex, t: 3 });
  const unknown = (ev) => plain({ control: ev.control, kind: ev.kind, type: ev.type, channel: ev.channel, number: ev.number, value: ev.value });
  const cases = [
    [[0xf3, 1], { control: null, kind: null, type: null, channel: null, number: null, value: null }],
    [[0x40, 1, 2], { control: null, kind: null, type: null, channel: null, number: null, value: null }],
    [[0x90], { control: null, kind: null, type: null, channel: null, number: null, value: null }],
    [[0xc5, 12], { control: null, kind: null, type: null, channel: 5, number: 12, value: 0 }],
    [[0x93, 1, 99], { control: null, kind: null, type: 'note', channel: 3, number: 1, value: 99 }],
    [[0xb2, 0x99, 0xff], { control: null, kind: null, type: 'cc', channel: 2, number: 0x19, value: 0x7f }],
  ];
  for (const [bytes, is] of cases) assert.deepStrictEqual(unknown(dec.decode(bytes, 0)), is, JSON.stringify(bytes));
  for (const bytes of [[0xf8], [0xfe], [0xff, 1, 2], [], null, undefined]) assert.strictEqual(dec.decode(bytes, 0), null, JSON.stringify(bytes));
});

test('14-bit pairs: MSB alone until an LSB is seen, then held until its LSB or the pair window', () => {
  const XF_MSB = [0xb6, 31];
  const XF_LSB = [0xb6, 63];
  const dec = fixtureDecoder();
  // An LSB before any MSB emits nothing.
  assert.strictEqual(dec.decode([...XF_LSB, 5], 0), null);
  const fresh = fixtureDecoder();
  assert.deepStrictEqual(facts(fresh.decode([...XF_MSB, 64], 1)), { control: 'MIXER_CROSSFADER', value: 8192, normalized: 64 / 127, delta: null, pressed: false, released: false, msbOnly: true, shared: null });
  assert.strictEqual(fresh.decode([...XF_MSB, 127], 2).normalized, 1, 'a full throw from the MSB alone reaches 1');

  // Once LSBs come: the MSB waits, its LSB completes it, a second LSB refines it.
  assert.strictEqual(dec.decode([...XF_MSB, 100], 10), null);
  assert.strictEqual(dec.pendingCount(), 1);
  assert.deepStrictEqual([dec.decode([...XF_LSB, 3], 11).value, dec.pendingCount()], [100 * 128 + 3, 0]);
  assert.deepStrictEqual([dec.decode([...XF_LSB, 9], 12).value, dec.decode([...XF_LSB, 9], 12).msbOnly], [100 * 128 + 9, false]);

  // No LSB after the MSB: released as MSB x 128 once 10 ms have passed, with the MSB's own bytes and time.
  const msb = [...XF_MSB, 90];
  assert.strictEqual(dec.decode(msb, 20), null);
  assert.strictEqual(dec.takeStale(29.9).length, 0);
  const [stale, ...more] = dec.takeStale(30);
  assert.deepStrictEqual([stale.control, stale.value, stale.raw, stale.t, more.length, dec.pendingCount()], ['MIXER_CROSSFADER', 90 * 128, msb, 20, 0, 0]);
  assert.strictEqual(dec.takeStale(1000).length, 0);
});

test('held MSBs are released newest first; a window can be set', () => {
  const pair = (n) => ({ kind: 'fader', input: { type: 'cc', channel: 0, number: n }, bits: 14, lsb: { type: 'cc', channel: 0, number: n + 32 } });
  const dec = decoderFor({ A: pair(1), B: pair(2) }, { pairWindowMs: 4 });
  assert.strictEqual(dec.pairWindowMs, 4);
  assert.strictEqual(decoderFor({}, { pairWindowMs: -1 }).pairWindowMs, 10);
  for (const n of [1, 2]) { dec.decode([0xb0, n, 1], 0); dec.decode([0xb0, n + 32, 1], 0); }
  dec.decode([0xb0, 1, 7], 1);
  dec.decode([0xb0, 2, 8], 2);
  assert.deepStrictEqual(plain(dec.takeStale(10).map((e) => e.control)), ['B', 'A']);
  dec.decode([0xb0, 1, 7], 'not a time');
  assert.strictEqual(dec.takeStale(0).length, 1, 'a time that cannot be compared is stale');
});

test('compiling controls: refusals are listed and the rest still work; shared messages need sharedWith', () => {
  const note = (number, extra = {}) => ({ kind: 'button', input: { type: 'note', channel: 0, number }, ...extra });
  const dec = decoderFor({
    PLAY: note(1),
    'bad name': note(2),
    lower_case: note(3),
    NO_OBJECT: 'button',
    BAD_CHANNEL: { kind: 'button', input: { type: 'note', channel: 16, number: 4 } },
    BAD_TYPE: { kind: 'button', input: { type: 'aftertouch', channel: 0, number: 4 } },
    BAD_KIND: { kind: 'slider', input: { type: 'CC', channel: 0, number: 4 } },
    SECOND_PLAY: note(1),
    CUE: note(5, { sharedWith: ['CUE.ALT'] }),
    'CUE.ALT': note(5),
    BEND: { kind: 'fader', input: { type: 'PitchBend', channel: 2, number: 77 } },
  });
  assert.deepStrictEqual(plain(dec.errors), [
    { control: 'bad name', error: 'bad name or control' },
    { control: 'lower_case', error: 'bad name or control' },
    { control: 'NO_OBJECT', error: 'bad name or control' },
    { control: 'BAD_CHANNEL', error: 'bad input' },
    { control: 'BAD_TYPE', error: 'bad input' },
    { control: 'BAD_KIND', error: 'bad kind' },
    { control: 'SECOND_PLAY', error: 'input already used by PLAY' },
  ]);
  assert.deepStrictEqual(plain(dec.controlNames()), ['PLAY', 'CUE', 'CUE.ALT', 'BEND']);
  assert.strictEqual(dec.decode([0x90, 1, 127]).control, 'PLAY');
  assert.deepStrictEqual(plain(dec.decode([0x90, 5, 127]).shared), ['CUE.ALT']);
  assert.strictEqual(dec.decode([0xe2, 0, 0]).control, 'BEND', 'a pitchbend input is number 0 whatever it says');
  assert.deepStrictEqual(plain(D.parseInput({ type: 'pitchbend', channel: 3, number: 300 })), { code: 2, channel: 3, number: 0 });
  assert.strictEqual(D.parseInput({ type: 'note', channel: 0, number: 1.5 }), null);
});

test('relative controls: encodings, a jog on a note stays a press, incdec encoders and their decrement input', () => {
  const deltas = [
    [64, 'auto', 0], [16, 'auto', -48], [65, 'auto', 1], [63, 'auto', -1], [1, 'auto', 1], [15, 'auto', 15], [127, 'auto', -1],
    [113, 'auto', -15], [0, 'auto', -64], [100, undefined, 36], [20, 'something else', -44],
    [70, 'offset64', 6], [70, 'binary_offset', 6], [10, 'Offset', -54],
    [65, 'twos', -63], [64, 'twos', 0], [3, 'TWOS', 3], [127, '2s', -1], [126, 'signed', -2],
    [65, 'signedbit', -1], [64, 'signedbit', 0], [3, 'signedbit', 3], [127, 'sign_magnitude', -63],
    [0, 'incdec', 0], [64, 'incdec', 0], [1, 'incdec', 1], [100, 'incdec', -1],
  ];
  for (const [value, encoding, delta] of deltas) assert.strictEqual(D.relativeDelta(value, encoding), delta, `${value} ${encoding}`);

  const dec = decoderFor({
    JOG_NOTE: { kind: 'jog', input: { type: 'note', channel: 0, number: 1 } },
    STEPS: { kind: 'encoder', encoding: 'incdec', input: { type: 'note', channel: 0, number: 2 }, decrement: { type: 'note', channel: 0, number: 3 } },
    STEPS_CC: { kind: 'encoder', encoding: 'incdec', input: { type: 'cc', channel: 0, number: 2 }, decrement: { type: 'cc', channel: 0, number: 3 } },
    PLATTER: { kind: 'jog', input: { type: 'cc', channel: 0, number: 4 }, positionRange: 128 },
  });
  const cases = [
    [[0x90, 1, 127], { delta: null, pressed: true, released: false }],
    [[0x80, 1, 0], { delta: null, pressed: false, released: true }],
    [[0x90, 2, 127], { delta: 1, pressed: false, released: false }],
    [[0x90, 2, 0], { delta: 0, pressed: false, released: false }],
    [[0x90, 3, 127], { delta: -1, pressed: false, released: false }],
    [[0x80, 3, 0], { delta: 0, pressed: false, released: false }],
    [[0xb0, 2, 1], { delta: 1, pressed: false, released: false }],
    [[0xb0, 3, 1], { delta: -1, pressed: false, released: false }],
  ];
  for (const [bytes, is] of cases) {
    const { delta, pressed, released } = dec.decode(bytes, 0);
    assert.deepStrictEqual({ delta, pressed, released }, is, JSON.stringify(bytes));
  }
  const platter = dec.decode([0xb0, 4, 126], 0);
  assert.deepStrictEqual([platter.value, platter.normalized, platter.delta, platter.positionRange], [126, null, null, 128]);
});

test('any byte stream decodes without throwing, into well-formed events', () => {
  const dec = fixtureDecoder();
  let seed = 49;
  const rand = (n) => { seed = (seed * 1103515245 + 12345) & 0x7fffffff; return seed % n; };
  const odd = [NaN, -1, 256, 1e9, 0.5, undefined, '7'];
  for (let i = 0; i < 20000; i++) {
    const len = rand(6);
    const bytes = [];
    // Mostly statuses the fixture knows, so the pair and relative paths run too.
    for (let j = 0; j < len; j++) bytes.push(rand(50) === 0 ? odd[rand(odd.length)] : (j === 0 && rand(2) ? [0x90, 0xb0, 0xb6, 0xe0, 0x80][rand(5)] : rand(256)));
    const ev = dec.decode(bytes, rand(3) ? i : undefined);
    if (ev && ev.control) {
      assert.ok(ev.value >= 0 && ev.value <= 16383, JSON.stringify(bytes));
      if (ev.normalized !== null) assert.ok(ev.normalized >= 0 && ev.normalized <= 1, JSON.stringify(bytes));
    }
    if (i % 100 === 0) dec.takeStale(i);
  }
});

test('controller state: paths, real changes only, isolated listeners, decks created on first write', () => {
  const state = State.create({ decks: 2 });
  const heard = [];
  state.onChange(() => { throw new Error('a broken listener'); });
  const off = state.onChange((...args) => heard.push(args));
  assert.deepStrictEqual(plain(state.snapshot()), { shift: false, fxMode: null, samplerBank: 1, decks: {
    1: { shift: false, padMode: 'hotcue', deckLayer: 1, vinylMode: false, motor: false },
    2: { shift: false, padMode: 'hotcue', deckLayer: 2, vinylMode: false, motor: false } } });
  const writes = [
    ['deck.2.padMode', 'sampler', true],
    ['deck.2.padMode', 'sampler', false],
    ['shift', true, true],
    ['shift', true, false],
    ['deck.3.vinylMode', true, true],
    ['deck.9.padMode', 'roll', false],
    ['deck.1.colour', 'red', false],
    ['tempo', 1, false],
  ];
  for (const [path, value, changed] of writes) assert.strictEqual(state.set(path, value), changed, path);
  assert.deepStrictEqual(plain(heard), [['deck.2.padMode', 'sampler', 'hotcue'], ['shift', true, false], ['deck.3.vinylMode', true, false]]);
  assert.deepStrictEqual([state.get('deck.2.padMode'), state.get('deck.3.deckLayer'), state.get('deck.1.colour'), state.get('nope')], ['sampler', 3, undefined, undefined]);
  assert.deepStrictEqual(plain(state.deckNumbers()), [1, 2, 3]);
  assert.strictEqual(state.deckCount(), 3);
  assert.strictEqual(state.setDeck(1, 'deckLayer', 3), true);
  assert.strictEqual(state.setGlobal('samplerBank', 1), false);
  const snap = state.snapshot();
  snap.decks[1].padMode = 'changed';
  assert.strictEqual(state.getDeck(1, 'padMode'), 'hotcue', 'a snapshot is a detached copy');
  off();
  state.setGlobal('fxMode', 'echo');
  assert.strictEqual(heard.length, 4);
  assert.deepStrictEqual([State.create({ decks: 0 }).deckCount(), State.create({ decks: 12 }).deckCount(), State.create().deckCount()], [1, 8, 2]);
  assert.deepStrictEqual(plain([State.GLOBAL_KEYS, State.DECK_KEYS]), [['shift', 'fxMode', 'samplerBank'], ['shift', 'padMode', 'deckLayer', 'vinylMode', 'motor']]);
});
