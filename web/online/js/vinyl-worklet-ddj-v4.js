// The audio-thread half of a web deck: a read head over the song rendered
// at a variable rate like a record on a platter (motor start, brake, loops,
// slip ghost, key lock, stem blend), reporting its position ~30 times a second.
//
// Runs on the browser's audio thread: process() allocates nothing per frame,
// songs and stems arrive as transferred arrays, and the page talks to it only
// through the node's port (ordered) and, later, the shared scratch block.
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

const finite = (v) => typeof v === 'number' && Number.isFinite(v);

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
    this.pendingLanding = null; // {atAudioTime, moveGhost}
    this.reportEvery = Math.max(1, Math.round(this.ctxRate / REPORT_HZ));
    this.sinceReport = 0;
    this.blockRms = 0;
    this.cfg = {
      positionServoGain: 20, maxPositionCorrectionRate: 0.35, velocityHoldMs: 20, velocitySmoothMs: 4,
      maxScratchSpeed: 16, releaseTorque: 3.2, motorStartMs: 40, vinylBrakeMs: 120, backspinThreshold: 2.8,
      instantStart: false, instantStop: false, servoMode: 0,
    };
    this.extraCfg = {};
    this.diag = { invalid: 0, resets: 0, moveMsgs: 0, underruns: 0, droppedInput: 0, authorityApplyCount: 0,
      lastAuthorityBacklogSamples: 0, maxAuthorityBacklogSamples: 0 };
    this.port.onmessage = (e) => {
      try { this.onMessage(e.data || {}); } catch (_) { /* a bad message never stops the deck */ }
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
      default:
        // The scratch messages (servo, trajectory, shared block) are handled
        // by the scratch servo, which this processor does not carry yet.
        return undefined;
    }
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
      this.brake.on = false;
      this.motor.on = false;
      this.pendingLanding = null;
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
  }

  onPlay(m) {
    this.brake.on = false;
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
    if (this.scratching || this.cfg.instantStop || !this.playing) {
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
    this.rate = 0;
    this.motorRate = 0;
  }

  onSeek(m) {
    if (this.brake.on) this.stopNow();
    const sec = finite(m.positionSec) ? m.positionSec : 0;
    const keep = !!m.keepPlaying && finite(m.rate) && !this.scratching;
    if (keep) {
      this.motor.on = false;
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
      if (this.jogMode) this.gestureRate = m.rate;
      return;
    }
    this.targetRate = m.rate;
    if (this.motor.on) this.motor.to = m.rate;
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
    this.readHead = this.clampHead(h);
    this.gestureTarget = this.readHead;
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
    if (this.pendingLanding) this.applyLanding(ratio);
    let energy = 0;
    let forceEnd = false;
    for (let i = 0; i < n; i++) {
      this.stepStems();
      const prev = this.readHead;
      let l = 0; let r = 0;
      let moving = false;
      if (this.brake.on && !this.scratching) {
        const rate = this.brake.from * (1 - this.brake.done / this.brake.total);
        this.rate = rate;
        l = this.sample(0, this.readHead); r = this.sample(1, this.readHead);
        this.readHead += rate * ratio;
        moving = true;
        if (++this.brake.done >= this.brake.total) { this.brake.on = false; this.rate = 0; this.motorRate = 0; }
      } else if (this.motor.on && this.playing && !this.scratching) {
        const rate = this.motor.from + (this.motor.to - this.motor.from) * (this.motor.done / this.motor.total);
        this.rate = rate;
        l = this.sample(0, this.readHead); r = this.sample(1, this.readHead);
        this.readHead += rate * ratio;
        moving = true;
        if (++this.motor.done >= this.motor.total) { this.motor.on = false; this.rate = this.motor.to; this.motorRate = this.motor.to; }
      } else if (this.playing && this.targetRate !== 0 && !this.scratching) {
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
      if (this.slipEnabled && (this.playing || this.scratching)) {
        this.ghost = Math.min(this.ghost + (this.motorRate || this.targetRate || 1) * ratio, Math.max(0, this.length - 1));
      }
      if (this.readHead !== prev) {
        this.wrapLoop();
        this.gestureTarget = this.readHead;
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
    this.renderRate = this.rate;
    this.blockRms = Math.sqrt(energy / (2 * n));
    this.sinceReport += n;
    const endTime = currentTime + n / this.ctxRate;
    if (forceEnd) { this.report(true, endTime); this.sinceReport = 0; }
    else if (this.sinceReport >= this.reportEvery) {
      this.sinceReport = 0;
      if (this.playing || this.scratching || this.brake.on) this.report(false, endTime);
    }
    return true;
  }

  report(force, audioTime) {
    const sr = this.songRate || this.ctxRate;
    this.port.postMessage({
      type: 'pos',
      audioTime: audioTime === null || audioTime === undefined ? currentTime : audioTime,
      syncSnapSeq: this.syncSnapSeq,
      positionSec: this.readHead / sr,
      slipPositionSec: this.ghost / sr,
      playing: this.playing,
      rate: this.scratching ? this.renderRate : this.rate,
      scratching: this.scratching,
      currentScratchRate: this.scratching ? this.renderRate : 0,
      gestureTarget: this.gestureTarget,
      renderReadHead: this.readHead,
      positionError: this.positionError,
      gestureRate: this.gestureRate,
      renderRate: this.renderRate,
      positionCorrectionRate: this.correctionRate,
      scratchSeq: this.scratchSeq,
      klBlend: this.klBlend,
      rms: this.blockRms,
      mode: this.mode,
      servoMode: this.servoMode,
      worklet: 'vinyl-processor',
      diag: { ...this.diag, mode: this.mode, scratchSeq: this.scratchSeq, servoMode: this.servoMode, transport: 'port' },
      force: !!force,
    });
  }
}

registerProcessor('vinyl-processor', VinylProcessor);
