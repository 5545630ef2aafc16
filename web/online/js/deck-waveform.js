// A deck's waveform on its canvas: the whole song (peaks in their band
// colours, the played part darkened, beat grid with numbered bars,
// transients, hot cues, playhead) or a zoomed window of it. The geometry is
// pure functions the tests read; the drawing is plain 2-D canvas work at the
// device's pixel ratio, bounded per frame whatever the song's length: one
// column per peak, at most MAX_GRID_LINES grid lines, transients thinned to
// stay 2 px apart.
(function (root) {
  'use strict';

  const MAX_GRID_LINES = 2048;
  const BAR_COLOUR = 'rgba(255,190,74,0.9)';
  const BEAT_COLOUR = 'rgba(255,236,200,0.28)';
  const TRANSIENT_COLOUR = 'rgba(90,200,255,0.5)';
  const CUE_COLOUR = 'rgba(255,60,140,0.95)';
  const PLAYED_SHADE = 'rgba(6,5,4,0.42)';
  const PLAYHEAD_COLOUR = '#fff6e6';
  const EMPTY_TEXT = 'Load a track to generate waveform';

  const finite = (v) => typeof v === 'number' && Number.isFinite(v);
  const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

  // ---- geometry -------------------------------------------------------------

  // [r, g, b] of a column from its band energies.
  function bandColour(low, mid, high) {
    const top = Math.max(low || 0, mid || 0, high || 0, 0.000001);
    const c = (v) => Math.round(255 * Math.pow(Math.max(0, v || 0) / top, 0.85));
    return [c(low), c(mid), c(high)];
  }

  // Where bars are counted from: Beat 1 when the DJ set it or the analysis
  // trusts it, else the first beat; bars of barGridBeats beats when known.
  function barGrid(s) {
    const known = !!s && finite(s.downbeatSeconds) && (s.downbeatSource === 'user' || s.downbeatConfidence >= 0.5);
    const origin = known ? s.downbeatSeconds : (s && finite(s.firstBeatSeconds) ? s.firstBeatSeconds : 0);
    const beats = known && Number.isInteger(s.barGridBeats) && s.barGridBeats > 0 ? s.barGridBeats : 4;
    return { known, origin, beatsPerBar: beats };
  }

  // Calls fn(t, count, isBar, barNumber) for each beat of the grid inside
  // t0..t1 (at most `max`), or for every `every`-th beat counted from the
  // origin; barNumber is null before bar 1. Answers how many.
  function forEachGridLine(s, t0, t1, max, fn, every) {
    if (!s || !(s.bpm > 1)) return 0;
    const { origin, beatsPerBar } = barGrid(s);
    const beat = 60 / s.bpm * (every > 1 ? every : 1);
    const perBeat = 60 / s.bpm;
    const first = origin - Math.ceil(origin / beat) * beat; // at or before 0
    let k = Math.max(0, Math.ceil((t0 - first) / beat - 1e-9));
    let n = 0;
    for (; n < max; k++) {
      const t = first + k * beat;
      if (t > t1 + 1e-9) break;
      const count = Math.round((t - origin) / perBeat);
      const isBar = ((count % beatsPerBar) + beatsPerBar) % beatsPerBar === 0;
      const number = isBar && count >= 0 ? count / beatsPerBar + 1 : null;
      fn(t, count, isBar, number);
      n++;
    }
    return n;
  }
  function gridLines(s, t0, t1, max = MAX_GRID_LINES, every = 1) {
    const out = [];
    forEachGridLine(s, t0, t1, max, (t, count, bar, number) => out.push({ t, count, bar, number }), every);
    return out;
  }
  // Which beats the whole-song view draws: all of them while they stand at
  // least 2 px apart, else bars only, kept at least 6 px apart (every k-th
  // bar), so an hour-long song paints no more grid than a short one.
  function gridEvery(beatPx, beatsPerBar) {
    if (!(beatPx > 0) || beatPx >= 2) return 1;
    return beatsPerBar * Math.max(1, Math.ceil(6 / (beatPx * beatsPerBar)));
  }

  // Every k-th transient keeps them at least 2 px apart on average.
  function transientStep(count, spanSec, spanPx) {
    if (!(count > 0) || !(spanSec > 0) || !(spanPx > 0)) return 1;
    return Math.max(1, Math.ceil(2 * count / spanPx));
  }

  // The largest peak over each pixel's slice of the window t0..t1.
  function zoomColumns(peaks, durationSec, t0, t1, width, out) {
    const n = peaks ? peaks.length : 0;
    const cols = out && out.length >= width ? out : new Float32Array(width);
    for (let x = 0; x < width; x++) {
      if (!n || !(durationSec > 0)) { cols[x] = 0; continue; }
      const u0 = t0 + (t1 - t0) * x / width;
      const u1 = t0 + (t1 - t0) * (x + 1) / width;
      const a = clamp(Math.floor(u0 / durationSec * n), 0, n - 1);
      const b = clamp(Math.ceil(u1 / durationSec * n), 0, n - 1);
      let top = 0;
      for (let i = a; i <= b; i++) { const p = Math.abs(peaks[i] || 0); if (p > top) top = p; }
      cols[x] = Math.min(1, top);
    }
    return cols;
  }

  // The index of the first sorted time at or after t.
  function firstAtOrAfter(times, t) {
    let lo = 0; let hi = times.length;
    while (lo < hi) { const mid = (lo + hi) >> 1; if (times[mid] < t) lo = mid + 1; else hi = mid; }
    return lo;
  }

  // ---- drawing --------------------------------------------------------------

  // A canvas's CSS size [width, height], kept by a ResizeObserver, whose
  // callback runs while the layout is clean: a frame loop that asks for it
  // never forces a layout. A new size calls the canvas's `__vantzResized`,
  // when it has one, in the same frame.
  const sizes = typeof root.ResizeObserver === 'function' ? new root.ResizeObserver((entries) => {
    for (const { target: c } of entries) {
      if (!c.isConnected) { sizes.unobserve(c); continue; }
      const was = c.__vantzSize;
      c.__vantzSize = [c.clientWidth, c.clientHeight];
      if (was && (was[0] !== c.__vantzSize[0] || was[1] !== c.__vantzSize[1]) && typeof c.__vantzResized === 'function') c.__vantzResized();
    }
  }) : null;
  function canvasSize(canvas) {
    if (canvas.__vantzSize) return canvas.__vantzSize;
    const size = [canvas.clientWidth, canvas.clientHeight];
    if (sizes) { canvas.__vantzSize = size; sizes.observe(canvas); }
    return size;
  }

  // Sizes the canvas to its CSS box at the device's pixel ratio and gives a
  // context drawing in (long axis, cross axis) CSS pixels: time runs left to
  // right, or top to bottom when vertical. `size` is the CSS box when the
  // caller knows it, so drawing in a frame loop forces no layout.
  function frame(canvas, vertical, defaults, size) {
    const dpr = Math.max(1, root.devicePixelRatio || 1);
    const cssW = (size && size[0]) || canvas.clientWidth || defaults[0];
    const cssH = (size && size[1]) || canvas.clientHeight || defaults[1];
    const w = Math.round(cssW * dpr);
    const h = Math.round(cssH * dpr);
    if (canvas.width !== w) canvas.width = w;
    if (canvas.height !== h) canvas.height = h;
    const g = canvas.getContext('2d');
    if (!g) return null;
    g.setTransform(1, 0, 0, 1, 0, 0);
    g.clearRect(0, 0, w, h);
    const along = vertical ? cssH : cssW;
    const across = vertical ? cssW : cssH;
    const axes = () => { if (vertical) g.setTransform(0, dpr, dpr, 0, 0, 0); else g.setTransform(dpr, 0, 0, dpr, 0, 0); };
    axes();
    // Text is set upright at a point of the drawing's axes.
    const text = (str, x, y, font, colour, rotate) => {
      g.save();
      g.setTransform(dpr, 0, 0, dpr, 0, 0);
      const [px, py] = vertical ? [y, x] : [x, y];
      g.translate(px, py);
      if (rotate) g.rotate(-Math.PI / 2);
      g.font = font;
      g.fillStyle = colour;
      g.textAlign = 'center';
      g.textBaseline = 'middle';
      g.fillText(str, 0, 0);
      g.restore();
    };
    return { g, along, across, text, vertical };
  }

  function deckColour(canvas) {
    if (canvas.__vantzColour === undefined) {
      const c = root.getComputedStyle ? root.getComputedStyle(canvas).color : '';
      canvas.__vantzColour = c || '#c4a35a';
    }
    return canvas.__vantzColour;
  }

  // The band colours of a song, made once per song for its canvas.
  function bandColours(canvas, bands, n) {
    if (canvas.__vantzBands !== bands) {
      canvas.__vantzBands = bands;
      canvas.__vantzBandColours = Array.from({ length: n }, (_, i) => 'rgb(' + bandColour(bands.low[i], bands.mid[i], bands.high[i]).join(',') + ')');
    }
    return canvas.__vantzBandColours;
  }
  const gridTicks = [];
  const gridBars = [];

  function background(f, warm) {
    const { g, along, across } = f;
    const grad = g.createLinearGradient(0, 0, 0, across);
    const stops = warm ? ['#0d0906', '#1a120b', '#0d0906'] : ['#070605', '#100d0a', '#070605'];
    grad.addColorStop(0, stops[0]); grad.addColorStop(0.5, stops[1]); grad.addColorStop(1, stops[2]);
    g.fillStyle = grad;
    g.fillRect(0, 0, along, across);
    g.fillStyle = 'rgba(255,255,255,0.05)';
    for (const k of [0.25, 0.75, 0, 1]) g.fillRect(0, Math.min(across - 1, k * across), along, 1);
    g.fillStyle = 'rgba(255,255,255,0.16)';
    g.fillRect(0, across / 2 - 0.5, along, 1);
  }

  // Hot-cue lines with their numbered flags at the cross axis's far edge.
  function drawCues(f, cues, xOf, lineW, flag) {
    const { g, across } = f;
    (cues || []).forEach((c, i) => {
      if (!finite(c)) return;
      const x = xOf(c);
      if (x < -1 || x > f.along + 1) return;
      g.fillStyle = CUE_COLOUR;
      g.fillRect(x - lineW / 2, 0, lineW, across);
      g.fillRect(x, across - flag, flag, flag);
      f.text(String(i + 1), x + flag / 2, across - flag / 2, 'bold 8px "JetBrains Mono", monospace', '#fff', false);
    });
  }

  function drawPlayhead(f, x) {
    const { g, across } = f;
    g.save();
    g.shadowColor = 'rgba(255,246,230,0.8)';
    g.shadowBlur = 6;
    g.fillStyle = PLAYHEAD_COLOUR;
    g.fillRect(x - 0.8, 0, 1.6, across);
    g.restore();
  }

  function barTab(f, x, number, width, height) {
    f.g.fillStyle = BAR_COLOUR;
    f.g.fillRect(x, 0, width, height);
    f.text(String(number), x + width / 2, height / 2, 'bold 8px "JetBrains Mono", monospace', '#1a1206', false);
  }

  // The whole song. opts: {vertical, size}
  function drawFull(canvas, s, opts) {
    const vertical = !!(opts && opts.vertical);
    const f = frame(canvas, vertical, vertical ? [72, 180] : [300, 48], opts && opts.size);
    if (!f) return;
    const { g, along, across } = f;
    background(f, false);
    const peaks = s && s.loaded && s.peaks && s.peaks.length ? s.peaks : null;
    const dur = s && s.durationSec > 0 ? s.durationSec : 0;
    if (!peaks || !dur) {
      if (vertical) f.text('Load a track', across / 2, along / 2, '11px "DM Sans", sans-serif', '#8a8477', true);
      else f.text(EMPTY_TEXT, along / 2, across / 2, '11px "DM Sans", sans-serif', '#8a8477', false);
      return;
    }
    const n = peaks.length;
    const col = along / n;
    const thick = Math.max(1, col);
    const half = across / 2;
    const amp = vertical ? half - 1 : 0.47 * across;
    const bands = s.bandPeaks && s.bandPeaks.low && s.bandPeaks.mid && s.bandPeaks.high ? s.bandPeaks : null;
    const colours = bands ? bandColours(canvas, bands, n) : null;
    g.globalAlpha = 0.9;
    g.fillStyle = deckColour(canvas);
    for (let i = 0; i < n; i++) {
      const a = Math.min(1, Math.abs(peaks[i] || 0)) * amp;
      if (colours) g.fillStyle = colours[i];
      g.fillRect(i * col, half - a, thick, 2 * a);
    }
    g.globalAlpha = 0.5;
    g.fillStyle = '#ffffff';
    for (let i = 0; i < n; i++) {
      const a = Math.min(1, Math.abs(peaks[i] || 0)) * amp * 0.55;
      g.fillRect(i * col, half - a, thick, 2 * a);
    }
    g.globalAlpha = 1;
    g.strokeStyle = 'rgba(255,255,255,0.5)';
    g.lineWidth = 1;
    for (const side of [-1, 1]) {
      g.beginPath();
      for (let i = 0; i < n; i++) {
        const y = half + side * Math.min(1, Math.abs(peaks[i] || 0)) * amp;
        if (i === 0) g.moveTo(0, y); else g.lineTo((i + 0.5) * col, y);
      }
      g.stroke();
    }
    const xOf = (t) => t / dur * along;
    const pos = clamp(finite(s.positionSec) ? s.positionSec : 0, 0, dur);
    g.fillStyle = PLAYED_SHADE;
    g.fillRect(0, 0, xOf(pos), across);
    // Beat grid: ticks in one path, bar lines in another, then the tabs.
    const beatPx = s.bpm > 1 ? 60 / s.bpm / dur * along : 0;
    const barPx = beatPx * barGrid(s).beatsPerBar;
    const tabs = barPx >= (vertical ? 15 : 24);
    const tabW = clamp(0.42 * barPx, 11, 20);
    const ticks = gridTicks; const bars = gridBars;
    ticks.length = 0; bars.length = 0;
    forEachGridLine(s, 0, dur, MAX_GRID_LINES, (t, count, isBar, number) => {
      if (isBar) bars.push(xOf(t), number); else ticks.push(xOf(t));
    }, gridEvery(beatPx, barGrid(s).beatsPerBar));
    if (ticks.length) {
      g.strokeStyle = BEAT_COLOUR;
      g.lineWidth = 1;
      g.beginPath();
      const [a0, a1, b0, b1] = vertical ? [0.3 * across, 0.7 * across, 0, 0] : [0, 0.16 * across, 0.84 * across, across];
      for (const x of ticks) { g.moveTo(x, a0); g.lineTo(x, a1); if (b1 > b0) { g.moveTo(x, b0); g.lineTo(x, b1); } }
      g.stroke();
    }
    if (bars.length) {
      g.strokeStyle = BAR_COLOUR;
      g.lineWidth = 1.5;
      g.beginPath();
      for (let i = 0; i < bars.length; i += 2) { g.moveTo(bars[i], 0); g.lineTo(bars[i], across); }
      g.stroke();
      if (tabs) for (let i = 0; i < bars.length; i += 2) if (bars[i + 1] !== null) barTab(f, bars[i], bars[i + 1], tabW, 10);
    }
    const tr = Array.isArray(s.transients) ? s.transients : [];
    if (tr.length) {
      const step = transientStep(tr.length, dur, along);
      g.strokeStyle = TRANSIENT_COLOUR;
      g.lineWidth = 1;
      g.beginPath();
      for (let i = 0; i < tr.length; i += step) {
        const x = xOf(tr[i]);
        g.moveTo(x, 0); g.lineTo(x, 6); g.moveTo(x, across - 6); g.lineTo(x, across);
      }
      g.stroke();
    }
    drawCues(f, s.hotCues, xOf, 1.5, 11);
    drawPlayhead(f, xOf(pos));
  }

  // A window {start, end} of the song, with its badge (opts.badge) at the top right; opts.size as drawFull's.
  function drawZoom(canvas, s, zoom, opts) {
    const vertical = !!(opts && opts.vertical);
    const f = frame(canvas, vertical, vertical ? [72, 180] : [300, 48], opts && opts.size);
    if (!f) return;
    const { g, along, across } = f;
    background(f, true);
    const dur = s && s.durationSec > 0 ? s.durationSec : 0;
    if (!s || !s.loaded || !dur || !zoom) return;
    const t0 = zoom.start; const t1 = zoom.end;
    const span = Math.max(1e-6, t1 - t0);
    const xOf = (t) => (t - t0) / span * along;
    const width = Math.max(1, Math.round(along));
    canvas.__vantzCols = zoomColumns(s.peaks, dur, t0, t1, width, canvas.__vantzCols);
    const cols = canvas.__vantzCols;
    const half = across / 2;
    const amp = 0.46 * across;
    g.globalAlpha = 0.9;
    g.fillStyle = deckColour(canvas);
    for (let x = 0; x < width; x++) g.fillRect(x, half - cols[x] * amp, 1, 2 * cols[x] * amp);
    g.globalAlpha = 0.5;
    g.fillStyle = '#ffffff';
    for (let x = 0; x < width; x++) g.fillRect(x, half - cols[x] * amp * 0.55, 1, 2 * cols[x] * amp * 0.55);
    g.globalAlpha = 1;
    forEachGridLine(s, t0, t1, MAX_GRID_LINES, (t, count, isBar, number) => {
      const x = xOf(t);
      g.fillStyle = isBar ? BAR_COLOUR : 'rgba(255,236,200,0.35)';
      g.fillRect(x - (isBar ? 0.75 : 0.5), 0, isBar ? 1.5 : 1, across);
      if (isBar && number !== null) barTab(f, x, number, 17, 11);
    });
    drawCues(f, s.hotCues, xOf, 2, 13);
    const pos = finite(s.positionSec) ? s.positionSec : 0;
    if (pos >= t0 && pos <= t1) drawPlayhead(f, xOf(pos));
    if (opts && opts.badge) f.text(opts.badge, along - 16, 8, 'bold 8px "JetBrains Mono", monospace', '#ffe7b8', false);
  }

  function draw(canvas, s, opts) {
    if (!canvas || typeof canvas.getContext !== 'function') return;
    const o = opts || {};
    if (o.zoom) drawZoom(canvas, s, o.zoom, o); else drawFull(canvas, s, o);
  }

  root.VantzDeckWaveform = Object.freeze({
    MAX_GRID_LINES, EMPTY_TEXT, bandColour, barGrid, forEachGridLine, gridLines, gridEvery, transientStep, zoomColumns, firstAtOrAfter,
    canvasSize, draw, drawFull, drawZoom,
  });
})(typeof window !== 'undefined' ? window : globalThis);
