'use strict';
// The second screen: the screen page's reading of the studio's state (time
// left, the quarter-second carry, loops, the live deck) and the studio's
// side (deck records, three-band waveforms in slices, the feed resending
// waveforms to a fresh screen, the monitor card).
const test = require('node:test');
const assert = require('node:assert');
const { loadPageScripts } = require('./support/page-script');

const screen = loadPageScripts(['screen/screen.js']).VantzScreen.rules;
const studioSide = loadPageScripts(['online/desktop/second-screen.js']).VantzDesktopScreen.rules;

// Values made in the page's context compare as plain data.
const plain = (v) => JSON.parse(JSON.stringify(v));
const deck = (over) => ({ id: 'deck1', letter: 'A', loaded: true, title: 'Song', artist: 'Band', duration: 200, pos: 100, rate: 1, playing: true,
  bpm: 120, baseBpm: 120, firstBeat: 0, pitch: 0, key: null, loop: null, ...over });

test('the screen carries a playing deck forward at most 0.25 s and reads time left at normal speed when still', () => {
  const T = 1_000_000;
  const rows = [
    // [deck, state age in ms, live position, time left text]
    [deck({}), 1000, 100.25, '-1:39.7'],
    [deck({ rate: 2 }), 100, 100.2, '-0:49.9'],
    [deck({ playing: false }), 5000, 100, '-1:40.0'],
    [deck({ rate: 0 }), 1000, 100, '-1:40.0'],
    [deck({ pos: 199.9 }), 1000, 200, '-0:00.0'],
    [deck({ loaded: false }), 0, 0, ''],
    [deck({ duration: 0 }), 0, 100, '--:--'],
  ];
  for (const [d, age, live, left] of rows) {
    const at = screen.livePos(d, T, T + age);
    assert.ok(Math.abs(at - live) < 1e-9, `${JSON.stringify(d)}: ${at}`);
    assert.strictEqual(screen.rowText(d, at).left, left);
  }
  assert.deepStrictEqual([NaN, -3, 187.44, 59.99].map((s) => screen.fmtTime(s, true)), ['--:--', '0:00.0', '3:07.4', '0:59.9']);
  assert.strictEqual(screen.fmtTime(187.9), '3:07');
});

test('the screen row: loop length in beats, badges, empty and ending decks', () => {
  const badges = (d) => plain(screen.rowText(d, d.pos).badges).map((b) => b[0] + (b[1] ? '*' : ''));
  assert.deepStrictEqual(badges(deck({ loop: { in: 10, out: 18 }, sync: true })), ['PLAY*', 'SYNC*', 'MASTER', 'KEY LOCK', 'LOOP 16*']);
  assert.deepStrictEqual(badges(deck({ loop: { in: 10, out: 18 }, baseBpm: null, playing: false })), ['PAUSED', 'SYNC', 'MASTER', 'KEY LOCK', 'LOOP*']);
  const empty = screen.rowText(deck({ loaded: false }), 0);
  assert.deepStrictEqual([empty.title, empty.bpm, empty.badges.length, empty.empty], ['No song loaded', '', 0, true]);
  const ending = screen.rowText(deck({ pos: 195 }), 195);
  assert.deepStrictEqual([ending.ending, ending.blink], [true, true]);
  assert.deepStrictEqual([screen.rowText(deck({ pos: 175 }), 175).ending, screen.rowText(deck({ pos: 175 }), 175).blink], [true, false]);
  const sub = screen.rowText(deck({ pitch: -2.34, key: '8A', title: '' }), 100);
  assert.deepStrictEqual([sub.sub, sub.title, sub.bpm], ['-2.3% · Key 8A · 1:40 / 3:20', 'Untitled', '120.0']);
  assert.strictEqual(screen.rowText(deck({ bpm: null }), 100).bpm, '--');
});

test('now playing: the louder of two full decks is live, the next is a loaded quiet deck', () => {
  const a = deck({ id: 'deck1', fader: 1, xf: 1, level: 0.4 });
  const b = deck({ id: 'deck2', fader: 1, xf: 1, level: 0.7, title: 'Loud' });
  const c = deck({ id: 'deck3', playing: false, title: 'Later', artist: 'Them' });
  const pick = screen.nowPlaying([a, b, c], null);
  assert.deepStrictEqual([pick.live.id, pick.next.id, pick.remember], ['deck2', 'deck3', 'deck2']);
  assert.strictEqual(screen.nowText(pick.live, pick.next, 50).next, 'Up next: Later — Them');
  assert.strictEqual(screen.nowText(pick.live, pick.next, 50).meta, '120 BPM  ·  0:50 / 3:20');
  // Nothing playing: the remembered deck stays live while loaded.
  const quiet = [deck({ id: 'deck2', playing: false })];
  assert.strictEqual(screen.nowPlaying(quiet, 'deck2').live.id, 'deck2');
  assert.strictEqual(screen.nowPlaying([], 'deck2').live, null);
  assert.strictEqual(screen.nowText(null, null, 0).title, 'Vantz Tolve DJ');
});

test('the beat grid marks every fourth beat, negative beats too', () => {
  const lines = screen.beatLines({ baseBpm: 120, firstBeat: 1 }, -1, 4);
  assert.deepStrictEqual(plain(lines.map((l) => [l.t, l.bar])), [[-1, true], [-0.5, false], [0, false], [0.5, false], [1, true], [1.5, false],
    [2, false], [2.5, false], [3, true]]);
  assert.strictEqual(screen.beatLines({ baseBpm: 30, firstBeat: 0 }, 0, 8).length, 0);
});

test('a 44.1 kHz song gives blocks of 441 samples, 100 points a second, its bands where its sound is', async () => {
  const rate = 44100;
  const tone = (hz, sec) => Float32Array.from({ length: Math.round(rate * sec) }, (_, i) => 0.8 * Math.sin(2 * Math.PI * hz * i / rate));
  const low = await studioSide.buildWave(tone(60, 1.001), rate, { pause: async () => {} });
  assert.strictEqual(low.ptsPerSec, 100);
  assert.strictEqual(low.low.length, Math.ceil(44144 / 441));
  const high = await studioSide.buildWave(tone(9000, 1), rate, { pause: async () => {} });
  const avg = (a) => a.slice(10).reduce((s, v) => s + v, 0) / (a.length - 10);
  assert.ok(avg(low.low) > 3 * avg(low.high), 'a 60 Hz tone sits in the low band');
  assert.ok(avg(high.high) > 3 * avg(high.low), 'a 9 kHz tone sits in the high band');
  assert.ok([...low.low, ...high.high].every((v) => v <= 255));
  assert.strictEqual((await studioSide.buildWave(new Float32Array(10), 8000, {})).ptsPerSec, 100);
});

test('a build yields after each 6 ms of work and is dropped when the song changes meanwhile', async () => {
  let t = 0;
  let pauses = 0;
  const samples = new Float32Array(44100 * 60);
  const clock = () => { t += 1; return t; };
  let song = 'a';
  const built = await studioSide.buildWave(samples, 44100, { now: clock, pause: async () => { pauses++; if (pauses === 3) song = 'b'; }, wanted: () => song === 'a' });
  assert.strictEqual(built, null);
  assert.strictEqual(pauses, 3);
});

test('deck records: numbers that are not finite become their defaults, hot cues read their seconds, crossfader weights', () => {
  const d = { loaded: true, trackId: 't1', title: 'X', durationSec: NaN, offsetSec: 12, currentRate: () => NaN, playing: true,
    transport: { baseBpm: 124, firstBeatSeconds: 0.2, effectiveBpm: () => 126.48 }, pitchPercent: 2, musicalKey: '5A', isMaster: true,
    loopActive: true, loopInSec: 4, loopOutSec: 6, cuePointSec: 1, hotCues: [3, null, { sec: 7 }, { positionSec: 9 }, {}],
    volume: undefined, crossfaderAssign: 'right', channelLevel: () => 0.5 };
  const r = studioSide.deckRecord(d, 'deck2', 0.5, '#fff');
  assert.deepStrictEqual(plain({ ...r, xf: Math.round(r.xf * 1e6) / 1e6 }), { id: 'deck2', letter: 'B', color: '#fff', loaded: true, trackId: 't1', title: 'X',
    artist: '', duration: 0, pos: 12, rate: 0, playing: true, bpm: 126.48, baseBpm: 124, firstBeat: 0.2, pitch: 2, key: '5A', sync: false,
    master: true, keyLock: false, loop: { in: 4, out: 6 }, cue: 1, hotCues: [3, null, 7, 9, null], fader: 1, xf: 0.707107, level: 0.5 });
  assert.deepStrictEqual([0, 1].map((x) => [studioSide.xfWeight(x, 'left'), studioSide.xfWeight(x, 'right')].map(Math.round)), [[1, 0], [0, 1]]);
  const engine = { crossfader: NaN, masterVolume: 0.9, masterPeaksLR: () => ({ l: 0.3, r: NaN }), deck: (id) => (id === 'deck1' ? d : null) };
  const snap = studioSide.snapshotOf({ engine, visible: ['deck1', 'deck2', 'deck3', 'deck4'] }, {}, 5);
  assert.deepStrictEqual(plain([snap.type, snap.t, snap.decks.length, snap.crossfader, snap.master, snap.decks[3].loaded, snap.decks[3].color]),
    ['state', 5, 4, 0.5, [0.3, 0], false, '#a8d08d']);
  assert.strictEqual(studioSide.snapshotOf({}, {}, 5), null);
});

test('the monitor card: one monitor offers only a window; another monitor can be chosen and moved to', () => {
  const one = { open: false, monitors: [{ id: 'm1', number: 1, width: 1920, height: 1080, primary: true, studio: true }], config: { mode: 'decks' } };
  const html = studioSide.screenCardHtml(one, false, '');
  assert.match(html, /Closed/);
  assert.match(html, /1 connected: the studio is on it\. Connect another, or try it in a window\./);
  assert.match(html, /Open in a window/);
  assert.doesNotMatch(html, /Open on the second monitor|Move to this monitor|<select|Close it/);
  const two = { open: true, on: 'm2', unplugged: false, config: { mode: 'nowplaying', autoOpen: true },
    monitors: [...one.monitors, { id: 'm2', number: 2, width: 2560, height: 1440, primary: false, studio: false }] };
  const moved = studioSide.screenCardHtml(two, true, 'No such monitor.');
  assert.match(moved, /On monitor 2 \(2560×1440\)/);
  assert.match(moved, /<option value="m2" selected>Monitor 2: 2560×1440<\/option>/);
  assert.match(moved, /Move to this monitor/);
  assert.match(moved, /data-mode="nowplaying" aria-pressed="true"/);
  assert.match(moved, /class="vtd-warn">No such monitor\./);
  assert.match(moved, /Close it/);
  assert.ok((moved.match(/ disabled/g) || []).length >= 5, 'busy disables the controls');
  assert.match(studioSide.screenCardHtml(null), /Checking monitors…/);
  assert.match(studioSide.screenCardHtml({ ...one, unplugged: true }), /closed because its monitor was disconnected/);
  assert.match(studioSide.screenCardHtml({ ...one, open: true, on: null }), /Open in a window<\/span>/);
});
