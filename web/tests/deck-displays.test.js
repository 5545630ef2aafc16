'use strict';
// The deck displays' rules in Node: waveform geometry (grid, bar numbers,
// band colours, zoom columns, thinning), the match read-outs and the choice
// of master and follower, the sync diagnostics, and the platters' pure rules
// with their studio side over a stand-in engine and a manual clock.
const test = require('node:test');
const assert = require('node:assert');
const { loadPageScripts, memoryStorage } = require('./support/page-script');

const clock = { ms: 1000 };
const page = loadPageScripts(['online/js/scratch/scratch-math.js', 'online/js/deck-waveform.js', 'online/js/match-displays.js', 'online/js/platters.js'], {
  performance: { now: () => clock.ms }, localStorage: memoryStorage(),
});
const W = page.VantzDeckWaveform;
const D = page.VantzMatchDisplays;
const P = page.VantzPlatters;
const near = (a, b, eps = 1e-9) => Math.abs(a - b) <= eps;
// Values made in the page's context, as plain values of this one.
const plain = (v) => JSON.parse(JSON.stringify(v));

test('beat grid: lines from at or before 0, bars counted from their origin', () => {
  const lines = W.gridLines({ bpm: 120, firstBeatSeconds: 3.7 }, 0, 10);
  assert.ok(near(lines[0].t, 0.2), `first line at ${lines[0].t}`);
  const numbered = lines.filter((l) => l.number !== null);
  assert.ok(near(numbered[0].t, 3.7) && numbered[0].number === 1, 'bar 1 at the origin');
  assert.deepStrictEqual(plain(lines.filter((l) => l.t < 3.7 && l.bar).map((l) => l.number)), [null], 'earlier bars carry no number');
  // Beat 1 the DJ set counts even at low confidence; the analysis' needs 0.5.
  const beat1 = (source, confidence) => W.gridLines({ bpm: 120, firstBeatSeconds: 0.2, downbeatSeconds: 10, downbeatSource: source,
    downbeatConfidence: confidence, barGridBeats: 3 }, 9, 12).filter((l) => l.number !== null).map((l) => [Math.round(l.t * 1000) / 1000, l.number]);
  assert.deepStrictEqual(plain(beat1('user', 0.1)), [[10, 1], [11.5, 2]]);
  assert.deepStrictEqual(plain(beat1('auto', 0.4)), [[10.2, 6]], 'untrusted: bars of 4 from the first beat');
  assert.strictEqual(W.gridLines({ bpm: 1, firstBeatSeconds: 0 }, 0, 10).length, 0, 'no grid at 1 BPM');
  assert.strictEqual(W.gridLines({ bpm: null }, 0, 10).length, 0, 'no grid without a BPM');
  assert.strictEqual(W.gridLines({ bpm: 300, firstBeatSeconds: 0 }, 0, 3600).length, W.MAX_GRID_LINES, 'at most 2,048 lines');
  // Crowded beats give way to bars, crowded bars to every k-th bar, counted from the origin.
  const thin = [[5, 4, 1], [1.5, 4, 4], [0.25, 4, 24], [0.1, 3, 60]];
  for (const [px, bar, want] of thin) assert.strictEqual(W.gridEvery(px, bar), want, `${px} px a beat`);
  const hour = W.gridLines({ bpm: 120, firstBeatSeconds: 3.7 }, 0, 3600, W.MAX_GRID_LINES, 8);
  assert.deepStrictEqual(plain(hour.slice(0, 3).map((l) => [Math.round(l.t * 10) / 10, l.bar, l.number])), [[3.7, true, 1], [7.7, true, 3], [11.7, true, 5]]);
  assert.ok(hour.length === 900 && hour.at(-1).t > 3590, 'the whole hour is covered');
});

test('waveform colours, zoom columns and transient thinning', () => {
  assert.deepStrictEqual(plain(W.bandColour(1, 0.5, 0)), [255, Math.round(255 * Math.pow(0.5, 0.85)), 0]);
  assert.deepStrictEqual(plain(W.bandColour(0, 0, 0)), [0, 0, 0]);
  const peaks = [0.1, 0.9, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 1.5];
  // 10 s in 10 peaks: a 4-pixel window over 2..6 s takes each slice's largest peak.
  assert.deepStrictEqual(Array.from(W.zoomColumns(peaks, 10, 2, 6, 4)), [0.30000001192092896, 0.4000000059604645, 0.5, 0.6000000238418579]);
  assert.strictEqual(W.zoomColumns(peaks, 10, 8, 10, 2)[1], 1, 'peaks above 1 draw as 1');
  const rows = [[1000, 300, 7], [100, 300, 1], [0, 300, 1], [5000, 600, 17]];
  for (const [count, px, want] of rows) assert.strictEqual(W.transientStep(count, 180, px), want, `${count} over ${px} px`);
  assert.strictEqual(W.firstAtOrAfter([1, 2, 3, 5], 4), 3);
});

test('match read-outs: tempo, beats, roles and the decks they compare', () => {
  const deck = (bpm, extra = {}) => ({ loaded: true, bpm, effectiveBpm: bpm, ...extra });
  const tempo = [[128, 128.6, 'Tempo MATCHED · 128.0'], [128, 128.7, 'Tempo Δ 0.7 BPM'], [null, 128, 'Tempo —']];
  for (const [a, b, want] of tempo) assert.strictEqual(D.tempoReadout(deck(a), deck(b)), want, `${a} / ${b}`);
  const beats = [
    [deck(120, { syncPhaseError: 0.02, sync: true }), 'Beats LOCKED'], // 10 ms
    [deck(120, { syncPhaseError: -0.05, sync: true }), 'Beats 25ms'],
    [deck(120, { syncPhaseError: null, sync: true }), 'Beats syncing…'],
    [deck(120, { syncPhaseError: null }), 'Beats — press Beat Sync'],
  ];
  for (const [f, want] of beats) assert.strictEqual(D.beatsReadout(deck(120), f), want);
  assert.strictEqual(D.beatsReadout(null, null), 'Beats —');
  const decks = { deck1: deck(120), deck2: deck(124, { isMaster: true }), deck3: deck(100), deck4: deck(90, { sync: true }) };
  assert.deepStrictEqual({ ...D.chooseMatchDecks(['deck1', 'deck2', 'deck3', 'deck4'], decks) }, { master: 'deck2', follower: 'deck4' });
  assert.deepStrictEqual({ ...D.chooseMatchDecks(['deck1', 'deck3'], decks) }, { master: 'deck1', follower: 'deck3' });
  assert.strictEqual(D.chooseMatchDecks(['deck1', 'deck2'], { deck1: deck(120), deck2: { loaded: false } }), null);
  assert.strictEqual(D.rolesReadout({ master: 'deck2', follower: 'deck4' }, decks.deck4), 'Master D2 · D4 · Sync ON');
  const diag = D.syncDiagnostics({ decks: {
    deck1: deck(120, { isMaster: true }), deck2: deck(120, { sync: true, syncPhaseError: 0.006, syncPhaseTrim: 0.0012 }),
    deck3: deck(120, { sync: true, syncPhaseError: -0.06 }), deck4: deck(120, { sync: true, syncPhaseError: null }),
  }, masterAnalytics: { flux: null } });
  assert.strictEqual(diag.flux, 'flux — · master D1');
  assert.deepStrictEqual(plain(diag.rows.map((r) => [r.deck, r.phase, r.cls, r.trim].join(' '))),
    ['D2 locked locked 0.12', 'D3 30ms early off 0.00', 'D4 idle idle 0.00']);
  assert.strictEqual(D.syncDiagnostics({ decks: { deck1: deck(120, { isMaster: true, sync: true }) } }).visible, false);
});

test('platter rules: the disc of a turned record, pointer turns, the rotor and stored preferences', () => {
  const disc = P.discOf({ left: 0, top: 0, width: 100 * Math.SQRT2, height: 100 * Math.SQRT2 }, 45);
  assert.ok(near(disc.radius, 50, 1e-9) && near(disc.cx, 50 * Math.SQRT2));
  const flat = { cx: 0, cy: 0, radius: 100 };
  const turn = (fromDeg, toDeg, r = 60) => P.sampleTurn(fromDeg, { x: r * Math.cos(fromDeg * Math.PI / 180), y: r * Math.sin(fromDeg * Math.PI / 180) },
    r * Math.cos(toDeg * Math.PI / 180), r * Math.sin(toDeg * Math.PI / 180), flat);
  assert.ok(near(turn(10, 360).delta, -10, 1e-9), 'a 350° step reads −10°');
  assert.ok(near(turn(179, -179).delta, 2, 1e-9));
  assert.strictEqual(turn(0, 170).delta, 135, 'on the surface a step is at most ±135°');
  // On the label the tangential travel over 35 px (0.35 of the radius)
  // takes over from a swing above 40° and is blended with a smaller one.
  const label = (dy) => P.sampleTurn(0, { x: 10, y: 0 }, 10, dy, flat);
  assert.strictEqual(label(10).zone, 'label');
  const deg = (rad) => rad * 180 / Math.PI;
  assert.ok(near(label(10).delta, deg(10 / 35), 1e-9), `a 45° swing: ${label(10).delta}`);
  assert.ok(near(label(3).delta, 0.35 * deg(Math.atan2(3, 10)) + 0.65 * deg(3 / 35), 1e-9), `a small one: ${label(3).delta}`);
  const rows = [[9.55, 10, -90], [10, 10, 0], [11.8, 10, 360]];
  for (const [playhead, ref, want] of rows) assert.ok(near(P.rotorAngle(playhead, ref), want, 1e-9), `${playhead} from ${ref}`);
  assert.deepStrictEqual(plain(P.readoutLines({ rotor: -90, pointerDeg: -3, sampleDelta: -720, ticks: null, displacementSec: -0.45, sampleRate: 48000, playheadSec: 9.55, scratching: true })),
    ['Angle -90.00°', '-0.2500 rev', 'Pointer -3.00° · -720 samples', 'Ticks —', 'Moved -0.4500 s · -21600 samples', 'Playhead 9.5500 s · SCRATCH']);
  assert.strictEqual(P.scratchPrefsFrom({ defaultsVersion: 1, rpm: 45 }).rpm, 100 / 3, 'an older set of defaults gives way');
  assert.deepStrictEqual([P.scratchPrefsFrom({ defaultsVersion: 2, rpm: 45, mode: 7 }).rpm, P.scratchPrefsFrom({ defaultsVersion: 2, mode: 7 }).mode], [45, 'relative']);
  assert.strictEqual(P.turningBpm({ bpm: 128, manualBpmOverride: null, pitchPercent: 0 }), 128);
  assert.strictEqual(P.turningBpm({ bpm: null }), 120);
});

test('the studio side: settings reach the engine, controller jogs turn and coast the pictures', () => {
  class Studio { _ctrlDeckId(d) { return typeof d === 'number' ? 'deck' + d : d; } persistUiSettingsNow() { this.persisted = (this.persisted || 0) + 1; } }
  Studio.DECK_LABELS = { deck1: 'DECK 1' };
  P.install(Studio);
  const applied = [];
  const deck = { held: false, playing: true, bpm: 120, pitchPercent: 0, scratchRpm: 100 / 3, predictedPositionSec: () => 9 };
  const s = new Studio();
  Object.assign(s, { engine: { applyScratchPrefs: (p) => applied.push(p), deck: () => deck }, visible: ['deck1'], vinylAngles: { deck1: 0 }, root: null, scratchPrefs: {} });
  s._onPlatterControl('set-scratch-rpm', 'deck1', '45');
  s._onPlatterControl('set-scratch-release', 'deck1', 'not a number');
  s._onPlatterControl('set-scratch-brake', 'deck1', '1000');
  assert.deepStrictEqual(applied.map((p) => [p.rpm, p.releaseTorque, p.vinylBrakeMs]), [[45, 3.2, 120], [45, 3.2, 120], [45, 3.2, 400]]);
  assert.deepStrictEqual([s.statusMsg, s.persisted], ['Scratch: Brake (ms) 400', 3]);
  assert.strictEqual(s._onPlatterControl('set-scratch-mode', 'deck1', 'sideways'), true, 'an unknown choice is ignored');
  assert.strictEqual(s.scratchPrefs.mode, 'relative');
  assert.strictEqual(s._onPlatterControl('play', 'deck1', null), false);
  assert.match(s._audioScratchSettingsHtml(), /Audio &amp; Scratch[\s\S]*<option value="45" selected>45 RPM<\/option>/);
  // Frames: a playing 120 BPM record turns at the motor's 200°/s.
  s._turnPlatters(0);
  s._turnPlatters(50);
  assert.ok(near(s.vinylAngles.deck1, 10, 1e-9));
  // Three controller ticks 10 ms apart: 2.4° each at once, then a coast that decays.
  deck.playing = false;
  for (let k = 0; k < 3; k++) { clock.ms += 10; s.nudgeVinylVisual(1, 1, 'midi'); }
  assert.ok(near(s.vinylAngles.deck1, 10 + 7.2, 1e-9));
  clock.ms += 10;
  s._turnPlatters(60);
  const coasting = s.vinylAngles.deck1 - 17.2;
  assert.ok(near(coasting, 200 * (2.4 / 0.01 / 200) * 0.01, 1e-9), `coasted ${coasting}°`);
  clock.ms += 200;
  s._turnPlatters(70);
  s._turnPlatters(80);
  assert.ok(near(s.vinylAngles.deck1, 17.2 + coasting, 1e-9), 'the coast ends with its deadline; a stopped deck stays');
  // While the deck scratches under a controller, the picture follows the audio: 9 s is 5 turns.
  s.setControllerScratchVisual(1, true);
  deck.held = true;
  s._turnPlatters(90);
  assert.ok(near(s.vinylAngles.deck1, 0, 1e-9));
  s.jogDiagZero(1);
  assert.strictEqual(s.statusMsg, 'Platter marker zeroed at 12 o\'clock — DECK 1');
});
