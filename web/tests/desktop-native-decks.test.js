'use strict';
// Native decks: crossfader curves, hand packets, the load queue, fallbacks,
// position reports and the choice between native and web decks.
const test = require('node:test');
const assert = require('node:assert');
const { desktopPage } = require('./support/desktop-page');

const FILES = ['online/desktop/platform.js', 'online/desktop/native-decks.js'];
const plain = (v) => JSON.parse(JSON.stringify(v));

// A studio deck and engine with the members the bridge relies on.
function fakeStudio() {
  class Deck {
    constructor(engine, id) {
      Object.assign(this, { engine, id, vinyl: null, trackId: null, offsetSec: 0, transport: { positionSeconds: 0 }, playing: false,
        gain: 1, eq: { low: 0, mid: 0.5, high: 0 }, filter: 0, volume: 0.8, crossfaderAssign: id === 'deck1' ? 'left' : 'right',
        headphoneCue: false, autoFaderEnabled: false, effectId: null, effectWet: 0.35, keyLock: true, autoFaderNode: {},
        buffer: { sampleRate: 44100 }, webBuffers: 0, reports: [], xfNode: {} });
    }
    ensureVinyl() { return false; }
    pushVinylBuffer() { this.webBuffers++; this.vinyl.port.postMessage({ type: 'buffer', channels: [] }); }
    _liveSwapPositionSec() { return 3.5; }
    _onVinylPos(m) { this.reports.push(m); }
    pushScratchConfig() {}
    applyGains() {}
    applyEffect() {}
    setAutoFader(on) { this.autoFaderEnabled = on; }
    setHeadphoneCue(on) { this.headphoneCue = on; }
    channelLevel() { return 0.01; }
    unload() { this.trackId = null; }
  }
  const engine = { ctx: { currentTime: 10, sampleRate: 48000 }, _vinylReady: true, _scratchPrefs: { motorStartMs: 300, vinylBrakeMs: 500 },
    crossfader: 0.5, masterVolume: 1, hpMix: 0, hpVolume: 1, decks: new Map(), emit() {}, masterPeaksLR: () => ({ l: 0.1, r: 0.2 }),
    gainTargets: [], _setGainTarget(node, value, tc) { this.gainTargets.push([node, value, tc]); },
    deck(id) { return this.decks.get(id) || null; } };
  for (const id of ['deck1', 'deck2']) engine.decks.set(id, new Deck(engine, id));
  return { engine, statusMsg: '' };
}

function setup({ nativeDecks = true, state = 'running', storage, before } = {}) {
  const studio = fakeStudio();
  if (before) before(studio);
  const audio = { status: () => ({ state, config: { nativeDecks } }) };
  const frames = [];
  const requestAnimationFrame = (fn) => frames.push(fn);
  const page = desktopPage(FILES, { globals: { __vantzStudio: studio, VantzDesktopAudio: audio, requestAnimationFrame }, storage });
  // Runs the callbacks waiting for the next animation frame.
  page.frame = () => { for (const fn of frames.splice(0)) fn(); };
  const deck = studio.engine.deck('deck1');
  deck.ensureVinyl();
  const sent = () => page.messages().filter((m) => m.vantzDeck).map((m) => m.vantzDeck);
  return { page, studio, deck, sent, D: page.ctx.VantzDesktopDecks };
}

function loadNative(s, id = 'd_ab12') {
  s.deck.trackId = id;
  s.deck.pushVinylBuffer();
}

test('crossfader weights for both curves and the reverse switch', () => {
  const { D } = setup();
  const { xfWeight } = D._internal;
  const smooth = { curve: 'smooth', hamster: false };
  const scratch = { curve: 'scratch', hamster: false };
  const cases = [
    [0.5, 'bypass', smooth, 1],
    [0, 'left', smooth, 1],
    [1, 'left', smooth, Math.cos(Math.PI / 2)],
    [0.5, 'right', smooth, Math.cos(Math.PI / 4)],
    [0.985, 'left', scratch, Math.cos(Math.PI / 4)],
    [0.97, 'left', scratch, 1],
    [0.015, 'right', scratch, Math.cos(Math.PI / 4)],
    [0, 'left', { curve: 'smooth', hamster: true }, Math.cos(Math.PI / 2)],
    [0, 'right', { curve: 'smooth', hamster: true }, 1],
  ];
  for (const [pos, assign, settings, want] of cases) {
    assert.ok(Math.abs(xfWeight(pos, assign, settings) - want) < 1e-9, `${pos} ${assign} ${JSON.stringify(settings)}`);
  }
});

test('crossfader settings are read leniently and stored by set', () => {
  const s = setup({ storage: { 'vantzDesktop.crossfader': '{"curve":"sharp","hamster":"yes"}' } });
  assert.deepStrictEqual(plain(s.D.mixer.get()), { curve: 'smooth', hamster: false });
  s.D.mixer.set({ curve: 'scratch', hamster: true });
  assert.deepStrictEqual(JSON.parse(s.page.ctx.localStorage.getItem('vantzDesktop.crossfader')), { curve: 'scratch', hamster: true });
  s.D.mixer.set({ curve: 'other', hamster: 1 });
  assert.deepStrictEqual(plain(s.D.mixer.get()), { curve: 'scratch', hamster: true });
});

test('hand packets: hold time with its wait capped at 70 ms, velocity in samples or as a rate, native-clock time', () => {
  const { D } = setup();
  const hp = D._internal.handPacket;
  const p1 = hp({ holdMs: 30, pointerTs: 99.9, positionAuthImmediate: true, velocity: 44100 }, 44100, null, 100);
  assert.strictEqual(p1.holdMs, 70);
  assert.strictEqual(p1.rate, 1);
  assert.strictEqual(p1.posAuth, true);
  assert.strictEqual(p1.at, undefined);
  const p2 = hp({ velocity: 1.5, holdMs: 10, pointerTs: 99.995, targetSamples: 88200, servoMode: 8.7, velOnly: true, positionAuthImmediate: true }, 44100, 2_000_000, 100);
  assert.strictEqual(p2.rate, 1.5);
  assert.strictEqual(p2.holdMs, 10);
  assert.strictEqual(p2.posAuth, false);
  assert.strictEqual(p2.target, 2);
  assert.strictEqual(p2.servoMode, 8);
  assert.ok(Math.abs(p2.at - 101.995) < 1e-9);
  assert.strictEqual(p2.fresh, true);
  assert.strictEqual(hp({ gestureRate: -2, velocity: 9000 }, 44100, null, 0).rate, -2);
});

test('commands given while a song loads arrive after gains, effect, key lock and vinyl, in their order', () => {
  const s = setup();
  loadNative(s);
  const node = s.deck.vinyl;
  node.port.postMessage({ type: 'seek', positionSec: 12 });
  node.port.postMessage({ type: 'play', positionSec: 12, rate: 1 });
  node.port.postMessage({ type: 'slipMode', enabled: true });
  const beforeAnswer = s.sent();
  assert.strictEqual(beforeAnswer.length, 1);
  // The page's first load of the deck keeps a song the engine already holds there.
  assert.deepStrictEqual(beforeAnswer[0], { d: 0, load: { trackId: 'd_ab12', at: 3.5, gen: 1, keep: true } });
  assert.strictEqual(s.deck.offsetSec, 3.5);
  assert.strictEqual(s.deck.webBuffers, 0);

  s.page.deliver({ vantzAudio: { type: 'deckLoaded', deck: 0, gen: 0, ok: true } });
  assert.strictEqual(s.sent().length, 1, 'an older generation changes nothing');
  s.page.deliver({ vantzAudio: { type: 'deckLoaded', deck: 0, gen: 1, ok: true, info: { readyMs: 42 } } });
  const order = s.sent().slice(1).map((m) => m.c);
  assert.deepStrictEqual(order, ['gains', 'fx', 'keyLock', 'vinyl', 'seek', 'play']);
  const gains = s.sent()[1];
  assert.deepStrictEqual(gains.eq, [0, 0.5, 0]);
  assert.ok(Math.abs(gains.xf - Math.cos(Math.PI / 4)) < 1e-9);
  assert.strictEqual(s.sent()[3].on, true);
  assert.deepStrictEqual(s.sent()[4], { d: 0, c: 'vinyl', velocityHoldMs: 20, servoGain: 20, maxCorrection: 0.35, releaseTorque: 3.2,
    backspinThreshold: 2.8, velocitySmoothMs: 4, maxSpeed: 16, servoMode: 0 });
  assert.deepStrictEqual(plain(s.D.stats().readyMs), [42]);
  assert.strictEqual(s.D.deckMode('deck1'), 'native');
  // Unchanged gains are not sent again; a change is.
  const n = s.sent().length;
  s.deck.applyGains();
  assert.strictEqual(s.sent().length, n);
  s.deck.setHeadphoneCue(true);
  assert.strictEqual(s.sent()[n].c, 'gains');
  assert.strictEqual(s.sent()[n].pfl, true);
});

test('a song the native decoder refuses plays through the page with the reason', () => {
  const s = setup();
  loadNative(s);
  s.page.deliver({ vantzAudio: { type: 'deckLoaded', deck: 0, gen: 1, ok: false, error: 'This file could not be decoded.' } });
  assert.strictEqual(s.D.deckMode('deck1'), 'web');
  assert.strictEqual(s.deck.webBuffers, 1);
  assert.strictEqual(s.studio.statusMsg, 'Native decks: This file could not be decoded. Playing it through Web Audio.');
  assert.strictEqual(s.D.stats().fallbacks, 1);
});

test('native or web: a song not from the library, native decks off, or the engine not running stay on the page', () => {
  for (const [opts, trackId] of [[{}, 'local-123'], [{ nativeDecks: false }, 'd_ab'], [{ state: 'lost' }, 'd_ab']]) {
    const s = setup(opts);
    s.deck.trackId = trackId;
    s.deck.pushVinylBuffer();
    assert.strictEqual(s.D.deckMode('deck1'), 'web', JSON.stringify(opts));
    assert.strictEqual(s.deck.webBuffers, 1);
    assert.strictEqual(s.sent().length, 0);
  }
  // After a native song, a song not from the library unloads the native deck.
  const s = setup();
  loadNative(s);
  s.page.deliver({ vantzAudio: { type: 'deckLoaded', deck: 0, gen: 1, ok: true } });
  s.deck.trackId = 'upload-7';
  s.deck.pushVinylBuffer();
  assert.strictEqual(s.sent().at(-1).c, 'unload');
  assert.strictEqual(s.D.deckMode('deck1'), 'web');
  assert.strictEqual(s.deck.webBuffers, 1);
});

test('position reports: generation, event counter, beat-sync snap numbers, and freezing when the engine stops', () => {
  const s = setup();
  loadNative(s);
  s.page.deliver({ vantzAudio: { type: 'deckLoaded', deck: 0, gen: 1, ok: true } });
  s.deck.vinyl.port.postMessage({ type: 'seek', positionSec: 20, syncSnapSeq: 5 });
  const report = (gen, events, pos = 20) => s.page.deliver({ vantzAudio: { type: 'decks', m: [0.5, 0.4], d: [[gen, pos, false, 1, true, 0.3, events]] } });
  report(0, 1);
  assert.strictEqual(s.deck.reports.length, 0);
  report(1, -1);
  report(1, 2);
  report(1, 2);
  // The first report predates the snap: it carries the previous snap number.
  assert.deepStrictEqual(s.deck.reports.map((r) => r.syncSnapSeq), [4, 5, undefined]);
  assert.deepStrictEqual(s.deck.reports.map((r) => r.force), [false, true, false]);
  assert.strictEqual(s.deck.reports[0].klBlend, 1);
  assert.strictEqual(s.deck.channelLevel(), 0.3);
  assert.strictEqual(s.D.keyLockActive('deck1'), true);
  assert.deepStrictEqual(plain(s.studio.engine.masterPeaksLR()), { l: 0.5, r: 0.4 });

  s.deck.playing = true;
  s.deck.offsetSec = 21;
  s.page.deliver({ vantzAudio: { type: 'status', status: { state: 'lost' } } });
  const last = s.deck.reports.at(-1);
  assert.deepStrictEqual([last.positionSec, last.playing, last.force], [21, false, true]);
});

test('worklet messages become native commands; the page-only ones are dropped', () => {
  const s = setup();
  loadNative(s);
  s.page.deliver({ vantzAudio: { type: 'deckLoaded', deck: 0, gen: 1, ok: true } });
  const node = s.deck.vinyl;
  const n = s.sent().length;
  const post = (m) => node.port.postMessage(m);
  post({ type: 'play', positionSec: 4, rate: 0, scratching: true });
  post({ type: 'seek', positionSec: 10, keepPlaying: true, rate: 2, atAudioTime: 9.9 });
  post({ type: 'loop', enabled: true, inSec: 1 });
  post({ type: 'config', motorStartMs: 100, positionServoGain: 20, maxScratchSpeed: 12 });
  post({ type: 'scratch', active: true, baseSamples: 22050 });
  post({ type: 'absolute', positionSec: 7, rate: 1 });
  post({ type: 'scrub', rate: 0.5 });
  post({ type: 'stemGains', gains: [1, 0, 1, 1] });
  post({ type: 'sharedBuffer', sab: {} });
  const cmds = s.sent().slice(n);
  assert.deepStrictEqual(cmds.map((c) => c.c), ['play', 'seek', 'loop', 'motor', 'vinyl', 'scratch', 'servo', 'scratchRate', 'stemGains']);
  assert.deepStrictEqual(cmds[0], { d: 0, c: 'play', rate: 0 });
  assert.ok(Math.abs(cmds[1].at - 10.2) < 1e-9);
  assert.deepStrictEqual([cmds[2].in, cmds[2].out], [1, 0]);
  assert.deepStrictEqual(cmds[3], { d: 0, c: 'motor', startMs: 100, brakeMs: 500 });
  assert.strictEqual(cmds[4].maxSpeed, 12);
  assert.strictEqual(cmds[5].base, 0.5);
  assert.deepStrictEqual(cmds[6], { d: 0, c: 'servo', target: 7, rate: 1, fresh: false });
  assert.strictEqual(cmds[8].rampMs, 15);
});

test('every message is posted as JSON text, and a plain browser gets nothing', () => {
  const s = setup();
  loadNative(s);
  assert.ok(s.page.posted.every((p) => typeof p === 'string'));
  const browser = desktopPage(FILES, { webview: false, globals: { __vantzStudio: fakeStudio() } });
  assert.strictEqual(browser.ctx.VantzDesktopDecks, undefined);
});

test('unloading a native song, by emptying the deck or by a song from elsewhere, retires its generation', () => {
  const s = setup();
  loadNative(s);
  s.page.deliver({ vantzAudio: { type: 'deckLoaded', deck: 0, gen: 1, ok: true } });
  s.deck.unload();
  assert.strictEqual(s.sent().at(-1).c, 'unload');
  assert.deepStrictEqual(plain(s.D.stats().decks[0]), { deck: 'deck1', mode: 'web', gen: 2, loading: false, stems: null });
  // A report of the unloaded song no longer reaches the deck.
  s.page.deliver({ vantzAudio: { type: 'decks', m: [0, 0], d: [[1, 5, true, 1, false, 0, 1]] } });
  assert.strictEqual(s.deck.reports.length, 0);

  loadNative(s);
  assert.strictEqual(s.sent().at(-1).load.gen, 3);
  s.deck.trackId = 'upload-7';
  s.deck.pushVinylBuffer();
  assert.strictEqual(s.sent().at(-1).c, 'unload');
  assert.strictEqual(s.D.stats().decks[0].gen, 4);
  // The answer to the load that was overtaken changes nothing.
  s.page.deliver({ vantzAudio: { type: 'deckLoaded', deck: 0, gen: 3, ok: false, error: 'late' } });
  assert.strictEqual(s.studio.statusMsg, '');
});

test('the master follows the studio once per frame, only while a deck is native and only when it changed', () => {
  const s = setup({ before: (studio) => { studio.engine.programGain = { gain: { value: 0.22 } }; } });
  const masters = () => s.page.messages().filter((m) => m.vantzDeckMaster).map((m) => m.vantzDeckMaster);
  s.page.frame();
  assert.strictEqual(masters().length, 0, 'no native deck, no master message');
  loadNative(s);
  s.page.frame();
  s.page.frame();
  assert.deepStrictEqual(masters(), [{ volume: 1, program: 0.22, hpMix: 0, hpVolume: 1 }]);
  s.studio.engine.masterVolume = 0.5;
  s.page.frame();
  assert.deepStrictEqual(masters().at(-1), { volume: 0.5, program: 0.22, hpMix: 0, hpVolume: 1 });
  assert.strictEqual(masters().length, 2);
});

test('a web deck takes the crossfader curve and reverse switch only when they differ from the studio\'s own', () => {
  const s = setup();
  const d2 = s.studio.engine.deck('deck2');
  s.studio.engine.crossfader = 0.985;
  const targets = () => s.studio.engine.gainTargets.filter(([node]) => node === d2.xfNode).map(([, v, tc]) => [v, tc]);
  d2.applyGains();
  assert.deepStrictEqual(targets(), [], 'smooth and not reversed: the studio\'s own curve');
  s.D.mixer.set({ curve: 'scratch' });
  assert.deepStrictEqual(targets(), [[1, 0.001]]);
  s.D.mixer.set({ curve: 'smooth', hamster: true });
  const [v, tc] = targets().at(-1);
  assert.ok(Math.abs(v - Math.cos((Math.PI / 2) * 0.985)) < 1e-9);
  assert.strictEqual(tc, 0.004);
});

test('a deck that already has the page\'s worklet keeps it for that song; the next library song goes native', () => {
  const worklet = { posted: [], port: { onmessage: null, postMessage(m) { worklet.posted.push(m); } } };
  const s = setup({ before: (studio) => { studio.engine.deck('deck2').vinyl = worklet; } });
  const d2 = s.studio.engine.deck('deck2');
  assert.strictEqual(s.D.deckMode('deck2'), 'web');
  assert.notStrictEqual(d2.vinyl, worklet);
  d2.vinyl.port.postMessage({ type: 'seek', positionSec: 2 });
  assert.deepStrictEqual(worklet.posted.map((m) => m.type), ['seek']);
  worklet.port.onmessage({ data: { type: 'pos', positionSec: 2 } });
  assert.strictEqual(d2.reports.length, 1);

  d2.trackId = 'd_0f';
  d2.pushVinylBuffer();
  assert.strictEqual(s.D.deckMode('deck2'), 'native');
  assert.deepStrictEqual(s.sent().at(-1), { d: 1, load: { trackId: 'd_0f', at: 3.5, gen: 1, keep: true } });
  // The page's copy is silenced and freed, and its reports no longer reach the deck.
  assert.deepStrictEqual(plain(worklet.posted.slice(1)), [{ type: 'pause' }, { type: 'buffer', channels: null, length: 0, sampleRate: 48000 }]);
  worklet.port.onmessage({ data: { type: 'pos', positionSec: 9 } });
  assert.strictEqual(d2.reports.length, 1);
});
