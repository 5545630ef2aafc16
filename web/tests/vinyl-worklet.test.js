'use strict';
// The vinyl processor driven block by block in Node, the way the audio thread
// drives it: messages on its port, process() on 128-frame blocks.
const test = require('node:test');
const assert = require('node:assert');
const { RATE, BLOCK, makeDeck, rampSong, sine, instant, playingDeck } = require('./support/vinyl-deck');

test('without a song the processor renders silence and keeps running', () => {
  const d = makeDeck();
  d.send({ type: 'play', positionSec: 0, rate: 1 });
  const [l, r] = d.render(512);
  assert.ok(l.every((v) => v === 0) && r.every((v) => v === 0));
  d.send({ type: 'buffer', channels: null, length: 0 });
  assert.ok(d.render(256)[0].every((v) => v === 0));
});

test('play at rate 1 reads the song frame by frame; interpolation is exact on whole frames', () => {
  const d = makeDeck();
  const song = rampSong(1);
  d.send({ type: 'buffer', ...song, seekToSec: 0 });
  d.send(instant);
  d.send({ type: 'play', positionSec: 0.5, rate: 1 });
  const [l] = d.render(1024);
  const start = 0.5 * RATE;
  // After the 1.5 ms declick the output is the song itself.
  for (const i of [200, 500, 1000]) assert.ok(Math.abs(l[i] - song.channels[0][start + i]) < 1e-6, `frame ${i}`);
  assert.strictEqual(d.p.readHead, start + 1024);
});

test('a half-speed read interpolates between frames', () => {
  const d = makeDeck();
  const song = rampSong(1);
  d.send({ type: 'buffer', ...song });
  d.send(instant);
  d.send({ type: 'play', positionSec: 0.25, rate: 0.5 });
  const [l] = d.render(400);
  const start = 0.25 * RATE;
  // A linear ramp is reproduced exactly by Catmull-Rom between its frames.
  assert.ok(Math.abs(l[301] - song.channels[0][start + 150] - 0.5 / song.length) < 1e-6);
});

test('motor start ramps the rate from 0 over the motor start time', () => {
  const d = makeDeck();
  d.send({ type: 'buffer', ...rampSong(2) });
  d.send({ type: 'config', motorStartMs: 40 });
  d.send({ type: 'play', positionSec: 0, rate: 1 });
  const ramp = Math.round(0.04 * RATE);
  d.render(ramp);
  // Sum of a linear ramp 0..1 over T frames is (T - 1) / 2 frames of song.
  assert.ok(Math.abs(d.p.readHead - (ramp - 1) / 2) < 1, `head ${d.p.readHead}`);
  d.render(BLOCK * 2);
  assert.strictEqual(d.p.rate, 1);
  assert.strictEqual(d.p.motor.on, false);
});

test('pause brakes: 120 ms from rate 1 travels about 60 ms of song, then stops', () => {
  const d = playingDeck(rampSong(2), 1, 1);
  d.render(BLOCK * 4);
  const before = d.p.readHead;
  d.send({ type: 'pause' });
  const forced = d.p.reports.at(-1);
  assert.strictEqual(forced.force, true);
  assert.strictEqual(forced.playing, false);
  d.render(Math.round(0.2 * RATE));
  const travelled = (d.p.readHead - before) / RATE;
  assert.ok(Math.abs(travelled - 0.060) < 0.0005, `travelled ${travelled}`);
  assert.strictEqual(d.p.rate, 0);
  const still = d.p.readHead;
  d.render(BLOCK * 4);
  assert.strictEqual(d.p.readHead, still);
});

test('a seek during the brake cancels it and lands exactly, stopped', () => {
  const d = playingDeck(rampSong(2), 1, 1);
  d.render(BLOCK * 4);
  d.send({ type: 'pause' });
  d.render(Math.round(0.03 * RATE));
  d.send({ type: 'seek', positionSec: 0.25 });
  assert.strictEqual(d.p.reports.at(-1).positionSec, 0.25);
  d.render(BLOCK * 20);
  assert.strictEqual(d.p.readHead, 0.25 * RATE);
  assert.strictEqual(d.p.playing, false);
});

test('instant stop cuts at once instead of braking', () => {
  const d = makeDeck();
  d.send({ type: 'buffer', ...rampSong(2) });
  d.send({ type: 'config', instantStart: true, instantStop: true });
  d.send({ type: 'play', positionSec: 1, rate: 1 });
  d.render(BLOCK);
  const at = d.p.readHead;
  d.send({ type: 'pause' });
  d.render(BLOCK * 4);
  assert.strictEqual(d.p.readHead, at);
});

test('a seek with keepPlaying lands late requests where the audio clock says', () => {
  const d = playingDeck(rampSong(4), 0, 1);
  d.render(BLOCK * 10);
  // Asked 20 ms of audio time ago: the head lands 20 ms further on.
  d.send({ type: 'seek', positionSec: 2, keepPlaying: true, rate: 1, atAudioTime: d.time - 0.02 });
  d.render(BLOCK);
  const expected = 2 * RATE + 0.02 * RATE + BLOCK;
  assert.ok(Math.abs(d.p.readHead - expected) < 2, `head ${d.p.readHead} want ${expected}`);
  assert.strictEqual(d.p.playing, true);
});

test('loops wrap without leaving the loop, and loops of 8 frames or less are ignored', () => {
  const cases = [
    { name: '100 ms loop', inSec: 0.5, outSec: 0.6, wraps: true },
    { name: '8-frame loop', inSec: 0.5, outSec: 0.5 + 8 / RATE, wraps: false },
  ];
  for (const c of cases) {
    const d = playingDeck(rampSong(2), c.inSec, 1);
    d.send({ type: 'loop', enabled: true, inSec: c.inSec, outSec: c.outSec });
    let maxHead = 0;
    for (let b = 0; b < 100; b++) { d.render(BLOCK); maxHead = Math.max(maxHead, d.p.readHead); }
    const inside = d.p.readHead >= c.inSec * RATE && d.p.readHead < c.outSec * RATE;
    assert.strictEqual(inside && maxHead < c.outSec * RATE + 1, c.wraps, c.name);
  }
});

test('turning a loop off in slip mode puts the head back on the ghost', () => {
  const d = playingDeck(rampSong(3), 1, 1);
  d.send({ type: 'slipMode', enabled: true });
  d.send({ type: 'loop', enabled: true, inSec: 1, outSec: 1.1 });
  d.render(RATE / 2);
  assert.ok(d.p.readHead < 1.1 * RATE);
  d.send({ type: 'loop', enabled: false });
  const rep = d.p.reports.at(-1);
  assert.strictEqual(rep.force, true);
  assert.ok(Math.abs(rep.positionSec - 1.5) < 0.01, `landed at ${rep.positionSec}`);
});

test('end of song stops on the last frame with a forced report', () => {
  const d = makeDeck();
  const song = rampSong(0.1);
  d.send({ type: 'buffer', ...song });
  d.send(instant);
  d.send({ type: 'play', positionSec: 0.09, rate: 1 });
  d.render(BLOCK * 20);
  assert.strictEqual(d.p.readHead, song.length - 1);
  assert.strictEqual(d.p.playing, false);
  const last = d.p.reports.at(-1);
  assert.strictEqual(last.force, true);
  assert.strictEqual(last.playing, false);
});

test('key lock: off within 0.004 of rate 1, blends in over 25 ms at rate 1.1', () => {
  const rows = [
    { rate: 1.002, blendAfter25ms: 0 },
    { rate: 1.1, blendAfter25ms: 1 },
    { rate: 3, blendAfter25ms: 0 }, // beyond 2.5 the varispeed plays alone
  ];
  for (const row of rows) {
    const d = makeDeck();
    d.send({ type: 'buffer', ...sine(2, 440) });
    d.send(instant);
    d.send({ type: 'keyLock', enabled: true });
    d.send({ type: 'play', positionSec: 0.1, rate: row.rate });
    d.render(Math.round(0.0125 * RATE));
    if (row.blendAfter25ms) assert.ok(Math.abs(d.p.klBlend - 0.5) < 0.02, `half way at ${row.rate}: ${d.p.klBlend}`);
    d.render(Math.round(0.0125 * RATE) + 1);
    assert.strictEqual(d.p.klBlend, row.blendAfter25ms, `rate ${row.rate}`);
  }
});

// Zero crossings per second of the left channel, after the first 0.1 s.
function pitchHz(l) {
  const from = Math.round(0.1 * RATE);
  let crossings = 0;
  for (let i = from + 1; i < l.length; i++) if ((l[i - 1] < 0) !== (l[i] < 0)) crossings++;
  return crossings / 2 / ((l.length - from) / RATE);
}

test('key lock keeps the pitch while the tempo changes; without it the pitch follows', () => {
  for (const [keyLock, want] of [[true, 440], [false, 440 * 1.25]]) {
    const d = makeDeck();
    d.send({ type: 'buffer', ...sine(3, 440) });
    d.send(instant);
    d.send({ type: 'keyLock', enabled: keyLock });
    d.send({ type: 'play', positionSec: 0, rate: 1.25 });
    const [l] = d.render(RATE);
    const hz = pitchHz(l);
    assert.ok(Math.abs(hz - want) / want < 0.03, `keyLock ${keyLock}: ${hz} Hz`);
    assert.ok(Math.abs(d.p.readHead - 1.25 * RATE) < 2, 'tempo is the asked rate either way');
  }
});

test('reports come about 30 times a second while playing, none while stopped', () => {
  const d = makeDeck();
  d.send({ type: 'buffer', ...rampSong(2) });
  d.send(instant);
  d.render(RATE / 2);
  assert.strictEqual(d.p.reports.length, 0);
  d.send({ type: 'play', positionSec: 0, rate: 1 });
  d.render(RATE);
  const regular = d.p.reports.filter((r) => !r.force);
  assert.ok(regular.length >= 29 && regular.length <= 31, `${regular.length} reports`);
  const r = regular.at(-1);
  assert.strictEqual(r.type, 'pos');
  assert.strictEqual(r.worklet, 'vinyl-processor');
  assert.ok(r.audioTime > 0 && r.positionSec > 0.9);
});

test('a stem-swap buffer keeps playing and lands delay-compensated; a plain buffer resets', () => {
  const d = playingDeck(rampSong(3), 1, 1);
  d.render(BLOCK * 4);
  d.send({ type: 'buffer', ...rampSong(3), stemSwap: true, seekToSec: 1.5, sentAtAudioTime: d.time - 0.05 });
  assert.strictEqual(d.p.playing, true);
  assert.ok(Math.abs(d.p.readHead - 1.55 * RATE) < 2, `head ${d.p.readHead}`);
  d.send({ type: 'buffer', ...rampSong(3), seekToSec: 0.5 });
  assert.strictEqual(d.p.playing, false);
  assert.strictEqual(d.p.readHead, 0.5 * RATE);
});

test('non-finite samples become 0 and are counted; bad messages are skipped', () => {
  const d = makeDeck();
  const song = rampSong(0.5);
  song.channels[0][1000] = NaN;
  d.send({ type: 'buffer', ...song });
  d.send(instant);
  d.send({ type: 'play', positionSec: 0, rate: 1 });
  const [l] = d.render(2048);
  assert.ok(l.every(Number.isFinite));
  assert.ok(d.p.diag.invalid > 0);
  for (const bad of [null, { type: 'seek', positionSec: 'x' }, { type: 'rate', rate: NaN }, { type: 'loop', enabled: true, inSec: 2, outSec: 1 }]) {
    d.p.port.onmessage({ data: bad });
  }
  d.render(BLOCK);
  assert.ok(Number.isFinite(d.p.readHead));
});
