// Native decks: a song from the desktop library plays on the native deck
// engine through a proxy that speaks the vinyl worklet's messages; anything
// else, and any song the native decoder refuses, stays on the page's own
// worklet. Also owns the crossfader curve and its reverse switch.
(function (root) {
  'use strict';
  if (!root.chrome || !root.chrome.webview) return;

  const XF_KEY = 'vantzDesktop.crossfader';
  const TRACK_ID = /^d_[0-9a-f]+$/i;
  const VINYL_DEFAULTS = { velocityHoldMs: 20, servoGain: 20, maxCorrection: 0.35, releaseTorque: 3.2,
    backspinThreshold: 2.8, velocitySmoothMs: 4, maxSpeed: 16, servoMode: 0 };
  // The studio's vinyl configuration names → the native deck's.
  const VINYL_NAMES = { velocityHoldMs: 'velocityHoldMs', positionServoGain: 'servoGain', maxPositionCorrectionRate: 'maxCorrection',
    releaseTorque: 'releaseTorque', backspinThreshold: 'backspinThreshold', velocitySmoothMs: 'velocitySmoothMs',
    maxScratchSpeed: 'maxSpeed', servoMode: 'servoMode' };
  const HOLD_CAP_MS = 70;
  const STEMS_WAIT_MS = 90000;
  const STEM_SWAP_TEXT = 'Stems made on this computer play through the Web Audio decks: switch native decks off in Settings → Audio to use them.';
  const LOCAL_STEMS_TEXT = 'Stems made on this computer still need the Web Audio decks.';
  // Split Cue splits the page's own mix: a native deck's cue plays only on a
  // headphone output separate from the master.
  const SPLIT_NEEDS_TEXT = 'Split Cue needs the Web Audio decks or a separate headphone output: native decks cue only to a headphone output of their own (Settings → Audio Output)';
  const SPLIT_ELSEWHERE_TEXT = 'Split Cue splits the Web Audio decks: native decks cue on the headphone output';

  const fin = (v) => typeof v === 'number' && Number.isFinite(v);
  const nowMs = () => (root.performance && typeof root.performance.now === 'function' ? root.performance.now() : Date.now());

  function post(message) {
    try { root.chrome.webview.postMessage(JSON.stringify(message)); } catch (_) { /* the native side is gone; nothing to do */ }
  }

  // ---- crossfader ---------------------------------------------------------------

  function readMixer() {
    let v = null;
    try { v = JSON.parse(root.localStorage.getItem(XF_KEY) || 'null'); } catch (_) { v = null; }
    return { curve: v && v.curve === 'scratch' ? 'scratch' : 'smooth', hamster: !!(v && v.hamster === true) };
  }
  let mixer = readMixer();

  function xfWeight(pos, assign, settings) {
    const s = settings || mixer;
    if (assign !== 'left' && assign !== 'right') return 1;
    const x = Math.min(1, Math.max(0, fin(pos) ? pos : 0.5));
    const p = s.hamster ? 1 - x : x;
    const dist = assign === 'left' ? p : 1 - p;
    if (s.curve === 'scratch') {
      if (dist <= 0.97) return 1;
      return Math.cos((Math.PI / 2) * Math.min(1, (dist - 0.97) / 0.03));
    }
    return Math.cos((Math.PI / 2) * dist);
  }

  // ---- clock ------------------------------------------------------------------

  function clockOffsetUs() {
    const m = root.VantzMidiManager;
    try {
      const c = m && m.isNative && typeof m.getClock === 'function' ? m.getClock() : null;
      return c && fin(c.offsetUs) ? c.offsetUs : null;
    } catch (_) { return null; }
  }

  // ---- pure message translation ----------------------------------------------------

  function handPacket(msg, bufferRate, offsetUs, nowSec) {
    const out = { c: 'servo' };
    let rate;
    if (fin(msg.gestureRate)) rate = msg.gestureRate;
    else if (fin(msg.velocity)) rate = Math.abs(msg.velocity) > 32 ? msg.velocity / bufferRate : msg.velocity;
    let posAuth = msg.positionAuthImmediate === true && msg.velOnly !== true;
    let holdMs;
    if (fin(msg.holdMs) && msg.holdMs > 0) {
      holdMs = msg.holdMs;
      if (posAuth && fin(msg.pointerTs)) holdMs = Math.min(HOLD_CAP_MS, holdMs + Math.max(0, (nowSec - msg.pointerTs) * 1000));
    }
    if (fin(msg.pointerTs) && offsetUs != null) out.at = (msg.pointerTs * 1e6 + offsetUs) / 1e6;
    if (fin(msg.targetSamples)) out.target = msg.targetSamples / bufferRate;
    out.rate = rate;
    out.holdMs = holdMs;
    out.velOnly = msg.velOnly === true ? true : undefined;
    out.posAuth = posAuth;
    if (typeof msg.servoMode === 'number') out.servoMode = Math.trunc(msg.servoMode);
    out.fresh = true;
    return out;
  }

  // Translates one worklet message into native deck commands (none when the
  // message has no native counterpart).
  function translate(node, msg, ctxTime) {
    const rate = node.bufferRate();
    switch (msg.type) {
      case 'play':
        // The native deck plays already: the page only follows it.
        if (node.takingOver) return [];
        if (msg.scratching) return [{ c: 'play', rate: 0 }];
        return [{ c: 'play', at: fin(msg.positionSec) ? msg.positionSec : undefined, rate: fin(msg.rate) ? msg.rate : undefined }];
      case 'pause': return [{ c: 'pause' }];
      case 'seek': {
        let at = fin(msg.positionSec) ? msg.positionSec : (fin(msg.seekToSec) ? msg.seekToSec : 0);
        if (msg.keepPlaying && fin(msg.atAudioTime) && fin(msg.rate)) {
          const age = ctxTime - msg.atAudioTime;
          if (age > 0 && age < 0.5) at += age * msg.rate;
        }
        if (msg.syncSnapSeq != null) node.snap = { seq: msg.syncSnapSeq, events: node.lastEvents };
        return [{ c: 'seek', at, keep: !!msg.keepPlaying, rate: fin(msg.rate) ? msg.rate : undefined }];
      }
      case 'rate': return [{ c: 'rate', rate: msg.rate }];
      case 'keyLock': return [{ c: 'keyLock', on: !!(msg.enabled !== undefined ? msg.enabled : msg.on) }];
      case 'loop': return [{ c: 'loop', on: !!(msg.enabled !== undefined ? msg.enabled : msg.on),
        in: fin(msg.inSec) ? msg.inSec : (fin(msg.in) ? msg.in : 0), out: fin(msg.outSec) ? msg.outSec : (fin(msg.out) ? msg.out : 0) }];
      case 'config': return node.configCommands(msg);
      case 'scratch': return [{ c: 'scratch', active: !!msg.active, jog: !!msg.jog,
        base: fin(msg.baseSamples) ? msg.baseSamples / rate : undefined, resumeMotor: msg.resumeMotor }];
      case 'scratchHold': return [{ c: 'hold' }];
      case 'scratchRate': return [{ c: 'scratchRate', rate: msg.rate }];
      case 'scratchServo': case 'scratchMove': case 'scrub': case 'nudge':
        if (fin(msg.targetSamples) || fin(msg.gestureRate) || fin(msg.velocity)) return [handPacket(msg, rate, clockOffsetUs(), nowMs() / 1000)];
        if (fin(msg.rate)) return [{ c: 'scratchRate', rate: msg.rate }];
        return [];
      case 'absolute':
        return fin(msg.positionSec) ? [{ c: 'servo', target: msg.positionSec, rate: msg.rate, fresh: false }] : [];
      case 'query': return [{ c: 'report' }];
      case 'stemGains': return Array.isArray(msg.gains) ? [{ c: 'stemGains', gains: msg.gains, rampMs: fin(msg.rampMs) ? msg.rampMs : 15 }] : [];
      case 'stemMix': return [{ c: 'stemMix', on: !!(msg.enabled !== undefined ? msg.enabled : msg.on), rampMs: fin(msg.rampMs) ? msg.rampMs : 20 }];
      default: return [];
    }
  }

  // ---- the proxy --------------------------------------------------------------

  class NativeDeckNode {
    constructor(deck, existing) {
      this.deck = deck;
      this.d = Math.max(0, (parseInt(String(deck.id).replace(/\D/g, ''), 10) || 1) - 1);
      this.mode = 'web';
      this.gen = 0;
      this.web = existing || null;
      this.target = deck.autoFaderNode || null;
      this.loading = false;
      this.queue = [];
      this.lastEvents = -1;
      this.snap = null;
      this.meter = 0;
      this.keyLockActive = false;
      this.lastGains = '';
      this.lastFx = '';
      this.stems = null;
      this.stemWait = null;
      this.vinyl = { ...VINYL_DEFAULTS };
      // The native engine outlives the page: the page's first load of a
      // deck keeps the song the deck already plays, and takes it over.
      this.loadedOnce = false;
      this.takingOver = false;
      const self = this;
      this.port = {
        onmessage: null,
        postMessage(msg, transfer) { self.handle(msg, transfer); },
      };
      if (this.web) this.web.port.onmessage = (e) => { if (self.mode === 'web' && self.port.onmessage) self.port.onmessage(e); };
    }
    get ctx() { return this.deck.engine && this.deck.engine.ctx; }
    bufferRate() {
      const b = this.deck.buffer;
      return b && b.sampleRate ? b.sampleRate : (this.ctx ? this.ctx.sampleRate : 48000);
    }
    ensureWeb() {
      if (this.web || !this.ctx || typeof root.AudioWorkletNode !== 'function') return this.web;
      try {
        this.web = new root.AudioWorkletNode(this.ctx, 'vinyl-processor', { numberOfInputs: 0, numberOfOutputs: 1, outputChannelCount: [2] });
        this.web.port.onmessage = (e) => { if (this.mode === 'web' && this.port.onmessage) this.port.onmessage(e); };
        if (this.target) this.web.connect(this.target);
      } catch (_) { this.web = null; }
      return this.web;
    }
    connect(target) { this.target = target; if (this.web) { try { this.web.connect(target); } catch (_) { /* rebuilt graph */ } } }
    disconnect() { if (this.web) { try { this.web.disconnect(); } catch (_) { /* not connected */ } } }
    send(cmd) {
      const msg = { d: this.d };
      for (const k of Object.keys(cmd)) if (cmd[k] !== undefined) msg[k] = cmd[k];
      post({ vantzDeck: msg });
    }
    command(cmd) {
      if (this.loading) this.queue.push(cmd);
      else this.send(cmd);
    }
    handle(msg, transfer) {
      if (!msg || typeof msg !== 'object') return;
      if (this.mode === 'web') {
        const w = this.ensureWeb();
        if (w) { try { w.port.postMessage(msg, transfer || []); } catch (_) { /* skipped */ } }
        return;
      }
      const t = this.ctx ? this.ctx.currentTime : 0;
      for (const cmd of translate(this, msg, t)) this.command(cmd);
    }
    configCommands(msg) {
      const out = [];
      const motor = ['motorStartMs', 'vinylBrakeMs', 'instantStart', 'instantStop'];
      if (motor.some((k) => k in msg)) {
        const prefs = (this.deck.engine && this.deck.engine._scratchPrefs) || {};
        const pick = (k) => (msg[k] !== undefined ? msg[k] : prefs[k]);
        out.push({ c: 'motor', startMs: pick('motorStartMs'), brakeMs: pick('vinylBrakeMs'), instantStart: pick('instantStart'), instantStop: pick('instantStop') });
      }
      let changed = false;
      for (const [from, to] of Object.entries(VINYL_NAMES)) {
        if (fin(msg[from]) && msg[from] !== this.vinyl[to]) { this.vinyl[to] = msg[from]; changed = true; }
      }
      if (changed) out.push({ c: 'vinyl', ...this.vinyl });
      return out;
    }
    loadNative(at) {
      this.mode = 'native';
      this.loading = true;
      this.queue = [];
      this.gen += 1;
      this.lastEvents = -1;
      this.lastGains = '';
      this.lastFx = '';
      this.stems = null;
      if (this.stemWait) { const w = this.stemWait; this.stemWait = null; clearTimeout(w.timer); w.reject(Object.assign(new Error('STEMS_STALE_LOAD'), { code: 'STEMS_STALE_LOAD' })); }
      stats.loads += 1;
      if (this.web) {
        try {
          this.web.port.postMessage({ type: 'pause' });
          this.web.port.postMessage({ type: 'buffer', channels: null, length: 0, sampleRate: this.ctx ? this.ctx.sampleRate : 48000 });
        } catch (_) { /* already gone */ }
      }
      this.send({ load: { trackId: this.deck.trackId, at: fin(at) ? at : 0, gen: this.gen, keep: !this.loadedOnce || undefined } });
      this.loadedOnce = true;
      // The page's chain goes dry; the native deck gets the effect once loaded.
      this.dryWebFx();
    }
    dryWebFx() {
      const fx = this.deck.fx;
      if (fx && typeof fx.setEffect === 'function') { try { fx.setEffect(null, 0); } catch (_) { /* dry already */ } }
    }
    // Back to the page's worklet; unloading a native song retires its generation.
    toWeb(sendUnload) {
      if (sendUnload) { this.send({ c: 'unload' }); this.gen += 1; }
      this.mode = 'web';
      this.loading = false;
      this.queue = [];
      this.deck.applyEffect();
    }
    gains() {
      const d = this.deck;
      const eq = d.eq || {};
      return { c: 'gains', trim: d.gain, eq: [eq.low, eq.mid, eq.high], filter: d.filter, fader: d.volume,
        xf: xfWeight(d.engine ? d.engine.crossfader : 0.5, d.crossfaderAssign), pfl: !!d.headphoneCue, af: !!d.autoFaderEnabled };
    }
    pushGains(force) {
      if (this.mode !== 'native') return;
      const g = this.gains();
      const text = JSON.stringify(g);
      if (force || text !== this.lastGains) { this.lastGains = text; this.command(g); }
      this.pushFx(force);
    }
    pushFx(force) {
      const d = this.deck;
      const id = d.effectId || null;
      const wet = fin(d.effectWet) ? d.effectWet : 0.35;
      const key = id + '|' + wet;
      if (force || key !== this.lastFx) { this.lastFx = key; this.command({ c: 'fx', id, wet }); }
    }
    onLoaded(m) {
      if (m.gen !== this.gen || this.mode !== 'native') return;
      this.loading = false;
      if (!m.ok) {
        stats.fallbacks += 1;
        stats.lastError = m.error || 'refused';
        this.toWeb(false);
        webPushVinylBuffer(this.deck);
        if (m.error) say('Native decks: ' + m.error + ' Playing it through Web Audio.');
        return;
      }
      if (m.info && fin(m.info.readyMs)) stats.readyMs.push(m.info.readyMs);
      const kept = m.info && m.info.kept === true && fin(m.info.keptGen) ? m.info : null;
      if (kept) this.gen = kept.keptGen;
      // A song that plays on is neither moved nor stopped by the page's restore.
      const playsOn = !!(kept && kept.playing);
      const held = playsOn ? this.queue.filter((c) => !['seek', 'play', 'pause'].includes(c.c)) : this.queue;
      this.queue = [];
      this.pushGains(true);
      this.send({ c: 'keyLock', on: !!this.deck.keyLock });
      this.send({ c: 'vinyl', ...this.vinyl });
      for (const cmd of held) this.send(cmd);
      if (playsOn) {
        stats.takenOver += 1;
        const deck = this.deck;
        deck.offsetSec = Math.max(0, kept.positionSec || 0);
        this.takingOver = true;
        try { deck.play(); } finally { this.takingOver = false; }
      }
    }
    onReport(row, atUs, offsetUs) {
      if (!Array.isArray(row) || row[0] !== this.gen || this.mode !== 'native' || this.loading) return;
      stats.reports += 1;
      const [, pos, playing, rate, kl, meter, events] = row;
      this.meter = fin(meter) ? meter : 0;
      this.keyLockActive = !!kl;
      const force = events !== this.lastEvents;
      this.lastEvents = events;
      let position = fin(pos) ? pos : 0;
      if (playing && fin(atUs) && offsetUs != null) {
        const heardMs = (atUs - offsetUs) / 1000;
        position = Math.max(0, position - ((heardMs - nowMs()) / 1000) * (fin(rate) ? rate : 1));
      }
      const out = { type: 'pos', positionSec: position, playing: !!playing, audioTime: this.ctx ? this.ctx.currentTime : 0,
        renderRate: rate, klBlend: kl ? 1 : 0, force };
      if (this.snap) {
        if (!(events > this.snap.events)) out.syncSnapSeq = this.snap.seq - 1;
        else { out.syncSnapSeq = this.snap.seq; this.snap = null; }
      }
      if (this.port.onmessage) this.port.onmessage({ data: out });
    }
    // Saved stems onto the native deck; resolves with the load's report.
    attachStems(sha, gains) {
      if (this.stems && this.stems.sha === sha && this.stems.gen === this.gen) return Promise.resolve(this.stems.info);
      if (this.stemWait) { const w = this.stemWait; this.stemWait = null; clearTimeout(w.timer); w.reject(Object.assign(new Error('STEMS_STALE_LOAD'), { code: 'STEMS_STALE_LOAD' })); }
      return new Promise((resolve, reject) => {
        const wait = { sha, gen: this.gen, resolve, reject, timer: null };
        wait.timer = setTimeout(() => {
          if (this.stemWait !== wait) return;
          this.stemWait = null;
          reject(new Error('The stems took too long to load on this deck.'));
        }, STEMS_WAIT_MS);
        this.stemWait = wait;
        this.command({ c: 'stems', sha, gen: this.gen, gains, on: false });
      });
    }
    onStems(m) {
      if (m.gen !== this.gen) return;
      if (m.ok) { this.stems = { sha: m.sha, gen: m.gen, info: m.info || null }; stats.stems += 1; }
      const w = this.stemWait;
      if (!w || w.sha !== m.sha || w.gen !== m.gen) return;
      this.stemWait = null;
      clearTimeout(w.timer);
      if (m.ok && m.gen === this.gen && this.mode === 'native') w.resolve(m.info || null);
      else w.reject(new Error(m.error || 'The stems couldn\'t be loaded on this deck.'));
    }
    holdsStems(set) { return !!(set && this.mode === 'native' && this.stems && this.stems.sha === set.sha && this.stems.gen === this.gen); }
    freeze() {
      if (this.mode !== 'native' || !this.deck.playing) return;
      if (this.port.onmessage) {
        this.port.onmessage({ data: { type: 'pos', positionSec: this.deck.offsetSec, playing: false, force: true,
          audioTime: this.ctx ? this.ctx.currentTime : 0 } });
      }
    }
  }

  // ---- state and studio hooks ------------------------------------------------------

  const nodes = new Map();
  const stats = { reports: 0, loads: 0, fallbacks: 0, stems: 0, takenOver: 0, lastError: null, readyMs: [] };
  let patched = false;
  let webPushVinylBuffer = () => {};
  let masterPeaks = [0, 0];
  let lastMaster = '';

  const { studio, say } = root.VantzDesktopBridge;

  function enabled() {
    const a = root.VantzDesktopAudio;
    const st = a && typeof a.status === 'function' ? a.status() : null;
    return !!(st && st.config && st.config.nativeDecks === true && st.state === 'running');
  }
  const active = () => [...nodes.values()].some((n) => n.mode === 'native');
  const isProxy = (v) => v instanceof NativeDeckNode;

  function patchDeck(proto, engine) {
    if (proto.__vtdNativeDecks) return;
    proto.__vtdNativeDecks = true;
    const own = {};
    for (const k of ['ensureVinyl', 'pushVinylBuffer', 'applyGains', 'applyEffect', 'setAutoFader', 'setHeadphoneCue', 'channelLevel', 'unload',
      'prepareStems', 'pushVinylStemBuffers', 'applyStemMix']) own[k] = proto[k];
    // A refused song goes to the page's worklet without asking the native side again.
    webPushVinylBuffer = (deck) => own.pushVinylBuffer.call(deck);

    proto.ensureVinyl = function () {
      if (this.vinyl || !this.engine._vinylReady || !this.engine.ctx) {
        const r = own.ensureVinyl.apply(this, arguments);
        // A song restored at start keeps the page's worklet; the next one can go native.
        if (this.vinyl && !isProxy(this.vinyl)) wrapExisting(this);
        return r;
      }
      const node = new NativeDeckNode(this, null);
      nodes.set(this.id, node);
      node.port.onmessage = (e) => { if (e.data && e.data.type === 'pos') this._onVinylPos(e.data); };
      node.connect(this.autoFaderNode);
      this.vinyl = node;
      this.useVinyl = true;
      this.compatScratch = false;
      if (typeof this.pushScratchConfig === 'function') this.pushScratchConfig();
      if (typeof this._tryAttachScratchSab === 'function') { try { this._tryAttachScratchSab(); } catch (_) { /* optional */ } }
      return true;
    };
    proto.pushVinylBuffer = function (opts) {
      const node = this.vinyl;
      const stemSwap = !!(opts && opts.stemSwap);
      if (isProxy(node) && !stemSwap && enabled() && TRACK_ID.test(String(this.trackId || ''))) {
        const at = this._liveSwapPositionSec();
        this.offsetSec = at;
        if (this.transport) this.transport.positionSeconds = at;
        node.loadNative(at);
        return;
      }
      if (isProxy(node) && node.mode === 'native') {
        if (stemSwap) { say(STEM_SWAP_TEXT); return; }
        node.toWeb(true);
      }
      return own.pushVinylBuffer.apply(this, arguments);
    };
    proto.applyGains = function () {
      const r = own.applyGains.apply(this, arguments);
      const node = this.vinyl;
      if (isProxy(node) && node.mode === 'native') node.pushGains(false);
      else if (this.xfNode && (mixer.curve === 'scratch' || mixer.hamster) && typeof this.engine._setGainTarget === 'function') {
        this.engine._setGainTarget(this.xfNode, xfWeight(this.engine.crossfader, this.crossfaderAssign), mixer.curve === 'scratch' ? 0.001 : 0.004);
      }
      return r;
    };
    proto.applyEffect = function () {
      const node = this.vinyl;
      if (isProxy(node) && node.mode === 'native') {
        node.dryWebFx();
        node.pushFx(false);
        return;
      }
      return own.applyEffect.apply(this, arguments);
    };
    for (const k of ['setAutoFader', 'setHeadphoneCue']) {
      if (typeof own[k] !== 'function') continue;
      proto[k] = function () {
        const r = own[k].apply(this, arguments);
        if (isProxy(this.vinyl)) this.vinyl.pushGains(false);
        return r;
      };
    }
    proto.channelLevel = function () {
      const node = this.vinyl;
      if (isProxy(node) && node.mode === 'native') return node.meter;
      return own.channelLevel.apply(this, arguments);
    };
    proto.unload = function () {
      const r = own.unload.apply(this, arguments);
      const node = this.vinyl;
      if (isProxy(node) && node.mode === 'native') node.toWeb(true);
      return r;
    };
    // Web-service stems of a native song play natively, from the copy saved
    // on this PC; stems made on this computer stay on the web decks.
    proto.prepareStems = function (opts) {
      const node = this.vinyl;
      // Refused before any work, so the deck keeps playing its song as it was.
      if (localStemsOnNative(this)) return Promise.reject(Object.assign(new Error(LOCAL_STEMS_TEXT), { code: 'STEMS_NEED_WEB_DECKS', plain: true }));
      if (isProxy(node) && node.mode === 'native' && nativeStemBackend(this) === 'ai-stems') return prepareNativeStems(this, node, opts || {});
      return own.prepareStems.apply(this, arguments);
    };
    proto.pushVinylStemBuffers = function () {
      const set = this.stemSet;
      const node = this.vinyl;
      if (!set || !set.native) {
        // The native deck has no way to take the page's own stem buffers.
        if (isProxy(node) && node.mode === 'native') { say(STEM_SWAP_TEXT); return false; }
        return own.pushVinylStemBuffers.apply(this, arguments);
      }
      if (!isProxy(node) || !node.holdsStems(set)) return false;
      node.command({ c: 'stemGains', gains: this._stemGainsArray(), rampMs: 0 });
      node.command({ c: 'stemMix', on: true, rampMs: 20 });
      this._workletStemSet = set;
      return true;
    };
    proto.applyStemMix = function () {
      const set = this.stemSet;
      const node = this.vinyl;
      if (set && set.native && !(isProxy(node) && node.holdsStems(set))) {
        this.stemSet = null;
        this.stemsReady = false;
        this.stemsEngine = null;
        this._workletStemSet = null;
      }
      return own.applyStemMix.apply(this, arguments);
    };
    if (engine && typeof engine.masterPeaksLR === 'function' && !engine.masterPeaksLR.__vtdWrapped) {
      const ownPeaks = engine.masterPeaksLR;
      engine.masterPeaksLR = function () {
        const p = ownPeaks.apply(this, arguments) || { l: 0, r: 0 };
        if (!active()) return p;
        return { l: Math.max(p.l || 0, masterPeaks[0] || 0), r: Math.max(p.r || 0, masterPeaks[1] || 0) };
      };
      engine.masterPeaksLR.__vtdWrapped = true;
    }
  }

  // The deck's stem backend as native decks see it: local backends left from
  // an earlier session count as the service's, unless the service's stems
  // settings choose a method of their own.
  function nativeStemBackend(deck) {
    const b = deck.stemBackend || 'ai-stems';
    if (b !== 'local-ai' && b !== 'instant-dsp') return b;
    const cfg = deck.engine && deck.engine.stemsConfig;
    if (cfg && cfg.processingMethod && cfg.processingMethod !== 'fadr') return b;
    deck.stemBackend = 'ai-stems';
    if (deck.stemsEngine && deck.stemsEngine !== 'ai-stems') { deck.stemSet = null; deck.stemsReady = false; deck.stemsEngine = null; }
    return 'ai-stems';
  }

  // Stems made on this computer on a native deck: the service's stems
  // settings chose a local method, so the deck's local backend stays its own.
  function localStemsOnNative(deck) {
    const node = deck && deck.vinyl;
    const b = deck && deck.stemBackend;
    if (!isProxy(node) || node.mode !== 'native' || (b !== 'local-ai' && b !== 'instant-dsp')) return false;
    const cfg = deck.engine && deck.engine.stemsConfig;
    return !!(cfg && cfg.processingMethod && cfg.processingMethod !== 'fadr');
  }

  function cueSeparate() {
    const a = root.VantzDesktopAudio;
    const st = a && typeof a.status === 'function' ? a.status() : null;
    return !!(st && st.decks && st.decks.cueSeparate);
  }
  const deckMode = (id) => (nodes.has(id) ? nodes.get(id).mode : 'web');
  // What Split Cue can't do for native decks (of one deck, or of any the
  // engine plays or will play); empty when it does what it says.
  function splitCueNote(id) {
    const native = id ? deckMode(id) === 'native' : active() || enabled();
    if (!native) return '';
    return cueSeparate() ? SPLIT_ELSEWHERE_TEXT : SPLIT_NEEDS_TEXT;
  }

  async function prepareNativeStems(deck, node, opts) {
    if (!deck.rawBuffer || deck.stemsPreparing) return false;
    const held = deck.stemSet;
    if (held && held.native && deck.stemsEngine === 'ai-stems' && !opts.force && node.holdsStems(held)) { deck.stemsReady = true; return true; }
    deck.stemsPreparing = true;
    deck.stemJobError = null;
    deck.engine.emit();
    const loadGen = deck._loadGen;
    const nodeGen = node.gen;
    const stale = () => loadGen !== deck._loadGen || nodeGen !== node.gen || node.mode !== 'native';
    try {
      await new Promise((r) => setTimeout(r, 20));
      if (stale()) return false;
      const client = root.VantzAiStems;
      if (!client) throw new Error('AI Stems client not loaded');
      const cache = root.VantzDesktopStems;
      if (!cache) throw new Error('The stems cache isn\'t loaded.');
      const file = deck._sourceFile;
      if (!file) throw new Error('Original local file required for AI Stems');
      const sha = await client.sha256File(file);
      if (stale()) return false;
      let entry = await cache.lookup(sha);
      if (stale()) return false;
      let job;
      if (entry) {
        job = cache.savedJob(entry);
        deck.stemAiPrecheck = cache.savedPrecheck(sha);
      } else {
        let pre = null;
        try { pre = await client.precheck({ file, durationSec: deck.durationSec }); } catch (_) { pre = null; }
        if (stale()) return false;
        deck.stemAiPrecheck = pre;
        if (!opts.consent && !(pre && pre.cached)) {
          throw Object.assign(new Error('UPLOAD_CONSENT_REQUIRED'), { code: 'UPLOAD_CONSENT_REQUIRED', precheck: pre });
        }
        const r = await client.processFile({ file, durationSec: deck.durationSec, consent: opts.consent !== undefined ? !!opts.consent : !!(pre && pre.consentOnFile),
          precheck: pre, onProgress: opts.onProgress });
        if (stale()) return false;
        job = r && r.job;
        entry = await cache.lookup(sha);
        if (stale()) return false;
        if (!entry) {
          const last = cache.stats().lastError;
          throw new Error('The stems couldn\'t be saved on this PC' + (last ? ': ' + last : '.'));
        }
      }
      const info = await node.attachStems(sha, deck._stemGainsArray());
      if (stale()) return false;
      deck.stemSet = { native: true, sha, frames: deck.rawBuffer.length, sampleRate: deck.rawBuffer.sampleRate, partial: false, align: info && info.align };
      if (job && job.keyText) { deck.musicalKey = String(job.keyText); deck._emitDeckKey(); }
      deck.stemsEngine = 'ai-stems';
      deck.stemFingerprintKey = null;
      deck.stemsReady = true;
      return true;
    } catch (e) {
      if (stale() || (e && e.code === 'STEMS_STALE_LOAD')) return false;
      deck.stemsReady = false;
      const code = e && e.code === 'UPLOAD_CONSENT_REQUIRED' ? 'UPLOAD_CONSENT_REQUIRED' : null;
      deck.stemJobError = code || (e && e.message) || 'Stem error';
      stats.lastError = deck.stemJobError;
      throw e;
    } finally {
      if (loadGen === deck._loadGen) deck.stemsPreparing = false;
      deck.engine.emit();
    }
  }

  function wrapExisting(deck) {
    const node = new NativeDeckNode(deck, deck.vinyl);
    nodes.set(deck.id, node);
    node.port.onmessage = (e) => { if (e.data && e.data.type === 'pos') deck._onVinylPos(e.data); };
    deck.vinyl = node;
  }

  function masterFollow() {
    const s = studio();
    const e = s && s.engine;
    if (e && active()) {
      const m = { volume: e.masterVolume, program: e.programGain && e.programGain.gain ? e.programGain.gain.value : 1, hpMix: e.hpMix, hpVolume: e.hpVolume };
      const text = JSON.stringify(m);
      if (text !== lastMaster) { lastMaster = text; post({ vantzDeckMaster: m }); }
    }
    if (typeof root.requestAnimationFrame === 'function') root.requestAnimationFrame(masterFollow);
  }

  function patch() {
    const s = studio();
    const e = s && s.engine;
    const d1 = e && typeof e.deck === 'function' ? e.deck('deck1') : null;
    if (!d1) { setTimeout(patch, 250); return; }
    patchDeck(Object.getPrototypeOf(d1), e);
    for (const deck of (e.decks && typeof e.decks.values === 'function' ? e.decks.values() : [])) {
      if (deck.vinyl && !isProxy(deck.vinyl)) wrapExisting(deck);
    }
    patched = true;
    masterFollow();
  }

  function onAudio(m) {
    if (!m || typeof m !== 'object') return;
    if (m.type === 'decks') {
      if (Array.isArray(m.m)) masterPeaks = m.m;
      const rows = Array.isArray(m.d) ? m.d : [];
      const off = clockOffsetUs();
      for (const node of nodes.values()) if (rows[node.d]) node.onReport(rows[node.d], m.at, off);
    } else if (m.type === 'deckLoaded') {
      for (const node of nodes.values()) if (node.d === m.deck) node.onLoaded(m);
    } else if (m.type === 'deckStems') {
      for (const node of nodes.values()) if (node.d === m.deck) node.onStems(m);
    } else if (m.type === 'status') {
      if (!m.status || m.status.state !== 'running') for (const node of nodes.values()) node.freeze();
    }
  }

  root.VantzDesktopBridge.onWebMessage('vantzAudio', onAudio);

  root.VantzDesktopDecks = {
    mixer: {
      get: () => ({ ...mixer }),
      set(next) {
        const n = next || {};
        if (n.curve === 'smooth' || n.curve === 'scratch') mixer.curve = n.curve;
        if (typeof n.hamster === 'boolean') mixer.hamster = n.hamster;
        try { root.localStorage.setItem(XF_KEY, JSON.stringify(mixer)); } catch (_) { /* storage off */ }
        const s = studio();
        const decks = s && s.engine && s.engine.decks && typeof s.engine.decks.values === 'function' ? [...s.engine.decks.values()] : [];
        for (const d of decks) { try { d.applyGains(); } catch (_) { /* next change */ } }
        return { ...mixer };
      },
      weight: (pos, assign) => xfWeight(pos, assign),
    },
    enabled,
    active,
    deckMode,
    keyLockActive: (id) => !!(nodes.has(id) && nodes.get(id).keyLockActive),
    splitCueNote,
    // Whether a deck's cue is heard with the phones on Split Cue.
    cueHeardInSplit: (id) => deckMode(id) !== 'native' || cueSeparate(),
    // The stems panel's line for a native deck whose stems would be made here.
    stemsNote: (deck) => (localStemsOnNative(deck) ? LOCAL_STEMS_TEXT : ''),
    stats() {
      return { ...stats, readyMs: stats.readyMs.slice(), patched,
        decks: [...nodes.values()].map((n) => ({ deck: n.deck.id, mode: n.mode, gen: n.gen, loading: n.loading, stems: n.stems })) };
    },
    _internal: { NativeDeckNode, xfWeight, handPacket, translate, onAudio, nodes },
  };
  patch();
})(typeof window !== 'undefined' ? window : globalThis);
