// The mixer panel's rules: the master level curve (a knob position 0..1 with
// 0 dB at its centre and +3.5 dB at the top), meter smoothing, and the texts
// the phones and talkback sections show. Kept apart from the DOM so the
// curve and the meters can be checked without a page.
(function (root) {
  'use strict';

  const MAX_GAIN = 1.5;
  const DEFAULT_GAIN = 1;
  const TAPER = 3;
  const UNITY_POSITION = 0.5;

  function clampGain(v) {
    if (v === null || v === undefined || v === '') return null;
    const n = typeof v === 'number' ? v : Number(v);
    if (!Number.isFinite(n)) return null;
    return Math.min(MAX_GAIN, Math.max(0, n));
  }

  // A saved level that cannot be read restores 0 dB.
  function restoreGain(v) {
    const g = clampGain(v);
    return g === null ? DEFAULT_GAIN : g;
  }

  function positionToGain(p) {
    let pos = Number(p);
    if (!Number.isFinite(pos)) pos = UNITY_POSITION;
    pos = Math.min(1, Math.max(0, pos));
    if (pos === UNITY_POSITION) return DEFAULT_GAIN;
    if (pos < UNITY_POSITION) return Math.pow(pos / UNITY_POSITION, TAPER);
    return Math.pow(MAX_GAIN, (pos - UNITY_POSITION) / (1 - UNITY_POSITION));
  }

  function gainToPosition(g) {
    const gain = clampGain(g);
    if (gain === null || gain === 0) return 0;
    if (gain <= 1) return UNITY_POSITION * Math.pow(gain, 1 / TAPER);
    return Math.min(1, UNITY_POSITION + (1 - UNITY_POSITION) * Math.log(gain) / Math.log(MAX_GAIN));
  }

  function gainToDb(g) {
    const gain = Number(g);
    if (!(gain > 0)) return -Infinity;
    return 20 * Math.log10(gain);
  }

  function formatDb(g) {
    const db = gainToDb(g);
    if (db === -Infinity) return '-∞ dB';
    const r = Math.round(db * 10) / 10;
    const shown = r === 0 ? 0 : r; // no "-0.0"
    return (shown > 0 ? '+' : '') + shown.toFixed(1) + ' dB';
  }

  function ariaText(g) {
    const db = gainToDb(g);
    if (db === -Infinity) return 'Silent';
    if (Math.abs(db) <= 0.05) return '0 dB, unity';
    return formatDb(g);
  }

  // A knob drag: vertical travel over 180 px (900 px fine), with a detent at 0 dB.
  function dragPosition(start, deltaUpPx, fine) {
    const travel = fine ? 900 : 180;
    let p = Number(start) + Number(deltaUpPx) / travel;
    if (!Number.isFinite(p)) p = UNITY_POSITION;
    p = Math.min(1, Math.max(0, p));
    if (Math.abs(p - UNITY_POSITION) <= 0.008) p = UNITY_POSITION;
    return p;
  }

  const VantzMasterLevel = Object.freeze({
    MAX_GAIN, DEFAULT_GAIN, TAPER, UNITY_POSITION,
    clampGain, restoreGain, positionToGain, gainToPosition, gainToDb, formatDb, ariaText, dragPosition,
  });

  // Meters rise fast and fall slowly; one step per painted frame.
  function smoothLevel(previous, target) {
    const prev = Number.isFinite(previous) ? previous : 0;
    const t = Number.isFinite(target) ? Math.min(1, Math.max(0, target)) : 0;
    const next = prev + (t - prev) * (t > prev ? 0.45 : 0.14);
    return next < 0.001 ? 0 : next;
  }

  function meterHeight(level) { return (Math.round(level * 1000) / 10).toFixed(1) + '%'; }

  // The epsilon keeps 0.47 and 0.53 (as typed on the slider) inside the centre.
  function crossfaderCentred(v) { return Math.abs(Number(v) - 0.5) <= 0.03 + 1e-9; }

  function channelSide(assign) { return assign === 'left' ? 'A' : assign === 'right' ? 'B' : 'THRU'; }

  function phonesChip(mode, anyCued) {
    if (mode === 'split') return anyCued ? 'Split · Cueing' : 'Split';
    if (mode === 'device') return anyCued ? 'On · Cueing' : 'On';
    return 'Off';
  }

  function talkbackChip(tb) {
    if (!tb || !tb.enabled) return 'Off';
    if (tb.talking) return 'LIVE';
    if (tb.auto) return 'Auto';
    return 'Ready';
  }

  function percent(v) { return Math.round((Number(v) || 0) * 100); }

  const VantzMixerPanel = Object.freeze({
    smoothLevel, meterHeight, crossfaderCentred, channelSide, phonesChip, talkbackChip, percent,
  });

  root.VantzMasterLevel = VantzMasterLevel;
  root.VantzMixerPanel = VantzMixerPanel;
})(typeof window !== 'undefined' ? window : globalThis);
