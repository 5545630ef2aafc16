// The page's own audio engine: up to four web decks, each through its channel
// strip and crossfader gain into the program bus; the master with its safety
// limiter; the headphone cue bus with four monitoring modes; talkback; meters;
// and two taps for recording the mix. Main thread only: the sound itself is
// rendered by the browser's audio thread from this graph and the vinyl worklets.
(function (root) {
  'use strict';

  const DECK_IDS = Object.freeze(['deck1', 'deck2', 'deck3', 'deck4']);
  const WORKLET_URL = '/online/js/vinyl-worklet-ddj-v4.js?v=c4d6c13c';
  const LOOP_LADDER = Object.freeze([0.125, 0.25, 0.5, 1, 2, 4, 8, 16, 32]);
  const HP_MODES = Object.freeze(['off', 'device', 'split', 'multichannel']);
  const CLIP_HOLD_MS = 900;

  const clamp = (v, lo, hi) => (Number.isFinite(v) ? Math.min(hi, Math.max(lo, v)) : lo);
  const num = (v, fallback) => (typeof v === 'number' && Number.isFinite(v) ? v : fallback);
  const safe = (fn, fallback) => { try { return fn(); } catch (_) { return fallback; } };
  // A mark for the runtime performance recorder, which keeps it only while it measures.
  function perfMark(name, detail) {
    const perf = root.VantzRuntimePerf;
    if (perf && typeof perf.mark === 'function') safe(() => perf.mark(name, detail || {}));
  }

  // ---- pure rules (also used by tests and the desktop bridge) -------------

  // Linear to 0.8, then a tanh knee that approaches but never passes 1.0.
  // With the 1/4 pre-gain the 16385 points cover input levels -4..+4.
  function limiterCurve() {
    const n = 16385;
    const curve = new Float32Array(n);
    for (let i = 0; i < n; i++) curve[i] = limiterValue((i / 16384 * 2 - 1) * 4);
    return curve;
  }
  function limiterValue(x) {
    const a = Math.abs(x);
    if (a <= 0.8) return x;
    return Math.sign(x) * (0.8 + 0.2 * Math.tanh((a - 0.8) / 0.2));
  }

  function crossfaderWeight(p, assign) {
    const pos = clamp(p, 0, 1);
    if (assign === 'left') return Math.cos(Math.PI / 2 * pos);
    if (assign === 'right') return Math.sin(Math.PI / 2 * pos);
    return 1;
  }

  // {type, frequency} of the deck filter for a knob value -1..1.
  function filterSetting(f) {
    const v = clamp(num(f, 0), -1, 1);
    if (Math.abs(v) < 0.02) return { type: 'allpass', frequency: 1000 };
    if (v < 0) return { type: 'lowpass', frequency: 20000 * Math.pow(0.05, -v) };
    return { type: 'highpass', frequency: 40 * Math.pow(250, v) };
  }

  const eqGainDb = (band) => clamp(num(band, 0), -1, 1) * 12;
  const rateOfPitch = (pct) => clamp(1 + clamp(num(pct, 0), -50, 50) / 100, 0.5, 1.5);
  const ladderBeats = (beats) => (LOOP_LADDER.includes(beats) ? beats : 4);
  function loopLengthSec(beats, bpm) {
    const tempo = typeof bpm === 'number' && bpm > 0 && Number.isFinite(bpm) ? bpm : 120;
    return clamp(ladderBeats(beats) * 60 / tempo, 0.02, 120);
  }
  // Where a loop of lenSec may start near `at` so it ends before the song does.
  function fitLoopStart(at, lenSec, durationSec) {
    const end = Math.max(0, num(durationSec, 0) - 0.001);
    return clamp(Math.min(num(at, 0), end - lenSec), 0, Math.max(0, end));
  }
  function quantizeTo(t, bpm, firstBeat, durationSec) {
    if (!(typeof bpm === 'number' && bpm > 0 && Number.isFinite(bpm))) return t;
    const beat = 60 / bpm;
    const fb = num(firstBeat, 0);
    return clamp(fb + Math.round((t - fb) / beat) * beat, 0, Math.max(0, num(durationSec, 0)));
  }
  // 512 peak bins and 512 band bins of one channel, in slices the caller
  // yields between; `shouldStop` aborts for a newer load.
  async function buildWaveform(channel, rate, bins, yieldFn, shouldStop) {
    const frames = channel.length;
    const block = Math.max(1, Math.floor(frames / bins));
    const peaks = new Float32Array(bins);
    const low = new Float32Array(bins);
    const mid = new Float32Array(bins);
    const high = new Float32Array(bins);
    const sr = rate > 0 ? rate : 44100;
    const k250 = 1 - Math.exp(-2 * Math.PI * 250 / sr);
    const k2500 = 1 - Math.exp(-2 * Math.PI * 2500 / sr);
    let a1 = 0; let a2 = 0; let b1 = 0; let b2 = 0;
    let sliceStart = Date.now();
    for (let b = 0; b < bins; b++) {
      const from = b * block;
      const to = b === bins - 1 ? frames : Math.min(frames, from + block);
      let p = 0; let lo = 0; let mi = 0; let hi = 0;
      for (let i = from; i < to; i++) {
        const x = channel[i];
        a1 += k250 * (x - a1); a2 += k250 * (a1 - a2);
        b1 += k2500 * (x - b1); b2 += k2500 * (b1 - b2);
        const ax = Math.abs(x); if (ax > p) p = ax;
        const al = Math.abs(a2); if (al > lo) lo = al;
        const am = Math.abs(b2 - a2); if (am > mi) mi = am;
        const ah = Math.abs(x - b2); if (ah > hi) hi = ah;
      }
      peaks[b] = p; low[b] = lo; mid[b] = mi; high[b] = hi;
      if (yieldFn && Date.now() - sliceStart >= 8) {
        await yieldFn();
        if (shouldStop && shouldStop()) return null;
        sliceStart = Date.now();
      }
    }
    if (shouldStop && shouldStop()) return null;
    return { peaks: Array.from(peaks), bandPeaks: { low: Array.from(low), mid: Array.from(mid), high: Array.from(high) } };
  }

  // A yield to the page with no timer clamping.
  function yieldToPage() {
    if (typeof MessageChannel === 'undefined') return new Promise((r) => setTimeout(r, 0));
    return new Promise((resolve) => {
      const ch = new MessageChannel();
      ch.port1.onmessage = () => { ch.port1.close(); resolve(); };
      ch.port2.postMessage(0);
    });
  }

  function setGainTarget(ctx, node, target, tc) {
    if (!node) return;
    const t = clamp(num(target, 0), 0, 1);
    const param = node.gain || node;
    try {
      const now = ctx.currentTime;
      const cur = param.value;
      param.cancelScheduledValues(now);
      param.setValueAtTime(cur, now);
      param.setTargetAtTime(t, now, tc > 0 ? tc : 0.02);
    } catch (_) {
      try { param.value = t; } catch (_e) { /* a node that refuses both stays as it is */ }
    }
  }
  function approach(ctx, param, value, tc) {
    try {
      const now = ctx.currentTime;
      param.cancelScheduledValues(now);
      param.setValueAtTime(param.value, now);
      param.setTargetAtTime(value, now, tc);
    } catch (_) { try { param.value = value; } catch (_e) { /* skipped */ } }
  }
  function stereo(node) {
    safe(() => { node.channelCount = 2; node.channelCountMode = 'explicit'; node.channelInterpretation = 'speakers'; });
  }
  const disconnect = (node) => { if (node) safe(() => node.disconnect()); };

  // ---- beat sync rules (pure; also used by tests) ----------------------------

  // The harmonic tempo match: the source at 1, 2, 1/2, 4 or 1/4 times whose
  // rate to the master is closest to 1. {bpm, rate, distance} or null.
  function findCompatibleBpm(sourceBpm, masterBpm) {
    const ok = (v) => typeof v === 'number' && Number.isFinite(v) && v > 0;
    if (!ok(sourceBpm) || !ok(masterBpm)) return null;
    let best = null;
    for (const c of [sourceBpm, sourceBpm * 2, sourceBpm / 2, sourceBpm * 4, sourceBpm / 4]) {
      if (!Number.isFinite(c) || c < 40 || c > 240) continue;
      const rate = masterBpm / c;
      if (rate < 0.5 || rate > 2) continue;
      const distance = Math.abs(rate - 1);
      if (!best || distance < best.distance) best = { bpm: c, rate, distance };
    }
    return best;
  }

  // How late the follower's next reference point (beat, bar) lands against
  // the master's, in audible seconds folded into ± half the shorter period.
  // Each side is {period (track seconds), anchor, rate}.
  function lockError(f, m, posF, posM) {
    const next = (r, pos) => {
      const phase = ((pos - r.anchor) % r.period + r.period) % r.period;
      return (r.period - phase) / r.rate;
    };
    const g = Math.min(f.period / f.rate, m.period / m.rate);
    let err = ((next(f, posF) - next(m, posM)) % g + g) % g;
    if (err > g / 2) err -= g;
    return { errSec: err, g };
  }

  // The rate trim for an error: gentle near the grid, firmer further off,
  // always bounded; nothing within 1.5 ms.
  function trimFor(errSec, g) {
    const a = Math.abs(errSec);
    if (a <= 0.0015 || !(g > 0)) return 0;
    const [gain, limit] = a > 0.03 ? [0.25, 0.02] : a > 0.008 ? [0.12, 0.01] : [0.06, 0.005];
    return clamp(errSec / g * gain, -limit, limit);
  }

  // A song's decoded audio as the analyzer and the native decks see it (an
  // MP3 without its encoder's delay); plain decoding without the analyzer.
  function decodeSong(ctx, bytes) {
    const Bpm = root.VantzBpm;
    return Bpm && typeof Bpm.decodeSong === 'function' ? Bpm.decodeSong(ctx, bytes) : ctx.decodeAudioData(bytes);
  }

  // ---- tempo rules of a deck (pure; also used by tests) --------------------

  const TAP_RESET_MS = 2000;
  // A confidence measured below this says the analysis heard no beat (a
  // steady tone reads 0.1): the tempo is shown, but sync neither follows nor
  // leads with it. A confidence of 0 was never measured and says nothing.
  const BEAT_MIN_CONFIDENCE = 0.15;

  // Energy-envelope onsets of a decoded song: {onsets (seconds),
  // silentLeadSec}, or null below 4 frames.
  function detectOnsets(buf) {
    const FRAME = 1024;
    const n = buf.length;
    const rate = buf.sampleRate;
    let hop = 512;
    while ((n - FRAME) / hop > 16000) hop *= 2;
    const frames = Math.floor((n - FRAME) / hop);
    if (!(frames >= 4)) return null;
    const l = buf.getChannelData(0);
    const r = buf.numberOfChannels > 1 ? buf.getChannelData(1) : l;
    const rms = new Float64Array(frames);
    let top = 0;
    for (let f = 0; f < frames; f++) {
      let s = 0;
      for (let i = f * hop; i < f * hop + FRAME; i++) { const x = (l[i] + r[i]) * 0.5; s += x * x; }
      rms[f] = Math.sqrt(s / FRAME);
      if (rms[f] > top) top = rms[f];
    }
    const strength = new Float64Array(frames);
    for (let f = 1; f < frames; f++) strength[f] = Math.max(0, rms[f] - rms[f - 1]);
    const level = Math.max(0.004, 0.08 * top);
    let lead = frames;
    for (let f = 0; f < frames; f++) if (rms[f] >= level) { lead = f; break; }
    let m = 0; for (let f = 0; f < frames; f++) m += strength[f];
    m /= frames;
    let v = 0; for (let f = 0; f < frames; f++) v += (strength[f] - m) ** 2;
    // A rise under 2 % of the loudest level is no onset: a steady tone's
    // ripple stands out from its own flat strength, but is not a hit.
    const threshold = Math.max(m + 1.4 * Math.sqrt(v / frames), 0.02 * top);
    const gap = Math.max(1, Math.round(0.11 * rate / hop));
    // A frame holds its onset in its last hop, on average.
    const lag = (FRAME - Math.min(hop, FRAME) / 2) / rate;
    const onsets = [];
    let last = -Infinity;
    for (let f = 1; f + 1 < frames; f++) {
      const s = strength[f];
      if (!(s > threshold) || s < strength[f - 1] || s < strength[f + 1] || f - last < gap) continue;
      last = f;
      const a = strength[f - 1]; const c = strength[f + 1];
      const den = a - 2 * s + c;
      const shift = den < 0 ? 0.5 * (a - c) / den : 0;
      onsets.push((f + (Math.abs(shift) <= 0.5 ? shift : 0)) * hop / rate + lag);
    }
    return { onsets, silentLeadSec: lead * hop / rate };
  }

  // The tempo the onsets agree on, or null when they do not move it.
  function refineTempoFromOnsets(onsets, bpm) {
    if (!onsets || onsets.length < 12 || !(bpm > 40)) return null;
    const b0 = 60 / bpm;
    const kept = [];
    for (let i = 1; i < onsets.length; i++) {
      const g = onsets[i] - onsets[i - 1];
      if (g <= 0.05) continue;
      const k = Math.round(g / b0);
      if (k >= 1 && k <= 8 && Math.abs(g / k - b0) <= 0.12 * b0) kept.push(g / k);
    }
    if (kept.length < 10) return null;
    const upperMedian = (a) => { const s = a.slice().sort((x, y) => x - y); return s[Math.floor(s.length / 2)]; };
    const med = upperMedian(kept);
    if (upperMedian(kept.map((x) => Math.abs(x - med))) / med > 0.02) return null;
    const first = onsets[0];
    let n = 0; let sx = 0; let sy = 0; let sxx = 0; let sxy = 0;
    for (const o of onsets) {
      const y = o - first;
      const x = Math.round(y / med);
      if (Math.abs(y - x * med) > 0.15 * med) continue;
      n++; sx += x; sy += y; sxx += x * x; sxy += x * y;
    }
    const den = n * sxx - sx * sx;
    if (n < 10 || den <= 0) return null;
    const slope = (n * sxy - sx * sy) / den;
    if (!(slope > 0) || Math.abs(slope - med) > 0.05 * med) return null;
    const next = 60 / slope;
    if (Math.abs(next - bpm) / bpm < 0.003) return null;
    return Math.round(next * 100) / 100;
  }

  // The first beat put onto the onset nearest the grid (within a quarter
  // beat), as the earliest such beat at or after 0; null when none is near.
  function snapFirstBeat(onsets, bpm, firstBeat, silentLeadSec) {
    if (!onsets || !onsets.length || !(bpm > 0)) return null;
    const beat = 60 / bpm;
    let anchor = num(firstBeat, 0);
    const lead = num(silentLeadSec, 0);
    if (anchor < lead - 0.02) {
      const after = onsets.find((o) => o >= lead - 0.02);
      if (after !== undefined) anchor = after;
    }
    let best = null; let bestErr = Infinity;
    for (const o of onsets) {
      let e = ((o - anchor) % beat + beat) % beat;
      if (e > beat / 2) e -= beat;
      if (Math.abs(e) < Math.abs(bestErr)) { bestErr = e; best = o; }
    }
    if (best === null || Math.abs(bestErr) > beat / 4) return null;
    return best - Math.floor(best / beat + 1e-9) * beat;
  }

  // What the studio keeps of a rhythm result for one grid.
  function compactRhythm(r, grid) {
    return { version: r.version, bpm: grid.bpm, firstBeatSeconds: grid.firstBeatSeconds, reading: r.reading, beatsPerBar: r.beatsPerBar,
      barGridBeats: r.barGridBeats, meterConfidence: r.meterConfidence, downbeatSeconds: r.downbeatSeconds, downbeatConfidence: r.downbeatConfidence,
      barMap: r.barMap || [], kickBeatSeconds: r.kickBeatSeconds, kickConfidence: r.kickConfidence, beatConfidence: r.beatConfidence };
  }

  // How a detected tempo compares with the one a test song names.
  function songRecord(detected, expected) {
    const err = Math.abs(detected - expected);
    const half = Math.abs(detected - expected / 2);
    const double = Math.abs(detected - expected * 2);
    let cls = err <= 1 ? 'match' : 'other';
    if (half < err - 0.5 && half <= double) cls = 'half';
    else if (double < err - 0.5 && double <= half) cls = 'double';
    return { detectedBpm: detected, expectedBpm: expected, absError: Math.round(err * 100) / 100, class: cls };
  }

  // ---- transport record ----------------------------------------------------

  class DeckTransport {
    constructor() { this.reset(); }
    reset() {
      this.state = 'empty';
      this.positionSeconds = 0;
      this.startedAtContextTime = 0;
      this.startedAtTrackPosition = 0;
      this.playing = false;
      this.scratching = false;
      this.playbackRate = 1;
      this.pitchPercent = 0;
      this.baseBpm = null;
      this.targetBpm = null;
      this.firstBeatSeconds = 0;
      this.downbeatSeconds = null;
      this.downbeatConfidence = 0;
      this.downbeatSource = 'auto';
      this.beatsPerBar = 4;
      this.barGridBeats = 4;
      this.meterConfidence = 0;
      this.barMap = [];
      this.kickBeatSeconds = null;
      this.kickConfidence = 0;
      this.loopEnabled = false;
      this.loopStartSeconds = 0;
      this.loopEndSeconds = 0;
      this.cuePointSeconds = 0;
      this.stemMode = 'off';
      this.durationSeconds = 0;
    }
    setPitchPercent(pct) {
      this.pitchPercent = clamp(num(pct, 0), -50, 50);
      if (!this.scratching) this.playbackRate = rateOfPitch(this.pitchPercent);
    }
    effectiveBpm() { return this.baseBpm ? this.baseBpm * rateOfPitch(this.pitchPercent) : null; }
    liveSpeedBpm() { return this.baseBpm ? this.baseBpm * (this.scratching ? this.playbackRate : rateOfPitch(this.pitchPercent)) : null; }
    beatPhaseSeconds() {
      if (!(this.baseBpm >= 1)) return 0;
      const beat = 60 / this.baseBpm;
      const ph = (this.positionSeconds - this.firstBeatSeconds) % beat;
      return ph < 0 ? ph + beat : ph;
    }
    computeFallbackPosition(ctxTime) {
      if (!this.playing || this.scratching) return this.positionSeconds;
      return clamp(this.startedAtTrackPosition + (ctxTime - this.startedAtContextTime) * this.playbackRate, 0, this.durationSeconds);
    }
    markLoaded(durationSec) { this.state = 'loaded'; this.durationSeconds = num(durationSec, 0); this.positionSeconds = 0; }
    capture(ctxTime) { this.startedAtContextTime = ctxTime; this.startedAtTrackPosition = this.positionSeconds; }
  }

  // ---- one web deck ------------------------------------------------------

  class DeckRuntime {
    constructor(engine, id, index) {
      this.engine = engine;
      this.id = id;
      this.index = index;
      this.transport = new DeckTransport();
      this.buffer = null;
      this.rawBuffer = null;
      this.source = null;
      this.offsetSec = 0;
      this.playing = false;
      this.loaded = false;
      this.title = '';
      this.artist = '';
      this.trackId = null;
      this.cuePointSec = 0;
      this.hotCues = new Array(8).fill(null);
      this.gain = 1;
      this.eq = { high: 0, mid: 0, low: 0 };
      this.filter = 0;
      this.pitchPercent = 0;
      this.basePitchPercent = 0;
      this.volume = 0.8;
      this.crossfaderAssign = index % 2 === 0 ? 'left' : 'right';
      this.peaks = null;
      this.bandPeaks = null;
      this.durationSec = 0;
      this.headphoneCue = false;
      this.isMaster = index === 0;
      this.isManualMaster = false;
      this.sync = false;
      this.effectId = null;
      this.effectWet = 0.35;
      this.vinyl = null;
      this.useVinyl = false;
      this.quantize = false;
      this.slip = false;
      this.keyLock = false;
      this.musicalKey = null;
      this.loopActive = false;
      this.loopBeats = 4;
      this.loopInSec = 0;
      this.loopOutSec = 0;
      this.stutterActive = false;
      this.autoFaderEnabled = false;
      // Scratching (the platter held by a hand, `held`, also read as
      // `scratchActive`); the rest belongs to the current gesture.
      this.held = false;
      this.scratchRate = 0;
      this._resetStems();
      this.scratchMode = 'relative'; // the deck's own; a gesture may take another
      this._gestureMode = 'relative';
      this.scratchRpm = 100 / 3;
      this.scratchSensitivity = 1;
      this.scratchCalibration = 1;
      this.scratchKeyLockMode = 'natural';
      this._scratchJog = false;
      this._scratchSeq = 0;
      this._scratchTarget = 0;
      this._scratchClockOffset = 0;
      this._scratchServoMode = 8;
      this._scratchTransport = 'port';
      this._scratchSab = null;
      this._scratchIdleLatched = false;
      this._slipGhostSec = 0;
      this._grabAtMs = 0;
      this._bends = [];
      this._bendBase = 0;
      this._bentPitch = null;
      this._bendTimer = null;
      this._loadGen = 0;
      this._stemUiGen = 0;
      this._sourceFile = null;
      this._fileFacts = null;
      this._lastPlayRequestAt = -Infinity;
      this._postSeq = 0;
      this._playSeq = 0;
      this._startMotorOnRelease = false;
      this._report = null; // last worklet report {positionSec, audioTime, pageTime, ...}
      this._slipPositionSec = 0;
      this._stutterLen = 0;
      // Beat sync (engine methods below): who writes and reads these is the
      // engine's sync code on the main thread.
      this.syncPhaseTrim = 0;
      this.syncPhaseError = null;
      this.syncGridMode = 'off';
      this._syncMasterBpm = null;
      this._syncSnapSeq = 0;
      this._syncSnapAtMs = -Infinity;
      this._posReportAudioTime = null;
      this._posReportAtMs = null;
      this._bpmAnalyzeGen = 0;
      this._clearTempoFields();
      this._buildStrip();
    }

    get ctx() { return this.engine.ctx; }
    get scratchActive() { return this.held; }

    _buildStrip() {
      const ctx = this.ctx;
      if (!ctx) return;
      this.autoFaderNode = ctx.createGain();
      this.channelGain = ctx.createGain();
      this.lowEq = ctx.createBiquadFilter(); this.lowEq.type = 'lowshelf'; this.lowEq.frequency.value = 250;
      this.midEq = ctx.createBiquadFilter(); this.midEq.type = 'peaking'; this.midEq.frequency.value = 1000; this.midEq.Q.value = 0.7;
      this.highEq = ctx.createBiquadFilter(); this.highEq.type = 'highshelf'; this.highEq.frequency.value = 4000;
      this.filterNode = ctx.createBiquadFilter(); this.filterNode.type = 'allpass'; this.filterNode.frequency.value = 1000; this.filterNode.Q.value = 0.7;
      this.fader = ctx.createGain();
      this.xfNode = ctx.createGain();
      this.cueGain = ctx.createGain(); this.cueGain.gain.value = 0;
      this.meter = ctx.createAnalyser(); this.meter.fftSize = 256; this.meter.smoothingTimeConstant = 0.75;
      this._meterBytes = new Uint8Array(this.meter.fftSize);
      this.autoFaderNode.connect(this.channelGain);
      this.channelGain.connect(this.lowEq);
      this.lowEq.connect(this.midEq);
      this.midEq.connect(this.highEq);
      this.highEq.connect(this.filterNode);
      // The effect rack slots in between filter and fader once it exists.
      const registry = root.VantzFx;
      this.fx = registry && typeof registry.createDeckFx === 'function' ? safe(() => registry.createDeckFx(ctx), null) : null;
      const post = this.fx ? this.fx.output : this.filterNode;
      if (this.fx) this.filterNode.connect(this.fx.input);
      post.connect(this.fader);
      post.connect(this.cueGain);
      this.fader.connect(this.xfNode);
      this.fader.connect(this.meter);
      this.xfNode.connect(this.engine.programGain);
      this.cueGain.connect(this.engine.cueBus);
      this.applyGains();
    }

    rate() { return rateOfPitch(this.pitchPercent); }
    // A tempo sync may act on: the DJ's own, or one the analysis heard a beat for.
    hasBeat() { return this.bpm > 1 && (!!this.manualBpmOverride || !(this.bpmConfidence > 0 && this.bpmConfidence < BEAT_MIN_CONFIDENCE)); }
    currentRate() { return this.held ? this.scratchRate : this.rate(); }
    _sentRate() { return this.currentRate() * (this.sync && this.playing && !this.held ? 1 + (this.syncPhaseTrim || 0) : 1); }

    // Every message is numbered: the worklet's reports name the last it had
    // read, so a report written before a play is known to be older than it.
    _post(msg, transfer) {
      if (!this.vinyl || !this.vinyl.port) return;
      msg.portSeq = ++this._postSeq;
      try { this.vinyl.port.postMessage(msg, transfer || []); } catch (_) { /* skipped */ }
    }

    applyGains() {
      const ctx = this.ctx;
      if (!ctx || !this.channelGain) return;
      safe(() => { this.channelGain.gain.value = clamp(num(this.gain, 1), 0, 4); });
      safe(() => { this.lowEq.gain.value = eqGainDb(this.eq.low); });
      safe(() => { this.midEq.gain.value = eqGainDb(this.eq.mid); });
      safe(() => { this.highEq.gain.value = eqGainDb(this.eq.high); });
      safe(() => { this.fader.gain.value = clamp(num(this.volume, 0.8), 0, 1.5); });
      approach(ctx, this.xfNode.gain, crossfaderWeight(this.engine.crossfader, this.crossfaderAssign), 0.004);
      const f = filterSetting(this.filter);
      safe(() => { this.filterNode.type = f.type; this.filterNode.frequency.value = f.frequency; });
      if (this.playing || this.held) this._post({ type: 'rate', rate: this._sentRate() });
      if (this.source && this.playing) safe(() => { this.source.playbackRate.value = Math.max(0.0001, this.currentRate()); });
    }

    setFilter(v) { this.filter = clamp(num(v, 0), -1, 1); this.applyGains(); this.engine.emit(); }
    setEq(band, v) { if (band in this.eq) { this.eq[band] = clamp(num(v, 0), -1, 1); this.applyGains(); this.engine.emit(); } }
    setVolume(v) { this.volume = clamp(num(v, 0.8), 0, 1.5); this.applyGains(); this.engine.emit(); }
    setGain(v) { this.gain = clamp(num(v, 1), 0, 4); this.applyGains(); this.engine.emit(); }
    setCrossfaderAssign(a) { this.crossfaderAssign = a === 'left' || a === 'right' ? a : 'bypass'; this.applyGains(); this.engine.emit(); }

    setEffect(effectId, wet) {
      this.effectId = effectId || null;
      if (wet !== undefined) this.effectWet = clamp(num(wet, this.effectWet), 0, 1);
      this.applyEffect();
      this.engine.emit();
    }
    applyEffect() {
      if (this.fx && typeof this.fx.setEffect === 'function') {
        safe(() => this.fx.setEffect(this.effectId, this.effectId ? clamp(this.effectWet, 0, 1) : 0));
      }
    }

    setHeadphoneCue(on) {
      this.headphoneCue = !!on;
      const ctx = this.ctx;
      if (ctx && this.cueGain) {
        const p = this.cueGain.gain;
        safe(() => {
          const now = ctx.currentTime;
          p.cancelScheduledValues(now);
          p.setValueAtTime(p.value, now);
          p.linearRampToValueAtTime(this.headphoneCue ? 1 : 0, now + 0.015);
        });
      }
      this.engine.emit();
    }

    ensureVinyl() {
      if (this.vinyl) return true;
      const ctx = this.ctx;
      if (!ctx || !this.engine._vinylReady || typeof root.AudioWorkletNode !== 'function') return false;
      try {
        const node = new root.AudioWorkletNode(ctx, 'vinyl-processor', { numberOfInputs: 0, numberOfOutputs: 1, outputChannelCount: [2] });
        this._syncSnapSeq = 0;
        node.port.onmessage = (e) => { if (e.data && e.data.type === 'pos') this._onVinylPos(e.data); };
        node.connect(this.autoFaderNode);
        this.vinyl = node;
        this.useVinyl = true;
        this.pushScratchConfig();
        if (typeof this._tryAttachScratchSab === 'function') safe(() => this._tryAttachScratchSab());
      } catch (_) {
        this.vinyl = null;
        this.useVinyl = false;
      }
      return !!this.vinyl;
    }

    // The landing position for buffer swaps: the last report advanced by its age.
    _liveSwapPositionSec() { return this._advanced(8); }

    // `atTime` is an audio time to predict for (the context's now by default).
    _advanced(maxAge, atTime) {
      const r = this._report;
      if (!r) return this.offsetSec;
      if (!this.playing || this.held) return r.positionSec;
      const ctx = this.ctx;
      const audioClock = ctx && finiteNum(r.audioTime) && (ctx.state === 'running' || finiteNum(atTime));
      const age = audioClock ? (finiteNum(atTime) ? atTime : ctx.currentTime) - r.audioTime : (nowMs() - r.pageTime) / 1000;
      if (age < -0.05 || age > maxAge) return r.positionSec;
      return clamp(r.positionSec + age * this._sentRate(), 0, this.durationSec);
    }

    positionSec() {
      if (!this.useVinyl && this.ctx) {
        if (this.source && this.playing) return this.transport.computeFallbackPosition(this.ctx.currentTime);
      }
      return this.offsetSec;
    }
    predictedPositionSec(atTime) {
      if (!this.useVinyl) return this.positionSec();
      return this._advanced(0.25, atTime);
    }

    _onVinylPos(m) {
      if (!this.loaded) return;
      // Reports from before the last sync snap would undo it.
      if (finiteNum(m.syncSnapSeq) && m.syncSnapSeq < (this._syncSnapSeq || 0) && nowMs() - this._syncSnapAtMs < 500) return;
      if (m.force && m.playing === false && this.playing) {
        // A stop the worklet reported before it read the last play is stale,
        // however late it arrives on a busy machine.
        if (this.held || (finiteNum(m.portSeq) ? m.portSeq < this._playSeq : nowMs() - this._lastPlayRequestAt <= 250)) return;
        this.playing = false;
      }
      const pos = clamp(num(m.positionSec, this.offsetSec), 0, this.durationSec);
      this.offsetSec = pos;
      this._report = { positionSec: pos, audioTime: m.audioTime, pageTime: nowMs() };
      this._posReportAudioTime = finiteNum(m.audioTime) ? m.audioTime : null;
      this._posReportAtMs = this._report.pageTime;
      this._slipPositionSec = num(m.slipPositionSec, pos);
      this.vinylDiag = { rate: m.rate, renderRate: m.renderRate, gestureTarget: m.gestureTarget, renderReadHead: m.renderReadHead,
        positionError: m.positionError, rms: m.rms, klBlend: m.klBlend, mode: m.mode, diag: m.diag };
      this._syncTransportFromFields();
    }

    _syncTransportFromFields() {
      const t = this.transport;
      t.playing = this.playing;
      t.scratching = this.held;
      t.pitchPercent = this.pitchPercent;
      t.playbackRate = this.currentRate();
      t.positionSeconds = this.offsetSec;
      t.durationSeconds = this.durationSec;
      t.cuePointSeconds = this.cuePointSec;
      t.baseBpm = this.bpm || null;
      t.firstBeatSeconds = this.firstBeatSeconds || 0;
      t.stemMode = this.stemMode;
      t.autoFaderEnabled = this.autoFaderEnabled;
      t.state = !this.loaded ? 'empty' : this.held ? 'scratching' : this.playing ? 'playing' : 'loaded';
    }

    async loadFile(file, known) {
      const info = known || {};
      const gen = ++this._loadGen;
      this._stemUiGen++;
      this.stopStutter();
      this.releaseBeatLoop();
      this.musicalKey = info.key || null;
      const ctx = this.ctx;
      if (!ctx) throw new Error('Audio engine not ready');
      const mark = { deckId: this.id, trackId: info.trackId || null };
      this._perfMark('track.file_selected', { ...mark, size: file.size });
      this._perfMark('track.read_started', mark);
      const bytes = await file.arrayBuffer();
      this._perfMark('track.read_complete', { ...mark, bytes: bytes.byteLength });
      this._perfMark('track.decode_started', mark);
      const decoded = await decodeSong(ctx, bytes);
      this._perfMark('track.decode_complete', { ...mark, durationSec: decoded.duration, sampleRate: decoded.sampleRate });
      if (gen !== this._loadGen) return false;
      this.pause();
      this.held = false;
      this.trackId = info.trackId || null;
      const m = /click-(\d+(?:\.\d+)?)bpm/i.exec(file.name || '');
      this.expectedBpm = num(info.expectedBpm, m ? Number(m[1]) : null);
      this._sourceFile = file;
      this.rawBuffer = decoded;
      this.buffer = decoded;
      this._resetStems();
      this._fileFacts = { size: file.size, lastModified: file.lastModified, name: file.name };
      this.durationSec = decoded.duration;
      this.offsetSec = 0;
      this._report = null;
      this.cuePointSec = 0;
      this.hotCues = new Array(8).fill(null);
      this.pitchPercent = 0;
      this.sync = false;
      // Not playable until the song is in the player below: a press on Play
      // while the waveform is made would start a player holding no song.
      this.loaded = false;
      this.title = String(file.name || '').replace(/\.[^.]+$/, '');
      this.artist = '';
      let wave = info.desktopWaveform && info.desktopWaveform.peaks && info.desktopWaveform.bandPeaks ? info.desktopWaveform : null;
      if (!wave) {
        this._perfMark('track.waveform_started', mark);
        wave = await buildWaveform(decoded.getChannelData(0), decoded.sampleRate, 512, yieldToPage, () => gen !== this._loadGen);
        if (!wave || gen !== this._loadGen) return false;
        this._perfMark('track.waveform_complete', { ...mark, bins: 512 });
      }
      this.peaks = wave.peaks;
      this.bandPeaks = wave.bandPeaks;
      this.loaded = true;
      this._resetTempo();
      if (this.ensureVinyl()) this.pushVinylBuffer();
      this.transport.reset();
      this.transport.markLoaded(this.durationSec);
      this._syncTransportFromFields();
      this.applyGains();
      this.engine.emit();
      this._perfMark('track.ready', mark);
      this._startTempoWork(info);
      return true;
    }

    // ---- tempo, beat grid and Beat 1 -------------------------------------
    // The deck is the authority on its song's tempo while the song is loaded;
    // every change ends in the analysis record the studio keeps.

    _clearTempoFields() {
      this.bpm = null;
      this.bpmConfidence = 0;
      this.rawDetectedBpm = null;
      this.normalizedBpm = null;
      this.manualBpmOverride = null;
      this.analysisVersion = null;
      this.firstBeatSeconds = 0;
      this.beatGridOffset = 0;
      this.bpmCandidates = null;
      this.bpmDriftMetrics = null;
      this._gridFit = false;
      this.transients = [];
      this.silentLeadSec = 0;
      this._tapTimes = [];
      this.tapPreviewBpm = null;
      this.tapPreviewConfidence = 0;
      this.rhythm = null;
      this._rhythmDebug = null;
      this.beat1User = null;
      this._rhythmAsked = false;
      this._rhythmTried = new Set();
      this._rhythmGen = 0;
      this._lastBpmRecord = '';
      if (this._rhythmWatch) { clearInterval(this._rhythmWatch); this._rhythmWatch = null; }
    }

    _resetTempo() {
      this._bpmAnalyzeGen++;
      this._clearTempoFields();
      const t = this.transport;
      t.baseBpm = null; t.targetBpm = null; t.firstBeatSeconds = 0;
      this._applyRhythm(null);
    }

    // The grid in use: tempo and first beat, mirrored into the transport.
    _setGrid(bpm, firstBeat) {
      if (bpm !== undefined) { this.bpm = bpm; this.transport.baseBpm = bpm; }
      if (firstBeat !== undefined) {
        const fb = Math.max(0, num(firstBeat, 0));
        this.firstBeatSeconds = fb;
        this.beatGridOffset = fb;
        this.transport.firstBeatSeconds = fb;
      }
    }

    // What the studio remembered of the song decides whether it is analysed.
    _startTempoWork(known) {
      const k = known || {};
      const positive = (v) => (finiteNum(v) && v > 0 ? v : null);
      this.manualBpmOverride = positive(k.manualBpmOverride);
      this.rawDetectedBpm = positive(k.rawDetectedBpm);
      this.normalizedBpm = positive(k.normalizedBpm);
      this.analysisVersion = typeof k.analysisVersion === 'string' && k.analysisVersion ? k.analysisVersion : null;
      const remembered = this.manualBpmOverride || (positive(k.bpm) ? Math.round(k.bpm * 1000) / 1000 : null);
      if (remembered) {
        this._setGrid(remembered, finiteNum(k.firstBeatSeconds) && k.firstBeatSeconds >= 0 ? k.firstBeatSeconds : 0);
        if (!this.manualBpmOverride) this._gridFit = /gridfit/.test(this.analysisVersion || '');
        this.bpmConfidence = this.manualBpmOverride ? 1 : num(k.confidence, 0.85);
        this._restoreSavedRhythm();
        this._applyRhythm(this._rhythmForGrid());
        this._emitTempo();
      }
      this._watchRhythm();
      const analyzer = root.VantzBpm;
      const current = analyzer && analyzer.ALGORITHM_VERSION;
      const gen = this._bpmAnalyzeGen;
      const loadGen = this._loadGen;
      const skip = remembered && !this.manualBpmOverride && current && this.analysisVersion === current;
      setTimeout(() => {
        if (gen !== this._bpmAnalyzeGen || loadGen !== this._loadGen || !this.loaded) return;
        if (skip) { this._runOnsetPass(); this._refreshDownbeat(); } else this._analyzeBpmInto(gen);
      }, 0);
    }

    _perfMark(name, detail) { perfMark(name, detail); }

    async _analyzeBpmInto(gen) {
      const loadGen = this._loadGen;
      const stale = () => gen !== this._bpmAnalyzeGen || loadGen !== this._loadGen || !this.loaded;
      const overrideAtStart = this.manualBpmOverride;
      const trackId = this.trackId;
      this._perfMark('bpm.queued', { deckId: this.id, trackId });
      this._runOnsetPass();
      this._perfMark('bpm.started', { deckId: this.id, trackId });
      const client = root.VantzBpmClient;
      const analyzer = root.VantzBpm;
      let result = null;
      let where = 'worker';
      if (client && this._sourceFile && typeof client.analyzeFile === 'function') {
        result = await Promise.resolve().then(() => client.analyzeFile(this._sourceFile, { trackId, force: true, expectedBpm: this.expectedBpm })).catch(() => null);
      }
      if (stale()) return;
      if (!result && client && typeof client.analyzeDecoded === 'function') result = await Promise.resolve().then(() => client.analyzeDecoded(this.rawBuffer)).catch(() => null);
      if (stale()) return;
      if (!result && analyzer && typeof analyzer.analyzeBufferBpm === 'function') {
        where = 'main_thread';
        result = await Promise.resolve().then(() => analyzer.analyzeBufferBpm(this.rawBuffer)).catch(() => null);
      }
      if (stale()) return;
      if (result && finiteNum(result.normalizedBpm)) {
        this.rawDetectedBpm = finiteNum(result.rawDetectedBpm) ? result.rawDetectedBpm : result.normalizedBpm;
        this.normalizedBpm = result.normalizedBpm;
        this.bpmCandidates = result.candidates || null;
        this.bpmDriftMetrics = result.driftMetrics || null;
        this.analysisVersion = result.analysisVersion || (analyzer && analyzer.ALGORITHM_VERSION) || null;
        if (!overrideAtStart) {
          this._setGrid(result.normalizedBpm);
          this.bpmConfidence = num(result.confidence, 0);
          this._gridFit = /gridfit/.test(this.analysisVersion || '');
        }
        // Offset and tempo are separate: a found first beat stands under an override too.
        if (finiteNum(result.beatGridOffset) && result.beatGridOffset >= 0) this._setGrid(undefined, result.beatGridOffset);
      }
      this._refineTempo();
      this._snapFirstBeat();
      this._refreshDownbeat();
      this._emitTempo();
      const expected = this.expectedBpm;
      const detail = { deckId: this.id, trackId, where, bpm: this.bpm };
      if (finiteNum(expected) && expected > 0 && finiteNum(this.bpm)) detail.song = songRecord(this.bpm, expected);
      this._perfMark('bpm.complete', detail);
    }

    _runOnsetPass() {
      const b = this.rawBuffer;
      if (!b) return;
      const found = detectOnsets(b);
      this.transients = found ? found.onsets : [];
      this.silentLeadSec = found ? found.silentLeadSec : 0;
      this._refineTempo();
      this._snapFirstBeat();
      this._emitTempo();
    }

    _refineTempo() {
      if (this.manualBpmOverride || this._gridFit || !(this.bpm > 40)) return;
      const next = refineTempoFromOnsets(this.transients, this.bpm);
      if (next === null) return;
      this._setGrid(next);
      // Onsets found where the analysis heard no beat prove none.
      if (this.hasBeat()) this.bpmConfidence = Math.max(this.bpmConfidence, 0.9);
    }

    _snapFirstBeat() {
      if (this._gridFit || !(this.bpm > 0) || !this.transients.length) return;
      const first = snapFirstBeat(this.transients, this.bpm, this.firstBeatSeconds, this.silentLeadSec);
      if (first === null) return;
      this._setGrid(undefined, first);
      if (this.hasBeat() && this.bpmConfidence < 0.9) this.bpmConfidence = Math.min(0.92, this.bpmConfidence + 0.05);
    }

    async analyzeBpm() {
      if (!this.loaded) return this.bpm;
      const gen = ++this._bpmAnalyzeGen;
      // A fresh rhythm goes with the fresh grid; the DJ's Beat 1 stays.
      this.rhythm = null;
      this._rhythmTried = new Set();
      await this._analyzeBpmInto(gen);
      return this.bpm;
    }

    tapTempo() {
      const t = nowMs();
      const taps = this._tapTimes;
      if (taps.length && t - taps[taps.length - 1] > TAP_RESET_MS) taps.length = 0;
      taps.push(t);
      if (taps.length > 16) taps.shift();
      const analyzer = root.VantzBpm;
      const r = analyzer && typeof analyzer.computeTapBpm === 'function' ? analyzer.computeTapBpm(taps) : null;
      this.tapPreviewBpm = r ? r.bpm : null;
      this.tapPreviewConfidence = r ? r.confidence : 0;
      this.engine.emit();
      return this.tapPreviewBpm;
    }

    applyTapTempo() {
      const bpm = this.tapPreviewBpm;
      if (!bpm || !this.setBpmManual(bpm, { anchorToPlayhead: true })) return null;
      return this.bpm;
    }

    setBpmManual(bpm, opts) {
      if (!this.loaded || !finiteNum(bpm) || bpm < 30 || bpm > 300) return false;
      this._bpmAnalyzeGen++;
      const v = Math.round(bpm * 100) / 100;
      this._gridFit = false;
      this.manualBpmOverride = v;
      this._setGrid(v, opts && opts.anchorToPlayhead ? this.predictedPositionSec() : undefined);
      this.bpmConfidence = 1;
      this._tapTimes = [];
      this.tapPreviewBpm = null;
      this.tapPreviewConfidence = 0;
      this._refreshDownbeat();
      this._emitTempo();
      return true;
    }

    doubleBpm() { const b = this.bpm || this.normalizedBpm; return b ? this.setBpmManual(b * 2) : false; }
    halveBpm() { const b = this.bpm || this.normalizedBpm; return b ? this.setBpmManual(b / 2) : false; }

    clearBpmManualOverride() {
      if (!this.loaded) return false;
      this.manualBpmOverride = null;
      this._bpmAnalyzeGen++;
      if (this.normalizedBpm) {
        this._setGrid(this.normalizedBpm);
        if (!this.bpmConfidence) this.bpmConfidence = 0.7;
        this._refreshDownbeat();
        this._emitTempo();
      } else {
        this._analyzeBpmInto(this._bpmAnalyzeGen);
      }
      return true;
    }

    shiftBeatGridOffset(deltaSec) {
      if (!(this.bpm > 0) || !finiteNum(deltaSec)) return false;
      const beat = 60 / this.bpm;
      this._setGrid(undefined, ((this.firstBeatSeconds + deltaSec) % beat + beat) % beat);
      this._refreshDownbeat();
      this._emitTempo();
      return true;
    }

    // "Set Beat 1" on the beat nearest the playhead.
    setDownbeatHere() {
      if (!this.loaded || !(this.bpm > 1)) return null;
      const beat = 60 / this.bpm;
      const at = this.firstBeatSeconds + Math.round((this.predictedPositionSec() - this.firstBeatSeconds) / beat) * beat;
      const t = this.transport;
      const trusted = t.downbeatSource === 'user' || t.downbeatConfidence >= 0.5;
      this.beat1User = { seconds: at, beatsPerBar: trusted ? t.beatsPerBar : 4, barGridBeats: trusted ? t.barGridBeats : 4 };
      this._applyRhythm(this._rhythmForGrid());
      this._emitTempo();
      return at;
    }

    resetDownbeat() {
      if (!this.beat1User) return false;
      this.beat1User = null;
      this._applyRhythm(this._rhythmForGrid());
      this._emitTempo();
      return true;
    }

    _gridKey() { return this.bpm + '|' + this.firstBeatSeconds; }
    _rhythmForGrid() {
      const r = this.rhythm;
      return r && Math.abs(r.bpm - this.bpm) < 0.000001 && Math.abs(r.firstBeatSeconds - this.firstBeatSeconds) < 0.0001 ? r : null;
    }

    // What the studio remembers of the song's bars: asked once per load.
    _restoreSavedRhythm() {
      if (!this.loaded || this._rhythmAsked) return;
      this._rhythmAsked = true;
      const saved = typeof this.engine.savedRhythmOf === 'function' && this.trackId ? safe(() => this.engine.savedRhythmOf(this.trackId), null) : null;
      if (!saved || typeof saved !== 'object') return;
      if (saved.downbeatSource === 'user' && finiteNum(saved.userDownbeatSeconds)) {
        const meter = num(saved.beatsPerBar, 4) || 4;
        this.beat1User = { seconds: saved.userDownbeatSeconds, beatsPerBar: meter, barGridBeats: num(saved.barGridBeats, meter) || meter };
      }
      const r = saved.rhythm;
      const R = root.VantzRhythm;
      if (r && R && r.version === R.VERSION && Math.abs(r.bpm - this.bpm) < 0.000001 && Math.abs(r.firstBeatSeconds - this.firstBeatSeconds) < 0.0001) this.rhythm = r;
    }

    // Bar structure for the current grid: the remembered or analysed rhythm,
    // with the DJ's Beat 1 winning; the studio calls it after changing a grid.
    _refreshDownbeat() {
      this._restoreSavedRhythm();
      if (!this.loaded || !(this.bpm > 1)) { this._applyRhythm(null); return; }
      const fitting = this._rhythmForGrid();
      this._applyRhythm(fitting);
      if (fitting) return;
      this._rhythmTried.add(this._gridKey());
      const gen = ++this._rhythmGen;
      const loadGen = this._loadGen;
      const grid = { bpm: this.bpm, firstBeatSeconds: this.firstBeatSeconds };
      const buf = this.rawBuffer;
      const stale = () => gen !== this._rhythmGen || loadGen !== this._loadGen || !this.loaded;
      const client = root.VantzBpmClient;
      Promise.resolve()
        .then(() => (client && typeof client.analyzeRhythm === 'function' ? client.analyzeRhythm(buf, grid) : null))
        .catch(() => null)
        .then((r) => {
          if (r || stale()) return r;
          const R = root.VantzRhythm;
          return R && typeof R.analyzeRhythm === 'function' ? safe(() => R.analyzeRhythm(buf, grid), null) : null;
        })
        .then((r) => {
          if (!r || stale()) return;
          this._rhythmDebug = r.debug || null;
          this.rhythm = compactRhythm(r, grid);
          if (this._rhythmForGrid()) { this._applyRhythm(this.rhythm); this._emitTempo(); }
        });
    }

    // For 30 s after a load, once a second, a grid not tried yet gets its rhythm.
    _watchRhythm() {
      if (this._rhythmWatch) clearInterval(this._rhythmWatch);
      let ticks = 0;
      const loadGen = this._loadGen;
      this._rhythmWatch = setInterval(() => {
        if (++ticks >= 30 || loadGen !== this._loadGen || !this.loaded) { clearInterval(this._rhythmWatch); this._rhythmWatch = null; return; }
        if (this.bpm > 1 && !this._rhythmTried.has(this._gridKey())) this._refreshDownbeat();
      }, 1000);
    }

    _applyRhythm(r) {
      const t = this.transport;
      t.downbeatSeconds = r && finiteNum(r.downbeatSeconds) ? r.downbeatSeconds : null;
      t.downbeatConfidence = r ? num(r.downbeatConfidence, 0) : 0;
      t.downbeatSource = 'auto';
      t.beatsPerBar = (r && num(r.beatsPerBar, 0)) || 4;
      t.barGridBeats = (r && num(r.barGridBeats, 0)) || t.beatsPerBar;
      t.meterConfidence = r ? num(r.meterConfidence, 0) : 0;
      t.barMap = r && Array.isArray(r.barMap) ? r.barMap : [];
      t.kickBeatSeconds = r && finiteNum(r.kickBeatSeconds) ? r.kickBeatSeconds : null;
      t.kickConfidence = r ? num(r.kickConfidence, 0) : 0;
      const u = this.beat1User;
      if (!u || !(this.bpm > 0)) return;
      const beat = 60 / this.bpm;
      const bar = u.barGridBeats * beat;
      let at = this.firstBeatSeconds + Math.round((u.seconds - this.firstBeatSeconds) / beat) * beat;
      at -= Math.floor(at / bar + 1e-9) * bar;
      t.downbeatSeconds = at;
      t.downbeatConfidence = 1;
      t.downbeatSource = 'user';
      t.beatsPerBar = u.beatsPerBar;
      t.barGridBeats = u.barGridBeats;
      t.barMap = [];
      if (u.barGridBeats % 2 === 0) { const half = bar / 2; t.kickBeatSeconds = at % half; t.kickConfidence = 1; }
    }

    // The analysis record, sent whenever the tempo or grid of a song with a
    // track id changes; the studio keeps exactly what the deck shows.
    bpmRecord() {
      const t = this.transport;
      return {
        trackId: this.trackId, bpm: this.bpm, firstBeatSeconds: this.firstBeatSeconds || 0, beatGridOffset: this.firstBeatSeconds || 0,
        confidence: this.bpmConfidence, rawDetectedBpm: this.rawDetectedBpm, normalizedBpm: this.normalizedBpm,
        manualBpmOverride: this.manualBpmOverride, analysisVersion: this.analysisVersion, downbeatSeconds: t.downbeatSeconds,
        downbeatSource: this.beat1User ? 'user' : 'auto', userDownbeatSeconds: this.beat1User ? this.beat1User.seconds : null,
        beatsPerBar: t.beatsPerBar, barGridBeats: t.barGridBeats, downbeatConfidence: t.downbeatConfidence, meterConfidence: t.meterConfidence,
        rhythm: this._rhythmForGrid(),
      };
    }

    _emitTempo() {
      this._syncTransportFromFields();
      this.engine.emit();
      if (!this.loaded || !this.trackId || !(this.bpm > 0) || typeof this.engine.onDeckBpm !== 'function') return;
      const record = this.bpmRecord();
      const key = JSON.stringify(record);
      if (key === this._lastBpmRecord) return;
      this._lastBpmRecord = key;
      safe(() => this.engine.onDeckBpm(record));
    }

    pushVinylBuffer(opts) {
      if (!this.vinyl) return;
      const b = this.buffer;
      const channels = [];
      if (b) for (let c = 0; c < b.numberOfChannels; c++) channels.push(new Float32Array(b.getChannelData(c)));
      const seekToSec = opts && opts.stemSwap ? this._liveSwapPositionSec() : this.offsetSec;
      this.offsetSec = seekToSec;
      const msg = { type: 'buffer', channels, length: b ? b.length : 0, sampleRate: b ? b.sampleRate : this.ctx.sampleRate,
        seekToSec, sentAtAudioTime: this.ctx.currentTime };
      if (opts && opts.stemSwap) msg.stemSwap = true;
      this._post(msg, channels.map((c) => c.buffer));
      this._workletStemSet = null;
      this._post({ type: 'keyLock', enabled: this.keyLock });
    }
    // The worklet's turntable settings: the engine's, over the defaults a
    // deck falls back on, and the gesture's servo mode.
    pushScratchConfig(overrides) {
      const o = overrides && typeof overrides === 'object' ? overrides : {};
      if (typeof o.mode === 'string') this.scratchMode = o.mode;
      if (finiteNum(o.rpm) && o.rpm > 0) this.scratchRpm = o.rpm;
      if (finiteNum(o.sensitivity) && o.sensitivity > 0) this.scratchSensitivity = o.sensitivity;
      if (finiteNum(o.calibration) && o.calibration > 0) this.scratchCalibration = o.calibration;
      if (typeof o.keyLockMode === 'string') this.scratchKeyLockMode = o.keyLockMode;
      const prefs = {};
      for (const [k, v] of Object.entries(this.engine._scratchPrefs || {})) if (v !== undefined) prefs[k] = v;
      this._post({ type: 'config', ...WORKLET_SCRATCH_DEFAULTS, ...prefs, mode: this.scratchMode, rpm: this.scratchRpm,
        sensitivity: this.scratchSensitivity, calibration: this.scratchCalibration, keyLockMode: this.scratchKeyLockMode,
        servoMode: this._servoModeFor() });
    }

    // A song's stems are the deck stems module's (deck-stems.js); without it
    // a deck plays the song alone.
    _resetStems() {
      this.stemBackend = 'original';
      this.stemMode = 'off';
      this.stemGains = { vocals: 1, drums: 1, bass: 1, other: 1 };
    }
    // Tells the studio a key was learned for the loaded song.
    _emitDeckKey() {
      if (this.trackId && this.musicalKey && typeof this.engine.onDeckKey === 'function') {
        try { this.engine.onDeckKey({ trackId: this.trackId, key: this.musicalKey }); } catch (_) { /* the studio's problem */ }
      }
    }

    play() {
      if (!this.loaded) return;
      this._perfMark('play.input', { deckId: this.id });
      this.engine.resume();
      this.ensureVinyl();
      if (this.held) { this._startMotorOnRelease = true; }
      if (this.useVinyl) {
        this.offsetSec = clamp(this.offsetSec, 0, Math.max(0, this.durationSec - 0.001));
        this.playing = true;
        this._lastPlayRequestAt = nowMs();
        this._report = null;
        this._post({ type: 'play', positionSec: this.offsetSec, rate: this.held ? 0 : this._sentRate(), scratching: this.held });
        this._playSeq = this._postSeq;
        this._perfMark('play.scheduled', { deckId: this.id, path: 'vinyl', audioTime: this.ctx ? this.ctx.currentTime : null });
        if (!this.held) this._syncOnStart();
      } else {
        this._startSource(this.offsetSec);
        this._perfMark('play.scheduled', { deckId: this.id, path: 'buffersource', audioTime: this.ctx ? this.ctx.currentTime : null });
      }
      this._syncTransportFromFields();
      this.engine.emit();
    }

    // A synced deck lands on the master's beat as it starts; a master that
    // starts pulls its playing followers along, again once its motor is up.
    _syncOnStart() {
      const e = this.engine;
      if (this.sync) { this.syncPhaseTrim = 0; safe(() => e.alignBeatPhase(this.id)); }
      if (this.isMaster && typeof e.relockAfterJump === 'function') {
        safe(() => e.relockAfterJump(this.id));
        const motorMs = num(e._scratchPrefs && e._scratchPrefs.motorStartMs, 40);
        setTimeout(() => { if (this.playing && this.isMaster) safe(() => e.relockAfterJump(this.id)); }, motorMs + 30);
      }
    }

    _startSource(at) {
      const ctx = this.ctx;
      if (!ctx || !this.buffer) return;
      this._stopSource();
      const src = ctx.createBufferSource();
      src.buffer = this.buffer;
      const rate = this.currentRate() || 0.0001;
      src.playbackRate.value = rate;
      src.connect(this.autoFaderNode);
      const startAt = rate < 0 ? Math.max(0.001, at) : at;
      try { src.start(0, startAt); } catch (_) { safe(() => src.start(0, 0)); }
      src.onended = () => {
        if (this.source !== src) return;
        this.source = null;
        this.playing = false;
        this.offsetSec = rate < 0 ? 0 : this.durationSec;
        this._syncTransportFromFields();
        this.engine.emit();
      };
      this.source = src;
      this.playing = true;
      this.transport.positionSeconds = startAt;
      this.transport.playing = true;
      this.transport.playbackRate = rate;
      this.transport.capture(ctx.currentTime);
    }
    _stopSource() {
      const src = this.source;
      if (!src) return;
      this.source = null;
      src.onended = null;
      safe(() => src.stop());
      disconnect(src);
    }

    pause() {
      this.stopStutter();
      if (this.held) { this._startMotorOnRelease = false; return; }
      if (!this.playing) return;
      if (this.useVinyl) {
        this.offsetSec = this.predictedPositionSec();
        this.playing = false;
        this._post({ type: 'pause' });
      } else {
        this.offsetSec = this.positionSec();
        this._stopSource();
        this.playing = false;
      }
      this._syncTransportFromFields();
      this.engine.emit();
    }

    cue() {
      if (!this.loaded) return;
      this.pause();
      const at = this.quantize ? this.quantizeTime(this.cuePointSec) : this.cuePointSec;
      this.offsetSec = clamp(at, 0, this.durationSec);
      this._report = null;
      this._post({ type: 'seek', positionSec: this.offsetSec, syncSnapSeq: this._jumpSeq() });
      this._syncTransportFromFields();
      this.engine.emit();
    }

    // A jump's number, echoed in the worklet's reports: a report it sent
    // before it saw the jump would put the deck back where it was.
    _jumpSeq() {
      this._syncSnapAtMs = nowMs();
      return ++this._syncSnapSeq;
    }

    seek(sec) {
      if (!this.loaded) return;
      const at = clamp(num(sec, 0), 0, this.durationSec);
      if (this.useVinyl) {
        this._report = null;
        if (this.playing && !this.held) {
          this.offsetSec = at;
          this._post({ type: 'seek', positionSec: at, keepPlaying: true, rate: this._sentRate(), atAudioTime: this.ctx.currentTime, syncSnapSeq: this._jumpSeq() });
          if (typeof this.engine.relockAfterJump === 'function') safe(() => this.engine.relockAfterJump(this.id));
        } else {
          this.offsetSec = at;
          this._post({ type: 'seek', positionSec: at, syncSnapSeq: this._jumpSeq() });
          if (this.playing && this.held) this._post({ type: 'play', positionSec: at, rate: this.scratchRate, scratching: true });
        }
      } else if (this.playing) {
        this._stopSource();
        this.offsetSec = at;
        this._startSource(at);
      } else {
        this.offsetSec = at;
      }
      this._syncTransportFromFields();
      this.engine.emit();
    }

    setPitch(percent, opts) {
      this.transport.capture(this.ctx ? this.ctx.currentTime : 0);
      this.transport.positionSeconds = this.positionSec();
      this.pitchPercent = clamp(num(percent, 0), -50, 50);
      this.transport.setPitchPercent(this.pitchPercent);
      this.applyGains();
      if (this.isMaster && typeof this.engine.followMasterTempo === 'function') safe(() => this.engine.followMasterTempo(this.id));
      if (!(opts && opts.silent)) this.engine.emit();
    }
    nudgePitch(delta) { this.setPitch(this.pitchPercent + num(delta, 0)); }

    setKeyLock(on) { this.keyLock = !!on; this._post({ type: 'keyLock', enabled: this.keyLock }); this.engine.emit(); }
    setQuantize(enabled) { this.quantize = !!enabled; this.engine.emit(); }
    quantizeTime(sec) { return quantizeTo(sec, this.bpm, this.firstBeatSeconds, this.durationSec); }
    setSlip(on) {
      this.slip = !!on;
      this._slipPositionSec = this.predictedPositionSec();
      this._post({ type: 'slipMode', enabled: this.slip });
      this.engine.emit();
    }
    slipReturn() {
      if (!this.slip) return;
      this.offsetSec = clamp(this._slipPositionSec, 0, this.durationSec);
      this._post({ type: 'seek', positionSec: this.offsetSec, keepPlaying: this.playing, rate: this._sentRate(),
        atAudioTime: this.ctx ? this.ctx.currentTime : undefined, syncSlip: true });
      this.engine.emit();
    }
    setAutoFader(enabled) {
      this.autoFaderEnabled = !!enabled;
      if (!this.autoFaderEnabled) this._autoFaderTo(1);
      this.engine.emit();
    }
    // Cut scratching: a held platter moving back closes the channel.
    _autoFaderFollow(rate) {
      if (!this.autoFaderEnabled || !this.held) return;
      if (rate < -0.06) this._autoFaderTo(0);
      else if (rate > 0.06) this._autoFaderTo(1);
    }
    _autoFaderTo(v) {
      if (!this.autoFaderNode || !this.ctx) return;
      approach(this.ctx, this.autoFaderNode.gain, v, v > 0 ? 0.006 : 0.004);
    }

    // ---- scratching: a hand on the platter --------------------------------
    // Every source of movement (the on-screen platters, jog wheels, a
    // timecode input) ends here: the deck turns it into worklet messages and,
    // where shared memory exists, set-points in the shared scratch block.

    _songRate() {
      const b = this.buffer;
      return (b && b.sampleRate) || (this.ctx && this.ctx.sampleRate) || 44100;
    }
    _maxScratchSpeed() { return Math.abs(num(this.engine._scratchPrefs && this.engine._scratchPrefs.maxScratchSpeed, 16)) || 16; }
    _servoModeFor() {
      const override = root.__VANTZ_SCRATCH_SERVO_MODE__;
      if (finiteNum(override)) return override;
      return this.engine._scratchPrefs && this.engine._scratchPrefs.scratchEngine === 'predictive' ? 0 : 8;
    }
    // The motor's rate a jog rests on: the deck's own while its motor ran at the grab.
    _jogBaseRate() { return this._startMotorOnRelease ? this.rate() : 0; }

    // Makes the 72-byte shared block when the page has shared memory and the
    // deck has a real worklet; answers whether it is attached.
    _tryAttachScratchSab() {
      this._scratchSab = null;
      this._scratchTransport = 'port';
      const Sab = root.SharedArrayBuffer;
      const Node = root.AudioWorkletNode;
      if (typeof Sab !== 'function' || typeof Node !== 'function' || !(this.vinyl instanceof Node)) return false;
      try {
        const buffer = new Sab(72);
        const sab = { buffer, i32: new Int32Array(buffer, 0, 4), f64: new Float64Array(buffer, 16, 7) };
        sab.f64[4] = 20;
        sab.f64[5] = 0.35;
        sab.f64[6] = 20;
        this._post({ type: 'sharedBuffer', buffer });
        this._scratchSab = sab;
        this._scratchTransport = 'sab';
        return true;
      } catch (_) {
        return false;
      }
    }
    _sabStore(i, v) {
      const a = this._scratchSab.i32;
      try { Atomics.store(a, i, v); } catch (_) { a[i] = v; }
    }
    // Floats, then the flags, then touch, then the sequence: the worklet
    // reads the sequence first.
    _sabWrite(p) {
      const f = this._scratchSab.f64;
      f[0] = p.targetSamples; f[1] = p.gestureRate; f[2] = p.pointerTs; f[3] = p.clockOffset;
      if (finiteNum(p.holdMs) && p.holdMs > 0) f[6] = p.holdMs;
      this._sabStore(2, p.velOnly ? 1 : 0);
      this._sabStore(3, p.positionAuthImmediate ? 1 : 0);
      this._sabStore(0, 1);
      this._sabStore(1, p.seq);
    }
    _sabTouch(v) { if (this._scratchSab) this._sabStore(0, v); }

    // One hand packet to the worklet: the shared block when there is one
    // (servo mode 6 forces the port), else the port.
    _publishScratch(p) {
      if (this._scratchSab && this._scratchServoMode !== 6) {
        this._sabWrite(p);
        this._scratchTransport = 'sab';
      } else {
        this._post({ type: 'scratchServo', ...p, servoMode: this._scratchServoMode, deckId: this.id });
        this._scratchTransport = 'port';
      }
    }

    // Grab (active true on a free platter), hold or jog rate (active true
    // while held), release (active false). The rate is clamped to ±12.
    setScratch(active, rate, opts) {
      const o = opts || {};
      const r = clamp(num(rate, 0), -12, 12);
      if (!active) { if (this.held) this._releaseScratch(); return; }
      if (!this.held) { this._grabScratch(o); return; }
      if (!this.useVinyl) { this._compatScratchRate(r); return; }
      if (this._scratchJog) {
        this.scratchRate = this._jogBaseRate() + r;
        this._autoFaderFollow(this.scratchRate);
        this._post({ type: 'scratchRate', rate: this.scratchRate });
        return;
      }
      if (r !== 0) {
        this.scratchMove(0, r, o);
        return;
      }
      // A hold: the hand is down and still.
      this.scratchRate = 0;
      if (!this._scratchIdleLatched) {
        this._scratchIdleLatched = true;
        this._publishScratch({ targetSamples: this._scratchTarget, gestureRate: 0, seq: ++this._scratchSeq, pointerTs: nowMs() / 1000,
          clockOffset: this._scratchClockOffset, holdMs: o.holdMs, velOnly: false, positionAuthImmediate: false });
      } else if (finiteNum(o.holdMs)) {
        this._post({ type: 'scratchHold' });
      }
    }

    _grabScratch(o) {
      this.stopStutter();
      this.transport.capture(this.ctx ? this.ctx.currentTime : 0);
      const at = this.predictedPositionSec();
      this._startMotorOnRelease = this.playing;
      this.held = true;
      this.scratchRate = 0;
      this._gestureMode = typeof o.mode === 'string' && o.mode ? o.mode : this.scratchMode;
      this._scratchJog = this._gestureMode === 'jog' || o.zone === 'edge' || !!o.jog;
      this._scratchSeq = 0;
      this._scratchIdleLatched = false;
      this._slipGhostSec = at;
      this._grabAtMs = nowMs();
      // Only this deck lets go of the lock while the hand holds it.
      this.syncPhaseTrim = 0;
      this._scratchServoMode = this._servoModeFor();
      this._scratchTarget = at * this._songRate();
      this._scratchClockOffset = this.ctx ? this.ctx.currentTime - nowMs() / 1000 : 0;
      this.offsetSec = at;
      if (this.useVinyl && this.loaded) {
        this.engine.resume();
        this.pushScratchConfig();
        this._post({ type: 'scratch', active: true, mode: this._gestureMode, jog: this._scratchJog, clockOffset: this._scratchClockOffset,
          baseSamples: this._scratchTarget });
        if (!this.playing) {
          this._post({ type: 'play', positionSec: at, rate: 0, scratching: true });
          this.playing = true;
        } else {
          this._post({ type: 'rate', rate: 0 });
        }
        if (this._scratchJog) {
          this.scratchRate = this._jogBaseRate();
          this._post({ type: 'scratchRate', rate: this.scratchRate });
        }
        if (this._scratchSab) {
          this._sabWrite({ targetSamples: this._scratchTarget, gestureRate: 0, seq: 0, pointerTs: nowMs() / 1000,
            clockOffset: this._scratchClockOffset, velOnly: false, positionAuthImmediate: false });
        }
      } else if (this.loaded) {
        // No worklet: the record stops under the hand and moves as it moves.
        this._stopSource();
        this.playing = false;
      }
      this._syncTransportFromFields();
      this.engine.emit();
    }

    _releaseScratch() {
      this.transport.capture(this.ctx ? this.ctx.currentTime : 0);
      const motorRan = this._startMotorOnRelease;
      const slip = this.slip || this._gestureMode === 'slip';
      this.held = false;
      this.scratchRate = 0;
      this._scratchJog = false;
      this._scratchIdleLatched = false;
      this._sabTouch(0);
      if (this.useVinyl && this.loaded) {
        this._post({ type: 'scratch', active: false, mode: this._gestureMode, resumeMotor: motorRan });
        if (slip) {
          // Both heads go to where the song would be had the hand not held it.
          const ghost = clamp(this._slipGhostSec + (motorRan ? (nowMs() - this._grabAtMs) / 1000 * this.rate() : 0), 0, this.durationSec);
          this.offsetSec = ghost;
          this._report = null;
          this._post({ type: 'seek', positionSec: ghost, syncSlip: true, keepPlaying: motorRan, rate: this._sentRate(),
            atAudioTime: this.ctx ? this.ctx.currentTime : undefined });
        }
        if (motorRan) {
          this.playing = true;
          this._lastPlayRequestAt = nowMs();
          this._post({ type: 'rate', rate: this._sentRate() });
          this._playSeq = this._postSeq;
        } else if (this.playing) {
          this.offsetSec = this.predictedPositionSec();
          this.playing = false;
          this._post({ type: 'pause' });
        }
      } else if (this.loaded && motorRan) {
        this._startSource(this.offsetSec);
      }
      if (typeof this.engine.relockSyncGroup === 'function') safe(() => this.engine.relockSyncGroup(this.id));
      this._autoFaderTo(1);
      this._syncTransportFromFields();
      this.engine.emit();
    }

    // Without a worklet a held record plays forward at the hand's rate.
    _compatScratchRate(r) {
      this.scratchRate = r;
      if (r > 0) { if (this.source) safe(() => { this.source.playbackRate.value = r; }); else this._startSource(this.offsetSec); } else {
        if (this.source) { this.offsetSec = this.positionSec(); this._stopSource(); }
        this.playing = false;
      }
    }

    // A movement of the held record: degrees turned (or the frames in
    // `opts.sampleDelta`, or a place in `opts.targetSamples`) and its rate.
    scratchMove(deltaDeg, velocityRate, opts) {
      if (!this.held) return false;
      const o = opts || {};
      const max = this._maxScratchSpeed();
      const rate = clamp(num(velocityRate, 0), -max, max);
      const deg = num(deltaDeg, 0);
      this._scratchIdleLatched = false;
      if (this._scratchJog) {
        this.scratchRate = rate;
        this._autoFaderFollow(rate);
        this._post({ type: 'scratchRate', rate });
        this._sabTouch(1);
        return true;
      }
      const sr = this._songRate();
      const frames = finiteNum(o.sampleDelta) ? o.sampleDelta
        : deg / 360 * 60 / this.scratchRpm * sr * this.scratchSensitivity * this.scratchCalibration;
      const measured = finiteNum(o.targetSamples) || finiteNum(o.sampleDelta) || deg !== 0;
      this._scratchTarget = finiteNum(o.targetSamples) ? o.targetSamples : this._scratchTarget + frames;
      const gestureRate = clamp(finiteNum(o.gestureRate) ? o.gestureRate : rate, -max, max);
      if (finiteNum(o.seq)) this._scratchSeq = o.seq; else this._scratchSeq++;
      const pointerTs = finiteNum(o.pointerTs) ? o.pointerTs : finiteNum(o.timestamp) ? o.timestamp / 1000 : nowMs() / 1000;
      this.scratchRate = gestureRate;
      this._autoFaderFollow(gestureRate);
      if (this.useVinyl) {
        this._publishScratch({ targetSamples: this._scratchTarget, gestureRate, seq: this._scratchSeq, pointerTs,
          clockOffset: finiteNum(o.clockOffset) ? o.clockOffset : this._scratchClockOffset, holdMs: o.holdMs,
          // A speed-only wheel gives no place, so nothing pulls toward one.
          velOnly: !measured, positionAuthImmediate: measured && o.inputSource === 'controller' });
      } else {
        this.offsetSec = clamp(this.offsetSec + frames / sr, 0, this.durationSec);
      }
      return true;
    }

    // A jog wheel's nudge: the record runs at the motor's rate plus the bend.
    scratchJog(deltaDeg, velocityRate) {
      if (!this.held) this.setScratch(true, 0, { mode: 'jog', zone: 'edge', jog: true });
      if (!this.held) return false;
      const bend = clamp(num(velocityRate, 0), -8, 8);
      return this.scratchMove(deltaDeg, this._jogBaseRate() + bend, { mode: 'jog', zone: 'edge' });
    }

    scratchAbsolute(positionSec, velocityRate) {
      if (!this.loaded) return false;
      if (!this.held) this.setScratch(true, 0, { mode: 'absolute' });
      const at = clamp(num(positionSec, 0), 0, this.durationSec);
      const rate = clamp(num(velocityRate, 0), -16, 16);
      this._scratchIdleLatched = false;
      this._scratchTarget = at * this._songRate();
      this.scratchRate = rate;
      if (this.useVinyl) {
        this._post({ type: 'absolute', positionSec: at, rate });
        this._sabTouch(1);
      } else {
        this.offsetSec = at;
      }
      return true;
    }

    // Window blur, a lost pointer: whatever holds the record lets go.
    forceReleaseScratch() { if (this.held) this.setScratch(false, 0); }
    // While held: whether letting go starts the motor.
    transportPlaying() { return this.held ? !!this._startMotorOnRelease : !!this.playing; }

    scratchDiag() {
      const v = this.vinylDiag || {};
      const diag = v.diag || {};
      const ctx = this.ctx;
      const sr = this._songRate();
      const renderRate = num(v.renderRate, 0);
      const positionError = num(v.positionError, 0);
      const math = root.VantzScratchMath;
      const touchState = math ? math.classifyTouchState({ touched: this.held, renderRate, gestureRate: this.scratchRate, positionError }) : (this.held ? 'HELD' : 'RELEASED');
      const head = num(v.renderReadHead, this.offsetSec * sr);
      return {
        currentRate: this.currentRate(), renderRate, gestureRate: num(v.gestureRate, this.scratchRate), correctionRate: num(v.positionCorrectionRate, 0),
        positionError, touchState, fractionalSample: head - Math.floor(head), playheadSample: head, playbackRatio: sr / ((ctx && ctx.sampleRate) || sr),
        mode: this.held ? this._gestureMode : this.scratchMode, worklet: this.useVinyl ? 'vinyl-processor' : 'compat-buffer-source', compatMode: !this.useVinyl,
        sharedBuffer: !!this._scratchSab, invalid: num(diag.invalid, 0), resets: num(diag.resets, 0), rateMsgs: num(diag.rateMsgs, 0),
        moveMsgs: num(diag.moveMsgs, 0), scratchSeq: this._scratchSeq, underruns: num(diag.underruns, 0), droppedInput: num(diag.droppedInput, 0),
        authorityApplyCount: num(diag.authorityApplyCount, 0), lastAuthorityBacklogSamples: num(diag.lastAuthorityBacklogSamples, 0),
        maxAuthorityBacklogSamples: num(diag.maxAuthorityBacklogSamples, 0), transport: this._scratchTransport, servoMode: this._scratchServoMode,
        gestureTarget: this._scratchTarget, baseLatency: ctx ? ctx.baseLatency || 0 : 0, outputLatency: ctx ? ctx.outputLatency || 0 : 0,
      };
    }

    // ---- temporary pitch bend ----------------------------------------------
    // Holds stack up by key; the newest one bends the pitch away from the
    // pitch the first one found, and letting go of the last puts that back
    // unless the DJ or sync moved the pitch meanwhile.

    get isPitchBending() { return this._bends.length > 0; }

    startPitchBend(direction, opts) {
      const o = opts || {};
      const sign = num(direction, 1) < 0 ? -1 : 1;
      const amount = Math.abs(num(o.amount, 0)) || 4;
      const key = typeof o.key === 'string' && o.key ? o.key : 'ui';
      if (!this._bends.length) this._bendBase = this.pitchPercent;
      this._bends = this._bends.filter((b) => b.key !== key);
      this._bends.push({ key, sign, amount });
      this._applyNewestBend();
      if (this._bendTimer) clearTimeout(this._bendTimer);
      this._bendTimer = setTimeout(() => { this._bendTimer = null; this.clearPitchBend(); }, 60000);
      return true;
    }
    endPitchBend(key) {
      const k = typeof key === 'string' && key ? key : 'ui';
      this._bends = this._bends.filter((b) => b.key !== k);
      if (this._bends.length) this._applyNewestBend(); else this.clearPitchBend();
    }
    clearPitchBend() {
      if (this._bendTimer) { clearTimeout(this._bendTimer); this._bendTimer = null; }
      const bent = this._bentPitch;
      this._bends = [];
      this._bentPitch = null;
      if (bent !== null && Math.abs(this.pitchPercent - bent) <= 0.000001) this.setPitch(this._bendBase);
    }
    _applyNewestBend() {
      const b = this._bends[this._bends.length - 1];
      const pitch = clamp(this._bendBase + b.sign * b.amount, -50, 50);
      this.setPitch(pitch);
      this._bentPitch = this.pitchPercent;
    }

    beatLoopLenSec(beats) { return loopLengthSec(beats, this.bpm); }
    engageBeatLoop() {
      if (!this.loaded || !this.useVinyl) return false;
      this.stopStutter();
      const len = this.beatLoopLenSec(this.loopBeats);
      let at = this.predictedPositionSec();
      if (this.quantize || this.sync) at = this.quantizeTime(at);
      at = fitLoopStart(at, len, this.durationSec);
      this.loopInSec = at;
      this.loopOutSec = at + len;
      this.loopActive = true;
      this._post({ type: 'loop', enabled: true, inSec: this.loopInSec, outSec: this.loopOutSec });
      if ((this.sync || this.isMaster) && typeof this.engine.relockSyncGroup === 'function') safe(() => this.engine.relockSyncGroup(this.id));
      this.engine.emit();
      return true;
    }
    releaseBeatLoop() {
      if (!this.loopActive) return;
      this.loopActive = false;
      this._post({ type: 'loop', enabled: false });
      this.engine.emit();
    }
    setBeatLoopLength(beats) {
      this.loopBeats = ladderBeats(beats);
      if (this.loopActive) {
        const len = this.beatLoopLenSec(this.loopBeats);
        this.loopOutSec = Math.min(this.loopInSec + len, Math.max(0, this.durationSec - 0.001));
        this._post({ type: 'loop', enabled: true, inSec: this.loopInSec, outSec: this.loopOutSec });
      }
      this.engine.emit();
    }

    startStutter(lenSec) {
      if (!this.loaded || !this.useVinyl) return false;
      const len = clamp(num(lenSec, 0.125), 0.02, 2);
      let at = this.predictedPositionSec();
      if (this.quantize) at = this.quantizeTime(at);
      at = fitLoopStart(at, len, this.durationSec);
      this.stutterActive = true;
      this._stutterLen = len;
      if (!this.playing) { this.offsetSec = at; this.play(); }
      this._post({ type: 'loop', enabled: true, inSec: at, outSec: at + len });
      this.engine.emit();
      return true;
    }
    stopStutter() {
      if (!this.stutterActive) return;
      this.stutterActive = false;
      if (this.loopActive) this._post({ type: 'loop', enabled: true, inSec: this.loopInSec, outSec: this.loopOutSec });
      else this._post({ type: 'loop', enabled: false });
      this.engine.emit();
    }

    unload() {
      if (!this.loaded && !this.buffer) return;
      this.stopStutter();
      this.held = false;
      this._stopSource();
      this.playing = false;
      this._loadGen++;
      this._stemUiGen++;
      this._sourceFile = null;
      this._resetStems();
      this.buffer = null;
      this.rawBuffer = null;
      this.peaks = null;
      this.bandPeaks = null;
      this._resetTempo();
      this.sync = false;
      this.syncPhaseTrim = 0;
      this.syncPhaseError = null;
      this.isManualMaster = false;
      this.loaded = false;
      this.trackId = null;
      this.title = '';
      this.durationSec = 0;
      this.offsetSec = 0;
      this._report = null;
      this.loopActive = false;
      this.transport.reset();
      this._post({ type: 'pause' });
      this._post({ type: 'buffer', channels: [], length: 0, sampleRate: this.ctx ? this.ctx.sampleRate : 44100, seekToSec: 0 });
      this.applyGains();
      this.engine.emit();
    }

    channelLevel() {
      if (!this.meter) return 0;
      return safe(() => {
        this.meter.getByteTimeDomainData(this._meterBytes);
        let peak = 0;
        for (const b of this._meterBytes) { const v = Math.abs(b - 128) / 128; if (v > peak) peak = v; }
        return peak;
      }, 0);
    }

    publicState() {
      const t = this.transport;
      const cueAt = this.quantize ? this.quantizeTime(this.cuePointSec) : this.cuePointSec;
      const pos = this.predictedPositionSec();
      return {
        deckId: this.id, trackId: this.trackId, loaded: this.loaded, playing: this.playing, title: this.title, artist: this.artist,
        positionSec: pos, durationSec: this.durationSec, cuePointSec: this.cuePointSec,
        atCuePoint: this.loaded && !this.playing && !this.held && Math.abs(pos - cueAt) <= 0.035,
        hotCues: this.hotCues.slice(), gain: this.gain, eq: { ...this.eq }, filter: this.filter, pitchPercent: this.pitchPercent,
        volume: this.volume, channelLevel: this.channelLevel(), crossfaderAssign: this.crossfaderAssign,
        peaks: this.peaks, bandPeaks: this.bandPeaks, headphoneCue: this.headphoneCue,
        bpm: this.bpm || null, firstBeatSeconds: this.firstBeatSeconds || 0, downbeatSeconds: t.downbeatSeconds,
        downbeatConfidence: t.downbeatConfidence, downbeatSource: t.downbeatSource, beatsPerBar: t.beatsPerBar,
        barGridBeats: t.barGridBeats, meterConfidence: t.meterConfidence, kickConfidence: t.kickConfidence, barMap: t.barMap,
        rhythmDebug: this._rhythmDebug, beatGridOffset: this.firstBeatSeconds || 0, bpmConfidence: this.bpmConfidence,
        rawDetectedBpm: this.rawDetectedBpm, normalizedBpm: this.normalizedBpm, manualBpmOverride: this.manualBpmOverride,
        analysisVersion: this.analysisVersion, tapPreviewBpm: this.tapPreviewBpm, effectiveBpm: t.effectiveBpm(),
        transients: thinned(this.transients, 240), transientCount: this.transients.length, silentLead: this.silentLeadSec,
        sync: this.sync, isMaster: this.isMaster, syncPhaseError: this.syncPhaseError, syncPhaseTrim: this.syncPhaseTrim || 0,
        syncGridMode: this.syncGridMode,
        quantize: this.quantize, slip: this.slip, stutter: this.stutterActive, keyLock: this.keyLock, loopEnabled: this.loopActive,
        loopBeats: this.loopBeats, key: this.musicalKey, effectId: this.effectId, effectWet: this.effectWet,
        scratchActive: this.held, autoFaderEnabled: this.autoFaderEnabled,
        stemAiPrecheck: this.stemAiPrecheck || null, stemMode: this.stemMode, stemGains: { ...this.stemGains }, stemsReady: !!this.stemsReady,
        stemsEnabled: !!this.stemsEnabled, stemsPreparing: !!this.stemsPreparing, stemsEngine: this.stemsEngine || null, stemBackend: this.stemBackend,
        stemJobError: this.stemJobError || null, localAiState: this.localAiState || null,
      };
    }
  }

  const finiteNum = (v) => typeof v === 'number' && Number.isFinite(v);
  // At most `max` values, every n-th.
  function thinned(list, max) {
    const step = Math.max(1, Math.floor(list.length / max));
    const out = [];
    for (let i = 0; i < list.length && out.length < max; i += step) out.push(list[i]);
    return out;
  }
  const nowMs = () => (root.performance && root.performance.now ? root.performance.now() : Date.now());

  // Shared turntable settings of every deck, until the studio's own
  // preferences are applied (velocityHoldMs is only a fall-back: the real
  // prediction window follows the input's cadence).
  const DEFAULT_SCRATCH_PREFS = Object.freeze({
    scratchEngine: 'trajectory', mode: 'relative', rpm: 100 / 3, sensitivity: 1, mouseSensitivity: 1, touchSensitivity: 1,
    penSensitivity: 1, controllerSensitivity: 1, calibration: 1, velocitySmoothMs: 4, velocityHoldMs: 20, positionServoGain: 20,
    maxPositionCorrectionRate: 0.35, releaseTorque: 3.2, motorStartMs: 40, motorStopMs: 35, vinylBrakeMs: 120, maxScratchSpeed: 16,
    backspinThreshold: 2.8, instantStart: false, instantStop: false, keyLockMode: 'natural', scratchSound: 'natural',
  });
  // What a deck's worklet is told for a setting the engine lacks.
  const WORKLET_SCRATCH_DEFAULTS = Object.freeze({
    maxScratchSpeed: 16, velocitySmoothMs: 4, velocityHoldMs: 40, positionServoGain: 20, maxPositionCorrectionRate: 0.35,
    releaseTorque: 3.2, motorStartMs: 40, motorStopMs: 35, vinylBrakeMs: 120, backspinThreshold: 2.8, instantStart: false, instantStop: false,
  });

  // ---- the engine ----------------------------------------------------------

  class WebAudioEngine {
    constructor() {
      this.ctx = null;
      this.crossfader = 0.5;
      this.masterVolume = 1;
      this.hpMode = 'off';
      this.hpDeviceId = null;
      this.hpMix = 0.5;
      this.hpVolume = 1;
      this.decks = new Map();
      this.deckCount = 2;
      this.ready = false;
      this.autoSyncOnPlay = false;
      this.talkbackEnabled = false;
      this.talkbackTalking = false;
      this.talkbackAuto = false;
      this.talkbackDuck = 0.22;
      this.talkbackMicLevel = 0.9;
      this.onDeckBpm = null;
      this.onDeckKey = null;
      this.savedRhythmOf = null;
      this.masterGain = null;
      this.programGain = null;
      this.micGain = null;
      this.masterOut = null;
      this.masterDeviceId = null;
      this._vinylReady = false;
      this._pttOverride = false;
      this._vadActive = false;
      this._scratchPrefs = { ...DEFAULT_SCRATCH_PREFS };
      this._listeners = new Set();
      this._clipUntil = 0;
      this._meyda = null;
      this._meydaFrame = null;
      this._meydaFailed = false;
      this._initPromise = null;
    }

    async init(deckCount) {
      if (this._initPromise) { await this._initPromise; this.setDeckCount(deckCount); return this; }
      this._initPromise = this._init(deckCount);
      await this._initPromise;
      return this;
    }

    async _init(deckCount) {
      perfMark('boot.engine_init_start', { deckCount });
      const Ctx = root.AudioContext || root.webkitAudioContext;
      if (!Ctx) throw new Error('Web Audio is not available in this browser');
      let latencyHint = 'interactive';
      try { this.ctx = new Ctx({ latencyHint }); } catch (_) { this.ctx = new Ctx(); latencyHint = null; }
      perfMark('boot.audiocontext_created', { sampleRate: this.ctx.sampleRate, baseLatency: num(this.ctx.baseLatency, null),
        outputLatency: num(this.ctx.outputLatency, null), latencyHint });
      this._buildGraph(this.ctx);
      this._applyHeadphoneRouting();
      if (this.ctx.audioWorklet && typeof this.ctx.audioWorklet.addModule === 'function') {
        try {
          await this.ctx.audioWorklet.addModule(WORKLET_URL);
          this._vinylReady = true;
          perfMark('boot.audioworklet_registered');
        } catch (e) {
          perfMark('boot.audioworklet_failed', { error: String((e && e.message) || e).slice(0, 120) });
          console.warn('[vantz] vinyl worklet unavailable — scratch falls back to BufferSource (compat)');
        }
      }
      this.setDeckCount(deckCount === 4 ? 4 : 2);
      this.ready = true;
      this.emit();
      perfMark('boot.engine_initialized', { vinyl: this._vinylReady });
    }

    // Builds the master, limiter, program, microphone, analysers and phones
    // nodes of one context; also used for offline renders in tests.
    _buildGraph(ctx) {
      this.ctx = ctx;
      this.programGain = ctx.createGain();
      this.micGain = ctx.createGain(); this.micGain.gain.value = 0;
      this.masterGain = ctx.createGain(); this.masterGain.gain.value = this.masterVolume;
      // The master and the phones are always stereo, so a mono song still
      // reaches both sides of every routing (splitters take channels as they come).
      stereo(this.masterGain);
      this.preLimiter = ctx.createGain(); this.preLimiter.gain.value = 0.25;
      this.limiter = ctx.createWaveShaper(); this.limiter.curve = limiterCurve(); this.limiter.oversample = 'none';
      this.masterOut = this.limiter;
      this.programGain.connect(this.masterGain);
      this.micGain.connect(this.masterGain);
      this.masterGain.connect(this.preLimiter);
      this.preLimiter.connect(this.limiter);
      this.analyser = ctx.createAnalyser(); this.analyser.fftSize = 2048; this.analyser.smoothingTimeConstant = 0.7;
      this.splitter = ctx.createChannelSplitter(2);
      this.analyserL = ctx.createAnalyser(); this.analyserL.fftSize = 512; this.analyserL.smoothingTimeConstant = 0.7;
      this.analyserR = ctx.createAnalyser(); this.analyserR.fftSize = 512; this.analyserR.smoothingTimeConstant = 0.7;
      this.limiter.connect(this.analyser);
      this.limiter.connect(this.splitter);
      this.splitter.connect(this.analyserL, 0);
      this.splitter.connect(this.analyserR, 1);
      this.cueBus = ctx.createGain(); this.cueBus.gain.value = 1 - this.hpMix;
      this.hpMasterTap = ctx.createGain(); this.hpMasterTap.gain.value = this.hpMix;
      this.limiter.connect(this.hpMasterTap);
      this.hpMonitor = ctx.createGain(); this.hpMonitor.gain.value = this.hpVolume;
      stereo(this.hpMonitor);
      this.cueBus.connect(this.hpMonitor);
      this.hpMasterTap.connect(this.hpMonitor);
      this._peakBuf = new Float32Array(2048);
      this._sideBuf = new Float32Array(512);
    }

    setDeckCount(n) {
      this.deckCount = n === 4 ? 4 : 2;
      for (let i = 0; i < this.deckCount; i++) {
        const id = DECK_IDS[i];
        if (!this.decks.has(id)) this.decks.set(id, new DeckRuntime(this, id, i));
      }
      this.setCrossfader(this.crossfader, { silent: true });
      this.emit();
    }
    deckIds() { return Array.from(this.decks.keys()); }
    activeDeckIds() { return DECK_IDS.slice(0, this.deckCount); }
    deck(id) { return this.decks.get(id) || null; }

    resume() {
      const ctx = this.ctx;
      if (!ctx || ctx.state !== 'suspended') return Promise.resolve(false);
      const ua = root.navigator && root.navigator.userActivation;
      if (ua && ua.hasBeenActive === false) return Promise.resolve(false);
      return ctx.resume().then(() => { this.initMeyda(); return true; }, () => false);
    }

    initMeyda() {
      if (this._meyda || this._meydaFailed || !this.ctx || this.ctx.state !== 'running' || !root.Meyda) return;
      try {
        this._meyda = root.Meyda.createMeydaAnalyzer({
          audioContext: this.ctx, source: this.masterGain, bufferSize: 512,
          featureExtractors: ['rms', 'energy', 'loudness', 'spectralCentroid', 'zcr'],
          callback: (f) => { this._meydaFrame = f; },
        });
        this._meyda.start();
      } catch (_) {
        this._meydaFailed = true;
        console.warn('[Vantz] Master analytics unavailable');
      }
    }
    meydaFeatures() { return this._meydaFrame || null; }

    onChange(fn) { this._listeners.add(fn); return () => this._listeners.delete(fn); }
    emit() {
      if (!this._listeners.size) return;
      const snap = this.snapshot();
      for (const fn of Array.from(this._listeners)) { try { fn(snap); } catch (_) { /* isolated */ } }
    }

    _setGainTarget(node, target, tc) { if (this.ctx) setGainTarget(this.ctx, node, target, tc); }

    setCrossfader(v, opts) {
      this.crossfader = clamp(num(v, 0.5), 0, 1);
      for (const d of this.decks.values()) d.applyGains();
      if (!(opts && opts.silent)) this.emit();
    }
    setMasterVolume(v) {
      this.masterVolume = clamp(num(v, 1), 0, 1.5);
      if (this.masterGain) safe(() => { this.masterGain.gain.value = this.masterVolume; });
    }

    // ---- headphones --------------------------------------------------------

    setHeadphoneMode(mode) {
      this.hpMode = HP_MODES.includes(mode) ? mode : 'off';
      this._applyHeadphoneRouting();
      this.emit();
      return this.hpMode;
    }
    headphoneDeviceSupported() {
      const Ctx = root.AudioContext || root.webkitAudioContext;
      return !!(Ctx && Ctx.prototype && typeof Ctx.prototype.setSinkId === 'function');
    }
    async setHeadphoneDevice(deviceId) {
      if (!this.ctx) return { ok: false, error: 'no-audio' };
      if (!this.headphoneDeviceSupported()) return { ok: false, error: 'unsupported' };
      this.hpMode = 'device';
      this.hpDeviceId = deviceId || null;
      try {
        this._applyHeadphoneRouting();
        if (!this.hpCtx) {
          const Ctx = root.AudioContext || root.webkitAudioContext;
          this.hpCtx = new Ctx({ latencyHint: 'interactive' });
          this.hpStreamSource = this.hpCtx.createMediaStreamSource(this.hpStreamDest.stream);
          this.hpStreamSource.connect(this.hpCtx.destination);
        }
        await this.hpCtx.resume();
        await this.hpCtx.setSinkId(!deviceId || deviceId === 'default' ? '' : deviceId);
        this.emit();
        return { ok: true };
      } catch (e) {
        return { ok: false, error: (e && e.message) || 'sink-failed' };
      }
    }
    async setMasterDevice(deviceId) {
      if (!this.ctx) return { ok: false, error: 'no-audio' };
      if (typeof this.ctx.setSinkId !== 'function') return { ok: false, error: 'unsupported' };
      try {
        await this.ctx.setSinkId(!deviceId || deviceId === 'default' ? '' : deviceId);
      } catch (e) {
        return { ok: false, error: (e && e.message) || 'sink-failed' };
      }
      this.masterDeviceId = deviceId || null;
      this._applyHeadphoneRouting();
      this.emit();
      return { ok: true };
    }
    setHeadphoneMix(v) {
      this.hpMix = clamp(num(v, 0.5), 0, 1);
      this._setGainTarget(this.cueBus, 1 - this.hpMix, 0.02);
      this._setGainTarget(this.hpMasterTap, this.hpMix, 0.02);
      this.emit();
    }
    setHeadphoneVolume(v) {
      this.hpVolume = clamp(num(v, 1), 0, 1.5);
      if (this.hpMonitor && this.ctx) approach(this.ctx, this.hpMonitor.gain, this.hpVolume, 0.02);
      this.emit();
    }

    // Always tears down first, then wires the mode; the monitor is the
    // headphone mix after its volume.
    _applyHeadphoneRouting() {
      const ctx = this.ctx;
      if (!ctx || !this.analyser) return;
      const dest = ctx.destination;
      if (this._quad) {
        for (const n of [this._quad.merger, this._quad.mSplit, this._quad.hSplit]) disconnect(n);
        safe(() => { dest.channelCount = 2; dest.channelCountMode = 'explicit'; dest.channelInterpretation = 'speakers'; });
        this._quad = null;
      }
      if (this._split) {
        for (const n of [this._split.merger, this._split.monoCue, this._split.monoMaster]) disconnect(n);
        safe(() => this.limiter.disconnect(this._split.monoMaster));
        this._split = null;
      }
      safe(() => this.analyser.disconnect(dest));
      disconnect(this.hpMonitor);
      const mode = this.hpMode;
      const channels = safe(() => dest.maxChannelCount, 2) || 2;
      if (mode === 'multichannel' && channels >= 4) {
        safe(() => { dest.channelCount = 4; dest.channelCountMode = 'explicit'; dest.channelInterpretation = 'discrete'; });
        const merger = ctx.createChannelMerger(4);
        const mSplit = ctx.createChannelSplitter(2);
        const hSplit = ctx.createChannelSplitter(2);
        this.analyser.connect(mSplit);
        this.hpMonitor.connect(hSplit);
        mSplit.connect(merger, 0, 0); mSplit.connect(merger, 1, 1);
        hSplit.connect(merger, 0, 2); hSplit.connect(merger, 1, 3);
        merger.connect(dest);
        this._quad = { merger, mSplit, hSplit };
      } else if (mode === 'split') {
        const merger = ctx.createChannelMerger(2);
        const monoCue = ctx.createGain(); monoCue.channelCount = 1; monoCue.channelCountMode = 'explicit';
        const monoMaster = ctx.createGain(); monoMaster.channelCount = 1; monoMaster.channelCountMode = 'explicit';
        this.hpMonitor.connect(monoCue);
        this.limiter.connect(monoMaster);
        monoCue.connect(merger, 0, 0);
        monoMaster.connect(merger, 0, 1);
        merger.connect(dest);
        this._split = { merger, monoCue, monoMaster };
      } else {
        this.analyser.connect(dest);
        if (mode === 'device') {
          if (!this.hpStreamDest && typeof ctx.createMediaStreamDestination === 'function') {
            this.hpStreamDest = safe(() => ctx.createMediaStreamDestination(), null);
          }
          if (this.hpStreamDest) this.hpMonitor.connect(this.hpStreamDest);
        }
      }
      if (mode !== 'device' && this.hpCtx) safe(() => this.hpCtx.suspend());
    }

    // ---- talkback ------------------------------------------------------------

    async enableTalkback() {
      if (!this.ctx || !this.micGain) throw codedError('Audio engine not ready', 'engine_not_ready');
      const media = root.navigator && root.navigator.mediaDevices;
      if (!media || typeof media.getUserMedia !== 'function') throw codedError('Microphone is not supported in this browser', 'mic_unsupported');
      if (this._micStream && this._micSource) {
        this._wireTalkback();
        await this.resume();
        this.talkbackEnabled = true;
        this._applyTalkbackGains();
        this.emit();
        return true;
      }
      this._closeMic();
      await safe(() => this.ctx.resume(), null);
      let stream = null;
      let lastError = null;
      for (const constraints of [{ audio: { echoCancellation: true, noiseSuppression: true, autoGainControl: true } }, { audio: true }]) {
        try { stream = await media.getUserMedia(constraints); break; } catch (e) {
          lastError = e;
          // A refusal is the user's answer: the plainer request would only ask again.
          if (e && (e.name === 'NotAllowedError' || e.name === 'SecurityError')) break;
        }
      }
      if (!stream) throw lastError || new Error('Could not access microphone');
      await safe(() => this.ctx.resume(), null);
      this._micStream = stream;
      this._micSource = this.ctx.createMediaStreamSource(stream);
      this._micAnalyser = this.ctx.createAnalyser(); this._micAnalyser.fftSize = 1024;
      this._micBytes = new Uint8Array(1024);
      this._micSource.connect(this._micAnalyser);
      this._micSource.connect(this.micGain);
      for (const t of stream.getTracks()) t.enabled = true;
      this._wireTalkback();
      this.talkbackEnabled = true;
      this._applyTalkbackGains();
      if (this.talkbackAuto) this._startVoiceLoop();
      this.emit();
      return true;
    }
    _wireTalkback() {
      for (const d of this.decks.values()) if (d.xfNode) { disconnect(d.xfNode); safe(() => d.xfNode.connect(this.programGain)); }
      disconnect(this.programGain); disconnect(this.micGain);
      safe(() => this.programGain.connect(this.masterGain));
      safe(() => this.micGain.connect(this.masterGain));
    }
    _closeMic() {
      if (this._micSource) disconnect(this._micSource);
      if (this._micStream) for (const t of this._micStream.getTracks()) safe(() => t.stop());
      this._micSource = null;
      this._micStream = null;
    }
    disableTalkback() {
      this._stopVoiceLoop();
      this.talkbackEnabled = false;
      this.talkbackTalking = false;
      this._vadActive = false;
      this._applyTalkbackGains();
      this._closeMic();
      this.emit();
    }
    setTalking(on) { this.talkbackTalking = !!on; this._applyTalkbackGains(); this.emit(); }
    setTalkbackDuck(v) { this.talkbackDuck = clamp(num(v, 0.22), 0, 1); this._applyTalkbackGains(); this.emit(); }
    setTalkbackMicLevel(v) { this.talkbackMicLevel = clamp(num(v, 0.9), 0, 1); this._applyTalkbackGains(); this.emit(); }
    setTalkbackAuto(on) {
      this.talkbackAuto = !!on;
      if (this.talkbackAuto && this.talkbackEnabled) this._startVoiceLoop();
      if (!this.talkbackAuto) { this._stopVoiceLoop(); this._vadActive = false; this.setTalking(false); return; }
      this.emit();
    }
    _applyTalkbackGains() {
      const talking = this.talkbackEnabled && this.talkbackTalking;
      if (this.programGain && this.ctx) approach(this.ctx, this.programGain.gain, talking ? this.talkbackDuck : 1, 0.03);
      if (this.micGain && this.ctx) approach(this.ctx, this.micGain.gain, talking ? this.talkbackMicLevel : 0, 0.02);
    }
    micPeak() {
      if (!this._micAnalyser || !this.talkbackEnabled) return 0;
      return safe(() => {
        this._micAnalyser.getByteTimeDomainData(this._micBytes);
        let p = 0;
        for (const b of this._micBytes) { const v = Math.abs(b - 128) / 128; if (v > p) p = v; }
        return p;
      }, 0);
    }
    _micRms() {
      return safe(() => {
        this._micAnalyser.getByteTimeDomainData(this._micBytes);
        let s = 0;
        for (const b of this._micBytes) { const v = (b - 128) / 128; s += v * v; }
        return Math.sqrt(s / this._micBytes.length);
      }, 0);
    }
    // The voice detector's decision for one frame: hysteresis between the two levels.
    _voiceStep(rms) {
      if (this._pttOverride) return;
      if (!this._vadActive && rms >= 0.028) { this._vadActive = true; this.setTalking(true); }
      else if (this._vadActive && rms <= 0.014) { this._vadActive = false; this.setTalking(false); }
    }
    _startVoiceLoop() {
      if (this._voiceStop || !root.VantzDisposables) return;
      this._voiceStop = root.VantzDisposables.rafLoop(() => { if (this._micAnalyser) this._voiceStep(this._micRms()); });
    }
    _stopVoiceLoop() { if (this._voiceStop) { this._voiceStop(); this._voiceStop = null; } }

    // ---- meters and snapshot -------------------------------------------------

    _peakOf(analyser, buf) {
      if (!analyser) return 0;
      return safe(() => {
        analyser.getFloatTimeDomainData(buf);
        let p = 0;
        for (let i = 0; i < buf.length; i++) { const v = Math.abs(buf[i]); if (v > p) p = v; }
        return p;
      }, 0);
    }
    masterPeak() { return this._peakOf(this.analyser, this._peakBuf); }
    masterPeaksLR() { return { l: this._peakOf(this.analyserL, this._sideBuf), r: this._peakOf(this.analyserR, this._sideBuf) }; }
    meterDiagnostics() {
      const lr = this.masterPeaksLR();
      const decks = {};
      for (const d of this.decks.values()) decks[d.id] = { hasAnalyser: !!d.meter, level: d.channelLevel(), playing: d.playing, loaded: d.loaded };
      return { ctxState: this.ctx ? this.ctx.state : 'closed', analyserCount: (this.analyser ? 3 : 0) + this.decks.size,
        masterL: lr.l, masterR: lr.r, decks };
    }

    snapshot() {
      const peak = this.masterPeak();
      const lr = this.masterPeaksLR();
      const now = nowMs();
      if (peak >= 0.99 || lr.l >= 0.99 || lr.r >= 0.99) this._clipUntil = now + CLIP_HOLD_MS;
      const f = this.meydaFeatures();
      const analytics = f ? { rms: f.rms, loudness: f.loudness && typeof f.loudness === 'object' ? f.loudness.total : f.loudness,
        brightness: f.spectralCentroid, flux: null, zcr: f.zcr } : null;
      const decks = {};
      for (const d of this.decks.values()) decks[d.id] = d.publicState();
      return {
        ready: this.ready, deckCount: this.deckCount, crossfader: this.crossfader, masterVolume: this.masterVolume,
        masterPeak: peak, masterPeakL: lr.l, masterPeakR: lr.r, masterClip: now < this._clipUntil,
        masterHot: analytics ? analytics.rms > 0.6 : peak > 0.92,
        talkback: { enabled: this.talkbackEnabled, talking: this.talkbackTalking, auto: this.talkbackAuto, duck: this.talkbackDuck,
          micLevel: this.talkbackMicLevel, micPeak: this.talkbackEnabled ? this.micPeak() : 0 },
        headphone: { mode: this.hpMode, deviceId: this.hpDeviceId, mix: this.hpMix, volume: this.hpVolume,
          deviceSupported: this.headphoneDeviceSupported() },
        masterAnalytics: analytics,
        ctxState: this.ctx ? this.ctx.state : 'closed',
        decks,
        phase: 'B',
        features: { webAudio: true, waveforms: true, wasmDsp: false, loops: false, sync: true, effects: true, hotCues: false,
          fourDecks: this.deckCount === 4, recording: typeof root.MediaRecorder === 'function', talkback: true, cloudSync: false,
          instantDspStems: true, aiStems: true, localAiStems: true, localAudioOnly: true,
          midi: !!(root.navigator && typeof root.navigator.requestMIDIAccess === 'function') },
      };
    }

    unloadDeck(id) {
      const d = this.deck(id);
      if (!d) return;
      const wasMaster = d.isMaster;
      d.unload();
      if (wasMaster) {
        d.isMaster = false;
        const next = this.resolveMasterDeck();
        if (next) this._makeMaster(next, next.isManualMaster);
        this.emit();
      }
    }

    // ---- beat sync ---------------------------------------------------------------
    // One loaded deck is the master; followers match its tempo (half and
    // double time allowed), snap once onto its beat or bar, and then keep
    // there with a small bounded rate trim, never a seek.

    _loaded(exceptDeck) { return Array.from(this.decks.values()).filter((d) => d.loaded && d !== exceptDeck); }
    _deckOf(ref) { return ref && typeof ref === 'object' ? ref : this.deck(ref); }
    _loadedMaster() { return this._loaded().find((d) => d.isMaster) || null; }

    _makeMaster(d, manual) {
      for (const x of this.decks.values()) { x.isMaster = x === d; if (manual || x !== d) x.isManualMaster = manual && x === d; }
      d.sync = false;
      this._clearTrim(d);
    }

    _clearTrim(d, resend) {
      const had = d.syncPhaseTrim !== 0;
      d.syncPhaseTrim = 0;
      if (had && resend !== false && (d.playing || d.held)) d._post({ type: 'rate', rate: d._sentRate() });
    }

    setMasterDeck(id) {
      const d = this._deckOf(id);
      if (!d || !d.loaded) return false;
      this._makeMaster(d, true);
      this.emit();
      return true;
    }

    // The master among `loaded` (every loaded deck when none are given): the
    // DJ's pin, then the loudest playing deck, then the one that played
    // longest, then the lowest index.
    resolveMasterDeck(loaded) {
      const pool = (Array.isArray(loaded) ? loaded.map((x) => this._deckOf(x)).filter((d) => d && d.loaded) : this._loaded());
      if (!pool.length) return null;
      const pinned = pool.find((d) => d.isManualMaster);
      if (pinned) return pinned;
      const playing = pool.filter((d) => d.playing);
      const field = playing.length ? playing : pool;
      const level = (d) => Math.max(0, num(d.volume, 0)) * crossfaderWeight(this.crossfader, d.crossfaderAssign);
      return field.reduce((best, d) => {
        const dl = level(d) - level(best);
        if (Math.abs(dl) > 0.0001) return dl > 0 ? d : best;
        const dp = d.predictedPositionSec() - best.predictedPositionSec();
        if (Math.abs(dp) > 0.001) return dp > 0 ? d : best;
        return d.index < best.index ? d : best;
      });
    }

    // The rate phase work uses: |current rate| (1 when still) with the trim.
    _audibleRate(d) {
      let r = Math.abs(d.currentRate()) || 1;
      if (d.sync && d.playing && !d.held) r *= 1 + (d.syncPhaseTrim || 0);
      return Math.max(0.000001, r);
    }

    _masterTempo(m) { return m.transport.effectiveBpm() || m.bpm || null; }

    _matchTempo(f, m) {
      const tempo = this._masterTempo(m);
      const match = findCompatibleBpm(f.bpm, tempo);
      f.setPitch(match ? (match.rate - 1) * 100 : m.pitchPercent, { silent: true });
      f._syncMasterBpm = tempo;
      f.transport.targetBpm = tempo;
    }

    // Both decks' predicted positions for one audio time.
    _positionsAt(f, m) {
      const at = this.ctx ? this.ctx.currentTime : 0;
      return { audioTime: at, follower: f.predictedPositionSec(at), master: m.predictedPositionSec(at) };
    }

    // Beat-comb error in audible seconds; positive: the follower's beat lands late.
    _beatCombErrorSec(f, m, posF, posM) {
      if (!(f.bpm > 1) || !(m.bpm > 1)) return null;
      const rF = this._audibleRate(f); const rM = this._audibleRate(m);
      const ref = (d, rate) => ({ period: 60 / d.bpm, anchor: d.firstBeatSeconds || 0, rate });
      const e = lockError(ref(f, rF), ref(m, rM), posF, posM);
      return { errSec: e.errSec, g: e.g, rate: rF, pos: posF, mode: 'beat', period: 60 / f.bpm };
    }

    // Bar, two-beat or beat lock, in that order, where both decks offer it.
    _smartGridErrorSec(f, m, posF, posM) {
      const comb = this._beatCombErrorSec(f, m, posF, posM);
      if (!comb) return null;
      const rF = this._audibleRate(f); const rM = this._audibleRate(m);
      const refs = (d, pos) => {
        const t = d.transport;
        const beat = 60 / d.bpm;
        const out = {};
        const trusted = finiteNum(t.downbeatSeconds) && (t.downbeatSource === 'user' || t.downbeatConfidence >= 0.5);
        if (trusted) {
          let anchor = t.downbeatSeconds;
          for (const e of t.barMap || []) if (e && finiteNum(e.fromSeconds) && e.fromSeconds <= pos && finiteNum(e.downbeatSeconds)) anchor = e.downbeatSeconds;
          out.bar = { period: t.barGridBeats * beat, anchor, meter: t.beatsPerBar };
          if (t.beatsPerBar % 2 === 0) out.half = { period: t.barGridBeats / (t.beatsPerBar / 2) * beat, anchor };
        }
        if (!out.half && finiteNum(t.kickBeatSeconds) && t.kickConfidence >= 0.5) out.half = { period: 2 * (t.barGridBeats / t.beatsPerBar) * beat, anchor: t.kickBeatSeconds };
        return out;
      };
      const a = refs(f, posF); const b = refs(m, posM);
      const tryLock = (mode) => {
        const x = a[mode]; const y = b[mode];
        if (!x || !y) return null;
        if (mode === 'bar' && x.meter !== y.meter) return null;
        const pa = x.period / rF; const pb = y.period / rM;
        const ratio = Math.max(pa, pb) / Math.min(pa, pb);
        if (!(Math.abs(ratio - 1) <= 0.08 || Math.abs(ratio - 2) <= 0.16)) return null;
        const e = lockError({ ...x, rate: rF }, { ...y, rate: rM }, posF, posM);
        return { errSec: e.errSec, g: comb.g, rate: rF, pos: posF, mode, period: x.period };
      };
      return tryLock('bar') || tryLock('half') || comb;
    }

    // The one-shot snap of a follower's beat (or bar) onto the master's.
    alignBeatPhase(id, masterDeck, at) {
      const f = this._deckOf(id);
      if (!f || !f.loaded) return false;
      const m = this._deckOf(masterDeck) || this._loadedMaster() || this._loaded(f)[0] || null;
      if (!m || m === f || !m.loaded) return false;
      const pos = at && finiteNum(at.follower) ? at : this._positionsAt(f, m);
      f.syncPhaseTrim = 0;
      const e = this._smartGridErrorSec(f, m, pos.follower, pos.master);
      if (!e) return false;
      let target = pos.follower + e.errSec * e.rate;
      // A follower near its start would land before 0:00: it lands on its
      // next beat (or bar) instead, which is as much on the master's grid.
      if (target < 0 && e.period > 0) target += Math.ceil(-target / e.period) * e.period;
      target = clamp(target, 0, f.durationSec);
      if (f.useVinyl && f.playing && !f.held) {
        // A bare seek stamped with the audio time the positions belong to:
        // the worklet moves the landing on by its own lateness, and no "play"
        // follows (a motor restart would put the beat late).
        const seq = f._jumpSeq();
        f.offsetSec = target;
        f._report = { positionSec: target, audioTime: pos.audioTime, pageTime: nowMs() };
        f._posReportAudioTime = pos.audioTime;
        f._posReportAtMs = f._report.pageTime;
        const msg = { type: 'seek', positionSec: target, keepPlaying: true, rate: f._sentRate(), atAudioTime: pos.audioTime, syncSnapSeq: seq };
        if (!f.slip) msg.syncSlip = true;
        f._post(msg);
      } else {
        f.seek(target);
      }
      f.syncGridMode = e.mode;
      return true;
    }

    // Engage, re-snap, or (forceOff) disengage following for one deck.
    // Answers {ok, following, master, resnapped} or {ok: false, error}.
    syncDeck(id, opts) {
      const d = this._deckOf(id);
      const o = opts || {};
      if (!d || !d.loaded) return { ok: false, error: 'No loaded deck' };
      if (o.forceOff) {
        if (d.sync) {
          d.sync = false;
          this._clearTrim(d);
          d.syncPhaseError = null;
          d.syncGridMode = 'off';
          this.emit();
        }
        return { ok: true, following: false, master: (this._loadedMaster() || {}).id || null, resnapped: false };
      }
      if (d.sync) {
        const m = this._loaded(d).find((x) => x.isMaster) || this.resolveMasterDeck(this._loaded(d));
        if (!m) return { ok: false, error: 'No master deck' };
        this._clearTrim(d);
        const snapped = this.alignBeatPhase(d, m);
        this.emit();
        return { ok: true, following: true, master: m.id, resnapped: snapped };
      }
      const others = this._loaded(d);
      if (!others.length) {
        this._makeMaster(d, false);
        this.emit();
        return { ok: true, following: false, master: d.id, resnapped: false };
      }
      const m = others.find((x) => x.isMaster) || this.resolveMasterDeck(others);
      if (!d.hasBeat() || !m.hasBeat()) return { ok: false, error: 'Both decks need a BPM to sync' };
      this._makeMaster(m, m.isManualMaster);
      d.isManualMaster = false;
      const at = this._positionsAt(d, m);
      this._matchTempo(d, m);
      this.alignBeatPhase(d, m, at);
      d.sync = true;
      d.syncPhaseTrim = 0;
      d.applyGains();
      this.emit();
      return { ok: true, following: true, master: m.id, resnapped: false };
    }

    syncAll() {
      const loaded = this._loaded().filter((d) => this.activeDeckIds().includes(d.id));
      if (loaded.length < 2) return false;
      const m = this.resolveMasterDeck(loaded);
      this._makeMaster(m, m.isManualMaster);
      for (const d of loaded) if (d !== m) this.syncDeck(d.id, {});
      this.emit();
      return true;
    }

    // Every deck stops following and keeps the tempo it plays.
    syncOff() {
      for (const d of this.decks.values()) {
        d.sync = false;
        this._clearTrim(d);
        d.syncGridMode = 'off';
        d.syncPhaseError = null;
      }
      this.emit();
    }

    // Re-matches followers whose matched tempo is not the master's now.
    followMasterTempo(masterDeck) {
      const m = this._deckOf(masterDeck) || this._loadedMaster();
      if (!m || !m.loaded) return 0;
      const tempo = this._masterTempo(m);
      let changed = 0;
      for (const f of this._loaded(m)) {
        if (!f.sync || f._syncMasterBpm === tempo) continue;
        this._matchTempo(f, m);
        changed++;
      }
      return changed;
    }

    // After a loop, a scratch release or a master change of place.
    relockSyncGroup(changedDeckId) {
      const c = this._deckOf(changedDeckId);
      const m = this._loadedMaster();
      if (!c || !c.loaded || c.held || !m || m.held) return;
      const targets = c === m ? this._loaded(m).filter((f) => f.sync && !f.held) : (c.sync ? [c] : []);
      for (const f of targets) { this._clearTrim(f); this.alignBeatPhase(f, m); }
    }

    // After a seek on a playing deck and when the master starts.
    relockAfterJump(changedDeckId) {
      const c = this._deckOf(changedDeckId);
      const m = this._loadedMaster();
      if (!c || !c.playing || c.held || !m || !m.playing) return;
      const targets = c === m ? this._loaded(m).filter((f) => f.sync && f.playing && !f.held) : (c.sync ? [c] : []);
      for (const f of targets) { this._clearTrim(f); this.alignBeatPhase(f, m); }
    }

    // The continuous lock, once per animation frame.
    maintainSync() {
      const m = this._loadedMaster();
      const followers = this._loaded(m).filter((d) => d.sync);
      if (!m || !m.playing || !(m.bpm > 0)) {
        for (const d of this.decks.values()) { d.syncPhaseError = null; this._clearTrim(d); }
        return;
      }
      this.followMasterTempo(m);
      if (m.held) { for (const f of followers) this._clearTrim(f); return; }
      for (const f of followers) {
        if (!f.playing || !f.useVinyl || f.held || !(f.bpm > 0)) continue;
        const pos = this._positionsAt(f, m);
        let e = this._smartGridErrorSec(f, m, pos.follower, pos.master);
        if (e && e.mode !== 'beat' && Math.abs(e.errSec) > e.g / 2) e = this._beatCombErrorSec(f, m, pos.follower, pos.master);
        if (!e) { this._clearTrim(f); continue; }
        f.syncPhaseError = e.errSec / e.g;
        f.syncGridMode = e.mode;
        const trim = trimFor(e.errSec, e.g);
        if (Math.abs(trim - f.syncPhaseTrim) > 0.0001) {
          f.syncPhaseTrim = trim;
          f._post({ type: 'rate', rate: f._sentRate() });
        }
      }
    }

    findCompatibleBpm(sourceBpm, masterBpm) { return findCompatibleBpm(sourceBpm, masterBpm); }

    // ---- scratch settings -----------------------------------------------------
    applyScratchPrefs(partial) {
      if (partial && typeof partial === 'object') for (const [k, v] of Object.entries(partial)) if (v !== undefined) this._scratchPrefs[k] = v;
      const p = this._scratchPrefs;
      for (const d of this.decks.values()) {
        d.pushScratchConfig({ mode: p.mode, rpm: p.rpm, sensitivity: p.sensitivity, calibration: p.calibration, keyLockMode: p.keyLockMode });
      }
      return { ...this._scratchPrefs };
    }
    forceReleaseAllScratch() { for (const d of this.decks.values()) d.forceReleaseScratch(); }
    scratchDiagnostics() {
      const ctx = this.ctx;
      const decks = {};
      for (const d of this.decks.values()) decks[d.id] = d.scratchDiag();
      return { workletReady: this._vinylReady, sampleRate: ctx ? ctx.sampleRate : 0, state: ctx ? ctx.state : 'closed',
        baseLatency: ctx ? ctx.baseLatency || 0 : 0, outputLatency: ctx ? ctx.outputLatency || 0 : 0, prefs: { ...this._scratchPrefs },
        sharedBufferAvailable: typeof root.SharedArrayBuffer === 'function', crossOriginIsolated: !!root.crossOriginIsolated, decks };
    }

    // ---- recording taps --------------------------------------------------------
    getRecordStream() {
      if (!this.ctx || !this.masterOut || typeof this.ctx.createMediaStreamDestination !== 'function') return null;
      if (!this._recDest) {
        this._recDest = safe(() => this.ctx.createMediaStreamDestination(), null);
        if (this._recDest) safe(() => this.masterOut.connect(this._recDest));
      }
      return this._recDest ? this._recDest.stream : null;
    }
    startMixCapture(onChunk) {
      this.stopMixCapture();
      const ctx = this.ctx;
      if (!ctx || !this.masterOut || typeof ctx.createScriptProcessor !== 'function') return 0;
      try {
        const sp = ctx.createScriptProcessor(4096, 2, 2);
        sp.onaudioprocess = (e) => {
          const inp = e.inputBuffer;
          const l = new Float32Array(inp.getChannelData(0));
          const r = inp.numberOfChannels > 1 ? new Float32Array(inp.getChannelData(1)) : new Float32Array(inp.getChannelData(0));
          for (let c = 0; c < e.outputBuffer.numberOfChannels; c++) e.outputBuffer.getChannelData(c).fill(0);
          try { onChunk(l, r); } catch (_) { /* the recorder's problem, not the mix's */ }
        };
        this.masterOut.connect(sp);
        sp.connect(ctx.destination);
        this._capture = sp;
        return ctx.sampleRate || 44100;
      } catch (_) {
        this.stopMixCapture();
        return 0;
      }
    }
    stopMixCapture() {
      const sp = this._capture;
      if (!sp) return;
      this._capture = null;
      sp.onaudioprocess = null;
      safe(() => this.masterOut.disconnect(sp));
      disconnect(sp);
    }
  }

  function codedError(message, code) { const e = new Error(message); e.code = code; return e; }

  // The library's whole-song tempo: the BPM analyzer's.
  async function detectTrackBPM(input, opts) {
    const analyzer = root.VantzBpm;
    if (!analyzer || typeof analyzer.detectTrackBPM !== 'function') throw new Error('VantzBpm missing — load /online/js/bpm/bpm-analyzer.js before engine.js');
    return analyzer.detectTrackBPM(input, opts);
  }

  WebAudioEngine.detectTrackBPM = detectTrackBPM;
  WebAudioEngine.DeckRuntime = DeckRuntime;
  WebAudioEngine.DECK_IDS = DECK_IDS;
  WebAudioEngine.WORKLET_URL = WORKLET_URL;
  WebAudioEngine.rules = { limiterCurve, limiterValue, crossfaderWeight, filterSetting, eqGainDb, rateOfPitch, ladderBeats,
    loopLengthSec, fitLoopStart, quantizeTo, buildWaveform, LOOP_LADDER,
    findCompatibleBpm, lockError, trimFor, detectOnsets, refineTempoFromOnsets, snapFirstBeat, songRecord };
  root.VantzWebAudioEngine = WebAudioEngine;
  root.VantzDeckTransport = DeckTransport;
  root.detectTrackBPM = root.detectTrackBPM || detectTrackBPM;
})(typeof window !== 'undefined' ? window : globalThis);
