// A web deck's stems: four backends make a song's vocals, drums, bass and
// other (none, the instant filter split on the page, the web service, or
// local AI separation), one-press modes set their levels, and a finished set
// is shipped into the deck's vinyl worklet, which mixes the stems live, so
// level changes and on/off are ramps inside the audio callback rather than
// new buffers. Growing sets (a separation still running) play as a mixdown:
// separated up to where the work has got, the song itself after it.
// Installed onto the engine's deck class; every job belongs to the load
// during which it started.
(function (root) {
  'use strict';

  const STEMS = Object.freeze(['vocals', 'drums', 'bass', 'other']);
  const BACKENDS = Object.freeze({
    original: Object.freeze({ id: 'original', label: 'Original', exposed: true, localOnly: true, available: true,
      qualityNote: 'Original decoded track.' }),
    instantDsp: Object.freeze({ id: 'instant-dsp', label: 'Instant DSP', exposed: true, localOnly: true, available: true,
      qualityNote: 'Instant DSP — immediate browser separation; accuracy varies' }),
    aiStems: Object.freeze({ id: 'ai-stems', label: 'AI Stems', exposed: true, localOnly: false, requiresConsent: true, requiresUpload: true,
      available: true, qualityNote: 'AI Stems — higher-quality separation; selected audio is uploaded temporarily for processing' }),
    localAi: Object.freeze({ id: 'local-ai', label: 'Local AI Stems', exposed: false, localOnly: true, requiresConsent: true, available: true,
      qualityNote: 'Local AI Stems — higher quality; processed privately on this device' }),
  });
  const BACKEND_IDS = Object.freeze(Object.values(BACKENDS).map((b) => b.id));
  const MODES = Object.freeze({
    off: [1, 1, 1, 1], full: [1, 1, 1, 1], vocals: [1, 0, 0, 0], instrumental: [0, 1, 1, 1],
    chorus: [0.2, 0.1, 0.35, 1], drums: [0, 1, 0, 0], bass: [0, 0, 1, 0], muteVocals: [0, 1, 1, 1],
  });
  const LOCAL_METHODS = ['local_instant', 'demucs', 'auto'];
  const CROSSFADE_MS = 20;
  const GAIN_RAMP_MS = 15;
  const MIX_RAMP_MS = 20;
  const SPLIT_CHUNK = 65536;

  const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
  const fin = (v) => typeof v === 'number' && Number.isFinite(v);
  const delay = (ms) => new Promise((r) => setTimeout(r, ms));
  const ones = () => ({ vocals: 1, drums: 1, bass: 1, other: 1 });
  const gainsOfMode = (mode) => { const g = MODES[mode] || MODES.off; return { vocals: g[0], drums: g[1], bass: g[2], other: g[3] }; };
  const coded = (message, code, extra) => Object.assign(new Error(message), { code }, extra || {});
  const codeOf = (e) => (e && (e.code || e.message)) || '';
  // A linear ramp of an audio parameter from `from` to `to` over `ms`.
  function ramp(ctx, param, from, to, ms) {
    try {
      const now = ctx.currentTime;
      param.cancelScheduledValues(now);
      param.setValueAtTime(from, now);
      param.linearRampToValueAtTime(to, now + ms / 1000);
    } catch (_) { /* the parameter keeps its value */ }
  }
  function yieldToPage() {
    if (typeof root.MessageChannel === 'undefined') return delay(0);
    return new Promise((resolve) => { const ch = new root.MessageChannel(); ch.port1.onmessage = () => { ch.port1.close(); resolve(); }; ch.port2.postMessage(0); });
  }

  // ---- pure rules -------------------------------------------------------------------

  function clampGains(g) {
    const src = g && typeof g === 'object' ? g : {};
    const out = {};
    for (const k of STEMS) out[k] = clamp(fin(src[k]) ? src[k] : 1, 0, 1.5);
    return out;
  }

  // The instant split, resumable over ranges: stems interleaved, written into
  // `out` ({vocals, drums, bass, other}: Float32Array frames × 2) from `from`
  // to `to`. Mono songs use the left channel twice. The stems add up to the
  // song exactly: other is what the other three leave.
  function instantSplitter(left, right, rate) {
    const k = (f) => 1 - Math.exp(-2 * Math.PI * f / rate);
    const kBass = k(180); const kAir = k(8000); const kBody = k(350);
    const st = new Float64Array(8); // the filters' state between ranges
    const r = right || left;
    return function run(out, from, to) {
      const { vocals, drums, bass, other } = out;
      let bandMid = st[0]; let airMid = st[1]; let bassL = st[2]; let bassR = st[3]; let bodyL = st[4]; let bodyR = st[5]; let prevHL = st[6]; let prevHR = st[7];
      for (let i = from; i < to; i++) {
        const L = left[i]; const R = r[i];
        const mid = (L + R) / 2;
        bandMid += kBass * (mid - bandMid);
        airMid += kAir * (mid - airMid);
        const band = airMid - bandMid;
        const voc = band > 1.5 ? 1.5 : band < -1.5 ? -1.5 : band;
        const iL = L - voc; const iR = R - voc;
        bassL += kBass * (iL - bassL); bassR += kBass * (iR - bassR);
        const resL = iL - bassL; const resR = iR - bassR;
        bodyL += kBody * (resL - bodyL); bodyR += kBody * (resR - bodyR);
        const hL = resL - bodyL; const hR = resR - bodyR;
        const transient = (Math.abs(hL - prevHL) + Math.abs(hR - prevHR)) / 2;
        prevHL = hL; prevHR = hR;
        const g = Math.min(1, 0.5 + 0.45 * Math.min(1, transient));
        const dL = hL * g; const dR = hR * g;
        const j = 2 * i;
        vocals[j] = voc; vocals[j + 1] = voc;
        bass[j] = bassL; bass[j + 1] = bassR;
        drums[j] = dL; drums[j + 1] = dR;
        other[j] = iL - bassL - dL; other[j + 1] = iR - bassR - dR;
      }
      st[0] = bandMid; st[1] = airMid; st[2] = bassL; st[3] = bassR; st[4] = bodyL; st[5] = bodyR; st[6] = prevHL; st[7] = prevHR;
    };
  }
  function emptySet(frames, sampleRate, engine) {
    const set = { frames, sampleRate, engine, partial: false };
    for (const s of STEMS) set[s] = new Float32Array(frames * 2);
    return set;
  }
  // The whole split at once (tests, bench); decks split in chunks.
  function instantSplit(left, right, rate) {
    const set = emptySet(left.length, rate, 'instant-dsp');
    instantSplitter(left, right, rate)(set, 0, left.length);
    return set;
  }

  // Frames of a growing set that are separated already.
  function readyFrames(set) {
    if (!set.partial) return set.frames;
    return clamp(Math.floor((Number(set.readyThroughSec) || 0) * set.sampleRate), 0, set.frames);
  }

  // Stereo samples of the mixdown: each frame the sum of stem × gain up to
  // the ready point, the untouched song after it (silence past its end).
  function mixStemSet(set, gains, songL, songR) {
    const g = clampGains(gains);
    const n = set.frames;
    const l = new Float32Array(n); const r = new Float32Array(n);
    const ready = readyFrames(set);
    const { vocals, drums, bass, other } = set;
    for (let i = 0; i < ready; i++) {
      const j = 2 * i;
      l[i] = vocals[j] * g.vocals + drums[j] * g.drums + bass[j] * g.bass + other[j] * g.other;
      r[i] = vocals[j + 1] * g.vocals + drums[j + 1] * g.drums + bass[j + 1] * g.bass + other[j + 1] * g.other;
    }
    const sr = songR || songL;
    for (let i = ready; i < n; i++) { l[i] = songL && i < songL.length ? songL[i] : 0; r[i] = sr && i < sr.length ? sr[i] : 0; }
    return [l, r];
  }

  // A decoded stem fitted to the song's length, interleaved.
  function fitInterleaved(buf, frames) {
    const out = new Float32Array(frames * 2);
    if (!buf) return out;
    const l = buf.getChannelData(0);
    const r = buf.numberOfChannels > 1 ? buf.getChannelData(1) : l;
    const n = Math.min(frames, l.length);
    for (let i = 0; i < n; i++) { out[2 * i] = l[i]; out[2 * i + 1] = r[i]; }
    return out;
  }

  // ---- the deck's methods -------------------------------------------------------------

  const methods = {
    _resetStems() {
      this._dropStemSet();
      this._stemJob = (this._stemJob || 0) + 1;
      this.stemBackend = 'original';
      this.stemMode = 'off';
      this.stemGains = ones();
      this.stemsEnabled = false;
      this.stemsPreparing = false;
      this.stemJobError = null;
      this.stemAiPrecheck = null;
      this.stemFileMeta = null;
      this.stemFingerprintKey = null;
      this.localAiState = null;
      this.stemCrossfadeMs = CROSSFADE_MS;
    },
    _dropStemSet() {
      this.stemSet = null;
      this.stemsEngine = null;
      this.stemsReady = false;
    },
    _stemsOn() { return this.stemMode !== 'off' && this.stemBackend !== 'original'; },
    _stemGainsArray() { const g = clampGains(this.stemGains); return STEMS.map((k) => g[k]); },
    _stemsConfig() { return (this.engine && this.engine.stemsConfig) || null; },

    // A deck switched on from "original" takes the backend the service's
    // processing method points at; the cloud while that is unknown.
    _chooseStemBackend() {
      const c = this._stemsConfig();
      return c && LOCAL_METHODS.includes(c.processingMethod) ? 'local-ai' : 'ai-stems';
    },

    async setStemBackend(backend, opts) {
      const o = opts || {};
      const b = BACKEND_IDS.includes(backend) ? backend : 'original';
      const prev = this.stemBackend;
      if (b === 'original') {
        this.stemBackend = 'original';
        this.stemMode = 'off';
        this.stemsEnabled = false;
        this.stemGains = ones();
        this._dropStemSet();
        this.engine.emit();
        await this.applyStemMix({ crossfade: true });
        return true;
      }
      if (b !== prev) this._dropStemSet();
      this.stemBackend = b;
      this.engine.emit();
      if (o.prepare === false) return true;
      try {
        await this.prepareStems({ force: b !== prev, userApprovedDownload: o.userApprovedDownload, consent: o.consent, onProgress: o.onProgress });
      } catch (e) {
        if (codeOf(e) === 'MODEL_CONSENT_REQUIRED') return { needsModelConsent: true };
        if (codeOf(e) === 'UPLOAD_CONSENT_REQUIRED') return { needsUploadConsent: true, precheck: e.precheck || null };
        throw e;
      }
      if (this._stemsOn()) await this.applyStemMix({ crossfade: true });
      return true;
    },

    async setStemMode(mode) {
      const m = Object.prototype.hasOwnProperty.call(MODES, mode) ? mode : 'off';
      if (m === 'off') {
        this.stemMode = 'off';
        this.stemsEnabled = false;
        this.stemGains = ones();
        this.engine.emit();
        await this.applyStemMix({ crossfade: true });
        return true;
      }
      this.stemMode = m;
      this.stemGains = gainsOfMode(m);
      this.stemsEnabled = true;
      if (this.stemBackend === 'original') this.stemBackend = this._chooseStemBackend();
      this.engine.emit();
      const gen = this._loadGen;
      try {
        await this.prepareStems();
      } catch (e) {
        // The song keeps playing as it was; the panel asks or reports.
        if (gen === this._loadGen) { this.stemMode = 'off'; this.stemsEnabled = false; this.stemGains = ones(); this.engine.emit(); }
        throw e;
      }
      if (gen !== this._loadGen) return false;
      await this.applyStemMix({ crossfade: true });
      return true;
    },

    setStemGains(gains) {
      this.stemGains = clampGains(gains);
      if (this._stemsOn()) return this.applyStemMix({ crossfade: true });
      this.engine.emit();
      return Promise.resolve(true);
    },

    async prepareStems(opts) {
      const o = opts || {};
      const c = this._stemsConfig();
      if ((this.stemBackend === 'local-ai' || this.stemBackend === 'instant-dsp') && (!c || !c.processingMethod || c.processingMethod === 'fadr')) {
        this.stemBackend = 'ai-stems';
        if (this.stemsEngine && this.stemsEngine !== 'ai-stems') this._dropStemSet();
      }
      const backend = this.stemBackend;
      if (backend === 'original') { this._dropStemSet(); return false; }
      if (this.stemsPreparing || !this.loaded || !this.rawBuffer) return false;
      if (!o.force && this.stemSet && !this.stemSet.partial && this.stemsEngine === backend) { this.stemsReady = true; return true; }
      const job = ++this._stemJob;
      const gen = this._loadGen;
      const stale = () => gen !== this._loadGen || job !== this._stemJob || this.stemBackend !== backend;
      this.stemsPreparing = true;
      this.stemJobError = null;
      this.engine.emit();
      this._perfMark('stems.requested', { deckId: this.id, backend });
      try {
        await delay(20);
        if (stale()) return false;
        let set;
        if (backend === 'ai-stems') set = await this._prepareAiStems(o, stale);
        else if (backend === 'local-ai') set = await this._prepareLocalAi(o, stale);
        else set = await this._prepareInstantDsp(stale);
        if (!set || stale()) { this._perfMark('stems.stale_dropped', { deckId: this.id, backend }); return false; }
        this.stemSet = set;
        this.stemsEngine = backend;
        this.stemsReady = true;
        this._perfMark('stems.complete', { deckId: this.id, backend });
        return true;
      } catch (e) {
        if (stale()) return false;
        const code = codeOf(e);
        this.stemJobError = code === 'MODEL_CONSENT_REQUIRED' || code === 'UPLOAD_CONSENT_REQUIRED' ? code : (e && e.message) || 'Stem error';
        this.stemsReady = false;
        if (this.stemSet && this.stemSet.partial) this._dropStemSet();
        this._perfMark('stems.failed', { deckId: this.id, backend, error: this.stemJobError });
        throw e;
      } finally {
        if (gen === this._loadGen && job === this._stemJob) { this.stemsPreparing = false; }
        this.engine.emit();
      }
    },

    async _prepareAiStems(o, stale) {
      const client = root.VantzAiStems;
      if (!client) throw new Error('AI Stems client not loaded');
      const file = this._sourceFile;
      if (!file) throw new Error('Original local file required for AI Stems');
      const durationSec = this.durationSec;
      let pre = null;
      try { pre = await client.precheck({ file, durationSec }); } catch (_) { pre = null; }
      if (stale()) return null;
      this.stemAiPrecheck = pre;
      if (!o.consent && !(pre && pre.cached)) throw coded('UPLOAD_CONSENT_REQUIRED', 'UPLOAD_CONSENT_REQUIRED', { precheck: pre });
      this._perfMark('stems.processing_started', { deckId: this.id, backend: 'ai-stems' });
      const r = await client.processFile({ file, durationSec, consent: !!o.consent || !!(pre && pre.consentOnFile), precheck: pre, onProgress: o.onProgress });
      if (stale()) return null;
      const raw = this.rawBuffer;
      const frames = raw.length;
      const set = { frames, sampleRate: raw.sampleRate, engine: 'ai-stems', partial: false };
      const stems = (r && r.stems) || {};
      for (const k of STEMS) {
        let decoded = null;
        if (stems[k]) {
          const bytes = stems[k] instanceof ArrayBuffer ? stems[k].slice(0) : new Uint8Array(stems[k]).slice().buffer;
          try { decoded = await this.ctx.decodeAudioData(bytes); } catch (_) { decoded = null; }
        }
        set[k] = fitInterleaved(decoded, frames);
        set['_has_' + k] = !!decoded;
      }
      if (!set._has_other) {
        // Estimated from the song: what the three stems leave of its middle.
        const L = raw.getChannelData(0); const R = raw.numberOfChannels > 1 ? raw.getChannelData(1) : L;
        for (let i = 0; i < frames; i++) {
          const j = 2 * i;
          const v = (L[i] + R[i]) / 2 - set.vocals[j] - set.drums[j] / 2 - set.bass[j] / 2;
          set.other[j] = v; set.other[j + 1] = v;
        }
      }
      for (const k of STEMS) delete set['_has_' + k];
      this._perfMark('stems.buffer_ready', { deckId: this.id, backend: 'ai-stems' });
      const keyText = r && r.job && r.job.keyText;
      if (keyText) { this.musicalKey = String(keyText); this._emitDeckKey(); }
      return set;
    },

    async _prepareLocalAi(o, stale) {
      const mgr = root.vantzLocalAiStems;
      const cache = root.VantzStemCache;
      if (!mgr || !cache) throw new Error('Local AI Stem Manager not loaded');
      const raw = this.rawBuffer;
      const facts = this._fileFacts || {};
      this.stemFileMeta = { size: facts.size, lastModified: facts.lastModified, name: facts.name };
      const key = cache.fingerprintKey(cache.buildFingerprint(raw, this.stemFileMeta, mgr.model));
      this.stemFingerprintKey = key;
      let adopted = 0;
      this._perfMark('stems.worker_ensure', { deckId: this.id });
      const off = mgr.onChange((st) => {
        this.localAiState = st;
        const g = st.partialStemSet;
        if (!g || g.fingerprintKey !== key || this.stemBackend !== 'local-ai' || stale()) return;
        if (!(g.readyThroughSec > adopted)) return;
        adopted = g.readyThroughSec;
        this.stemSet = g;
        this.stemsEngine = 'local-ai';
        if (this._stemsOn()) this.applyStemMix({ crossfade: true }).catch(() => null);
      });
      try {
        this._perfMark('stems.processing_started', { deckId: this.id, backend: 'local-ai' });
        const set = await mgr.separate({ audioBuf: raw, fileMeta: this.stemFileMeta, userApprovedDownload: !!o.userApprovedDownload, trackId: this.trackId });
        this.localAiState = mgr.getState();
        return set;
      } finally {
        off();
      }
    },

    async _prepareInstantDsp(stale) {
      const raw = this.rawBuffer;
      const frames = raw.length;
      const set = emptySet(frames, raw.sampleRate, 'instant-dsp');
      const split = instantSplitter(raw.getChannelData(0), raw.numberOfChannels > 1 ? raw.getChannelData(1) : null, raw.sampleRate);
      for (let at = 0; at < frames; at += SPLIT_CHUNK) {
        split(set, at, Math.min(frames, at + SPLIT_CHUNK));
        await yieldToPage();
        if (stale()) return null;
      }
      return set;
    },

    // A full set into the worklet: separate left and right arrays per stem,
    // attached live under the song it plays.
    pushVinylStemBuffers() {
      const s = this.stemSet;
      if (!this.vinyl || !s || s.partial || !s.vocals) return false;
      const stems = {};
      const transfer = [];
      for (const k of STEMS) {
        const l = new Float32Array(s.frames); const r = new Float32Array(s.frames);
        const src = s[k];
        for (let i = 0; i < s.frames; i++) { l[i] = src[2 * i]; r[i] = src[2 * i + 1]; }
        stems[k] = [l, r];
        transfer.push(l.buffer, r.buffer);
      }
      this._post({ type: 'stemBuffers', stems, length: s.frames, sampleRate: s.sampleRate, gains: this._stemGainsArray(), liveAttach: true,
        rampMs: MIX_RAMP_MS, seekToSec: this._liveSwapPositionSec(), sentAtAudioTime: this.ctx ? this.ctx.currentTime : 0 }, transfer);
      this._workletStemSet = s;
      return true;
    },

    // Brings what the deck plays in line with backend, mode and gains.
    async applyStemMix(opts) {
      const o = opts || {};
      const on = this._stemsOn();
      if (!this.loaded) return false;
      // 1. Live gains on the stems inside the worklet.
      if (on && this.stemSet && this.vinyl && this._workletStemSet === this.stemSet) {
        this._post({ type: 'stemGains', gains: this._stemGainsArray(), rampMs: GAIN_RAMP_MS });
        this._post({ type: 'stemMix', on: true, rampMs: MIX_RAMP_MS });
        this.engine.emit();
        return true;
      }
      // 2. Live off: the stems stay attached for an instant re-engage.
      if (!on && this.vinyl && this._workletStemSet && this.buffer === this.rawBuffer) {
        this._post({ type: 'stemMix', on: false, rampMs: MIX_RAMP_MS });
        this.engine.emit();
        return true;
      }
      if (!on && this.buffer === this.rawBuffer && !this._workletStemSet) { this.engine.emit(); return true; }
      const gen = this._loadGen;
      // 3. Live engage of a full set.
      if (on && this.vinyl && this.useVinyl) {
        if ((!this.stemSet || !this.stemsReady) && !this.stemsPreparing) {
          const ok = await this.prepareStems().catch(() => false);
          if (gen !== this._loadGen || !this._stemsOn()) return false;
          if (!ok && !this.stemSet) return false;
        }
        if (this.stemSet && !this.stemSet.partial && this.buffer === this.rawBuffer && this.pushVinylStemBuffers()) { this.engine.emit(); return true; }
      }
      // 4. A buffer swap under a short channel fade.
      return this._swapStemBuffer(o, gen);
    },

    async _swapStemBuffer(o, gen) {
      const ctx = this.ctx;
      const fadeMs = clamp(fin(this.stemCrossfadeMs) ? this.stemCrossfadeMs : CROSSFADE_MS, 10, 30);
      const param = this.channelGain && this.channelGain.gain;
      const target = clamp(fin(this.gain) ? this.gain : 1, 0, 4);
      const fade = o.crossfade !== false && ctx && param;
      if (fade) {
        ramp(ctx, param, param.value, 0.0001, fadeMs);
        await delay(fadeMs);
        if (gen !== this._loadGen) return false;
      }
      const on = this._stemsOn();
      const set = this.stemSet;
      let shipped = false;
      if (on && set && !set.partial && this.vinyl && this.useVinyl) {
        // Back to the song under the stems, then attach them.
        if (this.buffer !== this.rawBuffer) { this.buffer = this.rawBuffer; this.pushVinylBuffer({ stemSwap: true }); }
        shipped = this.pushVinylStemBuffers();
      }
      if (!shipped) {
        const raw = this.rawBuffer;
        let next = raw;
        if (on && set && !set.native && set.vocals && ctx) {
          const [l, r] = mixStemSet(set, this.stemGains, raw.getChannelData(0), raw.numberOfChannels > 1 ? raw.getChannelData(1) : null);
          next = ctx.createBuffer(2, set.frames, set.sampleRate);
          next.copyToChannel(l, 0);
          next.copyToChannel(r, 1);
        }
        if (next !== this.buffer || next !== raw) {
          this.buffer = next;
          if (this.vinyl && this.useVinyl) this.pushVinylBuffer({ stemSwap: true });
          else if (this.playing && typeof this._startSource === 'function') {
            const at = this.positionSec();
            this.offsetSec = at;
            this._startSource(at);
          }
        }
      }
      this.applyGains();
      if (fade) ramp(ctx, param, 0.0001, target, fadeMs);
      this.engine.emit();
      return true;
    },
  };

  function install(DeckRuntime) {
    if (!DeckRuntime || DeckRuntime.prototype.__vantzDeckStems) return;
    for (const [name, fn] of Object.entries(methods)) DeckRuntime.prototype[name] = fn;
    DeckRuntime.prototype.__vantzDeckStems = true;
  }

  root.VantzStemBackends = BACKENDS;
  root.VantzDeckStems = Object.freeze({ STEMS, BACKENDS, BACKEND_IDS, MODES, LOCAL_METHODS, CROSSFADE_MS, clampGains, gainsOfMode,
    instantSplit, instantSplitter, mixStemSet, readyFrames, fitInterleaved, install, methods });
  if (root.VantzWebAudioEngine) install(root.VantzWebAudioEngine.DeckRuntime);
})(typeof window !== 'undefined' ? window : globalThis);
