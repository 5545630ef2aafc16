'use strict';
// The scratching half of the vinyl processor in Node: a hand on the record
// scripted as packets every 8 ms (on the audio clock), the shared block, the
// release into a backspin or back into the motor.
const test = require('node:test');
const assert = require('node:assert');
const { RATE, makeDeck, rampSong, instant } = require('./support/vinyl-deck');

const STEP_SEC = 0.008;
const STEP = STEP_SEC * RATE; // 384 frames, three blocks

// A deck holding a ramp song at `at` seconds, playing at motor speed or
// stopped, grabbed by the hand in `servoMode`.
function grabbed({ at = 5, songSec = 20, playing = true, servoMode = 8, config = {} } = {}) {
  const d = makeDeck();
  d.songSec = songSec;
  d.send({ type: 'buffer', ...rampSong(songSec), seekToSec: at });
  d.send({ ...instant, servoMode, ...config });
  if (playing) d.send({ type: 'play', positionSec: at, rate: 1 });
  d.render(STEP);
  const base = d.p.readHead;
  d.send({ type: 'scratch', active: true, mode: 'relative', baseSamples: base, clockOffset: 0 });
  if (!playing) d.send({ type: 'play', positionSec: at, rate: 0, scratching: true });
  return { d, base };
}

// Moves the hand for `seconds`: `where(t)` is its position in frames from
// the grab, sent every 8 ms stamped with the audio time it was measured.
// Answers the head of every rendered frame, read back from the ramp song.
// `late(k)` delays the k-th packet's arrival after its measurement (s).
function hand(d, base, seconds, where, extra = {}, late = () => 0) {
  const heads = [];
  let seq = d.p.lastSeq;
  for (let k = 1; k * STEP_SEC <= seconds + 1e-9; k++) {
    const t = k * STEP_SEC - late(k);
    d.send({ type: 'scratchServo', seq: ++seq, targetSamples: base + where(t), pointerTs: d.time - late(k), clockOffset: 0, ...extra });
    heads.push(...headsOf(d, d.render(STEP)));
  }
  return heads;
}
const headsOf = (d, [l]) => Array.from(l, (v) => v * d.songSec * RATE).filter((h) => h > 0);
const letGo = (d, resumeMotor = true) => d.send({ type: 'scratch', active: false, mode: 'relative', resumeMotor });

test('a backspin coasts at constant friction through zero into the motor rate', () => {
  // exit rate, coast time, when the motor rate is reached (span / decel)
  const rows = [[-3, 1.125, 4 / 4], [-20, 3.5, 21 / (21.5 / 3.5)]];
  for (const [exit, coastSec, reachSec] of rows) {
    // Rate-only servo: the record leaves the hand at exactly the hand's rate.
    const { d, base } = grabbed({ at: 50, songSec: 60, servoMode: 2, config: { maxScratchSpeed: 24 } });
    hand(d, base, 0.05, (t) => exit * t * RATE, { gestureRate: exit });
    letGo(d);
    d.send({ type: 'rate', rate: 1 }); // the page re-sends the motor rate
    assert.strictEqual(d.p.coast.total, Math.round(coastSec * RATE), `${exit}: coast of ${coastSec} s`);
    const from = d.p.readHead;
    d.render(Math.round((reachSec - 0.01) * RATE));
    assert.ok(d.p.coast.on && d.p.rate < 1, `${exit}: still sweeping at ${d.p.rate}, ${d.p.coast.on}, ${d.p.scratching}, ${d.p.release.on}`);
    d.render(Math.round(0.02 * RATE));
    assert.strictEqual(d.p.coast.on, false);
    assert.strictEqual(d.p.rate, 1);
    assert.strictEqual(d.p.playing, true);
    // The sweep's travel: exit × T + decel × T² / 2, in song seconds.
    const decel = (1 - exit) / reachSec;
    const travel = exit * reachSec + decel * reachSec * reachSec / 2 + 0.01;
    assert.ok(Math.abs((d.p.readHead - from) / RATE - travel) < 0.002, `${exit}: moved ${(d.p.readHead - from) / RATE} s`);
  }
  // A stopped deck's backspin winds down to a stop.
  const { d, base } = grabbed({ servoMode: 2, playing: false });
  hand(d, base, 0.05, (t) => -3 * t * RATE, { gestureRate: -3 });
  letGo(d, false);
  d.send({ type: 'pause' });
  d.render(Math.round(0.76 * RATE));
  assert.strictEqual(d.p.playing, false);
  assert.strictEqual(d.p.coast.on, false);
});

test('stale packets are dropped and counted, on the port and in the shared block', () => {
  const { d, base } = grabbed({ servoMode: 0 });
  d.send({ type: 'scratchServo', seq: 5, targetSamples: base + 1000, gestureRate: 0 });
  d.send({ type: 'scratchServo', seq: 3, targetSamples: base + 9999, gestureRate: 0 });
  assert.strictEqual(d.p.gestureTarget, base + 1000);
  assert.strictEqual(d.p.diag.droppedInput, 1);

  // The shared block: floats, flags, touch, then the sequence.
  const sab = new SharedArrayBuffer(72);
  const i32 = new Int32Array(sab, 0, 4);
  const f64 = new Float64Array(sab, 16, 7);
  f64.set([0, 0, 0, 0, 20, 0.35, 20]);
  d.send({ type: 'sharedBuffer', buffer: sab });
  const write = (seq, target) => { f64[0] = target; f64[1] = 0.5; Atomics.store(i32, 0, 1); Atomics.store(i32, 1, seq); };
  write(8, base + 2000);
  d.render(128);
  assert.strictEqual(d.p.gestureTarget, base + 2000);
  assert.strictEqual(d.p.gestureRate, 0.5);
  write(7, base + 7777);
  d.render(256);
  assert.strictEqual(d.p.gestureTarget, base + 2000);
  assert.strictEqual(d.p.diag.droppedInput, 2, 'counted once, however many blocks read it');
  d.send({ type: 'query' });
  assert.strictEqual(d.p.reports.at(-1).diag.transport, 'sab+port');
  // The next gesture counts from 0 again.
  letGo(d);
  d.send({ type: 'scratch', active: true, baseSamples: d.p.readHead });
  d.send({ type: 'scratchServo', seq: 0, targetSamples: d.p.readHead + 500, gestureRate: 0 });
  assert.strictEqual(d.p.diag.droppedInput, 2);
});

test('a hand that stopped before lifting leaves the record where it was, with no momentum', () => {
  for (const servoMode of [0, 8]) {
    const { d, base } = grabbed({ servoMode });
    hand(d, base, 0.2, (t) => 1.5 * t * RATE, { gestureRate: 1.5 });
    const last = base + 0.2 * 1.5 * RATE;
    d.render(Math.round(0.06 * RATE)); // longer than the prediction window, no packet
    letGo(d, false);
    d.send({ type: 'pause' });
    assert.ok(Math.abs(d.p.readHead - last) < 2, `mode ${servoMode}: released at ${(d.p.readHead - last) / RATE} s from the hand`);
    d.render(Math.round(0.2 * RATE));
    assert.ok(Math.abs(d.p.readHead - last) < 0.001 * RATE, `mode ${servoMode}: drifted ${(d.p.readHead - last) / RATE} s`);
  }
});

test('a speed-only wheel turned a quarter turn and stopped leaves the record a quarter turn on', () => {
  for (const servoMode of [0, 8]) {
    const { d, base } = grabbed({ servoMode, playing: false });
    // Each report gives the wheel's speed over the 8 ms before it: 0.448 s in all.
    for (let seq = 0; seq < 56; seq++) {
      d.render(STEP);
      d.send({ type: 'scratchMove', seq, gestureRate: 1, velOnly: true, pointerTs: d.time, clockOffset: 0 });
    }
    d.render(Math.round(0.1 * RATE));
    d.send({ type: 'scratchHold' });
    d.render(Math.round(0.05 * RATE));
    letGo(d, false);
    d.send({ type: 'pause' });
    d.render(Math.round(0.1 * RATE));
    const moved = (d.p.readHead - base) / RATE;
    assert.ok(Math.abs(moved - 0.448) < 0.002, `mode ${servoMode}: moved ${moved} s`);
  }
});

test('following the hand, a reversal turns the record where the hand turned, never past it', () => {
  const { d, base } = grabbed({ servoMode: 8, playing: false, config: { velocitySmoothMs: 4 } });
  // A back-and-forth of 0.1 s of song each way at up to 1.6 times the motor
  // speed, its packets arriving 0 to 5 ms after they were measured.
  const where = (t) => 0.1 * Math.sin(2 * Math.PI * t / 0.4) * RATE;
  const late = (k) => ((k * 7) % 6) / 1000;
  const heads = hand(d, base, 0.3, where, {}, late);
  heads.push(...headsOf(d, d.render(Math.round(0.08 * RATE))));
  const peak = Math.max(...heads) - base;
  const top = Math.max(...Array.from({ length: 37 }, (_, k) => where((k + 1) * STEP_SEC - late(k + 1))));
  assert.ok(peak <= top + 1, `overshoot of ${(peak - top) / RATE * 1000} ms`);
  assert.ok(peak > top - 0.001 * RATE, `turned ${(top - peak) / RATE * 1000} ms early`);
  // It ends on the hand's last position.
  assert.ok(Math.abs(d.p.readHead - (base + where(37 * STEP_SEC - late(37)))) < 2);
  assert.ok(d.p.handDelay > 0.003 && d.p.handDelay <= 0.06, `delay ${d.p.handDelay}`);
});

test('jog: the record follows the jog rate smoothly and goes on playing after the release', () => {
  const { d } = grabbed({ servoMode: 8 });
  d.send({ type: 'scratch', active: true, jog: true }); // a repeat touch only restarts the path
  assert.strictEqual(d.p.jogMode, false);
  letGo(d);
  d.render(Math.round(0.1 * RATE));
  d.send({ type: 'scratch', active: true, jog: true, baseSamples: d.p.readHead });
  d.send({ type: 'scratchRate', rate: 40 });
  assert.strictEqual(d.p.jogTarget, 16, 'clamped to the largest scratch speed');
  d.send({ type: 'rate', rate: 1.2 });
  const from = d.p.readHead;
  d.render(RATE / 2);
  assert.ok(Math.abs((d.p.readHead - from) / RATE - 0.6) < 0.01, `moved ${(d.p.readHead - from) / RATE}`);
  letGo(d);
  d.send({ type: 'rate', rate: 1 });
  d.render(RATE / 10);
  assert.strictEqual(d.p.scratching, false);
  assert.strictEqual(d.p.rate, 1);
});
