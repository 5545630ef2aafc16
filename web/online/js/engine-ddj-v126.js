// The page's own audio engine: up to four web decks, each through its channel
// strip and crossfader gain into the program bus; the master with its safety
// limiter; the headphone cue bus with four monitoring modes; talkback; meters;
// and two taps for recording the mix. Main thread only: the sound itself is
// rendered by the browser's audio thread from this graph and the vinyl worklets.
(function (root) {
  'use strict';

  const DECK_IDS = Object.freeze(['deck1', 'deck2', 'deck3', 'deck4']);
  const WORKLET_URL = '/online/js/vinyl-worklet-ddj-v4.js?v=b36c0237';
  const LOOP_LADDER = Object.freeze([0.125, 0.25, 0.5, 1, 2, 4, 8, 16, 32]);
  const HP_MODES = Object.freeze(['off', 'device', 'split', 'multichannel']);
  const CLIP_HOLD_MS = 900;

  const clamp = (v, lo, hi) => (Number.isFinite(v) ? Math.min(hi, Math.max(lo, v)) : lo);
  const num = (v, fallback) => (typeof v === 'number' && Number.isFinite(v) ? v : fallback);
  const safe = (fn, fallback) => { try { return fn(); } catch (_) { return fallback; } };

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
      this.scratchActive = false;
      this.held = false;
      this.scratchRate = 0;
      this.stemMode = 'off';
      this.stemGains = [1, 1, 1, 1];
      this.stemBackend = 'original';
      this._loadGen = 0;
      this._stemUiGen = 0;
      this._sourceFile = null;
      this._fileFacts = null;
      this._lastPlayRequestAt = -Infinity;
      this._startMotorOnRelease = false;
      this._report = null; // last worklet report {positionSec, audioTime, pageTime, ...}
      this._slipPositionSec = 0;
      this._syncSnapAt = -Infinity;
      this._stutterLen = 0;
      this._buildStrip();
    }

    get ctx() { return this.engine.ctx; }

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
    currentRate() { return this.held ? this.scratchRate : this.rate(); }
    _sentRate() { return this.currentRate() * (this.sync && this.playing && !this.held ? 1 + (this.syncPhaseTrim || 0) : 1); }

    _post(msg, transfer) {
      if (!this.vinyl || !this.vinyl.port) return;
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

    _advanced(maxAge) {
      const r = this._report;
      if (!r) return this.offsetSec;
      if (!this.playing || this.held) return r.positionSec;
      const ctx = this.ctx;
      const age = ctx && ctx.state === 'running' && finiteNum(r.audioTime) ? ctx.currentTime - r.audioTime : (nowMs() - r.pageTime) / 1000;
      if (age < -0.05 || age > maxAge) return r.positionSec;
      return clamp(r.positionSec + age * this._sentRate(), 0, this.durationSec);
    }

    positionSec() {
      if (!this.useVinyl && this.ctx) {
        if (this.source && this.playing) return this.transport.computeFallbackPosition(this.ctx.currentTime);
      }
      return this.offsetSec;
    }
    predictedPositionSec() {
      if (!this.useVinyl) return this.positionSec();
      return this._advanced(0.25);
    }

    _onVinylPos(m) {
      if (!this.loaded) return;
      if (finiteNum(m.syncSnapSeq) && m.syncSnapSeq < (this._syncSnapSeq || 0) && nowMs() - this._syncSnapAt < 500) return;
      if (m.force && m.playing === false && this.playing) {
        if (nowMs() - this._lastPlayRequestAt <= 250 || this.held) return;
        this.playing = false;
      }
      const pos = clamp(num(m.positionSec, this.offsetSec), 0, this.durationSec);
      this.offsetSec = pos;
      this._report = { positionSec: pos, audioTime: m.audioTime, pageTime: nowMs() };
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
      const bytes = await file.arrayBuffer();
      const decoded = await ctx.decodeAudioData(bytes);
      if (gen !== this._loadGen) return false;
      this.pause();
      this.held = false;
      this.trackId = info.trackId || null;
      const m = /click-(\d+(?:\.\d+)?)bpm/i.exec(file.name || '');
      this.expectedBpm = num(info.expectedBpm, m ? Number(m[1]) : null);
      this._sourceFile = file;
      this.rawBuffer = decoded;
      this.buffer = decoded;
      this.stemBackend = 'original';
      this.stemGains = [1, 1, 1, 1];
      this.stemMode = 'off';
      this._fileFacts = { size: file.size, lastModified: file.lastModified, name: file.name };
      this.durationSec = decoded.duration;
      this.offsetSec = 0;
      this._report = null;
      this.cuePointSec = 0;
      this.hotCues = new Array(8).fill(null);
      this.pitchPercent = 0;
      this.sync = false;
      this.loaded = true;
      this.title = String(file.name || '').replace(/\.[^.]+$/, '');
      this.artist = '';
      let wave = info.desktopWaveform && info.desktopWaveform.peaks && info.desktopWaveform.bandPeaks ? info.desktopWaveform : null;
      if (!wave) {
        wave = await buildWaveform(decoded.getChannelData(0), decoded.sampleRate, 512, yieldToPage, () => gen !== this._loadGen);
        if (!wave || gen !== this._loadGen) return false;
      }
      this.peaks = wave.peaks;
      this.bandPeaks = wave.bandPeaks;
      this._resetTempo();
      if (this.ensureVinyl()) this.pushVinylBuffer();
      this.transport.reset();
      this.transport.markLoaded(this.durationSec);
      this._syncTransportFromFields();
      this.applyGains();
      this.engine.emit();
      this._startTempoWork(info);
      return true;
    }

    // Tempo and grid work belongs to the deck-tempo module; until it exists
    // the deck only takes a tempo the studio remembered.
    _resetTempo() {
      this.transport.baseBpm = null;
      this.transport.firstBeatSeconds = 0;
      this.bpm = null;
      this.firstBeatSeconds = 0;
    }
    _startTempoWork(info) {
      const bpm = num(info.manualBpmOverride, num(info.bpm, null));
      if (bpm && bpm > 0) {
        this.bpm = bpm;
        this.transport.baseBpm = bpm;
        this.firstBeatSeconds = Math.max(0, num(info.firstBeatSeconds, 0));
        this.transport.firstBeatSeconds = this.firstBeatSeconds;
      }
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
    pushScratchConfig() { this._post({ type: 'config', ...this.engine._scratchPrefs }); }

    // Stems arrive with the deck stems module; until then a deck has none.
    pushVinylStemBuffers() { return false; }
    prepareStems() { return Promise.resolve({ ok: false, error: 'Stems are not available in this build' }); }
    applyStemMix() { return false; }
    _stemGainsArray() { return this.stemGains.slice(0, 4); }
    // Tells the studio a key was learned for the loaded song.
    _emitDeckKey() {
      if (this.trackId && this.musicalKey && typeof this.engine.onDeckKey === 'function') {
        try { this.engine.onDeckKey({ trackId: this.trackId, key: this.musicalKey }); } catch (_) { /* the studio's problem */ }
      }
    }

    play() {
      if (!this.loaded) return;
      this.engine.resume();
      this.ensureVinyl();
      if (this.held) { this._startMotorOnRelease = true; }
      if (this.useVinyl) {
        this.offsetSec = clamp(this.offsetSec, 0, Math.max(0, this.durationSec - 0.001));
        this.playing = true;
        this._lastPlayRequestAt = nowMs();
        this._report = null;
        this._post({ type: 'play', positionSec: this.offsetSec, rate: this.held ? 0 : this._sentRate(), scratching: this.held });
      } else {
        this._startSource(this.offsetSec);
      }
      this._syncTransportFromFields();
      this.engine.emit();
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
      this._post({ type: 'seek', positionSec: this.offsetSec });
      this._syncTransportFromFields();
      this.engine.emit();
    }

    seek(sec) {
      if (!this.loaded) return;
      const at = clamp(num(sec, 0), 0, this.durationSec);
      if (this.useVinyl) {
        this._report = null;
        if (this.playing && !this.held) {
          this.offsetSec = at;
          this._post({ type: 'seek', positionSec: at, keepPlaying: true, rate: this._sentRate(), atAudioTime: this.ctx.currentTime });
          if (typeof this.engine.relockAfterJump === 'function') safe(() => this.engine.relockAfterJump(this.id));
        } else {
          this.offsetSec = at;
          this._post({ type: 'seek', positionSec: at });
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
      this.buffer = null;
      this.rawBuffer = null;
      this.peaks = null;
      this.bandPeaks = null;
      this._resetTempo();
      this.sync = false;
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
        rhythmDebug: null, beatGridOffset: 0, bpmConfidence: 0, rawDetectedBpm: null, normalizedBpm: null, manualBpmOverride: null,
        analysisVersion: null, tapPreviewBpm: null, effectiveBpm: t.effectiveBpm(), transients: [], transientCount: 0, silentLead: 0,
        sync: this.sync, isMaster: this.isMaster, syncPhaseError: 0, syncPhaseTrim: this.syncPhaseTrim || 0,
        quantize: this.quantize, slip: this.slip, stutter: this.stutterActive, keyLock: this.keyLock, loopEnabled: this.loopActive,
        loopBeats: this.loopBeats, key: this.musicalKey, effectId: this.effectId, effectWet: this.effectWet,
        scratchActive: this.held, autoFaderEnabled: this.autoFaderEnabled,
        stemAiPrecheck: null, stemMode: this.stemMode, stemGains: this.stemGains.slice(), stemsReady: false, stemsEnabled: false,
        stemsPreparing: false, stemsEngine: null, stemBackend: this.stemBackend, stemJobError: null, localAiState: null,
      };
    }
  }

  const finiteNum = (v) => typeof v === 'number' && Number.isFinite(v);
  const nowMs = () => (root.performance && root.performance.now ? root.performance.now() : Date.now());

  // Shared turntable settings; the scratch module owns their meaning.
  const DEFAULT_SCRATCH_PREFS = Object.freeze({ mode: 'relative', rpm: 33.3, sensitivity: 1, calibration: 1, keyLockMode: 'auto' });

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
      const Ctx = root.AudioContext || root.webkitAudioContext;
      if (!Ctx) throw new Error('Web Audio is not available in this browser');
      try { this.ctx = new Ctx({ latencyHint: 'interactive' }); } catch (_) { this.ctx = new Ctx(); }
      this._buildGraph(this.ctx);
      this._applyHeadphoneRouting();
      if (this.ctx.audioWorklet && typeof this.ctx.audioWorklet.addModule === 'function') {
        try {
          await this.ctx.audioWorklet.addModule(WORKLET_URL);
          this._vinylReady = true;
        } catch (_) {
          console.warn('[vantz] vinyl worklet unavailable — scratch falls back to BufferSource (compat)');
        }
      }
      this.setDeckCount(deckCount === 4 ? 4 : 2);
      this.ready = true;
      this.emit();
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
        try { stream = await media.getUserMedia(constraints); break; } catch (e) { lastError = e; }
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
        if (next) this.setMasterDeck(next);
      }
    }

    // ---- beat sync: the sync module replaces these; until then a deck
    // can be named master but nothing follows it.
    setMasterDeck(id) {
      for (const d of this.decks.values()) d.isMaster = d.id === id;
      this.emit();
    }
    resolveMasterDeck() {
      const loaded = Array.from(this.decks.values()).filter((d) => d.loaded);
      const playing = loaded.find((d) => d.playing);
      return (playing || loaded[0] || {}).id || null;
    }
    syncDeck() { return { ok: false, error: 'Beat sync is not available yet' }; }
    syncAll() { return { ok: false, error: 'Beat sync is not available yet' }; }
    syncOff() { for (const d of this.decks.values()) d.sync = false; this.emit(); }
    maintainSync() {}
    alignBeatPhase() { return false; }
    relockSyncGroup() {}
    relockAfterJump() {}
    followMasterTempo() {}

    // ---- scratch settings (the scratch module gives them their meaning) ----
    applyScratchPrefs(partial) {
      if (partial && typeof partial === 'object') for (const [k, v] of Object.entries(partial)) if (v !== undefined) this._scratchPrefs[k] = v;
      for (const d of this.decks.values()) d.pushScratchConfig();
      return { ...this._scratchPrefs };
    }
    forceReleaseAllScratch() { for (const d of this.decks.values()) d.held = false; }
    scratchDiagnostics() {
      const ctx = this.ctx;
      const decks = {};
      for (const d of this.decks.values()) decks[d.id] = { held: d.held, useVinyl: d.useVinyl, report: d.vinylDiag || null };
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

  // Tempo of a whole song: the BPM analysis module replaces this placeholder.
  async function detectTrackBPM() { return null; }

  // Stem backends: the deck stems module fills this table.
  const stemBackends = { original: { id: 'original', label: 'Original', available: true } };

  WebAudioEngine.detectTrackBPM = detectTrackBPM;
  WebAudioEngine.DeckRuntime = DeckRuntime;
  WebAudioEngine.DECK_IDS = DECK_IDS;
  WebAudioEngine.WORKLET_URL = WORKLET_URL;
  WebAudioEngine.rules = { limiterCurve, limiterValue, crossfaderWeight, filterSetting, eqGainDb, rateOfPitch, ladderBeats,
    loopLengthSec, fitLoopStart, quantizeTo, buildWaveform, LOOP_LADDER };
  root.VantzWebAudioEngine = WebAudioEngine;
  root.VantzDeckTransport = DeckTransport;
  root.VantzStemBackends = root.VantzStemBackends || stemBackends;
  root.detectTrackBPM = root.detectTrackBPM || detectTrackBPM;
})(typeof window !== 'undefined' ? window : globalThis);
