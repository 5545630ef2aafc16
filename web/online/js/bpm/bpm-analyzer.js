// The one tempo and first-beat analyzer of the front end, on the page and in
// the analysis worker alike, so a song shows the same tempo everywhere: a
// structural analysis over a few windows (onset envelope, autocorrelation,
// comb and pulse scores, octave arbitration, drift check), an optional second
// opinion from the beat-detector library, and a whole-song grid fit that pins
// tempo and beat to about a millisecond. Works on decoded audio only: anything
// with sampleRate, length, numberOfChannels and getChannelData. Every entry
// point answers null on failure; callers keep what they had.
(function (root) {
  'use strict';

  const ALGORITHM_VERSION = 'bpm-v4-gridfit-1';
  const DEFAULT_MIN_BPM = 55;
  const DEFAULT_MAX_BPM = 200;
  const ABS_MIN_BPM = 30;
  const ABS_MAX_BPM = 300;
  const LEGACY_MIN_BPM = 60;
  const LEGACY_MAX_BPM = 180;
  const FEATURE_RATE = 11025;
  // The confidence of a tempo read off a song with no attacks at all.
  const NO_BEAT_CONFIDENCE = 0.1;
  // A beat's pulse stands well above the mean onset in a window that holds
  // it (0.8 and more in the clearest window of every song of the realistic
  // set); noise stays under 0.5 and speech near 0.6.
  const MIN_PULSE = 0.7;
  // A structural result at least this confident is not overruled by the
  // beat detector's guess.
  const SURE_CONFIDENCE = 0.5;

  const finite = (v) => typeof v === 'number' && Number.isFinite(v);
  const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
  const round = (v, places) => { const f = 10 ** places; return Math.round(v * f) / f; };
  const mean = (a) => { let s = 0; for (let i = 0; i < a.length; i++) s += a[i]; return a.length ? s / a.length : 0; };
  function median(values) {
    if (!values.length) return 0;
    const s = Array.from(values).sort((a, b) => a - b);
    return s[Math.floor(s.length / 2)];
  }
  const onePole = (f, rate) => Math.exp(-2 * Math.PI * f / rate);
  const log = (msg) => { try { console.warn(msg); } catch (_) { /* no console */ } };

  function isAudio(buf) {
    return !!buf && finite(buf.sampleRate) && buf.sampleRate > 0 && finite(buf.length) && buf.length > 0
      && finite(buf.numberOfChannels) && buf.numberOfChannels > 0 && typeof buf.getChannelData === 'function';
  }
  const durationOf = (buf) => buf.length / buf.sampleRate;

  // Folds a tempo into [lo, hi] by doubling or halving.
  function fold(bpm, lo, hi) {
    if (!finite(bpm) || bpm <= 0) return null;
    let b = bpm;
    for (let i = 0; i < 16 && b < lo; i++) b *= 2;
    for (let i = 0; i < 16 && b > hi; i++) b /= 2;
    return b >= lo && b <= hi ? b : null;
  }

  // ---- signal preparation -------------------------------------------------

  // Mono at about 11025 Hz, DC removed, a quiet song lifted to a 0.92 peak
  // (near-silence is never boosted). Kept per buffer: every pass uses it.
  const prepared = typeof WeakMap === 'function' ? new WeakMap() : null;
  function prepare(buf) {
    const hit = prepared && prepared.get(buf);
    if (hit) return hit;
    const factor = Math.max(1, Math.round(buf.sampleRate / FEATURE_RATE));
    const n = Math.floor(buf.length / factor);
    const x = new Float32Array(n);
    const l = buf.getChannelData(0);
    const r = buf.numberOfChannels > 1 ? buf.getChannelData(1) : l;
    let sum = 0;
    for (let i = 0; i < n; i++) {
      let s = 0;
      const from = i * factor;
      for (let k = 0; k < factor; k++) s += l[from + k] + r[from + k];
      x[i] = s / (2 * factor);
      sum += x[i];
    }
    const dc = n ? sum / n : 0;
    let peak = 0;
    if (Math.abs(dc) > 1e-6) for (let i = 0; i < n; i++) x[i] -= dc;
    for (let i = 0; i < n; i++) { const a = Math.abs(x[i]); if (a > peak) peak = a; }
    if (peak > 0.0001 && peak < 0.9) { const g = 0.92 / peak; for (let i = 0; i < n; i++) x[i] *= g; }
    const rate = buf.sampleRate / factor;
    const out = { x, rate, duration: n / rate, lead: leadingContent(x, rate) };
    if (prepared) prepared.set(buf, out);
    return out;
  }

  // Where the music starts: the first 10 ms hop of the first 20 s with any
  // energy, less a quarter second.
  function leadingContent(x, rate) {
    const hop = Math.max(64, Math.round(0.01 * rate));
    const end = Math.min(x.length, Math.round(20 * rate));
    for (let at = 0; at + hop <= end; at += hop) {
      let e = 0;
      for (let i = at; i < at + hop; i++) e += x[i] * x[i];
      if (e / hop > 1e-6) return Math.max(0, at / rate - 0.25);
    }
    return 0;
  }

  // ---- one window -----------------------------------------------------------

  function tempoPrior(bpm, centre) {
    const d = (Math.log(bpm) - Math.log(centre || 118)) / 3.2;
    return Math.pow(Math.exp(-0.5 * d * d), 0.25);
  }

  function bandOnsets(x, from, to, rate) {
    const n = to - from;
    const hop = Math.max(8, Math.floor(rate / 200));
    const frame = 4 * hop;
    const steps = n >= frame ? Math.floor((n - frame) / hop) + 1 : 0;
    if (steps < 64) return null;
    const bands = [[30, 150, 0.55], [180, 2000, 0.3], [2000, 0, 0.15]];
    const sq = bands.map(() => new Float32Array(n));
    let rms = 0;
    // One-pole high-pass then low-pass per band.
    bands.forEach(([hp, lp], b) => {
      const ah = onePole(hp, rate);
      const al = lp ? onePole(lp, rate) : 0;
      let low = 0; let y = 0;
      const out = sq[b];
      for (let i = 0; i < n; i++) {
        const v = x[from + i];
        low = (1 - ah) * v + ah * low;
        const h = v - low;
        y = lp ? (1 - al) * h + al * y : h;
        out[i] = y * y;
      }
    });
    for (let i = 0; i < n; i++) rms += x[from + i] * x[from + i];
    rms = Math.sqrt(rms / n);
    const env = new Float32Array(steps);
    // The low and mid bands' own rises, unscaled, tell a kick from a snare.
    const rises = [];
    bands.forEach(([, , w], b) => {
      const e = new Float32Array(steps);
      const s = sq[b];
      for (let k = 0; k < steps; k++) {
        let acc = 0;
        const at = k * hop;
        for (let i = at; i < at + frame; i++) acc += s[i];
        e[k] = acc;
      }
      const rise = new Float32Array(steps);
      let max = 0;
      for (let k = 1; k < steps; k++) { rise[k] = Math.max(0, e[k] - e[k - 1]); if (rise[k] > max) max = rise[k]; }
      if (max > 0) for (let k = 0; k < steps; k++) env[k] += w * rise[k] / max;
      rises.push(rise);
    });
    // A local floor, and lone spikes damped.
    const radius = Math.max(8, Math.floor(steps / 40));
    const prefix = new Float64Array(steps + 1);
    for (let k = 0; k < steps; k++) prefix[k + 1] = prefix[k] + env[k];
    const floored = new Float32Array(steps);
    let max = 0;
    for (let k = 0; k < steps; k++) {
      const a = Math.max(0, k - radius);
      const b = Math.min(steps, k + radius + 1);
      const v = Math.max(0, env[k] - 0.6 * (prefix[b] - prefix[a]) / (b - a));
      floored[k] = v;
      if (v > max) max = v;
    }
    if (max > 0) for (let k = 0; k < steps; k++) floored[k] /= max;
    const out = Float32Array.from(floored);
    for (let k = 0; k < steps; k++) {
      if (floored[k] < 0.35) continue;
      let neighbour = false;
      for (let j = k - 2; j <= k + 2; j++) if (j !== k && j >= 0 && j < steps && floored[j] > 0.2) neighbour = true;
      if (!neighbour) out[k] = floored[k] * 0.15;
    }
    return { env: out, hop, rate, steps, rms, envRate: rate / hop, lowRise: rises[0], midRise: rises[1] };
  }

  // The structural tempo of one window.
  function analyzeWindow(x, rate, startSec, lengthSec, opts) {
    const minBpm = opts.minBpm; const maxBpm = opts.maxBpm;
    const from = Math.max(0, Math.round(startSec * rate));
    const to = Math.min(x.length, from + Math.round(lengthSec * rate));
    if ((to - from) / rate < 4) return null;
    const o = bandOnsets(x, from, to, rate);
    if (!o) return null;
    const { env, steps, envRate } = o;
    const minLag = Math.max(2, Math.floor(envRate * 60 / maxBpm));
    const maxLag = Math.ceil(envRate * 60 / minBpm);
    const acTop = Math.min(4 * maxLag + 2, Math.floor(steps / 2));
    if (acTop <= minLag + 2) return null;
    const ac = new Float32Array(acTop + 1);
    for (let L = 1; L <= acTop; L++) {
      let s = 0;
      for (let i = 0; i + L < steps; i++) s += env[i] * env[i + L];
      ac[L] = s / (steps - L);
    }
    const acAt = (lag) => {
      if (lag < 1 || lag > acTop) return null;
      const i = Math.floor(lag);
      const f = lag - i;
      return i + 1 <= acTop ? ac[i] * (1 - f) + ac[i + 1] * f : ac[i];
    };
    const comb = (lag) => {
      let s = 0; let w = 0;
      [1, 0.9, 0.7, 0.5].forEach((weight, m) => { const v = acAt(lag * (m + 1)); if (v !== null) { s += weight * v; w += weight; } });
      return w ? s / w : 0;
    };
    const prior = (bpm) => tempoPrior(bpm, opts.tempoPriorCenter);
    const lagOf = (bpm) => envRate * 60 / bpm;
    const meanOnset = mean(env);
    const pulse = (bpm) => {
      const L = Math.max(2, lagOf(bpm));
      const beats = Math.min(64, Math.floor(steps / L));
      if (beats < 4) return 0;
      const phases = Math.max(4, Math.floor(L));
      let best = 0;
      for (let p = 0; p < phases; p++) {
        const start = p * L / phases;
        let s = 0;
        for (let k = 0; k < beats; k++) { const i = Math.round(start + k * L); if (i < steps) s += env[i]; }
        if (s / beats > best) best = s / beats;
      }
      return best;
    };
    const octaveScore = (bpm) => {
      if (!finite(bpm) || bpm <= 0) return -Infinity;
      const lag = lagOf(bpm);
      if (lag < minLag - 0.5 || lag > maxLag + 0.5) return -Infinity;
      return comb(lag) * (0.25 + pulse(bpm)) * prior(bpm);
    };
    // What strikes the beats of a tempo and the points half way between them
    // (the beats of its double): a strike is an onset of at least 0.3 of the
    // strong ones (the upper quartile); its kick is how much of its rise lies
    // in the low band rather than the mid band, summed over the strikes.
    const octaveEvidence = (bpm) => {
      const L = lagOf(bpm);
      const near = (at) => {
        let best = 0; let bestAt = -1;
        for (let i = Math.max(0, Math.round(at) - 2); i <= Math.min(steps - 1, Math.round(at) + 2); i++) if (env[i] > best) { best = env[i]; bestAt = i; }
        return { v: best, at: bestAt };
      };
      // The phase is the double's own: the half-beat grid that meets the
      // most onset, split into the reading's beats (the stronger half) and
      // the points between.
      const half = L / 2;
      const phases = Math.max(4, Math.floor(half));
      let phase = 0; let bestSum = -1;
      for (let p = 0; p < phases; p++) {
        let s = 0;
        for (let i = p * half / phases; i < steps; i += half) s += env[Math.round(i)] || 0;
        if (s > bestSum) { bestSum = s; phase = p * half / phases; }
      }
      let beats = []; let mids = []; const quarters = [];
      for (let k = 0; phase + (k + 0.75) * L < steps - 2; k++) {
        beats.push(near(phase + k * L)); mids.push(near(phase + (k + 0.5) * L));
        quarters.push(near(phase + (k + 0.25) * L), near(phase + (k + 0.75) * L));
      }
      const sumOf = (set) => set.reduce((a, x) => a + x.v, 0);
      if (sumOf(mids) > sumOf(beats)) [beats, mids] = [mids, beats];
      const level = (set) => (set.length ? sumOf(set) / set.length : 0);
      const sorted = beats.concat(mids).map((x) => x.v).sort((a, b) => a - b);
      const ref = sorted.length ? sorted[Math.floor(sorted.length * 0.75)] : 0;
      const kickOf = (at) => {
        let lo = 0; let mi = 0;
        for (let i = Math.max(0, at - 2); i <= Math.min(steps - 1, at + 2); i++) { lo = Math.max(lo, o.lowRise[i]); mi = Math.max(mi, o.midRise[i]); }
        return lo + mi > 0 ? lo / (lo + mi) : 0.5;
      };
      const tally = (set) => {
        const t = { n: set.length, struck: 0, kick: 0 };
        if (!(ref > 0)) return t;
        for (const x of set) {
          if (x.v >= 0.3 * ref) { t.struck++; t.kick += kickOf(x.at); }
        }
        return t;
      };
      return { beats: tally(beats), mids: tally(mids), levels: { beats: level(beats), mids: level(mids), quarters: level(quarters) } };
    };
    // Inter-onset candidate: the fullest 0.5 BPM bucket of peak gaps.
    let ioi = null;
    {
      const peaks = [];
      for (let i = 1; i + 1 < steps; i++) if (env[i] > 0.4 && env[i] >= env[i - 1] && env[i] > env[i + 1]) peaks.push(i);
      const counts = new Map();
      let bestCount = 0;
      for (let k = 1; k < peaks.length; k++) {
        const b = fold(60 * envRate / (peaks[k] - peaks[k - 1]), minBpm, maxBpm);
        if (b === null) continue;
        const key = Math.round(b * 2) / 2;
        const c = (counts.get(key) || 0) + 1;
        counts.set(key, c);
        if (c > bestCount) { bestCount = c; ioi = key; }
      }
    }
    // Best lag by comb score, parabola-refined.
    let bestLag = minLag; let bestScore = -Infinity;
    const lagScore = (L) => comb(L) * prior(60 * envRate / L);
    for (let L = minLag; L <= maxLag; L++) { const s = lagScore(L); if (s > bestScore) { bestScore = s; bestLag = L; } }
    let lag = bestLag;
    if (bestLag > minLag && bestLag < maxLag) {
      const a = lagScore(bestLag - 1); const b = bestScore; const c = lagScore(bestLag + 1);
      const den = a - 2 * b + c;
      if (den < 0) { const shift = 0.5 * (a - c) / den; if (Math.abs(shift) < 1) lag = bestLag + shift; }
    }
    const raw = fold(60 * envRate / lag, minBpm, maxBpm);
    if (raw === null) return null;
    let bpm = raw; let score = octaveScore(raw);
    const tries = [raw / 2, raw * 2, raw * 2 / 3, raw * 3 / 2];
    if (ioi) tries.push(ioi, ioi / 2, ioi * 2);
    for (const c of tries) {
      if (c < minBpm || c > maxBpm) continue;
      const s = octaveScore(c);
      if (s > 1.02 * score) { bpm = c; score = s; }
    }
    bpm = round(bpm, 2);
    // Phase anchor: the phase whose beats carry the most onset.
    const beatSteps = lagOf(bpm);
    const phases = Math.max(8, Math.floor(beatSteps));
    const nb = Math.max(1, Math.floor(Math.min(48, steps / beatSteps)));
    let bestPhase = 0; let bestSum = -1;
    for (let p = 0; p < phases; p++) {
      const at = p * beatSteps / phases;
      let s = 0;
      for (let k = 0; k < nb; k++) { const i = Math.round(at + k * beatSteps); if (i < steps) s += env[i]; }
      if (s > bestSum) { bestSum = s; bestPhase = at; }
    }
    const p = pulse(bpm);
    return {
      startSec: from / rate, bpm, rawBpm: round(raw, 2), ioi, score, confidence: clamp((p - meanOnset) / (p + meanOnset || 1), 0, 1),
      rms: o.rms, anchor: from / rate + bestPhase * o.hop / rate, octaveScore, octaveEvidence, env, hop: o.hop, rate, steps, lowRise: o.lowRise, midRise: o.midRise,
    };
  }

  // ---- windows and aggregation ----------------------------------------------

  function rangeOf(opts) {
    const o = opts || {};
    const minBpm = finite(o.minBpm) ? clamp(o.minBpm, ABS_MIN_BPM, ABS_MAX_BPM) : DEFAULT_MIN_BPM;
    const maxBpm = finite(o.maxBpm) ? clamp(o.maxBpm, minBpm + 1, ABS_MAX_BPM) : DEFAULT_MAX_BPM;
    return { minBpm, maxBpm, tempoPriorCenter: finite(o.tempoPriorCenter) ? o.tempoPriorCenter : 118 };
  }

  function windowStarts(p) {
    const { duration, lead } = p;
    const W = clamp(duration / 3, 15, 25);
    const fit = (s) => clamp(s, 0, Math.max(0, duration - W));
    const starts = [lead, Math.max(lead + 5, 20), duration / 2 - W / 2, 0.78 * duration - W / 2].map(fit);
    if (Math.floor(duration) > Math.ceil(W)) {
      // The loudest W-second span of the per-second RMS profile.
      const secs = Math.floor(duration);
      const rms = new Float64Array(secs);
      const per = Math.floor(p.rate);
      for (let s = 0; s < secs; s++) {
        let e = 0;
        for (let i = s * per; i < (s + 1) * per && i < p.x.length; i++) e += p.x[i] * p.x[i];
        rms[s] = Math.sqrt(e / per);
      }
      const w = Math.ceil(W);
      let best = 0; let bestAt = 0; let run = 0;
      for (let s = 0; s < secs; s++) {
        run += rms[s];
        if (s >= w) run -= rms[s - w];
        if (s >= w - 1 && run > best) { best = run; bestAt = s - w + 1; }
      }
      starts.push(fit(bestAt));
    }
    starts.sort((a, b) => a - b);
    const kept = [];
    for (const s of starts) if (!kept.length || s - kept[kept.length - 1] >= W / 2) kept.push(s);
    return { starts: kept, W };
  }

  // The drift check: how far the strongest onset near each predicted beat lies.
  function validateBeatGrid(windows, bpm, anchorSeconds) {
    const beat = 60 / bpm;
    let total = 0; let on = 0; let sum = 0; let max = 0;
    const means = [];
    for (const w of windows) {
      const beatSteps = beat * w.rate / w.hop;
      const tol = Math.max(2, Math.round(0.15 * beatSteps));
      const winEnd = w.startSec + w.steps * w.hop / w.rate;
      let k = Math.ceil((w.startSec - anchorSeconds) / beat);
      let wsum = 0; let wn = 0;
      for (let t = anchorSeconds + k * beat; t < winEnd; k++, t = anchorSeconds + k * beat) {
        const at = (t - w.startSec) * w.rate / w.hop;
        if (at < 0) continue;
        total++;
        let best = 0; let bestAt = at;
        for (let i = Math.max(0, Math.round(at) - tol); i <= Math.min(w.steps - 1, Math.round(at) + tol); i++) {
          if (w.env[i] > best) { best = w.env[i]; bestAt = i; }
        }
        if (best > 0.3) {
          const off = (bestAt - at) * w.hop / w.rate;
          on++; sum += Math.abs(off); max = Math.max(max, Math.abs(off)); wsum += off; wn++;
        }
      }
      means.push(wn ? wsum / wn : 0);
    }
    let direction = 'stable';
    if (means.length > 1) {
      const d = means[means.length - 1] - means[0];
      if (d > 0.05 * beat) direction = 'late';
      else if (d < -0.05 * beat) direction = 'early';
    }
    return { avgDriftSec: on ? round(sum / on, 4) : 0, maxDriftSec: round(max, 4), driftDirection: direction,
      onGridRatio: total ? round(on / total, 3) : 0, samples: on };
  }

  // The octave a DJ counts. The window scores cannot tell a plain beat from
  // its half (bar accents even favour the half), so a reading moves to its
  // double when that is plainly the beat: a strike on nearly every one of its
  // beats (four on the floor), or a snare on every beat of the reading with
  // kicks between them (the double's backbeat). Below the prior's central
  // octave two more grooves move: one whose points between the beats are
  // mostly struck, as kick-heavy as its beats (four on the floor at half the
  // tempo), and a half-time groove, where a line as even on the double's
  // eighths as on its off-beats (hats running at twice the backbeat) says
  // the backbeat is at half the tempo. A slow reading without any of that
  // stays: ballads, one-drops and waltzes are slow. Windows vote with
  // their weights; the double must score at least a quarter as well.
  function octaveSettler(windows, scoreBpm, range) {
    const share = (t) => (t.n ? t.struck / t.n : 0);
    const kick = (t) => (t.struck ? t.kick / t.struck : 0.5);
    const slow = range.tempoPriorCenter / Math.SQRT2;
    const votesDouble = (w, bpm) => {
      const { beats, mids, levels } = w.octaveEvidence(bpm);
      const [full, half] = share(beats) >= share(mids) ? [beats, mids] : [mids, beats];
      const everyBeat = share(beats) >= 0.7 && share(mids) >= 0.7;
      const backbeat = share(full) >= 0.9 && share(half) >= 0.4 && kick(full) < kick(half) - 0.15;
      const halfTime = bpm < slow && levels.mids >= 0.1 * levels.beats && levels.quarters >= 0.6 * levels.mids;
      const kickEveryBeat = bpm < slow && share(mids) >= 0.55 && kick(mids) >= kick(beats) - 0.05;
      return everyBeat || backbeat || halfTime || kickEveryBeat;
    };
    return (bpm) => {
      const twice = bpm * 2;
      if (!finite(bpm) || twice > range.maxBpm || !(scoreBpm(twice) >= 0.25 * scoreBpm(bpm))) return bpm;
      let yes = 0; let all = 0;
      for (const w of windows) { all += w.weight; if (votesDouble(w, bpm)) yes += w.weight; }
      return yes > all / 2 ? twice : bpm;
    };
  }

  // Where the kicks and snares fall, per window: the low and mid rises near
  // each step (within 15 ms), each against the window's loudest, times the
  // window's weight.
  function strikeLines(windows) {
    const lines = [];
    for (const w of windows) {
      let lowMax = 0; let midMax = 0;
      for (let i = 0; i < w.steps; i++) { lowMax = Math.max(lowMax, w.lowRise[i]); midMax = Math.max(midMax, w.midRise[i]); }
      if (!(lowMax > 0) || !(midMax > 0)) continue;
      const step = w.hop / w.rate;
      const reach = Math.max(1, Math.round(0.015 / step));
      const hit = new Float32Array(w.steps);
      for (let c = 0; c < w.steps; c++) {
        let lo = 0; let mi = 0;
        for (let i = Math.max(0, c - reach); i <= Math.min(w.steps - 1, c + reach); i++) { lo = Math.max(lo, w.lowRise[i]); mi = Math.max(mi, w.midRise[i]); }
        hit[c] = w.weight * (lo / lowMax + mi / midMax);
      }
      lines.push({ hit, step, start: w.startSec });
    }
    return lines;
  }

  // The phase of a tempo's beats that meets the most kicks and snares,
  // scanned in 5 ms steps from the anchor. The anchor follows every onset,
  // and the open hats, skanks and syncopated kicks of many grooves pull it
  // off the beat.
  function onBeatPhase(lines, bpm, anchor) {
    const beat = 60 / bpm;
    const strike = (phase) => {
      let sum = 0;
      for (const { hit, step, start } of lines) {
        const end = start + hit.length * step;
        for (let t = phase + Math.ceil((start - phase) / beat) * beat; t < end; t += beat) sum += hit[Math.min(hit.length - 1, Math.round((t - start) / step))];
      }
      return sum;
    };
    const n = Math.max(16, Math.round(beat / 0.005));
    let best = anchor; let bestScore = strike(anchor);
    for (let i = 1; i < n; i++) { const ph = anchor + i * beat / n; const v = strike(ph); if (v > bestScore) { bestScore = v; best = ph; } }
    return best;
  }

  // Between a reading and the tempo 3/2 or 2/3 of it, the one whose beats
  // meet the song's strongest attacks: at the wrong one a third or more of
  // them fall between its beats. The window scores alone cannot always tell
  // (a kick on the and of 2 makes a beat of one and a half), so the other
  // reading wins when a tenth more of the strongest attacks (the peaks of at
  // least half the 97th percentile of each window) fall within 6 % of a
  // beat of its grid at its best phase.
  function settleThreeTwo(lines, bpm, settleOctave, range) {
    const times = [];
    for (const { hit, step, start } of lines) {
      const sorted = Array.from(hit).sort((a, b) => a - b);
      const ref = sorted[Math.floor(sorted.length * 0.97)];
      if (!(ref > 0)) continue;
      for (let i = 1; i + 1 < hit.length; i++) if (hit[i] >= 0.5 * ref && hit[i] >= hit[i - 1] && hit[i] > hit[i + 1]) times.push(start + i * step);
    }
    if (times.length < 8) return bpm;
    const onBeats = (b) => {
      const beat = 60 / b;
      let best = 0;
      for (let k = 0; k < 50; k++) {
        const phase = k * beat / 50;
        let n = 0;
        for (const t of times) { const e = ((t - phase) % beat + beat) % beat; if (Math.min(e, beat - e) <= 0.06 * beat) n++; }
        best = Math.max(best, n / times.length);
      }
      return best;
    };
    const own = onBeats(bpm);
    for (const other of [bpm * 1.5, bpm / 1.5]) {
      if (other >= range.minBpm && other <= range.maxBpm && onBeats(other) > own + 0.1) return settleOctave(other);
    }
    return bpm;
  }

  // How far the loudest attacks rise above the song's own level: the energy
  // of 40 ms against the 40 ms before, the mean of the largest 5 % of rises
  // over the mean energy. Any beat puts this above 1; a steady tone, in whose
  // windows the onset envelope still finds a ripple to count, stays near 0.
  function attackDepth(p) {
    const hop = Math.max(1, Math.round(0.01 * p.rate));
    const span = 4 * hop;
    const x = p.x;
    const n = Math.floor((x.length - span) / hop);
    if (n <= 4) return 0;
    const prefix = new Float64Array(x.length + 1);
    for (let i = 0; i < x.length; i++) prefix[i + 1] = prefix[i] + x[i] * x[i];
    const e = (k) => prefix[k * hop + span] - prefix[k * hop];
    const rises = [];
    let total = 0;
    for (let k = 0; k < n; k++) { total += e(k); if (k >= 4) rises.push(Math.max(0, e(k) - e(k - 4))); }
    rises.sort((a, c) => a - c);
    const top = rises.slice(Math.floor(rises.length * 0.95));
    return total > 0 ? mean(top) / (total / n) : 0;
  }

  function analyzeTempoMultiWindow(audioBuffer, opts) {
    try {
      if (!isAudio(audioBuffer) || durationOf(audioBuffer) < 4) return null;
      const range = rangeOf(opts);
      const p = prepare(audioBuffer);
      const { starts, W } = windowStarts(p);
      const windows = starts.map((s) => analyzeWindow(p.x, p.rate, s, Math.min(W, p.duration - s), range)).filter(Boolean);
      if (!windows.length) return null;
      const medRms = median(windows.map((w) => w.rms));
      for (const w of windows) w.weight = (0.3 + 0.7 * w.confidence) * (medRms > 0 ? clamp(w.rms / (1.5 * medRms), 0.15, 1.2) : 0.5);
      const pool = [];
      const add = (b) => { if (finite(b) && b >= range.minBpm && b <= range.maxBpm && !pool.some((q) => Math.abs(q - b) / q < 0.02)) pool.push(b); };
      for (const w of windows) {
        for (const b of [w.bpm, w.bpm / 2, w.bpm * 2, w.bpm * 2 / 3, w.bpm * 3 / 2]) add(b);
        if (w.ioi) for (const b of [w.ioi, w.ioi / 2, w.ioi * 2]) add(b);
      }
      const weightSum = windows.reduce((s, w) => s + w.weight, 0) || 1;
      const scoreBpm = (b) => {
        let s = 0;
        for (const w of windows) { const v = w.octaveScore(b); s += w.weight * (finite(v) ? v : 0); }
        return s / weightSum;
      };
      const scored = pool.map((b) => {
        const agreement = windows.filter((w) => Math.abs(w.bpm - b) / b <= 0.02).length / windows.length;
        return { bpm: b, score: scoreBpm(b) * (0.6 + 0.4 * agreement), agreement };
      }).sort((a, b) => b.score - a.score);
      const top = scored[0];
      const heavy = windows.reduce((a, b) => (b.weight > a.weight ? b : a));
      const settleOctave = octaveSettler(windows, scoreBpm, range);
      const lines = strikeLines(windows);
      const normalizedBpm = round(settleThreeTwo(lines, settleOctave(top.bpm), settleOctave, range), 2);
      const offset = clamp(onBeatPhase(lines, normalizedBpm, heavy.anchor), 0, p.duration);
      const drift = validateBeatGrid(windows, normalizedBpm, offset);
      const beat = 60 / normalizedBpm;
      const separation = scored.length > 1 && top.score > 0 ? clamp(1 - scored[1].score / top.score, 0, 1) : 1;
      const driftQuality = drift.samples ? clamp(1 - (drift.avgDriftSec / beat) / 0.25, 0, 1) : 0.6;
      let confidence = clamp(0.35 * top.agreement + 0.25 * separation + 0.25 * driftQuality + 0.15 * drift.onGridRatio, 0, 1);
      if (windows.length === 1) confidence = Math.min(0.9, confidence + 0.15);
      // No beat: a steady tone has no attacks; in noise and speech even the
      // clearest window's pulse stands little above its mean onset (a song
      // with a beatless intro or breakdown has its beat in another window).
      const pulse = Math.max(...windows.map((w) => w.confidence));
      if (attackDepth(p) < 0.1 || pulse < MIN_PULSE) confidence = NO_BEAT_CONFIDENCE;
      return {
        normalizedBpm, bpm: normalizedBpm, rawDetectedBpm: heavy.rawBpm, beatGridOffset: offset, firstBeatSeconds: offset,
        confidence, candidates: scored.slice(0, 5).map((c) => ({ bpm: round(c.bpm, 2), score: round(c.score, 3) })),
        driftMetrics: drift, windowsAnalyzed: windows.length, scoreBpm, settleOctave, minBpm: range.minBpm, maxBpm: range.maxBpm,
      };
    } catch (e) {
      return null;
    }
  }

  // A quick estimate over at most 90 s after the leading silence.
  function analyzeTempo(audioBuf, opts) {
    try {
      if (!isAudio(audioBuf)) return null;
      const range = rangeOf(opts);
      const p = prepare(audioBuf);
      const w = analyzeWindow(p.x, p.rate, p.lead, Math.min(90, p.duration - p.lead), range);
      if (!w) return null;
      return { bpm: clamp(w.bpm, ABS_MIN_BPM, ABS_MAX_BPM), rawBpm: w.rawBpm, firstBeatSeconds: w.anchor, confidence: w.confidence,
        scoreBpm: w.octaveScore, minBpm: range.minBpm, maxBpm: range.maxBpm };
    } catch (_) { return null; }
  }
  const estimateBpm = (audioBuf) => analyzeTempo(audioBuf);

  // Octave-corrects an outside tempo guess against the local analysis.
  function reconcileBpm(guessBpm, local) {
    const l = local || {};
    const localBpm = finite(l.bpm) ? l.bpm : (finite(l.normalizedBpm) ? l.normalizedBpm : (finite(local) ? local : null));
    if (!finite(guessBpm) || guessBpm <= 0) return localBpm;
    const lo = finite(l.minBpm) ? l.minBpm : DEFAULT_MIN_BPM;
    const hi = finite(l.maxBpm) ? l.maxBpm : DEFAULT_MAX_BPM;
    let g = fold(guessBpm, lo, hi);
    if (g === null) return localBpm;
    // A guess of the local tempo or of an octave of it confirms the local
    // reading: the analysis has already chosen the octave on its evidence,
    // and choosing again from the scores alone flips a drum and bass song
    // between 87 and 174 on a tenth of a BPM.
    if (finite(localBpm) && [1, 0.5, 2].some((m) => Math.abs(g - m * localBpm) <= 0.04 * m * localBpm)) return round(localBpm, 2);
    if (typeof l.scoreBpm === 'function') {
      let best = g; let bestScore = -Infinity;
      for (const c of [g, g / 2, g * 2, g * 2 / 3, g * 3 / 2]) {
        if (c < lo || c > hi) continue;
        const s = l.scoreBpm(c);
        if (s > bestScore) { bestScore = s; best = c; }
      }
      g = typeof l.settleOctave === 'function' ? l.settleOctave(best) : best;
    } else if (finite(localBpm)) {
      while (g > 1.4 * localBpm && g / 2 >= lo) g /= 2;
      while (g < 0.71 * localBpm && g * 2 <= hi) g *= 2;
    }
    return round(g, 2);
  }

  // ---- whole-song grid fit -----------------------------------------------------

  // Onset strength at about 1000 frames a second over at most 6 minutes.
  function gridEnvelope(buf) {
    const sr = buf.sampleRate;
    const hop = Math.max(1, Math.round(sr / 1000));
    const fr = sr / hop;
    const n = Math.min(buf.length, Math.round(360 * sr));
    const frames = Math.floor(n / hop);
    const l = buf.getChannelData(0);
    const r = buf.numberOfChannels > 1 ? buf.getChannelData(1) : l;
    const k150 = 1 - Math.exp(-2 * Math.PI * 150 / sr);
    const k2000 = 1 - Math.exp(-2 * Math.PI * 2000 / sr);
    const e = [new Float64Array(frames), new Float64Array(frames), new Float64Array(frames)];
    let a1 = 0; let a2 = 0; let b1 = 0; let b2 = 0;
    for (let f = 0; f < frames; f++) {
      let lo = 0; let mi = 0; let hi = 0;
      for (let i = f * hop; i < (f + 1) * hop; i++) {
        const x = (l[i] + r[i]) * 0.5;
        a1 += k150 * (x - a1); a2 += k150 * (a1 - a2);
        b1 += k2000 * (x - b1); b2 += k2000 * (b1 - b2);
        lo += a2 * a2; const m = b2 - a2; mi += m * m; const h = x - b2; hi += h * h;
      }
      e[0][f] = lo; e[1][f] = mi; e[2][f] = hi;
    }
    const onset = new Float32Array(frames);
    [1, 1, 0.6].forEach((w, b) => {
      const band = e[b];
      let run = 0; let prev = null;
      for (let f = 0; f < frames; f++) {
        run += band[f];
        if (f >= 5) run -= band[f - 5];
        const v = Math.log(1e-9 + Math.max(0, run));
        if (prev !== null && v > prev) onset[f] += w * (v - prev);
        prev = v;
      }
    });
    const idx = [];
    for (let f = 0; f < frames; f++) if (onset[f] > 0) idx.push(f);
    return { onset, idx: Int32Array.from(idx), frames, fr };
  }

  function selfSimilarity(env, L) {
    const { onset, idx, frames } = env;
    let s = 0;
    for (let j = 0; j < idx.length; j++) { const i = idx[j]; if (i + L < frames) s += onset[i] * onset[i + L]; }
    return s / (frames - L);
  }

  // The similarity peak at `beats` beats for tempi lo..hi: {bpm, contrast} or null.
  function similarityPeak(env, beats, lo, hi) {
    const Lmin = Math.floor(beats * 60 * env.fr / hi);
    const Lmax = Math.ceil(beats * 60 * env.fr / lo);
    if ((env.frames - Lmax) / env.fr < 8 || Lmax - Lmin < 2) return null;
    const vals = [];
    let best = -Infinity; let bestL = Lmin;
    for (let L = Lmin; L <= Lmax; L++) { const v = selfSimilarity(env, L); vals.push(v); if (v > best) { best = v; bestL = L; } }
    if (bestL === Lmin || bestL === Lmax) return null;
    const a = vals[bestL - 1 - Lmin]; const c = vals[bestL + 1 - Lmin];
    const den = a - 2 * best + c;
    const shift = den < 0 ? clamp(0.5 * (a - c) / den, -0.5, 0.5) : 0;
    const med = median(vals);
    return { bpm: beats * 60 * env.fr / (bestL + shift), contrast: med > 0 ? best / med : Infinity };
  }

  // The onsets folded at one tempo: circular 7-bin sums by phase in the beat.
  function foldAt(env, bpm) {
    const period = 60 * env.fr / bpm;
    const bins = Math.max(8, Math.round(period));
    const raw = new Float64Array(bins);
    for (let j = 0; j < env.idx.length; j++) {
      const i = env.idx[j];
      const ph = (i % period) / period;
      raw[Math.min(bins - 1, Math.floor(ph * bins))] += env.onset[i];
    }
    const sm = new Float64Array(bins);
    for (let b = 0; b < bins; b++) for (let k = -3; k <= 3; k++) sm[b] += raw[(b + k + bins) % bins];
    const m = mean(sm);
    let peak = 0; for (let b = 0; b < bins; b++) if (sm[b] > peak) peak = sm[b];
    return { sm, bins, period, mean: m, sharpness: m > 0 ? peak / m : 0 };
  }

  // A tempo within 0.01 of a whole or half BPM takes the round value when
  // that folds at least as sharply.
  function preferRoundTempo(bpm, sharpnessAt) {
    const whole = Math.round(bpm);
    const half = Math.round(bpm * 2) / 2;
    const target = Math.abs(bpm - whole) <= 0.01 ? whole : (Math.abs(bpm - half) <= 0.01 ? half : null);
    if (target === null || target === bpm) return bpm;
    return sharpnessAt(target) >= sharpnessAt(bpm) ? target : bpm;
  }

  function refineBeatGrid(audioBuffer, bpm, anchorSec) {
    try {
      if (!isAudio(audioBuffer) || !finite(bpm) || bpm < ABS_MIN_BPM || bpm > ABS_MAX_BPM) return null;
      if (Math.min(durationOf(audioBuffer), 360) < 20) return null;
      const env = gridEnvelope(audioBuffer);
      if (env.idx.length < 64) return null;
      const coarse = similarityPeak(env, 4, bpm * 0.97, bpm * 1.03);
      if (!coarse || coarse.contrast < 1.1) return null;
      let tempo = coarse.bpm;
      for (const beats of [8, 16]) {
        const fine = similarityPeak(env, beats, tempo * 0.9975, tempo * 1.0025);
        if (fine && Math.abs(fine.bpm - tempo) / tempo <= 0.002) tempo = fine.bpm;
      }
      const sharp = new Map();
      const sharpnessAt = (b) => { if (!sharp.has(b)) sharp.set(b, foldAt(env, b).sharpness); return sharp.get(b); };
      tempo = preferRoundTempo(tempo, sharpnessAt);
      if (sharpnessAt(bpm) > sharpnessAt(tempo) || sharpnessAt(tempo) < 1.3) return null;
      const f = foldAt(env, tempo);
      const beat = 60 / tempo;
      const anchor = finite(anchorSec) && anchorSec >= 0 ? anchorSec : 0;
      const anchorBin = (((anchor * env.fr) % f.period) / f.period) * f.bins;
      const reach = Math.max(2, Math.round(f.bins / 8));
      let best = -1; let bestBin = null;
      for (let b = 0; b < f.bins; b++) {
        const v = f.sm[b];
        if (!(v > f.sm[(b - 1 + f.bins) % f.bins] && v >= f.sm[(b + 1) % f.bins])) continue;
        let d = Math.abs(b - anchorBin) % f.bins;
        d = Math.min(d, f.bins - d);
        if (d <= reach && v > best) { best = v; bestBin = b; }
      }
      let first = anchor;
      if (bestBin !== null && best > 1.15 * f.mean) {
        const a = f.sm[(bestBin - 1 + f.bins) % f.bins]; const c = f.sm[(bestBin + 1) % f.bins];
        const den = a - 2 * best + c;
        const peakBin = bestBin + (den < 0 ? clamp(0.5 * (a - c) / den, -0.5, 0.5) : 0);
        let delta = peakBin - anchorBin;
        if (delta > f.bins / 2) delta -= f.bins;
        if (delta < -f.bins / 2) delta += f.bins;
        first = anchor + delta / f.bins * beat;
        if (first < 0) first += beat;
      }
      return { bpm: tempo, firstBeatSeconds: first, sharpness: round(f.sharpness, 2), contrast: round(coarse.contrast, 2) };
    } catch (_) { return null; }
  }

  // ---- downbeat ------------------------------------------------------------------

  function detectDownbeat(audioBuffer, bpm, firstBeatSec) {
    try {
      if (!isAudio(audioBuffer) || !finite(bpm) || bpm <= 0) return null;
      const sr = audioBuffer.sampleRate;
      const step = sr > 32000 ? 2 : 1;
      const rate = sr / step;
      const hop = Math.max(1, Math.round(rate / 200));
      const fr = rate / hop;
      const n = Math.min(audioBuffer.length, Math.round(240 * sr));
      const frames = Math.floor(n / step / hop);
      const l = audioBuffer.getChannelData(0);
      const r = audioBuffer.numberOfChannels > 1 ? audioBuffer.getChannelData(1) : l;
      const k150 = 1 - Math.exp(-2 * Math.PI * 150 / rate);
      const k2000 = 1 - Math.exp(-2 * Math.PI * 2000 / rate);
      const E = [new Float64Array(frames), new Float64Array(frames), new Float64Array(frames)];
      let a1 = 0; let a2 = 0; let b1 = 0; let b2 = 0;
      for (let f = 0; f < frames; f++) {
        for (let j = f * hop; j < (f + 1) * hop; j++) {
          const i = j * step;
          const x = (l[i] + r[i]) * 0.5;
          a1 += k150 * (x - a1); a2 += k150 * (a1 - a2);
          b1 += k2000 * (x - b1); b2 += k2000 * (b1 - b2);
          E[0][f] += a2 * a2; E[1][f] += (b2 - a2) ** 2; E[2][f] += (x - b2) ** 2;
        }
      }
      const rise = (band) => {
        const o = new Float64Array(frames);
        let prev = null;
        for (let f = 1; f < frames; f++) {
          const v = Math.log(1e-12 + band[f] + band[f - 1]);
          if (prev !== null) o[f] = Math.max(0, v - prev);
          prev = v;
        }
        return o;
      };
      const kickOn = rise(E[0]); const snareOn = rise(E[1]);
      const beat = 60 / bpm;
      const first = ((finite(firstBeatSec) ? firstBeatSec : 0) % beat + beat) % beat;
      const beats = Math.floor((frames / fr - first) / beat) - 1;
      if (beats < 64) return null;
      const win = Math.max(1, Math.round(0.015 * fr));
      const floors = E.map((b) => 0.02 * mean(b));
      const feats = [];
      for (let k = 0; k < beats; k++) {
        const c = Math.round((first + k * beat) * fr);
        const end = Math.round((first + (k + 1) * beat) * fr);
        let kick = 0; let snare = 0;
        for (let f = Math.max(0, c - win); f <= Math.min(frames - 1, c + win); f++) { kick = Math.max(kick, kickOn[f]); snare = Math.max(snare, snareOn[f]); }
        const logE = E.map((b, bi) => { let s = 0; for (let f = c; f < end && f < frames; f++) s += b[f]; return Math.log(Math.max(floors[bi], s / Math.max(1, end - c)) + 1e-12); });
        feats.push({ kick, snare, logE });
      }
      const posMean = [0, 1, 2].map((bi) => [0, 1, 2, 3].map((p) => { let s = 0; let c = 0; for (let k = p; k < beats; k += 4) { s += feats[k].logE[bi]; c++; } return c ? s / c : 0; }));
      for (let k = 0; k < beats; k++) {
        let ch = 0;
        if (k > 0) for (let bi = 0; bi < 3; bi++) ch += Math.abs((feats[k].logE[bi] - posMean[bi][k % 4]) - (feats[k - 1].logE[bi] - posMean[bi][(k - 1) % 4]));
        feats[k].change = ch;
      }
      const scoresOver = (from, to) => {
        const sums = [0, 1, 2, 3].map(() => ({ kick: 0, snare: 0, change: 0, n: 0 }));
        for (let k = from; k < to; k++) { const s = sums[k % 4]; s.kick += feats[k].kick; s.snare += feats[k].snare; s.change += feats[k].change; s.n++; }
        const avg = sums.map((s) => ({ kick: s.n ? s.kick / s.n : 0, snare: s.n ? s.snare / s.n : 0, change: s.n ? s.change / s.n : 0 }));
        const m = (key) => mean(avg.map((a) => a[key]));
        const mk = m('kick'); const ms = m('snare'); const mc = m('change');
        return avg.map((a) => (a.kick - mk) - (a.snare - ms) + (a.change - mc));
      };
      const scores = scoresOver(0, beats);
      const order = [0, 1, 2, 3].sort((a, b) => scores[b] - scores[a]);
      const p = order[0];
      const spread = scores[order[0]] - scores[order[3]];
      const margin = spread > 0.05 ? (scores[order[0]] - scores[order[1]]) / spread : 0;
      const q = 4 * Math.floor(beats / 16);
      let agreement = 0;
      for (let i = 0; i < 4 && q > 0; i++) {
        const s = scoresOver(i * q, (i + 1) * q);
        if (s.indexOf(Math.max(...s)) === p) agreement++;
      }
      const bar = 4 * beat;
      let down = first + p * beat;
      down -= Math.floor(down / bar) * bar;
      return { downbeatSeconds: down, beatInBar: p, confidence: round(clamp(Math.min(1, 2.5 * margin) * agreement / 4, 0, 1), 2), scores };
    } catch (_) { return null; }
  }

  // ---- legacy last resort -----------------------------------------------------------

  // A 150 Hz low-pass (the Web Audio biquad with Q 1 in dB), an energy
  // envelope, and the whole BPM its peak gaps agree on most.
  function legacyDetect(audioBuffer) {
    try {
      if (!isAudio(audioBuffer)) return null;
      const sr = audioBuffer.sampleRate;
      const l = audioBuffer.getChannelData(0);
      const r = audioBuffer.numberOfChannels > 1 ? audioBuffer.getChannelData(1) : l;
      const w0 = 2 * Math.PI * 150 / sr;
      const alpha = Math.sin(w0) / (2 * Math.pow(10, 1 / 20));
      const cw = Math.cos(w0);
      const a0 = 1 + alpha;
      const b0 = (1 - cw) / 2 / a0; const b1 = (1 - cw) / a0; const b2 = b0;
      const a1 = -2 * cw / a0; const a2 = (1 - alpha) / a0;
      const envRate = 200;
      const hop = Math.max(1, Math.round(sr / envRate));
      const env = new Float32Array(Math.floor(audioBuffer.length / hop));
      const k = 1 - Math.exp(-1 / (0.02 * sr));
      let x1 = 0; let x2 = 0; let y1 = 0; let y2 = 0; let e = 0;
      for (let i = 0; i < env.length * hop; i++) {
        const x = (l[i] + r[i]) * 0.5;
        const y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1; x1 = x; y2 = y1; y1 = y;
        e += k * (y * y - e);
        if (i % hop === hop - 1) env[(i - hop + 1) / hop] = e;
      }
      let max = 0; for (const v of env) if (v > max) max = v;
      const m = mean(env);
      const threshold = m + 0.3 * (max - m);
      const minGap = 60 / LEGACY_MAX_BPM * envRate;
      const peaks = [];
      for (let i = 1; i + 1 < env.length; i++) {
        if (env[i] > threshold && env[i] >= env[i - 1] && env[i] > env[i + 1] && (!peaks.length || i - peaks[peaks.length - 1] >= minGap)) peaks.push(i);
      }
      if (peaks.length < 4) return null;
      const counts = new Map();
      for (let i = 1; i < peaks.length; i++) {
        const b = fold(60 * envRate / (peaks[i] - peaks[i - 1]), LEGACY_MIN_BPM, LEGACY_MAX_BPM);
        if (b !== null) counts.set(Math.round(b), (counts.get(Math.round(b)) || 0) + 1);
      }
      let best = null; let bestScore = -1;
      for (const [b, c] of counts) {
        const s = c + 0.5 * ((counts.get(b - 1) || 0) + (counts.get(b + 1) || 0));
        if (s > bestScore) { bestScore = s; best = b; }
      }
      if (best === null) return null;
      return { bpm: best, normalizedBpm: best, rawDetectedBpm: best, firstBeatSeconds: 0, beatGridOffset: 0, confidence: 0.4, source: 'auto', analysisVersion: ALGORITHM_VERSION };
    } catch (_) { return null; }
  }

  // ---- the full analysis ---------------------------------------------------------------

  // opts.guess replays the beat detector's answer from elsewhere: {ok: true,
  // bpm, offset}, {ok: false} (it failed) or null (no detector). Without it
  // the page's detector library is asked when it is there.
  async function detectorGuess(audioBuffer, opts) {
    if (opts && opts.guess !== undefined) return opts.guess;
    return libraryGuess(audioBuffer);
  }
  // The beat-detector library's own answer on this page, or null without it.
  async function libraryGuess(audioBuffer) {
    const lib = root.WebAudioBeatDetector;
    if (!lib || typeof lib.guess !== 'function') return null;
    try {
      const g = await lib.guess(audioBuffer);
      return { ok: true, bpm: g && g.bpm, offset: g && g.offset };
    } catch (_) { return { ok: false }; }
  }

  async function analyzeBufferBpm(audioBuffer, localIn, opts) {
    try {
      const o = opts || {};
      const local = localIn || analyzeTempoMultiWindow(audioBuffer, o);
      if (!local) return null;
      let bpm = local.normalizedBpm;
      let offset = local.beatGridOffset;
      let agree = false;
      const guess = await detectorGuess(audioBuffer, o);
      if (guess && guess.ok && finite(guess.bpm) && guess.bpm >= 40 && guess.bpm <= 240) {
        const reconciled = reconcileBpm(guess.bpm, local);
        if (finite(reconciled)) {
          agree = Math.abs(reconciled - bpm) / bpm <= 0.04;
          // The guess stands in only for what the analysis is unsure of: a
          // confident tempo and its phase stay (the library's offset lands
          // on the off-beats of swung and syncopated grooves).
          const sure = local.confidence >= SURE_CONFIDENCE;
          if (!sure) bpm = reconciled;
          if (agree && !sure && finite(guess.offset) && guess.offset >= 0) offset = guess.offset;
        }
      }
      const disagreed = !!(guess && guess.ok && !agree && finite(guess.bpm) && guess.bpm >= 40 && guess.bpm <= 240);
      const grid = refineBeatGrid(audioBuffer, bpm, offset);
      if (grid) { bpm = grid.bpm; offset = grid.firstBeatSeconds; }
      const result = {
        rawDetectedBpm: local.rawDetectedBpm, normalizedBpm: bpm, bpm, firstBeatSeconds: offset, beatGridOffset: offset,
        confidence: local.confidence * (disagreed ? 0.85 : 1), agree, source: 'auto', candidates: local.candidates,
        driftMetrics: local.driftMetrics, windowsAnalyzed: local.windowsAnalyzed, gridRefined: !!grid, analysisVersion: ALGORITHM_VERSION,
      };
      const contracts = root.VantzContracts;
      if (contracts && typeof contracts.normalizeBpmAnalysisResult === 'function') {
        const n = contracts.normalizeBpmAnalysisResult(result);
        return n ? { ...n, gridRefined: result.gridRefined } : null;
      }
      return result;
    } catch (_) { return null; }
  }

  // ---- decoding ------------------------------------------------------------------------

  const MP3_RATES = [[11025, 12000, 8000], null, [22050, 24000, 16000], [44100, 48000, 32000]];
  // The decoder's own delay, which the LAME header's delay leaves out.
  const MP3_DECODER_DELAY = 529;

  // The gapless fields of an MP3's LAME or Xing header (LAME and FFmpeg both
  // write them): {rate, samples (all frames'), delay, padding}, or null for
  // anything else.
  function mp3Gapless(bytes) {
    try {
      const b = new Uint8Array(bytes, 0, Math.min(bytes.byteLength, 1 << 20));
      let at = 0;
      if (b[0] === 0x49 && b[1] === 0x44 && b[2] === 0x33) at = 10 + ((b[6] & 127) << 21 | (b[7] & 127) << 14 | (b[8] & 127) << 7 | (b[9] & 127)) + (b[5] & 0x10 ? 10 : 0);
      while (at + 4 < b.length && b[at] === 0) at++;
      if (at + 200 > b.length || b[at] !== 0xff || (b[at + 1] & 0xe0) !== 0xe0 || ((b[at + 1] >> 1) & 3) !== 1) return null;
      const version = (b[at + 1] >> 3) & 3;
      const rates = MP3_RATES[version];
      const rate = rates && rates[(b[at + 2] >> 2) & 3];
      if (!rate) return null;
      const mono = ((b[at + 3] >> 6) & 3) === 3;
      const tag = at + 4 + (version === 3 ? (mono ? 17 : 32) : (mono ? 9 : 17));
      const text = String.fromCharCode(b[tag], b[tag + 1], b[tag + 2], b[tag + 3]);
      if (text !== 'Xing' && text !== 'Info') return null;
      const flags = b[tag + 7];
      if (!(flags & 1)) return null;
      const frames = ((b[tag + 8] << 24) >>> 0) + (b[tag + 9] << 16) + (b[tag + 10] << 8) + b[tag + 11];
      const lame = tag + 8 + 4 + (flags & 2 ? 4 : 0) + (flags & 4 ? 100 : 0) + (flags & 8 ? 4 : 0);
      const encoder = String.fromCharCode(b[lame], b[lame + 1], b[lame + 2], b[lame + 3]);
      if (!['LAME', 'Lavf', 'Lavc'].includes(encoder) || lame + 24 > b.length) return null;
      const delay = (b[lame + 21] << 4) | (b[lame + 22] >> 4);
      const padding = ((b[lame + 22] & 15) << 8) | b[lame + 23];
      return { rate, samples: frames * (version === 3 ? 1152 : 576), delay, padding };
    } catch (_) { return null; }
  }

  // Decoded audio without an MP3 encoder's delay and padding: FFmpeg (the
  // native decks) drops them, and so do most web views, but WebKit's decoder
  // keeps them for an MP3 that FFmpeg made, and its song then starts some
  // 25 ms late against the native decks and its grid. Told by the length:
  // one that kept them is all the frames long.
  async function decodeSong(ctx, bytes) {
    const gap = mp3Gapless(bytes);
    const buf = await ctx.decodeAudioData(bytes);
    if (!gap || !(gap.delay + gap.padding > 0) || !buf || !(buf.length > 0)) return buf;
    const scale = buf.sampleRate / gap.rate;
    const kept = Math.abs(buf.length - gap.samples * scale);
    const dropped = Math.abs(buf.length - (gap.samples - gap.delay - gap.padding) * scale);
    if (!(kept < dropped) || typeof ctx.createBuffer !== 'function') return buf;
    const head = Math.round((gap.delay + MP3_DECODER_DELAY) * scale);
    const length = buf.length - head - Math.max(0, Math.round((gap.padding - MP3_DECODER_DELAY) * scale));
    if (length <= 0) return buf;
    const out = ctx.createBuffer(buf.numberOfChannels, length, buf.sampleRate);
    for (let c = 0; c < buf.numberOfChannels; c++) out.getChannelData(c).set(buf.getChannelData(c).subarray(head, head + length));
    return out;
  }

  // Decoded audio of the bytes, at 44.1 kHz stereo like every analysis.
  async function decodeBytes(bytes) {
    const Offline = root.OfflineAudioContext || root.webkitOfflineAudioContext;
    if (typeof Offline !== 'function') throw new Error('OfflineAudioContext is not supported in this browser');
    const ctx = new Offline(2, 1, 44100);
    return decodeSong(ctx, bytes);
  }

  async function detectTrackBPM(audioFileOrBlob, opts) {
    try {
      let buf = audioFileOrBlob;
      if (!isAudio(buf)) {
        let bytes;
        if (root.Blob && buf instanceof root.Blob) bytes = await buf.arrayBuffer();
        else if (buf instanceof ArrayBuffer) bytes = buf.slice(0);
        else throw new Error('Unsupported input (expected File, Blob, ArrayBuffer, or AudioBuffer)');
        buf = await decodeBytes(bytes);
      }
      return (await analyzeBufferBpm(buf, null, opts)) || legacyDetect(buf);
    } catch (e) {
      log('[detectTrackBPM] ' + ((e && e.message) || e));
      return null;
    }
  }

  // ---- tap tempo -----------------------------------------------------------------------

  function computeTapBpm(tapTimesMs, opts) {
    const o = opts || {};
    const taps = (Array.isArray(tapTimesMs) ? tapTimesMs : []).filter(finite).slice(-16);
    if (taps.length < 3) return null;
    const lo = finite(o.minIntervalMs) ? o.minIntervalMs : 240;
    const hi = finite(o.maxIntervalMs) ? o.maxIntervalMs : 2000;
    let gaps = [];
    for (let i = 1; i < taps.length; i++) { const g = taps[i] - taps[i - 1]; if (g >= lo && g <= hi) gaps.push(g); }
    if (gaps.length < 2) return null;
    if (gaps.length >= 5) { gaps = gaps.slice().sort((a, b) => a - b).slice(1, -1); }
    const bpm = round(60000 / mean(gaps), 2);
    return { bpm, sampleCount: gaps.length, confidence: round(clamp(0.4 + 0.05 * Math.min(gaps.length, 8), 0.4, 0.8), 2) };
  }

  const VantzBpm = Object.freeze({
    ALGORITHM_VERSION, DEFAULT_MIN_BPM, DEFAULT_MAX_BPM, ABS_MIN_BPM, ABS_MAX_BPM,
    analyzeBufferBpm, analyzeTempoMultiWindow, analyzeTempo, estimateBpm, reconcileBpm, refineBeatGrid, detectDownbeat,
    validateBeatGrid, detectTrackBPM, legacyDetect, decodeBytes, decodeSong, computeTapBpm, clamp, libraryGuess,
    _internal: { preferRoundTempo, fold, tempoPrior, mp3Gapless },
  });
  root.VantzBpm = VantzBpm;
  root.detectTrackBPM = detectTrackBPM;
})(typeof self !== 'undefined' ? self : (typeof window !== 'undefined' ? window : globalThis));
