'use strict';
// The mixer panel's rules: master level curve and texts, the knob detent,
// meter smoothing and the phones and talkback chips.
const test = require('node:test');
const assert = require('node:assert');
const { loadPageScripts } = require('./support/page-script');

const page = loadPageScripts(['online/js/mixer-panel.js']);
const M = page.VantzMasterLevel;
const P = page.VantzMixerPanel;
const near = (a, b, eps = 1e-9) => Math.abs(a - b) <= eps;

test('knob position to gain and back', () => {
  const rows = [
    [0, 0], [0.25, 0.125], [0.5, 1], [0.75, Math.sqrt(1.5)], [1, 1.5], [-1, 0], [2, 1.5],
  ];
  for (const [p, g] of rows) {
    assert.ok(near(M.positionToGain(p), g), `position ${p}: ${M.positionToGain(p)}`);
    if (p >= 0 && p <= 1) assert.ok(near(M.gainToPosition(g), p), `gain ${g}`);
  }
  assert.strictEqual(M.positionToGain(0.5), 1, 'the centre is exactly unity');
  for (const g of [null, undefined, 0, NaN, 'x']) assert.strictEqual(M.gainToPosition(g), 0, String(g));
  assert.strictEqual(M.gainToPosition(9), 1);
});

test('decibel texts', () => {
  const rows = [
    [1, '0.0 dB', '0 dB, unity'], [1.5, '+3.5 dB', '+3.5 dB'], [0.125, '-18.1 dB', '-18.1 dB'],
    [0, '-∞ dB', 'Silent'], [1.004, '0.0 dB', '0 dB, unity'], [0.999999, '0.0 dB', '0 dB, unity'],
  ];
  for (const [g, text, aria] of rows) {
    assert.strictEqual(M.formatDb(g), text, String(g));
    assert.strictEqual(M.ariaText(g), aria, String(g));
  }
  assert.strictEqual(M.gainToDb(0), -Infinity);
});

test('saved master levels that cannot be read restore 0 dB', () => {
  const rows = [['abc', 1], [NaN, 1], [null, 1], [undefined, 1], ['', 1], [2.0, 1.5], [-1, 0], ['0.7', 0.7], [Infinity, 1]];
  for (const [saved, gain] of rows) assert.strictEqual(M.restoreGain(saved), gain, String(saved));
  assert.strictEqual(M.clampGain('abc'), null);
});

test('knob drag: 180 px for the range, 900 px fine, detent at the centre', () => {
  assert.ok(near(M.dragPosition(0, 90, false), 0.5));
  assert.ok(near(M.dragPosition(0.5, 90, false), 1));
  assert.ok(near(M.dragPosition(0.5, 90, true), 0.6));
  assert.strictEqual(M.dragPosition(0.2, 1000, false), 1);
  assert.strictEqual(M.dragPosition(0.2, -1000, false), 0);
  // Passing within 0.008 of the centre stops at 0 dB.
  assert.strictEqual(M.dragPosition(0.4, 0.107 * 180, false), 0.5);
  assert.strictEqual(M.dragPosition(0.6, -0.093 * 180, false), 0.5);
  assert.ok(M.dragPosition(0.4, 0.09 * 180, false) < 0.5);
});

test('meters rise 45 % and fall 14 % per frame, and reach 0 after 46 frames', () => {
  assert.ok(near(P.smoothLevel(0, 1), 0.45));
  assert.ok(near(P.smoothLevel(1, 0), 0.86));
  let level = 1;
  let frames = 0;
  while (level > 0) { level = P.smoothLevel(level, 0); frames++; }
  assert.strictEqual(frames, 46);
  assert.strictEqual(P.smoothLevel(NaN, NaN), 0);
  assert.strictEqual(P.smoothLevel(0, 7), 0.45, 'inputs above full scale count as full scale');
  assert.strictEqual(P.meterHeight(0.4567), '45.7%');
});

test('crossfader centre, channel sides, phones and talkback chips', () => {
  for (const [v, c] of [[0.5, true], [0.47, true], [0.53, true], [0.46, false], [0.54, false], [NaN, false]]) {
    assert.strictEqual(P.crossfaderCentred(v), c, String(v));
  }
  assert.deepStrictEqual(['left', 'right', 'bypass', undefined].map(P.channelSide), ['A', 'B', 'THRU', 'THRU']);
  const phones = [['off', true, 'Off'], ['split', false, 'Split'], ['split', true, 'Split · Cueing'],
    ['device', false, 'On'], ['device', true, 'On · Cueing']];
  for (const [mode, cued, chip] of phones) assert.strictEqual(P.phonesChip(mode, cued), chip);
  const tb = [[{ enabled: false, talking: true }, 'Off'], [{ enabled: true, talking: true, auto: true }, 'LIVE'],
    [{ enabled: true, auto: true }, 'Auto'], [{ enabled: true }, 'Ready'], [null, 'Off']];
  for (const [state, chip] of tb) assert.strictEqual(P.talkbackChip(state), chip);
});
