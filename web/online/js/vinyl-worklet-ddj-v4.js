// The audio-thread half of a web deck: a read head over the song rendered
// at a variable rate like a record on a platter (motor start, brake, loops,
// slip ghost, key lock, stem blend), reporting its position ~30 times a second.
//
// Runs on the browser's audio thread: process() allocates nothing per frame,
// songs and stems arrive as transferred arrays, and the page talks to it
// through the node's port (ordered) and, where shared memory exists, the
// shared scratch block (one writer, the page; read once per block).
//
// The scratching half: while the hand holds the record the head follows a
// jog rate, the hybrid servo (the hand's rate fed forward plus a bounded pull
// toward where the hand put the record) or, in servo mode 8, the hand's own
// path: a monotone curve through its measured points, played a few
// milliseconds behind. Letting go lands, blends back into the motor or
// starts a backspin that coasts through zero up to the motor speed.
/* global AudioWorkletProcessor, registerProcessor, sampleRate, currentTime */
'use strict';

const STEM_NAMES = ['vocals', 'drums', 'bass', 'other'];
const REPORT_HZ = 30;
const KEYLOCK_GRAIN_SEC = 0.085;
const KEYLOCK_MIN_GRAIN = 256;
const KEYLOCK_FADE_SEC = 0.025;
const KEYLOCK_SEARCH = 120;
const KEYLOCK_SEARCH_STEP = 6;
const KEYLOCK_TAPS = 48;
const KEYLOCK_TAP_STEP = 2;
const STILL_RATE = 0.0000001;
const HAND_POINTS = 160;
const GLIDE_SEC = 0.005;
// The shared scratch block: int32 touch, sequence, velocity-only and
// immediate flags; then float64 target, rate, pointer time, clock offset,
// servo gain, correction limit and prediction window (ms).
const SAB_BYTES = 72;
const SAB_TOUCH = 0;
const SAB_SEQ = 1;
const SAB_VEL_ONLY = 2;
const SAB_IMMEDIATE = 3;

const finite = (v) => typeof v === 'number' && Number.isFinite(v);
const clamp = (v, lo, hi) => (v < lo ? lo : v > hi ? hi : v);

// The hand's measured path: at most HAND_POINTS points (time on the audio
// clock, measured and placed position), kept in fixed arrays so the render
// thread never allocates, and the monotone cubic through the placed points.
class HandPath {
  constructor() {
    this.t = new Float64Array(HAND_POINTS);
    this.m = new Float64Array(HAND_POINTS);
    this.p = new Float64Array(HAND_POINTS);
    this.d = new Float64Array(HAND_POINTS); // slopes, frames per second
    this.count = 0;
    this.seg = 0; // where the last evaluate() found the record: the next starts there
    this.pos = 0; // the last evaluate(): position, slope, segment range
    this.slope = 0;
    this.lo = 0;
    this.hi = 0;
  }

  reset(time, position) {
    this.count = 1;
    this.t[0] = time;
    this.m[0] = position;
    this.p[0] = position;
    this.d[0] = 0;
  }

  lastTime() { return this.count ? this.t[this.count - 1] : -Infinity; }
  lastMeasured() { return this.m[this.count - 1]; }

  // Appends a measurement (or replaces the last one at the same time), then
  // places the points near the newest and renews the slopes they touch.
  add(time, position, h) {
    const n = this.count;
    if (n && time <= this.t[n - 1]) {
      this.m[n - 1] = position;
      this.p[n - 1] = position;
    } else {
      if (n === HAND_POINTS) {
        this.t.copyWithin(0, 1); this.m.copyWithin(0, 1); this.p.copyWithin(0, 1); this.d.copyWithin(0, 1);
        this.count--;
        if (this.seg > 0) this.seg--;
      }
      const k = this.count++;
      this.t[k] = time;
      this.m[k] = position;
      this.p[k] = position;
    }
    const first = this.place(h);
    this.renewSlopes(Math.max(0, first - 1));
  }

  // Each point within h of the newest goes onto the weighted straight-line
  // fit of the measurements within h of it, inside their range; the first
  // and the newest stay as measured. Answers the oldest index it touched.
  place(h) {
    const n = this.count;
    const newest = n - 1;
    if (!(h > 0) || n < 3) return newest;
    const t = this.t; const m = this.m;
    let j = newest - 1;
    for (; j >= 1 && t[j] >= t[newest] - h; j--) {
      let w = 0; let sx = 0; let sxx = 0; let sy = 0; let sxy = 0;
      let lo = Infinity; let hi = -Infinity;
      for (let i = j; i >= 0 && t[j] - t[i] < h; i--) {
        const x = t[i] - t[j]; const wi = 1 - (x / h) * (x / h);
        w += wi; sx += wi * x; sxx += wi * x * x; sy += wi * m[i]; sxy += wi * x * m[i];
        if (m[i] < lo) lo = m[i]; if (m[i] > hi) hi = m[i];
      }
      for (let i = j + 1; i < n && t[i] - t[j] < h; i++) {
        const x = t[i] - t[j]; const wi = 1 - (x / h) * (x / h);
        w += wi; sx += wi * x; sxx += wi * x * x; sy += wi * m[i]; sxy += wi * x * m[i];
        if (m[i] < lo) lo = m[i]; if (m[i] > hi) hi = m[i];
      }
      const den = w * sxx - sx * sx;
      const fit = Math.abs(den) > 1e-18 ? (sy * sxx - sx * sxy) / den : sy / w;
      this.p[j] = clamp(fit, lo, hi);
    }
    return j + 1;
  }

  // Fritsch–Butland slopes: zero at a turn, a weighted harmonic mean of the
  // neighbouring secants elsewhere, the end segments' secants at the ends.
  renewSlopes(from) {
    const n = this.count;
    const t = this.t; const p = this.p; const d = this.d;
    if (n < 2) { d[0] = 0; return; }
    for (let j = from; j < n; j++) {
      if (j === 0) { d[0] = (p[1] - p[0]) / (t[1] - t[0]); continue; }
      if (j === n - 1) { d[j] = (p[j] - p[j - 1]) / (t[j] - t[j - 1]); continue; }
      const ha = t[j] - t[j - 1]; const hb = t[j + 1] - t[j];
      const a = (p[j] - p[j - 1]) / ha; const b = (p[j + 1] - p[j]) / hb;
      d[j] = a * b <= 0 ? 0 : 3 * (ha + hb) / ((2 * hb + ha) / a + (hb + 2 * ha) / b);
    }
  }

  // Position and slope of the curve at time x; before the first point and
  // after the last the curve holds still there.
  evaluate(x) {
    const n = this.count;
    const t = this.t; const p = this.p;
    if (n === 1 || x <= t[0]) { this.pos = p[0]; this.slope = 0; this.lo = this.hi = p[0]; return; }
    if (x >= t[n - 1]) { this.pos = p[n - 1]; this.slope = 0; this.lo = this.hi = p[n - 1]; return; }
    let k = Math.min(this.seg, n - 2);
    while (k < n - 2 && t[k + 1] <= x) k++;
    while (k > 0 && t[k] > x) k--;
    this.seg = k;
    const h = t[k + 1] - t[k];
    const s = (x - t[k]) / h;
    const s2 = s * s; const s3 = s2 * s;
    const y0 = p[k]; const y1 = p[k + 1]; const m0 = this.d[k] * h; const m1 = this.d[k + 1] * h;
    this.pos = (2 * s3 - 3 * s2 + 1) * y0 + (s3 - 2 * s2 + s) * m0 + (-2 * s3 + 3 * s2) * y1 + (s3 - s2) * m1;
    this.slope = ((6 * s2 - 6 * s) * y0 + (3 * s2 - 4 * s + 1) * m0 + (-6 * s2 + 6 * s) * y1 + (3 * s2 - 2 * s) * m1) / h;
    this.lo = y0 < y1 ? y0 : y1;
    this.hi = y0 < y1 ? y1 : y0;
  }
}

class VinylProcessor extends AudioWorkletProcessor {
  constructor() {
    super();
    this.ctxRate = sampleRate;
    this.channels = null; // [left, right] song channels, or null
    this.length = 0;
    this.songRate = sampleRate;
    this.stems = null; // [[l, r] x 4] in STEM_NAMES order
    this.stemLength = 0;
    this.readHead = 0;
    this.playing = false;
    this.rate = 1;
    this.targetRate = 1;
    this.motorRate = 1;
    this.scratching = false;
    this.jogMode = false;
    this.mode = 'relative';
    this.servoMode = 0;
    this.scratchSeq = 0;
    this.syncSnapSeq = 0;
    this.gestureTarget = 0;
    this.gestureRate = 0;
    this.renderRate = 0;
    this.positionError = 0;
    this.correctionRate = 0;
    this.slipEnabled = false;
    this.ghost = 0;
    this.loopOn = false;
    this.loopIn = 0;
    this.loopOut = 0;
    this.stemBlend = 0;
    this.stemBlendTarget = 0;
    this.stemBlendStep = 1;
    this.stemGains = new Float64Array([1, 1, 1, 1]);
    this.stemGainTargets = new Float64Array([1, 1, 1, 1]);
    this.stemGainFrames = 0;
    this.keyLock = false;
    this.klBlend = 0;
    this.klFresh = true;
    this.grainLen = Math.max(KEYLOCK_MIN_GRAIN, Math.round(KEYLOCK_GRAIN_SEC * this.ctxRate));
    this.grainPos = new Float64Array(2);
    this.grainAge = new Float64Array(2);
    this.declickCount = 0;
    this.declickLen = 1;
    this.lastL = 0;
    this.lastR = 0;
    // Transport ramps: at most one of brake and motor start runs at a time.
    this.brake = { on: false, from: 0, done: 0, total: 1 };
    this.motor = { on: false, from: 0, to: 0, done: 0, total: 1 };
    // Set up by a release: a backspin's constant-friction coast, or a blend
    // from the hand's rate back into the motor.
    this.coast = { on: false, target: 0, step: 0, done: 0, total: 1 };
    this.release = { on: false, k: 0, done: 0, total: 1 };
    this.pendingLanding = null; // {atAudioTime, moveGhost}
    // Scratch input, as the latest packet left it.
    this.lastSeq = -1;
    this.portSeq = 0;
    this.sabSeenSeq = -1;
    this.targetBias = 0;
    this.velOnly = false;
    this.posImmediate = false;
    this.lastPacketTime = -Infinity;
    this.settled = true;
    this.clockOffset = 0;
    this.jogTarget = 0;
    this.jogRate = 0;
    this.scratchStill = true;
    this.sab = null; // {i32, f64} over the shared block
    this.usedSab = false;
    this.usedPort = false;
    // The hand's path (servo mode 8) and how far behind it the record plays.
    this.hand = new HandPath();
    this.handSpacing = 0.008;
    this.handLateness = 0.008;
    this.handDelay = 0.02;
    this.handDelayWanted = 0.02;
    this.handWidth = 0;
    this.handFirst = true;
    this.handReached = true;
    this.handReadingAt = 0;
    this.glide = { on: false, dp: 0, dv: 0, start: 0, from: 0 };
    this.glideP = 0;
    this.glideV = 0;
    this.reportEvery = Math.max(1, Math.round(this.ctxRate / REPORT_HZ));
    this.sinceReport = 0;
    this.blockRms = 0;
    this.cfg = {
      positionServoGain: 20, maxPositionCorrectionRate: 0.35, velocityHoldMs: 20, velocitySmoothMs: 4,
      maxScratchSpeed: 16, releaseTorque: 3.2, motorStartMs: 40, vinylBrakeMs: 120, backspinThreshold: 2.8,
      instantStart: false, instantStop: false, servoMode: 0,
    };
    this.extraCfg = {};
    this.jogK = 1 - Math.exp(-1 / (this.cfg.velocitySmoothMs * this.ctxRate / 1000));
    this.diag = { invalid: 0, resets: 0, moveMsgs: 0, underruns: 0, droppedInput: 0, authorityApplyCount: 0,
      lastAuthorityBacklogSamples: 0, maxAuthorityBacklogSamples: 0 };
    this.port.onmessage = (e) => {
      const m = e.data || {};
      // The page numbers its messages; reports name the last one read.
      if (finite(m.portSeq)) this.portSeq = m.portSeq;
      try { this.onMessage(m); } catch (_) { /* a bad message never stops the deck */ }
    };
  }

  // ---- messages from the page --------------------------------------------

  onMessage(m) {
    switch (m.type) {
      case 'buffer': return this.onBuffer(m);
      case 'stemBuffers': return this.onStemBuffers(m);
      case 'stemMix': return this.onStemMix(m);
      case 'stemGains': return this.onStemGains(m);
      case 'keyLock': this.keyLock = !!m.enabled; return undefined;
      case 'config': return this.onConfig(m);
      case 'slipMode': {
        const on = !!m.enabled;
        if (on !== this.slipEnabled) this.ghost = this.readHead;
        this.slipEnabled = on;
        return undefined;
      }
      case 'play': return this.onPlay(m);
      case 'pause': return this.onPause();
      case 'seek': return this.onSeek(m);
      case 'rate': return this.onRate(m);
      case 'loop': return this.onLoop(m);
      case 'query': return this.report(true, null);
      case 'sharedBuffer': return this.attachShared(m.buffer);
      case 'scratchRate':
        if (!finite(m.rate)) return undefined;
        this.jogMode = true;
        this.jogTarget = this.clampSpeed(m.rate);
        return undefined;
      case 'scratchServo': case 'scratchMove': return this.onServoPacket(m);
      case 'scrub': case 'nudge':
        if (finite(m.gestureRate) || finite(m.velocity) || finite(m.targetSamples) || finite(m.sampleDelta)) return this.onServoPacket(m);
        if (finite(m.rate)) { this.jogMode = true; this.jogTarget = this.clampSpeed(m.rate); }
        return undefined;
      case 'absolute': return this.onAbsolute(m);
      case 'scratch': return m.active ? this.onTouch(m) : this.onLetGo(m);
      case 'scratchHold': return this.onStillHand();
      default: return undefined;
    }
  }

  clampSpeed(rate) {
    const max = Math.abs(this.cfg.maxScratchSpeed) || 16;
    return clamp(rate, -max, max);
  }

  framesOf(sec) { return finite(sec) ? Math.max(0, sec) * this.songRate : 0; }

  lagCompensated(m, seekSec) {
    if (!finite(seekSec)) return null;
    let sec = seekSec;
    if (finite(m.sentAtAudioTime) && this.playing && !this.scratching) {
      const lag = currentTime - m.sentAtAudioTime;
      if (lag >= 0 && lag <= 0.1) sec += lag * (this.motorRate || 1);
    }
    return sec;
  }

  onBuffer(m) {
    const chans = Array.isArray(m.channels) ? m.channels.filter((c) => c && typeof c.length === 'number') : [];
    const length = chans.length ? Math.min(finite(m.length) ? m.length : Infinity, ...chans.map((c) => c.length)) : 0;
    this.stems = null;
    this.stemLength = 0;
    this.stemBlend = 0;
    this.stemBlendTarget = 0;
    if (length > 0) {
      this.channels = [chans[0], chans[1] || chans[0]];
      this.length = length;
      this.songRate = finite(m.sampleRate) && m.sampleRate > 0 ? m.sampleRate : this.ctxRate;
    } else {
      this.channels = null;
      this.length = 0;
      this.songRate = this.ctxRate;
    }
    let head;
    if (m.stemSwap) {
      const sec = this.lagCompensated(m, m.seekToSec);
      head = sec === null ? this.readHead : sec * this.songRate;
    } else {
      head = this.framesOf(m.seekToSec);
      this.playing = false;
      this.rate = 1;
      this.targetRate = 1;
      this.motorRate = 1;
      this.scratching = false;
      this.jogMode = false;
      this.brake.on = false;
      this.motor.on = false;
      this.coast.on = false;
      this.release.on = false;
      this.pendingLanding = null;
      this.lastSeq = -1;
      this.targetBias = 0;
      this.diag.resets++;
    }
    this.placeHead(head, true);
    this.klFresh = true;
  }

  onStemBuffers(m) {
    const src = m.stems || {};
    const stems = STEM_NAMES.map((n) => src[n]);
    if (!stems.every((s) => Array.isArray(s) && s[0] && typeof s[0].length === 'number')) return;
    this.stems = stems.map((s) => [s[0], s[1] || s[0]]);
    this.stemLength = Math.min(...this.stems.map((s) => Math.min(s[0].length, s[1].length)),
      finite(m.length) ? m.length : Infinity);
    if (Array.isArray(m.gains)) {
      for (let k = 0; k < 4; k++) if (finite(m.gains[k])) { this.stemGains[k] = m.gains[k]; this.stemGainTargets[k] = m.gains[k]; }
      this.stemGainFrames = 0;
    }
    const rate = finite(m.sampleRate) && m.sampleRate > 0 ? m.sampleRate : this.ctxRate;
    const live = m.liveAttach && this.channels && Math.abs(rate - this.songRate) < 1;
    if (live) {
      this.setBlendTarget(1, finite(m.rampMs) ? m.rampMs : 20);
      return;
    }
    this.channels = null;
    this.length = this.stemLength;
    this.songRate = rate;
    this.stemBlend = 1;
    this.stemBlendTarget = 1;
    const sec = this.lagCompensated(m, m.seekToSec);
    if (sec !== null) this.placeHead(sec * this.songRate, true);
    this.requestDeclick(1.5);
  }

  onStemMix(m) {
    if (!this.stems) return;
    const on = !!m.on;
    if (!on && !this.channels) return;
    this.setBlendTarget(on ? 1 : 0, finite(m.rampMs) ? m.rampMs : 20);
  }

  setBlendTarget(target, rampMs) {
    this.stemBlendTarget = target;
    const frames = Math.max(1, Math.round(Math.max(0, rampMs) * this.ctxRate / 1000));
    this.stemBlendStep = 1 / frames;
  }

  onStemGains(m) {
    if (!Array.isArray(m.gains)) return;
    for (let k = 0; k < 4; k++) if (finite(m.gains[k])) this.stemGainTargets[k] = m.gains[k];
    const ms = finite(m.rampMs) ? Math.max(0, m.rampMs) : 15;
    this.stemGainFrames = Math.max(1, Math.round(ms * this.ctxRate / 1000));
  }

  onConfig(m) {
    for (const key of Object.keys(this.cfg)) {
      if (m[key] !== undefined && typeof m[key] === typeof this.cfg[key] &&
          (typeof m[key] !== 'number' || Number.isFinite(m[key]))) this.cfg[key] = m[key];
    }
    if (typeof m.mode === 'string') this.mode = m.mode;
    if (finite(m.servoMode)) this.servoMode = m.servoMode;
    for (const key of ['rpm', 'sensitivity', 'calibration', 'motorStopMs', 'keyLockMode']) {
      if (m[key] !== undefined) this.extraCfg[key] = m[key];
    }
    this.jogK = 1 - Math.exp(-1 / (Math.max(0.05, this.cfg.velocitySmoothMs) * this.ctxRate / 1000));
  }

  onPlay(m) {
    this.brake.on = false;
    this.coast.on = false;
    this.release.on = false;
    const rate = finite(m.rate) ? m.rate : 1;
    const scratching = !!m.scratching;
    if (!scratching) {
      this.scratching = false;
      const sec = finite(m.positionSec) ? m.positionSec : this.readHead / this.songRate;
      const head = sec * this.songRate;
      this.placeHead(head, !this.slipEnabled);
      this.targetRate = rate;
      this.playing = true;
      if (this.cfg.instantStart) {
        this.motor.on = false;
        this.rate = rate;
        this.motorRate = rate;
      } else {
        this.motor.on = true;
        this.motor.from = 0;
        this.motor.to = rate;
        this.motor.done = 0;
        this.motor.total = Math.max(1, Math.round(Math.max(1, this.cfg.motorStartMs) * this.ctxRate / 1000));
        this.rate = 0;
      }
    } else {
      this.playing = true;
      this.targetRate = rate;
    }
    this.requestDeclick(1.5);
  }

  onPause() {
    this.motor.on = false;
    this.release.on = false;
    if (this.coast.on && !this.scratching && !this.cfg.instantStop) {
      // A backspin winds down to a stop instead of braking.
      this.coast.target = 0;
      this.playing = false;
    } else if (this.scratching || this.cfg.instantStop || !this.playing) {
      this.coast.on = false;
      const wasMoving = this.playing || this.brake.on;
      this.stopNow();
      if (wasMoving) this.requestDeclick(1.5);
    } else {
      this.brake.on = true;
      this.brake.from = this.rate;
      this.brake.done = 0;
      this.brake.total = Math.max(1, Math.round(Math.max(8, this.cfg.vinylBrakeMs) * this.ctxRate / 1000));
      this.playing = false;
      this.requestDeclick(2);
    }
    this.report(true, null);
  }

  stopNow() {
    this.playing = false;
    this.brake.on = false;
    this.motor.on = false;
    this.coast.on = false;
    this.release.on = false;
    this.rate = 0;
    this.motorRate = 0;
  }

  onSeek(m) {
    if (this.brake.on || this.coast.on) this.stopNow();
    const sec = finite(m.positionSec) ? m.positionSec : 0;
    const keep = !!m.keepPlaying && finite(m.rate) && !this.scratching;
    if (keep) {
      this.motor.on = false;
      this.release.on = false;
      this.playing = true;
      this.targetRate = m.rate;
      this.rate = m.rate;
      this.motorRate = m.rate;
    }
    const moveGhost = !this.slipEnabled || !!m.syncSlip;
    const head = sec * this.songRate;
    if (this.scratching) this.readHead = this.clampHead(head);
    else this.placeHead(head, moveGhost);
    if (keep && finite(m.atAudioTime)) this.pendingLanding = { atAudioTime: m.atAudioTime, moveGhost };
    if (finite(m.syncSnapSeq)) this.syncSnapSeq = m.syncSnapSeq;
    this.klFresh = true;
    this.requestDeclick(1.5);
    this.report(true, finite(m.atAudioTime) ? m.atAudioTime : null);
  }

  onRate(m) {
    if (!finite(m.rate)) return;
    if (this.scratching) {
      if (this.jogMode) this.jogTarget = this.clampSpeed(m.rate);
      return;
    }
    this.targetRate = m.rate;
    // A backspin sweeps on through zero up to the rate the deck plays at.
    if (this.coast.on) this.coast.target = m.rate;
    else if (this.release.on) { /* the blend heads for the new rate */ }
    else if (this.motor.on) this.motor.to = m.rate;
    else if (this.playing) { this.rate = m.rate; this.motorRate = m.rate; }
  }

  onLoop(m) {
    const wasOn = this.loopOn;
    if (m.enabled && finite(m.inSec) && finite(m.outSec) && m.outSec > m.inSec) {
      this.loopOn = true;
      this.loopIn = this.framesOf(m.inSec);
      this.loopOut = this.framesOf(m.outSec);
      return;
    }
    this.loopOn = false;
    if (wasOn && this.slipEnabled) {
      this.readHead = this.clampHead(this.ghost);
      this.gestureTarget = this.readHead;
      this.klFresh = true;
      this.requestDeclick(1.5);
      this.report(true, null);
    }
  }

  clampHead(h) {
    if (!finite(h) || this.length <= 0) return 0;
    return Math.min(Math.max(h, 0), this.length - 1);
  }

  placeHead(h, moveGhost) {
    this.readHead = this.clampHead(h);
    this.gestureTarget = this.readHead;
    if (moveGhost) this.ghost = this.readHead;
  }

  requestDeclick(ms) {
    const frames = Math.max(1, Math.round(ms * this.ctxRate / 1000));
    if (this.declickCount >= frames) return; // never shorten a running one
    this.declickCount = frames;
    this.declickLen = frames;
  }


  // ---- scratch input -----------------------------------------------------

  attachShared(buffer) {
    try {
      if (!buffer || buffer.byteLength < SAB_BYTES) return;
      this.sab = { i32: new Int32Array(buffer, 0, 4), f64: new Float64Array(buffer, 16, 7) };
    } catch (_) {
      this.sab = null; // the port carries everything
    }
  }

  // Once per block: the sequence first, then touch, flags and set-points.
  readShared(now) {
    const { i32, f64 } = this.sab;
    const seq = Atomics.load(i32, SAB_SEQ);
    if (Atomics.load(i32, SAB_TOUCH) >= 1) this.scratching = true;
    if (seq === this.sabSeenSeq) return;
    this.sabSeenSeq = seq;
    if (seq < this.lastSeq) { this.diag.droppedInput++; return; }
    if (seq === this.lastSeq) return;
    this.lastSeq = seq;
    this.scratchSeq = seq;
    this.velOnly = Atomics.load(i32, SAB_VEL_ONLY) === 1;
    this.posImmediate = Atomics.load(i32, SAB_IMMEDIATE) === 1 && !this.velOnly;
    if (f64[4] > 0 && Number.isFinite(f64[4])) this.cfg.positionServoGain = f64[4];
    if (f64[5] > 0 && Number.isFinite(f64[5])) this.cfg.maxPositionCorrectionRate = f64[5];
    if (f64[6] > 0 && Number.isFinite(f64[6])) this.cfg.velocityHoldMs = f64[6];
    if (Number.isFinite(f64[3])) this.clockOffset = f64[3];
    this.usedSab = true;
    this.takePacket(f64[0] + this.targetBias, Number.isFinite(f64[1]) ? f64[1] : 0, f64[2], now);
  }

  onServoPacket(m) {
    if (finite(m.seq)) {
      if (m.seq < this.lastSeq) { this.diag.droppedInput++; return; }
      this.lastSeq = m.seq;
      this.scratchSeq = m.seq;
    }
    const now = currentTime;
    this.velOnly = m.velOnly === true;
    this.posImmediate = m.positionAuthImmediate === true && !this.velOnly;
    let target = this.gestureTarget;
    if (finite(m.targetSamples)) target = m.targetSamples + this.targetBias;
    else if (finite(m.sampleDelta)) target = this.gestureTarget + m.sampleDelta;
    let rate = this.gestureRate;
    if (finite(m.gestureRate)) rate = m.gestureRate;
    else if (finite(m.velocity)) rate = Math.abs(m.velocity) > 32 ? m.velocity / this.songRate : m.velocity;
    if (finite(m.clockOffset)) this.clockOffset = m.clockOffset;
    if (finite(m.servoMode)) this.servoMode = m.servoMode;
    if (finite(m.holdMs) && m.holdMs > 0) {
      let hold = m.holdMs;
      // A calibrated controller's packets can wait in batches before they arrive.
      if (this.posImmediate && finite(m.pointerTs)) hold += Math.max(0, (now - (m.pointerTs + this.clockOffset)) * 1000);
      this.cfg.velocityHoldMs = Math.min(70, hold);
    }
    this.usedPort = true;
    this.diag.moveMsgs++;
    this.takePacket(target, rate, m.pointerTs, now);
  }

  // One hand measurement, from either transport.
  takePacket(target, rate, pointerTs, now) {
    this.jogMode = false;
    this.gestureTarget = target;
    this.gestureRate = this.clampSpeed(rate);
    if (this.posImmediate) {
      const backlog = Math.abs(target - this.readHead);
      this.diag.authorityApplyCount++;
      this.diag.lastAuthorityBacklogSamples = backlog;
      if (backlog > this.diag.maxAuthorityBacklogSamples) this.diag.maxAuthorityBacklogSamples = backlog;
    }
    this.lastPacketTime = now;
    this.settled = false;
    this.handIngest(pointerTs, target, this.gestureRate, now);
  }

  onAbsolute(m) {
    if (!finite(m.positionSec)) return;
    this.jogMode = false;
    this.velOnly = false;
    this.posImmediate = false;
    const now = currentTime;
    this.gestureTarget = this.clampHead(m.positionSec * this.songRate);
    this.gestureRate = finite(m.rate) ? this.clampSpeed(m.rate) : 0;
    this.lastPacketTime = now;
    this.settled = false;
    this.handIngest(null, this.gestureTarget, this.gestureRate, now);
    this.requestDeclick(1);
  }

  onTouch(m) {
    const now = currentTime;
    if (typeof m.mode === 'string' && m.mode) this.mode = m.mode;
    if (finite(m.clockOffset)) this.clockOffset = m.clockOffset;
    if (this.scratching) {
      this.handRestart(now);
      this.gestureRate = 0;
      return;
    }
    // The page's grab position can be some milliseconds old: its targets
    // are moved onto where the head really is.
    this.targetBias = finite(m.baseSamples) ? this.readHead - m.baseSamples : 0;
    this.scratching = true;
    this.jogMode = !!m.jog;
    this.jogTarget = 0;
    this.jogRate = 0;
    // The page counts each gesture's packets from 0.
    this.lastSeq = -1;
    this.sabSeenSeq = -1;
    this.handRestart(now);
    this.ghost = this.readHead;
    this.gestureTarget = this.readHead;
    this.gestureRate = 0;
    this.renderRate = 0;
    this.positionError = 0;
    this.correctionRate = 0;
    this.lastPacketTime = -Infinity;
    this.settled = true;
    this.scratchStill = true;
    this.release.on = false;
    this.coast.on = false;
    this.brake.on = false;
    this.playing = true;
    this.requestDeclick(1.5);
  }

  onLetGo(m) {
    if (!this.scratching) return;
    const now = currentTime;
    const slip = this.slipEnabled || this.mode === 'slip';
    let exit;
    if (now - this.lastPacketTime > this.cfg.velocityHoldMs / 1000) {
      // The hand stopped before it lifted: no momentum, the record stays
      // where the hand left it.
      exit = 0;
      if (!slip && !this.velOnly && Math.abs(this.gestureTarget - this.readHead) > 0.003 * this.songRate) {
        this.readHead = this.clampHead(this.gestureTarget);
        this.requestDeclick(2);
      }
    } else {
      exit = this.renderRate !== 0 ? this.renderRate : this.gestureRate;
    }
    this.scratching = false;
    this.jogMode = false;
    const motor = this.motorRate || 1;
    this.targetRate = motor;
    if (slip) {
      this.startReleaseBlend(motor);
    } else if (exit <= -Math.abs(this.cfg.backspinThreshold)) {
      const torque = this.cfg.releaseTorque > 0 ? this.cfg.releaseTorque : 3.2;
      let decel = clamp(torque * 1.25, 2.2, 9);
      const span = Math.abs(exit) + Math.abs(motor) + 0.5;
      if (span / decel > 3.5) decel = span / 3.5;
      this.rate = exit;
      this.coast.on = true;
      this.coast.target = 0;
      this.coast.step = decel / this.ctxRate;
      this.coast.done = 0;
      this.coast.total = Math.max(1, Math.round(span / decel * this.ctxRate));
    } else if (this.posImmediate && m.resumeMotor === true) {
      this.rate = motor;
    } else {
      this.startReleaseBlend(exit);
    }
    this.requestDeclick(2.5);
  }

  startReleaseBlend(from) {
    this.rate = from;
    this.release.on = true;
    this.release.done = 0;
    this.release.total = Math.max(1, Math.round(Math.max(12, this.cfg.motorStartMs) * this.ctxRate / 1000));
    this.release.k = 1 - Math.exp(-(this.cfg.releaseTorque > 0 ? this.cfg.releaseTorque : 3.2) / this.ctxRate);
  }

  onStillHand() {
    if (!this.scratching) return;
    const now = currentTime;
    this.gestureRate = 0;
    this.lastPacketTime = now;
    this.settled = false;
    if (this.velOnly) this.gestureTarget = this.hand.count ? this.hand.lastMeasured() : this.readHead;
    this.handIngest(null, this.gestureTarget, 0, now);
    if (this.servoMode !== 8 && Math.abs(this.gestureTarget - this.readHead) > 0.003 * this.songRate) {
      this.readHead = this.clampHead(this.gestureTarget);
      this.requestDeclick(2);
    }
  }

  // ---- the hand's path (servo mode 8) -------------------------------------

  handRestart(now) {
    this.hand.reset(now - 0.05, this.readHead);
    this.handFirst = true;
    this.handReached = true;
    this.handReadingAt = now;
    this.glide.on = false;
  }

  handIngest(pointerTs, target, rate, now) {
    const hand = this.hand;
    let time = now;
    if (finite(pointerTs)) {
      const at = pointerTs + this.clockOffset;
      if (at >= now - 0.5 && at <= now + 0.005) time = at;
    }
    const h = this.posImmediate || this.velOnly ? 0 : 0.01 * Math.sqrt(clamp(this.cfg.velocitySmoothMs, 1, 20));
    this.handWidth = h;
    let position = target;
    if (this.velOnly) {
      // A speed-only wheel: its position is where its speed took it.
      position = hand.lastMeasured() + rate * this.songRate * Math.min(0.05, Math.max(0, time - this.handReadingAt));
      this.gestureTarget = position;
    }
    this.handReadingAt = time;
    const lastTime = hand.lastTime();
    const gap = time - lastTime;
    // The curve under the record before this point, to fade into the new one.
    const under = now - this.handDelay;
    hand.evaluate(under);
    let oldPos = hand.pos; let oldSlope = hand.slope;
    if (this.glide.on) {
      const g = this.glideAt(now);
      oldPos += this.glideP; oldSlope += this.glideV;
      if (!g) this.glide.on = false;
    }
    if (!this.handFirst) {
      if (this.handReached && gap < 0.025) this.handDelay = Math.max(this.handDelay, Math.min(0.04 + h, now - lastTime));
      if (gap > Math.max(0.025, 3 * this.handSpacing) && position !== hand.lastMeasured()) {
        hand.add(Math.max(lastTime + 0.0001, time - this.handSpacing), hand.lastMeasured(), h);
      }
      if (gap > 0 && gap < 0.06) this.handSpacing += 0.2 * (gap - this.handSpacing);
    }
    this.handLateness = Math.max(now - time, 0.995 * this.handLateness);
    hand.add(time, position, h);
    this.handDelayWanted = Math.min(0.04, Math.max(0.003, this.handSpacing + this.handLateness + 0.001)) + h;
    if (this.handFirst) { this.handDelay = this.handDelayWanted; this.handFirst = false; }
    hand.evaluate(now - this.handDelay);
    const dp = oldPos - hand.pos;
    const dv = oldSlope - hand.slope;
    if (Math.abs(dp) > 1e-6 || Math.abs(dv) > 1e-3) {
      this.glide.on = true;
      this.glide.dp = dp;
      this.glide.dv = dv;
      this.glide.start = now;
      this.glide.from = oldPos;
    }
  }

  // The fade of a change of curve: a cubic Hermite from the old curve's
  // position and speed to the new one's over GLIDE_SEC. Leaves the offsets
  // in glideP and glideV; false once it has run out.
  glideAt(now) {
    const u = (now - this.glide.start) / GLIDE_SEC;
    if (!(u < 1)) { this.glideP = 0; this.glideV = 0; return false; }
    const x = u < 0 ? 0 : u;
    const x2 = x * x; const x3 = x2 * x;
    const dvT = this.glide.dv * GLIDE_SEC;
    this.glideP = this.glide.dp * (2 * x3 - 3 * x2 + 1) + dvT * (x3 - 2 * x2 + x);
    this.glideV = (this.glide.dp * (6 * x2 - 6 * x) + dvT * (3 * x2 - 4 * x + 1)) / GLIDE_SEC;
    return true;
  }

  // One frame of the record on the hand's path; answers the render rate.
  handFrame(now) {
    const hand = this.hand;
    const lastTime = hand.lastTime();
    const wanted = this.handDelayWanted;
    if (now - lastTime > 0.05 && this.handReached) this.handDelay = wanted;
    else {
      const step = 0.005 / this.ctxRate;
      this.handDelay += clamp(wanted - this.handDelay, -step, step);
    }
    const at = now - this.handDelay;
    hand.evaluate(at);
    this.handReached = at >= lastTime;
    let pos = hand.pos;
    let slope = hand.slope;
    if (this.glide.on) {
      if (this.glideAt(now)) {
        pos += this.glideP;
        slope += this.glideV;
        // The fade never carries the record outside where either curve was.
        const lo = Math.min(hand.lo, this.glide.from);
        const hi = Math.max(hand.hi, this.glide.from);
        if (pos < lo) { pos = lo; slope = 0; } else if (pos > hi) { pos = hi; slope = 0; }
      } else this.glide.on = false;
    }
    this.readHead = this.clampHead(pos);
    this.positionError = this.gestureTarget - this.readHead;
    this.correctionRate = 0;
    return slope / this.songRate;
  }

  // One frame of the hybrid servo; answers the render rate.
  servoFrame(now, ratio) {
    const cfg = this.cfg;
    const fresh = now - this.lastPacketTime < cfg.velocityHoldMs / 1000;
    const ff = fresh ? this.gestureRate : 0;
    if (this.velOnly) this.gestureTarget = this.readHead;
    if (!fresh && !this.settled) {
      this.settled = true;
      if (Math.abs(this.gestureTarget - this.readHead) > 0.003 * this.songRate) {
        if (this.posImmediate) this.gestureTarget = this.readHead;
        else { this.readHead = this.clampHead(this.gestureTarget); this.requestDeclick(2); }
      }
    }
    const mode = this.servoMode;
    const rateOnly = mode === 2 || mode === 3 || mode === 4;
    const error = this.gestureTarget - this.readHead;
    const limit = Math.abs(cfg.maxPositionCorrectionRate);
    let correction = clamp(error / this.songRate * cfg.positionServoGain, -limit, limit);
    if (this.posImmediate && !rateOnly) {
      if (ff > 0 && correction < -ff) correction = -ff;
      else if (ff < 0 && correction > -ff) correction = -ff;
    }
    let render = ff + correction;
    if (this.posImmediate && !(mode >= 1 && mode <= 4)) {
      if (error === 0 || (render > 0) !== (error > 0)) render = 0;
      else if (Math.abs(render) * ratio > Math.abs(error)) render = error / ratio;
    }
    if (mode === 1) render = correction;
    else if (rateOnly) { render = ff; correction = 0; }
    this.positionError = error;
    this.correctionRate = correction;
    this.readHead = this.clampHead(this.readHead + render * ratio);
    return render;
  }

  // One frame while the hand holds the record; answers whether the record
  // stands still (and so is silent).
  scratchFrame(now, ratio) {
    let render;
    if (this.jogMode) {
      this.jogRate += (this.jogTarget - this.jogRate) * this.jogK;
      render = this.jogRate;
      this.readHead = this.clampHead(this.readHead + render * ratio);
      this.gestureTarget = this.readHead;
      this.positionError = 0;
      this.correctionRate = 0;
    } else if (this.servoMode === 8 && this.hand.count > 0) {
      render = this.handFrame(now);
    } else {
      render = this.servoFrame(now, ratio);
    }
    this.renderRate = render;
    const still = Math.abs(render) < STILL_RATE;
    if (still !== this.scratchStill) { this.scratchStill = still; this.requestDeclick(1); }
    return still;
  }

  // ---- rendering ---------------------------------------------------------

  // One tap of channel c at whole frame i: song and stem mix blended.
  tap(c, i) {
    const blend = this.stemBlend;
    let song = 0;
    if (this.channels && blend <= 0.9999) {
      const ch = this.channels[c];
      song = ch[i < 0 ? 0 : (i >= this.length ? this.length - 1 : i)];
    }
    if (!this.stems || blend < 0.0001) return song;
    const n = this.channels ? Math.min(this.length, this.stemLength) : this.stemLength;
    const j = i < 0 ? 0 : (i >= n ? n - 1 : i);
    const g = this.stemGains;
    const s = this.stems;
    const mix = g[0] * s[0][c][j] + g[1] * s[1][c][j] + g[2] * s[2][c][j] + g[3] * s[3][c][j];
    if (blend > 0.9999 || !this.channels) return mix;
    return song * (1 - blend) + mix * blend;
  }

  // Catmull-Rom read of channel c at fractional frame p.
  sample(c, p) {
    const n = this.length;
    if (n <= 0) return 0;
    let v;
    if (!(p > 0)) v = this.tap(c, 0);
    else if (p >= n - 1) v = this.tap(c, n - 1);
    else {
      const i = Math.floor(p);
      const f = p - i;
      const ym = this.tap(c, i - 1);
      const y0 = this.tap(c, i);
      const y1 = this.tap(c, i + 1);
      const y2 = this.tap(c, i + 2);
      const a = -0.5 * ym + 1.5 * y0 - 1.5 * y1 + 0.5 * y2;
      const b = ym - 2.5 * y0 + 2 * y1 - 0.5 * y2;
      const cc = -0.5 * ym + 0.5 * y1;
      v = ((a * f + b) * f + cc) * f + y0;
    }
    if (!Number.isFinite(v)) { this.diag.invalid++; return 0; }
    return v;
  }

  stepStems() {
    if (this.stemBlend !== this.stemBlendTarget) {
      const d = this.stemBlendTarget - this.stemBlend;
      this.stemBlend = Math.abs(d) <= this.stemBlendStep ? this.stemBlendTarget : this.stemBlend + Math.sign(d) * this.stemBlendStep;
    }
    if (this.stemGainFrames > 0) {
      const left = this.stemGainFrames;
      for (let k = 0; k < 4; k++) this.stemGains[k] += (this.stemGainTargets[k] - this.stemGains[k]) / left;
      this.stemGainFrames--;
    }
  }

  applyLanding(ratio) {
    const land = this.pendingLanding;
    this.pendingLanding = null;
    if (!land || !this.playing || this.scratching) return;
    const late = currentTime - land.atAudioTime;
    if (late < -0.05 || late > 0.25) return;
    const move = late * this.rate * this.songRate;
    this.readHead = this.clampHead(this.readHead + move);
    this.gestureTarget = this.readHead;
    if (land.moveGhost) this.ghost = this.readHead;
    void ratio;
  }

  wrapLoop() {
    if (!this.loopOn) return;
    const len = this.loopOut - this.loopIn;
    if (len <= 8) return;
    let h = this.readHead;
    if (h >= this.loopOut) h = this.loopIn + ((h - this.loopOut) % len);
    else if (h < this.loopIn) h = this.loopOut - ((this.loopIn - h) % len);
    else return;
    const from = this.readHead;
    this.readHead = this.clampHead(h);
    // The hand's target wraps with the head, so its moves stay relative.
    this.gestureTarget = this.scratching ? this.gestureTarget + (this.readHead - from) : this.readHead;
    this.klFresh = true;
    this.requestDeclick(1.5);
  }

  // Best place near the head for a new grain to start, matched against the
  // other grain so the crossfade does not comb.
  bestGrainStart(head, other) {
    const left = this.channels ? this.channels[0] : null;
    if (!left && !this.stems) return head;
    let best = head;
    let bestScore = -Infinity;
    for (let off = -KEYLOCK_SEARCH; off <= KEYLOCK_SEARCH; off += KEYLOCK_SEARCH_STEP) {
      let score = 0;
      const base = Math.floor(head + off);
      const ob = Math.floor(other);
      for (let k = 0; k < KEYLOCK_TAPS; k++) score += this.tap(0, base + k * KEYLOCK_TAP_STEP) * this.tap(0, ob + k * KEYLOCK_TAP_STEP);
      if (score > bestScore) { bestScore = score; best = head + off; }
    }
    return best;
  }

  keyLockStage(prevHead, ratio, outL, outR) {
    const moved = this.readHead - prevHead;
    const eff = moved / ratio;
    const out = this._klOut;
    out[0] = outL; out[1] = outR;
    if (this.scratching || eff < 0) {
      if (this.klBlend > 0) { this.klBlend = 0; this.requestDeclick(1.2); }
      this.klFresh = true;
      return out;
    }
    const wanted = this.keyLock && moved !== 0 && eff > 0.25 && eff < 2.5 && Math.abs(eff - 1) > 0.004;
    const step = 1 / Math.max(1, KEYLOCK_FADE_SEC * this.ctxRate);
    this.klBlend = wanted ? Math.min(1, this.klBlend + step) : Math.max(0, this.klBlend - step);
    if (this.klBlend <= 0) { this.klFresh = true; return out; }
    const g = this.grainLen;
    if (this.klFresh || Math.abs(moved) > g) {
      this.grainPos[0] = this.readHead; this.grainAge[0] = 0;
      this.grainPos[1] = this.readHead; this.grainAge[1] = g / 2;
      this.klFresh = false;
    }
    let mixL = 0; let mixR = 0; let wsum = 0;
    for (let k = 0; k < 2; k++) {
      if (this.grainAge[k] >= g) {
        this.grainPos[k] = this.bestGrainStart(this.readHead, this.grainPos[1 - k]);
        this.grainAge[k] = 0;
      }
      const s = Math.sin(Math.PI * this.grainAge[k] / g);
      const w = s * s;
      mixL += w * this.sample(0, this.grainPos[k]);
      mixR += w * this.sample(1, this.grainPos[k]);
      wsum += w;
      this.grainPos[k] += ratio;
      this.grainAge[k] += 1;
    }
    if (wsum > 1e-9) { mixL /= wsum; mixR /= wsum; } else { mixL = outL; mixR = outR; }
    out[0] = outL * (1 - this.klBlend) + mixL * this.klBlend;
    out[1] = outR * (1 - this.klBlend) + mixR * this.klBlend;
    return out;
  }

  process(_inputs, outputs) {
    const out = outputs[0];
    if (!out || !out[0]) return true;
    const L = out[0];
    const R = out[1] || out[0];
    const n = L.length;
    if (!this._klOut) this._klOut = new Float64Array(2);
    if (this.length <= 0 || (!this.channels && !this.stems)) {
      L.fill(0); if (R !== L) R.fill(0);
      this.lastL = 0; this.lastR = 0; this.blockRms = 0;
      return true;
    }
    const ratio = this.songRate / this.ctxRate;
    const blockStart = currentTime;
    if (this.sab) this.readShared(blockStart);
    if (this.pendingLanding) this.applyLanding(ratio);
    let energy = 0;
    let forceEnd = false;
    for (let i = 0; i < n; i++) {
      this.stepStems();
      const prev = this.readHead;
      let l = 0; let r = 0;
      let moving = false;
      if (this.scratching) {
        // The scratch branches read the song after moving the head.
        if (!this.scratchFrame(blockStart + i / this.ctxRate, ratio)) {
          l = this.sample(0, this.readHead); r = this.sample(1, this.readHead);
        }
      } else if (this.brake.on) {
        const rate = this.brake.from * (1 - this.brake.done / this.brake.total);
        this.rate = rate;
        l = this.sample(0, this.readHead); r = this.sample(1, this.readHead);
        this.readHead += rate * ratio;
        moving = true;
        if (++this.brake.done >= this.brake.total) { this.brake.on = false; this.rate = 0; this.motorRate = 0; }
      } else if (this.coast.on) {
        const c = this.coast;
        const d = c.target - this.rate;
        this.rate = Math.abs(d) <= c.step ? c.target : this.rate + (d > 0 ? c.step : -c.step);
        l = this.sample(0, this.readHead); r = this.sample(1, this.readHead);
        this.readHead += this.rate * ratio;
        moving = true;
        if (++c.done >= c.total || this.rate === c.target) {
          c.on = false;
          if (c.target === 0) { this.stopNow(); this.requestDeclick(2); } else this.motorRate = this.rate;
        }
      } else if (this.release.on) {
        const b = this.release;
        this.rate += (this.targetRate - this.rate) * b.k;
        l = this.sample(0, this.readHead); r = this.sample(1, this.readHead);
        this.readHead += this.rate * ratio;
        moving = true;
        if (++b.done >= b.total) { b.on = false; this.rate = this.targetRate; this.motorRate = this.targetRate; }
      } else if (this.motor.on && this.playing) {
        const rate = this.motor.from + (this.motor.to - this.motor.from) * (this.motor.done / this.motor.total);
        this.rate = rate;
        l = this.sample(0, this.readHead); r = this.sample(1, this.readHead);
        this.readHead += rate * ratio;
        moving = true;
        if (++this.motor.done >= this.motor.total) { this.motor.on = false; this.rate = this.motor.to; this.motorRate = this.motor.to; }
      } else if (this.playing && this.targetRate !== 0) {
        this.rate = this.targetRate;
        this.motorRate = this.targetRate;
        l = this.sample(0, this.readHead); r = this.sample(1, this.readHead);
        this.readHead += this.rate * ratio;
        moving = true;
      }
      if (moving) {
        if (this.readHead < 0) {
          this.readHead = 0; this.rate = 0;
        } else if (this.readHead > this.length - 1 && !(this.loopOn && this.loopOut <= this.length)) {
          this.readHead = this.length - 1;
          this.stopNow();
          this.requestDeclick(2);
          forceEnd = true;
        }
      }
      if ((this.slipEnabled && (this.playing || this.scratching)) || (this.scratching && this.mode === 'slip')) {
        this.ghost = Math.min(this.ghost + (this.motorRate || this.targetRate || 1) * ratio, Math.max(0, this.length - 1));
      }
      if (this.readHead !== prev) {
        this.wrapLoop();
        if (!this.scratching) this.gestureTarget = this.readHead;
      }
      const kl = this.keyLockStage(prev, ratio, l, r);
      l = kl[0]; r = kl[1];
      if (this.declickCount > 0) {
        const k = 1 - this.declickCount / this.declickLen;
        l = this.lastL + (l - this.lastL) * k;
        r = this.lastR + (r - this.lastR) * k;
        this.declickCount--;
      }
      L[i] = l;
      if (R !== L) R[i] = r;
      this.lastL = l; this.lastR = r;
      energy += l * l + r * r;
    }
    if (!this.scratching) this.renderRate = this.rate;
    this.blockRms = Math.sqrt(energy / (2 * n));
    this.sinceReport += n;
    const endTime = currentTime + n / this.ctxRate;
    if (forceEnd) { this.report(true, endTime); this.sinceReport = 0; }
    else if (this.sinceReport >= this.reportEvery) {
      this.sinceReport = 0;
      if (this.playing || this.scratching || this.brake.on || this.coast.on) this.report(false, endTime);
    }
    return true;
  }

  // One report object, refilled each time: postMessage copies it as it is
  // sent, and a fresh object 30 times a second per deck would be garbage the
  // audio thread's collector must sweep, which stalls the thread.
  report(force, audioTime) {
    const sr = this.songRate || this.ctxRate;
    const r = this._report || (this._report = { type: 'pos', worklet: 'vinyl-processor', diag: {} });
    r.audioTime = audioTime === null || audioTime === undefined ? currentTime : audioTime;
    r.syncSnapSeq = this.syncSnapSeq;
    r.portSeq = this.portSeq;
    r.positionSec = this.readHead / sr;
    r.slipPositionSec = this.ghost / sr;
    r.playing = this.playing;
    r.rate = this.scratching ? this.renderRate : this.rate;
    r.scratching = this.scratching;
    r.currentScratchRate = this.scratching ? this.renderRate : 0;
    r.gestureTarget = this.gestureTarget;
    r.renderReadHead = this.readHead;
    r.positionError = this.positionError;
    r.gestureRate = this.gestureRate;
    r.renderRate = this.renderRate;
    r.positionCorrectionRate = this.correctionRate;
    r.scratchSeq = this.scratchSeq;
    r.klBlend = this.klBlend;
    r.rms = this.blockRms;
    r.mode = this.mode;
    r.servoMode = this.servoMode;
    const diag = Object.assign(r.diag, this.diag);
    diag.mode = this.mode;
    diag.scratchSeq = this.scratchSeq;
    diag.servoMode = this.servoMode;
    diag.transport = this.usedSab ? (this.usedPort ? 'sab+port' : 'sab') : 'port';
    r.force = !!force;
    this.port.postMessage(r);
  }
}

registerProcessor('vinyl-processor', VinylProcessor);
