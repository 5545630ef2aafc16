// Rhythm of a song over a known beat grid: which beat starts the bar, how
// many beats a bar has (3 or 4), whether the grid is really half or double
// the felt beat, where the bar phase changes, and which beats carry the kick.
// It never changes the grid; a weak answer keeps a low confidence so sync
// falls back to the beat. Windows are counted in beats, so nothing depends on
// a tempo range or a genre. Runs in the analysis worker and on the page.
(function (root) {
  'use strict';

  const VERSION = 'rhythm-v1';
  const FEATURE_RATE = 11025;
  const MAX_SECONDS = 600;
  const FFT_SIZE = 2048;
  const Z_WINDOW = 32;
  const REANCHOR_COST = 14;
  const CHUNKS = 8;
  const BAND_EDGES = [40, 80, 160, 320, 640, 1280, 2560, 5000];
  const MEASUREMENTS = ['kick', 'snare', 'harmC', 'harmP', 'harmL', 'bassC', 'bassP', 'bassL', 'shapeC', 'shapeP', 'shapeL', 'crashC', 'crashL'];

  // Learned weights of each measurement on bar positions 1..M.
  const PROFILES = Object.freeze({
    3: { kick: [3.874, -2.034, -1.84], snare: [-1.199, 0.683, 0.516], harmC: [0.702, 0.494, -1.196], harmP: [1.066, -0.351, -0.715],
      harmL: [-0.089, 0.972, -0.883], bassC: [0.642, 1.117, -1.759], bassP: [1.143, 0.01, -1.153], bassL: [0.094, 0.907, -1],
      shapeC: [0.588, 1.442, -2.03], shapeP: [0.374, 0.5, -0.875], shapeL: [-0.417, 1.466, -1.049], crashC: [-0.631, 1.047, -0.416],
      crashL: [-0.024, 0.346, -0.322] },
    4: { kick: [0.569, -0.281, 0.055, -0.343], snare: [-0.698, 0.54, -0.477, 0.635], harmC: [0.754, -0.007, -0.384, -0.364],
      harmP: [0.986, -0.398, -0.239, -0.349], harmL: [0.541, 0.017, -0.324, -0.234], bassC: [0.686, 0.158, -0.46, -0.384],
      bassP: [1.238, -0.535, -0.212, -0.491], bassL: [0.595, -0.005, -0.305, -0.285], shapeC: [0.781, 0.045, -0.377, -0.449],
      shapeP: [0.961, -0.288, -0.164, -0.509], shapeL: [0.3, 0.012, 0.099, -0.411], crashC: [-0.089, -0.049, -0.109, 0.247],
      crashL: [0.332, -0.648, 0.562, -0.246] },
  });

  const finite = (v) => typeof v === 'number' && Number.isFinite(v);
  const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
  const round = (v, places) => { const f = 10 ** places; return Math.round(v * f) / f; };
  const mean = (a) => { let s = 0; for (let i = 0; i < a.length; i++) s += a[i]; return a.length ? s / a.length : 0; };
  const ln = (v) => Math.log(1e-10 + Math.max(0, v));
  const l1 = (a, b) => { let s = 0; for (let i = 0; i < a.length; i++) s += Math.abs(a[i] - b[i]); return s; };

  // ---- FFT (radix 2, in place) -------------------------------------------------

  const fftTables = new Map();
  function fftTable(n) {
    if (fftTables.has(n)) return fftTables.get(n);
    const cos = new Float64Array(n / 2); const sin = new Float64Array(n / 2);
    for (let i = 0; i < n / 2; i++) { cos[i] = Math.cos(2 * Math.PI * i / n); sin[i] = -Math.sin(2 * Math.PI * i / n); }
    const rev = new Uint32Array(n);
    const bits = Math.log2(n);
    for (let i = 0; i < n; i++) { let r = 0; for (let b = 0; b < bits; b++) r |= ((i >> b) & 1) << (bits - 1 - b); rev[i] = r; }
    const t = { cos, sin, rev };
    fftTables.set(n, t);
    return t;
  }
  function fft(re, im) {
    const n = re.length;
    const { cos, sin, rev } = fftTable(n);
    for (let i = 0; i < n; i++) {
      const j = rev[i];
      if (j > i) { let t = re[i]; re[i] = re[j]; re[j] = t; t = im[i]; im[i] = im[j]; im[j] = t; }
    }
    for (let size = 2; size <= n; size *= 2) {
      const half = size / 2; const step = n / size;
      for (let start = 0; start < n; start += size) {
        for (let k = 0; k < half; k++) {
          const wr = cos[k * step]; const wi = sin[k * step];
          const a = start + k; const b = a + half;
          const tr = re[b] * wr - im[b] * wi; const ti = re[b] * wi + im[b] * wr;
          re[b] = re[a] - tr; im[b] = im[a] - ti; re[a] += tr; im[a] += ti;
        }
      }
    }
  }

  // ---- features per tick ----------------------------------------------------------

  function monoOf(buf) {
    const D = Math.max(1, Math.round(buf.sampleRate / FEATURE_RATE));
    const rate = buf.sampleRate / D;
    const n = Math.floor(Math.min(buf.length, MAX_SECONDS * buf.sampleRate) / D);
    const l = buf.getChannelData(0);
    const r = buf.numberOfChannels > 1 ? buf.getChannelData(1) : l;
    const x = new Float32Array(n);
    for (let i = 0; i < n; i++) {
      let s = 0;
      for (let k = i * D; k < (i + 1) * D; k++) s += l[k] + r[k];
      x[i] = s / (2 * D);
    }
    return { x, rate };
  }

  function bandFrames(x, rate) {
    const hop = Math.max(16, Math.round(rate / 172));
    const frames = Math.floor(x.length / hop);
    const k150 = 1 - Math.exp(-2 * Math.PI * 150 / rate);
    const k2000 = 1 - Math.exp(-2 * Math.PI * 2000 / rate);
    const low = new Float64Array(frames); const mid = new Float64Array(frames); const high = new Float64Array(frames);
    let a1 = 0; let a2 = 0; let b1 = 0; let b2 = 0;
    for (let f = 0; f < frames; f++) {
      for (let i = f * hop; i < (f + 1) * hop; i++) {
        const v = x[i];
        a1 += k150 * (v - a1); a2 += k150 * (a1 - a2);
        b1 += k2000 * (v - b1); b2 += k2000 * (b1 - b2);
        low[f] += a2 * a2; mid[f] += (b2 - a2) ** 2; high[f] += (v - b2) ** 2;
      }
    }
    const onset = new Float64Array(frames);
    let prev = null;
    for (let f = 1; f < frames; f++) {
      const v = Math.log(1e-10 + low[f] + mid[f] + high[f] + low[f - 1] + mid[f - 1] + high[f - 1]);
      if (prev !== null) onset[f] = Math.max(0, v - prev);
      prev = v;
    }
    return { low, mid, high, onset, frames, fr: rate / hop };
  }

  function tickFeatures(x, rate, bands, start, tick, count, beat) {
    const { low, mid, high, onset, frames, fr } = bands;
    const hitFrames = Math.max(2, Math.round(clamp(0.15 * beat, 0.04, 0.09) * fr));
    const tailFrames = Math.max(4, Math.round(tick * fr));
    const near = Math.max(1, Math.round(clamp(0.04 * beat, 0.012, 0.03) * fr));
    const sum = (a, from, to) => { let s = 0; for (let f = Math.max(0, from); f <= Math.min(frames - 1, to); f++) s += a[f]; return s; };
    const binHz = rate / FFT_SIZE;
    const bins = FFT_SIZE / 2;
    const hann = new Float64Array(FFT_SIZE);
    for (let i = 0; i < FFT_SIZE; i++) hann[i] = 0.5 - 0.5 * Math.cos(2 * Math.PI * i / (FFT_SIZE - 1));
    const chromaOf = new Int8Array(bins).fill(-1);
    const bandOf = new Int8Array(bins).fill(-1);
    let floorFrom = bins; let floorTo = 0;
    for (let k = 1; k < bins; k++) {
      const f = k * binHz;
      if (f >= 55 && f <= 2000) {
        const c = Math.round(12 * Math.log2(f / 440));
        chromaOf[k] = (((c % 12) + 12) % 12 + 21) % 12;
        floorFrom = Math.min(floorFrom, k); floorTo = Math.max(floorTo, k);
      }
      for (let b = 0; b < BAND_EDGES.length - 1; b++) if (f >= BAND_EDGES[b] && f < BAND_EDGES[b + 1]) bandOf[k] = b;
    }
    const tickSamples = tick * rate;
    const shift = tickSamples > FFT_SIZE ? Math.round((tickSamples - FFT_SIZE) / 2) : 0;
    const re = new Float64Array(FFT_SIZE); const im = new Float64Array(FFT_SIZE); const mag = new Float64Array(bins);
    const out = [];
    for (let i = 0; i < count; i++) {
      const t = start + i * tick;
      const f0 = Math.round(t * fr);
      const hit = { low: sum(low, f0 - 1, f0 + hitFrames), mid: sum(mid, f0 - 1, f0 + hitFrames), high: sum(high, f0 - 1, f0 + hitFrames) };
      const tailHigh = sum(high, f0 + hitFrames + 1, f0 + tailFrames);
      const tailMid = sum(mid, f0 + hitFrames + 1, f0 + tailFrames);
      let on = 0;
      for (let f = Math.max(0, f0 - near); f <= Math.min(frames - 1, f0 + near); f++) if (onset[f] > on) on = onset[f];
      const s0 = Math.round(t * rate) + shift;
      for (let k = 0; k < FFT_SIZE; k++) { const j = s0 + k; re[k] = j >= 0 && j < x.length ? x[j] * hann[k] : 0; im[k] = 0; }
      fft(re, im);
      let floorSum = 0;
      for (let k = 0; k < bins; k++) { mag[k] = Math.hypot(re[k], im[k]); if (k >= floorFrom && k <= floorTo) floorSum += mag[k]; }
      const noise = 1.5 * floorSum / Math.max(1, floorTo - floorFrom + 1);
      const chroma = new Float64Array(12); const bass = new Float64Array(12); const band = new Float64Array(BAND_EDGES.length - 1);
      for (let k = 1; k < bins; k++) {
        const above = mag[k] - noise;
        if (above > 0) {
          if (chromaOf[k] >= 0) chroma[chromaOf[k]] += above;
          if (k * binHz < 250) {
            const c = Math.round(12 * Math.log2(k * binHz / 440));
            bass[(((c % 12) + 12) % 12 + 21) % 12] += above;
          }
        }
        if (bandOf[k] >= 0) band[bandOf[k]] += mag[k] * mag[k];
      }
      out.push({ t, hit, tailHigh, tailMid, onset: on, chroma, bass, band });
    }
    return out;
  }

  // ---- readings and beats ----------------------------------------------------------

  function readingsOf(ticks) {
    const h = ticks.map((k) => k.hit.low + k.hit.mid);
    const snare = ticks.map((k) => ln(k.hit.mid) - ln(k.hit.low));
    const on = []; const off = []; const sOn = []; const sOff = []; const altA = []; const altB = [];
    ticks.forEach((_, i) => {
      if (i % 2 === 0) { on.push(h[i]); sOn.push(snare[i]); (i % 4 === 0 ? altA : altB).push(h[i]); } else { off.push(h[i]); sOff.push(snare[i]); }
    });
    const halfRatio = mean(on) > 0 ? mean(off) / mean(on) : 0;
    const a = mean(altA); const b = mean(altB);
    const altRatio = Math.max(a, b) > 0 ? Math.min(a, b) / Math.max(a, b) : 1;
    const readings = [{ reading: '1x', ticksPerBeat: 2, offset: 0, beatScale: 1 }];
    const twoX = halfRatio >= 0.5 && mean(sOff) > mean(sOn);
    if (twoX) readings.push({ reading: '2x', ticksPerBeat: 1, offset: 0, beatScale: 0.5 });
    const halfX = altRatio <= 0.6;
    if (halfX) readings.push({ reading: '0.5x', ticksPerBeat: 4, offset: a >= b ? 0 : 2, beatScale: 2 });
    return { readings, measures: { halfRatio: round(halfRatio, 3), altRatio: round(altRatio, 3), snareOnBeats: round(mean(sOn), 3),
      snareOnHalfBeats: round(mean(sOff), 3) }, plausible: { '1x': true, '2x': twoX, '0.5x': halfX } };
  }

  function beatsOf(ticks, r) {
    const out = [];
    for (let start = r.offset; start + r.ticksPerBeat <= ticks.length; start += r.ticksPerBeat) {
      const first = ticks[start];
      const beat = { t: first.t, hit: first.hit, onset: first.onset, tailHigh: 0, tailMid: 0,
        chroma: new Float64Array(12), bass: new Float64Array(12), band: new Float64Array(BAND_EDGES.length - 1) };
      for (let k = start; k < start + r.ticksPerBeat; k++) {
        const tk = ticks[k];
        beat.tailHigh += tk.tailHigh; beat.tailMid += tk.tailMid;
        for (let c = 0; c < 12; c++) { beat.chroma[c] += tk.chroma[c]; beat.bass[c] += tk.bass[c]; }
        for (let b = 0; b < beat.band.length; b++) beat.band[b] += tk.band[b];
      }
      beat.offOnset = r.ticksPerBeat >= 2 ? ticks[start + r.ticksPerBeat / 2].onset : first.onset / 2;
      out.push(beat);
    }
    return out;
  }

  function repetition(beats, L) {
    let s = 0; let n = 0;
    for (let j = 0; j + L < beats.length; j++) {
      const a = beats[j].hit; const b = beats[j + L].hit;
      s += Math.abs(ln(a.low) - ln(b.low)) + Math.abs(ln(a.mid) - ln(b.mid)) + Math.abs(ln(a.high) - ln(b.high));
      n++;
    }
    return n ? -s / n : 0;
  }

  // Local z-scores over 32 beats.
  function zScores(values) {
    const n = values.length;
    const out = new Float64Array(n);
    const half = Z_WINDOW / 2;
    for (let j = 0; j < n; j++) {
      const a = Math.max(0, j - half); const b = Math.min(n, j + half);
      let s = 0; let s2 = 0;
      for (let k = a; k < b; k++) { s += values[k]; s2 += values[k] * values[k]; }
      const m = s / (b - a);
      const sd = Math.sqrt(Math.max(0, s2 / (b - a) - m * m));
      out[j] = sd > 1e-9 ? (values[j] - m) / sd : 0;
    }
    return out;
  }

  // The three change measures of one feature: against the previous beat (C),
  // the peaks of the M-after against M-before novelty (P) and the rise of the
  // distance to the same beat a bar earlier (L).
  function changeMeasures(vecs, M) {
    const n = vecs.length;
    const C = new Float64Array(n); const N = new Float64Array(n); const D = new Float64Array(n);
    const dim = vecs[0] ? vecs[0].length : 0;
    for (let j = 1; j < n; j++) C[j] = l1(vecs[j], vecs[j - 1]);
    for (let j = M; j + M <= n; j++) {
      const after = new Float64Array(dim); const before = new Float64Array(dim);
      for (let k = 0; k < M; k++) for (let d = 0; d < dim; d++) { after[d] += vecs[j + k][d] / M; before[d] += vecs[j - M + k][d] / M; }
      N[j] = l1(after, before);
    }
    const P = new Float64Array(n);
    for (let j = 1; j + 1 < n; j++) if (N[j] > N[j - 1] && N[j] > N[j + 1]) P[j] = N[j];
    for (let j = M; j < n; j++) D[j] = l1(vecs[j], vecs[j - M]);
    const L = new Float64Array(n);
    for (let j = M + 1; j < n; j++) L[j] = Math.max(0, D[j] - D[j - 1]);
    return { C, P, L };
  }

  function measurementsFor(beats, M) {
    const n = beats.length;
    const norm = (v) => { const s = v.reduce((a, b) => a + b, 0); return s > 0 ? v.map((x) => x / s) : v.slice(); };
    const harm = beats.map((b) => norm(Array.from(b.chroma)));
    const bass = beats.map((b) => norm(Array.from(b.bass)));
    const shape = beats.map((b) => Array.from(b.band, ln));
    const crash = beats.map((b) => ln(b.tailHigh) - ln(b.tailMid));
    const h = changeMeasures(harm, M); const bs = changeMeasures(bass, M); const sh = changeMeasures(shape, M);
    const crashC = new Float64Array(n); const crashD = new Float64Array(n); const crashL = new Float64Array(n);
    for (let j = 1; j < n; j++) crashC[j] = Math.max(0, crash[j] - crash[j - 1]);
    for (let j = M; j < n; j++) crashD[j] = Math.abs(crash[j] - crash[j - M]);
    for (let j = M + 1; j < n; j++) crashL[j] = Math.max(0, crashD[j] - crashD[j - 1]);
    const raw = {
      kick: beats.map((b) => ln(b.hit.low)), snare: beats.map((b) => ln(b.hit.mid) - ln(b.hit.low)),
      harmC: h.C, harmP: h.P, harmL: h.L, bassC: bs.C, bassP: bs.P, bassL: bs.L, shapeC: sh.C, shapeP: sh.P, shapeL: sh.L, crashC, crashL,
    };
    const z = {};
    for (const m of MEASUREMENTS) z[m] = zScores(Array.from(raw[m]));
    const strength = zScores(beats.map((b) => b.onset - b.offOnset));
    // Beat quality: the onset's strength, smoothed over a bar either side;
    // nearly silent beats count for nothing.
    const level = beats.map((b) => b.hit.low + b.hit.mid + b.hit.high);
    const sorted = level.slice().sort((a, b) => a - b);
    const p75 = sorted[Math.floor(0.75 * (sorted.length - 1))] || 0;
    const q0 = Array.from(strength, (v) => clamp(0.35 + 0.25 * v, 0.1, 1));
    const quality = new Float64Array(n);
    for (let j = 0; j < n; j++) {
      let s = 0; let c = 0;
      for (let k = Math.max(0, j - M); k <= Math.min(n - 1, j + M); k++) { s += q0[k]; c++; }
      quality[j] = level[j] < 0.01 * p75 ? 0 : s / c;
    }
    return { z, quality };
  }

  // ---- decoding the bar positions ----------------------------------------------------

  function evidenceOf(meas, M, profile) {
    const n = meas.quality.length;
    const ev = [];
    for (let j = 0; j < n; j++) {
      const row = new Float64Array(M);
      for (let p = 0; p < M; p++) {
        let s = 0;
        for (const m of MEASUREMENTS) s += profile[m][p] * meas.z[m][j];
        row[p] = s * meas.quality[j];
      }
      ev.push(row);
    }
    return ev;
  }

  function viterbi(ev, M) {
    const n = ev.length;
    const stay = Math.log(1 - 0.000001);
    let score = Float64Array.from(ev[0]);
    const back = [];
    for (let j = 1; j < n; j++) {
      const next = new Float64Array(M); const from = new Int8Array(M);
      for (let p = 0; p < M; p++) {
        let best = -Infinity; let arg = 0;
        for (let q = 0; q < M; q++) {
          const v = score[q] + ((q + 1) % M === p ? stay : -REANCHOR_COST);
          if (v > best) { best = v; arg = q; }
        }
        next[p] = best + ev[j][p];
        from[p] = arg;
      }
      back.push(from);
      score = next;
    }
    let p = 0;
    for (let q = 1; q < M; q++) if (score[q] > score[p]) p = q;
    const path = new Int8Array(n);
    path[n - 1] = p;
    for (let j = n - 1; j > 0; j--) { p = back[j - 1][p]; path[j - 1] = p; }
    return path;
  }

  // How much better the path explains the song than its best rival shift,
  // chunk by chunk.
  function pathConfidence(ev, path, quality, M) {
    const n = ev.length;
    const size = Math.max(2 * M, Math.floor(n / CHUNKS));
    const total = new Float64Array(M);
    for (let j = 0; j < n; j++) for (let s = 0; s < M; s++) total[s] += ev[j][(path[j] + s) % M];
    let rival = 1;
    for (let s = 2; s < M; s++) if (total[s] > total[rival]) rival = s;
    const d = [];
    for (let from = 0; from < n; from += size) {
      let pe = 0; let re = 0; let q = 0;
      for (let j = from; j < Math.min(n, from + size); j++) { pe += ev[j][path[j]]; re += ev[j][(path[j] + rival) % M]; q += quality[j]; }
      if (q >= 1) d.push((pe - re) / q);
    }
    if (d.length < 3) return { confidence: 0, t: 0, agree: 0, chunks: d.length, rival };
    const m = mean(d);
    const sd = Math.sqrt(d.reduce((s, v) => s + (v - m) ** 2, 0) / d.length);
    const t = sd > 1e-12 ? m / (sd / Math.sqrt(d.length)) : (m > 0 ? 1e6 : 0);
    const agree = d.filter((v) => v > 0).length / d.length;
    const confidence = clamp((t - 2) / 4 * clamp((agree - 0.5) * 2.5, 0, 1), 0, 1);
    return { confidence, t, agree, chunks: d.length, rival, phaseTotals: Array.from(total, (v) => round(v, 3)) };
  }

  // Stretches of one bar phase; short or same-phase stretches join the one before.
  function sections(path, M) {
    const raw = [];
    for (let j = 0; j < path.length; j++) {
      const phase = ((j - path[j]) % M + M) % M;
      const last = raw[raw.length - 1];
      if (last && last.phase === phase) last.beats++; else raw.push({ fromBeat: j, beats: 1, phase });
    }
    const out = [];
    for (const s of raw) {
      const last = out[out.length - 1];
      if (last && (s.beats < 4 * M || s.phase === last.phase)) last.beats += s.beats; else out.push({ ...s });
    }
    return out;
  }

  function analyzeRhythm(buf, grid, opts) {
    try {
      if (!buf || !finite(buf.sampleRate) || !(buf.length > 0) || typeof buf.getChannelData !== 'function') return null;
      const bpm = grid && grid.bpm;
      if (!finite(bpm) || bpm < 30 || bpm > 300) return null;
      const profiles = (opts && opts.profiles) || PROFILES;
      const gridBeat = 60 / bpm;
      const tick = gridBeat / 2;
      const fb = finite(grid.firstBeatSeconds) ? grid.firstBeatSeconds : 0;
      const start = ((fb % gridBeat) + gridBeat) % gridBeat;
      const { x, rate } = monoOf(buf);
      const duration = x.length / rate;
      const count = Math.floor((duration - start) / tick) - 1;
      if (count < 32) return null;
      const bands = bandFrames(x, rate);
      const ticks = tickFeatures(x, rate, bands, start, tick, count, gridBeat);
      const { readings, measures, plausible } = readingsOf(ticks);
      const candidates = [];
      let beatCount = 0;
      for (const r of readings) {
        const realBeat = gridBeat * r.beatScale;
        if (realBeat < 0.2 || realBeat > 2.2) continue;
        const beats = beatsOf(ticks, r);
        if (beats.length < 48) continue;
        const rep3 = repetition(beats, 3) + repetition(beats, 6);
        const rep4 = repetition(beats, 4) + repetition(beats, 8);
        for (const M of [3, 4]) {
          const meas = measurementsFor(beats, M);
          const ev = evidenceOf(meas, M, profiles[M]);
          const path = viterbi(ev, M);
          const conf = pathConfidence(ev, path, meas.quality, M);
          const repDiff = M === 4 ? rep4 - rep3 : rep3 - rep4;
          const score = conf.confidence + 0.5 * clamp(repDiff, -1, 1) + (M === 4 ? 0.15 : 0) + (r.reading === '1x' ? 0.1 : 0);
          candidates.push({ r, M, realBeat, beats, meas, path, conf, rep3, rep4, score });
          beatCount = Math.max(beatCount, beats.length);
        }
      }
      if (!candidates.length) return null;
      const admissible = (c) => c.M === 4 || c.rep3 > c.rep4;
      candidates.sort((a, b) => b.score - a.score);
      candidates.sort((a, b) => (admissible(b) ? 1 : 0) - (admissible(a) ? 1 : 0));
      const keyOf = (c) => c.r.reading + '/' + c.r.offset;
      const heads = [];
      for (const c of candidates) if (!heads.some((h) => keyOf(h) === keyOf(c))) heads.push(c);
      const sure = heads.filter((c) => c.conf.confidence >= 0.5 && admissible(c));
      let chosen;
      if (sure.length) {
        const tMax = Math.max(...sure.map((c) => c.conf.t));
        chosen = sure.filter((c) => c.conf.t >= 0.6 * tMax)
          .sort((a, b) => (b.M * b.realBeat - a.M * a.realBeat) || (b.conf.t - a.conf.t))[0];
      } else {
        chosen = candidates.find((c) => c.r.reading === '1x' && c.M === 4) || candidates[0];
      }
      const other = candidates.find((c) => keyOf(c) === keyOf(chosen) && c.M !== chosen.M);
      const meterConfidence = other ? clamp(2 * (chosen.score - other.score), 0, 1) : 0.5;
      const { M, beats, path, realBeat } = chosen;
      const bar = M * realBeat;
      const backToFirstBar = (t) => t - Math.floor(t / bar + 1e-9) * bar;
      const secs = sections(path, M);
      const longest = secs.reduce((a, b) => (b.beats > a.beats ? b : a));
      const oneOf = (s) => { for (let j = s.fromBeat; j < s.fromBeat + s.beats; j++) if (((j - s.phase) % M + M) % M === 0) return beats[j].t; return beats[s.fromBeat].t; };
      const downbeatSeconds = backToFirstBar(oneOf(longest));
      const barMap = secs.length > 1 ? secs.map((s) => ({ fromSeconds: beats[s.fromBeat].t, downbeatSeconds: oneOf(s) })) : [];
      const downbeatConfidence = round(chosen.conf.confidence, 2);
      let kickBeatSeconds = null; let kickConfidence = 0;
      if (M % 2 === 0) {
        const { z, quality } = chosen.meas;
        const parity = (from, to) => {
          const acc = [[0, 0], [0, 0]];
          for (let j = from; j < to; j++) { acc[j % 2][0] += quality[j] * (z.kick[j] - z.snare[j]); acc[j % 2][1] += quality[j]; }
          return (acc[0][1] ? acc[0][0] / acc[0][1] : 0) - (acc[1][1] ? acc[1][0] / acc[1][1] : 0);
        };
        const score = parity(0, beats.length);
        const size = Math.floor(beats.length / CHUNKS);
        let agree = 0;
        for (let c = 0; c < CHUNKS && size > 0; c++) if (Math.sign(parity(c * size, (c + 1) * size)) === Math.sign(score) && score !== 0) agree++;
        kickConfidence = round(clamp(Math.min(1, Math.abs(score) / 0.8) * Math.max(0, (agree - 4) / 4), 0, 1), 2);
        const span = 2 * realBeat;
        const kick = downbeatConfidence >= 0.5 ? downbeatSeconds : beats[score >= 0 ? 0 : 1].t;
        kickBeatSeconds = kick - Math.floor(kick / span + 1e-9) * span;
      }
      const beatConfidence = round(clamp(mean(Array.from(chosen.meas.quality)), 0, 1), 3);
      const t = chosen.conf.t;
      return {
        version: VERSION, reading: chosen.r.reading, beatsPerBar: M, barGridBeats: round(M * realBeat / gridBeat, 6),
        meterConfidence: round(meterConfidence, 2), downbeatSeconds, downbeatConfidence, barMap, kickBeatSeconds, kickConfidence, beatConfidence,
        debug: {
          candidates: candidates.map((c) => ({ reading: c.r.reading, offset: c.r.offset, meter: c.M, confidence: round(c.conf.confidence, 3),
            t: round(c.conf.t, 2), agree: round(c.conf.agree, 2), phaseTotals: c.conf.phaseTotals, rivalShift: c.conf.rival,
            rep3: round(c.rep3, 3), rep4: round(c.rep4, 3), score: round(c.score, 3) })),
          sections: secs, beats: beatCount, readings: measures, plausible,
          why: chosen.r.reading + ' reading, ' + M + '/4: bar beats the next-best shift by t=' + (finite(t) ? t.toFixed(1) : String(t))
            + ' over ' + chosen.conf.chunks + ' stretches (' + Math.round(chosen.conf.agree * 100) + '% agree)',
        },
      };
    } catch (_) {
      return null;
    }
  }

  root.VantzRhythm = Object.freeze({ VERSION, PROFILES, MEASUREMENTS, analyzeRhythm, _internal: { fft } });
})(typeof self !== 'undefined' ? self : (typeof window !== 'undefined' ? window : globalThis));
