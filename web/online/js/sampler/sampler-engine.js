// The sampler's sound: banks of pads that play decoded samples through one
// gain on the studio's program bus, so talkback ducking lowers them too.
// One engine per page (`VantzSampler`); skins and layouts attach to it and
// never make a second engine or context. Every change emits a snapshot.
(function (root) {
  'use strict';

  const INSTANCE_ID = 'vantz-sampler-engine-singleton';
  const PADS_PER_PAGE = 8;
  const DEFAULT_COLOR = '#c4a35a';
  const PREVIEW_GAIN = 0.7;
  // Where a pad's sample came from; kept with the pad so a restore can
  // fetch or decode it again.
  const SOURCE_FIELDS = ['sourceType', 'serverSampleId', 'relativePath', 'displayName', 'folderName', 'mimeType', 'fileSize'];

  const finite = (v) => typeof v === 'number' && Number.isFinite(v);
  const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
  const mark = (name, detail) => {
    const perf = root.VantzRuntimePerf;
    if (perf && perf.enabled && typeof perf.mark === 'function') { try { perf.mark(name, detail); } catch (_) { /* marks are optional */ } }
  };

  function emptyPad(index) {
    return { index, label: String(index + 1), sampleKey: null, sampleId: null, color: DEFAULT_COLOR, gain: 1, oneShot: true, error: null };
  }
  function defaultBank() {
    return { id: 'bank-1', name: 'Bank 1', page: 0, pads: Array.from({ length: PADS_PER_PAGE }, (_, i) => emptyPad(i)), updatedAt: Date.now() };
  }
  // A stored bank through the studio's contract, with at least one page of pads.
  function normalizeBank(raw) {
    const contracts = root.VantzContracts;
    const bank = contracts && typeof contracts.normalizeSamplerBank === 'function' ? contracts.normalizeSamplerBank(raw) : null;
    if (!bank) return null;
    const pads = bank.pads.map((p) => ({ ...emptyPad(p.index), ...p, sampleId: p.sampleKey || null, error: null }));
    for (let i = pads.length; i < PADS_PER_PAGE; i++) pads.push(emptyPad(i));
    return { ...bank, pads };
  }

  class VantzSamplerEngine {
    constructor() {
      this.instanceId = INSTANCE_ID;
      this.ctx = null;
      this.output = null;
      this._destination = null;
      this.attachCount = 0;
      this.volume = 0.85;
      this.bankIndex = 0;
      this.page = 0;
      this.banks = [defaultBank()];
      this._buffers = new Map();
      this._voices = new Set();
      this._activeByPad = new Map();
      this._preview = null;
      this._listeners = new Set();
    }

    get _ready() { return !!(this.ctx && this.output); }
    get isPreviewing() { return !!this._preview; }
    bank() { return this.banks[this.bankIndex] || null; }
    pad(absIndex) { const b = this.bank(); return b ? b.pads[absIndex] || null : null; }
    absoluteIndex(padIndex) { return this.page * PADS_PER_PAGE + Math.max(0, Math.trunc(Number(padIndex) || 0)); }

    attach(ctx, destination) {
      if (!ctx || typeof ctx.createGain !== 'function') return false;
      if (ctx === this.ctx && destination === this._destination) return true;
      if (ctx !== this.ctx) {
        this.stopAll();
        this.stopPreview();
        if (this.output) { try { this.output.disconnect(); } catch (_) { /* already apart */ } }
        this.ctx = ctx;
        this.output = ctx.createGain();
        this.output.gain.value = this.volume;
      } else {
        try { this.output.disconnect(); } catch (_) { /* already apart */ }
      }
      this._destination = destination || ctx.destination;
      this.output.connect(this._destination);
      this.attachCount++;
      this._emit();
      return true;
    }

    subscribe(fn) {
      if (typeof fn !== 'function') return () => {};
      this._listeners.add(fn);
      return () => this._listeners.delete(fn);
    }

    _padPlaying(absIndex) { const v = this._activeByPad.get(absIndex); return !!(v && v.size); }

    snapshot() {
      const bank = this.bank();
      return {
        ready: this._ready, instanceId: this.instanceId, attachCount: this.attachCount, volume: this.volume,
        bankIndex: this.bankIndex, page: this.page, listenerCount: this._listeners.size,
        bank: bank ? { id: bank.id, name: bank.name,
          pads: bank.pads.map((p, i) => ({ ...p, loaded: !!(p.sampleKey && this._buffers.has(p.sampleKey)), playing: this._padPlaying(i) })) } : null,
        activeVoices: this._voices.size, previewing: this.isPreviewing,
      };
    }

    _emit() {
      const snap = this.snapshot();
      for (const fn of [...this._listeners]) { try { fn(snap); } catch (_) { /* a listener's fault stays its own */ } }
    }

    setVolume(v) {
      this.volume = clamp(finite(Number(v)) ? Number(v) : this.volume, 0, 1);
      if (this.output && this.ctx) {
        try { this.output.gain.setTargetAtTime(this.volume, this.ctx.currentTime, 0.01); } catch (_) { this.output.gain.value = this.volume; }
      }
      this._emit();
    }

    bankPrev() { if (this.banks.length) { this.bankIndex = (this.bankIndex - 1 + this.banks.length) % this.banks.length; this._clampPage(); } this._emit(); }
    bankNext() { if (this.banks.length) { this.bankIndex = (this.bankIndex + 1) % this.banks.length; this._clampPage(); } this._emit(); }
    pagePrev() { this.page = Math.max(0, this.page - 1); this._emit(); }
    pageNext() { this.page = Math.min(this._lastPage(), this.page + 1); this._emit(); }
    _lastPage() { const b = this.bank(); return Math.max(0, Math.ceil((b ? b.pads.length : PADS_PER_PAGE) / PADS_PER_PAGE) - 1); }
    _clampPage() { this.page = Math.min(this.page, this._lastPage()); }

    setBuffer(sampleKey, buffer) {
      if (!sampleKey) return;
      if (buffer) this._buffers.set(String(sampleKey), buffer); else this._buffers.delete(String(sampleKey));
      this._emit();
    }

    assignPad(padIndex, sampleKey, label) {
      const pad = this.pad(padIndex);
      if (!pad) return false;
      pad.sampleKey = sampleKey ? String(sampleKey) : null;
      pad.sampleId = pad.sampleKey;
      pad.label = label ? String(label).slice(0, 40) : String(pad.index + 1);
      pad.error = null;
      this._touch();
      return true;
    }

    clearPad(padIndex) {
      const pad = this.pad(padIndex);
      if (!pad) return false;
      this.stopPad(padIndex);
      Object.assign(pad, emptyPad(pad.index), { color: pad.color });
      for (const f of SOURCE_FIELDS) delete pad[f];
      this._touch();
      return true;
    }

    setPadGain(padIndex, gain) {
      const pad = this.pad(padIndex);
      if (!pad || !finite(Number(gain))) return false;
      pad.gain = clamp(Number(gain), 0, 2);
      this._touch();
      return true;
    }

    _touch() { const b = this.bank(); if (b) b.updatedAt = Date.now(); this._emit(); }

    // Plays the pad at page × 8 + padIndex; answers a deck-action result.
    trigger(padIndex, params) {
      mark('sampler.input', { pad: padIndex });
      const p = params || {};
      const ctx = this.ctx;
      if (!this._ready) return { ok: true, deferred: true, detail: 'Sampler audio not attached' };
      if (ctx.state === 'suspended' && typeof ctx.resume === 'function') { try { ctx.resume().catch(() => null); } catch (_) { /* resumes later */ } }
      const abs = this.absoluteIndex(padIndex);
      const bank = this.bank();
      if (!bank) return { ok: true, deferred: true, detail: 'No sampler bank' };
      const pad = bank.pads[abs];
      const n = abs + 1;
      const key = pad && (pad.sampleKey || pad.sampleId);
      if (!key) return { ok: true, deferred: true, detail: 'Pad ' + n + ' empty' };
      const buffer = this._buffers.get(key);
      if (!buffer) return { ok: true, deferred: true, detail: 'Pad ' + n + ' not loaded' };
      let velocity = finite(p.velocity) ? p.velocity : (finite(p.normalized) ? p.normalized : 1);
      velocity = clamp(velocity, 0, 1);
      if (pad.oneShot !== false) this._stopVoices(abs);
      const padGain = finite(pad.gain) ? pad.gain : 1;
      let voice;
      try {
        const src = ctx.createBufferSource();
        src.buffer = buffer;
        const g = ctx.createGain();
        g.gain.value = clamp(padGain * velocity, 0, 2);
        src.connect(g);
        g.connect(this.output);
        voice = { src, gain: g, pad: abs };
        src.onended = () => this._ended(voice);
        mark('sampler.scheduled', { pad: abs });
        src.start(ctx.currentTime);
      } catch (_) {
        if (voice) this._ended(voice);
        return { ok: false, error: 'start failed' };
      }
      mark('sampler.started', { pad: abs });
      this._voices.add(voice);
      if (!this._activeByPad.has(abs)) this._activeByPad.set(abs, new Set());
      this._activeByPad.get(abs).add(voice);
      this._emit();
      return { ok: true, detail: pad.label };
    }

    _ended(voice) {
      if (!this._voices.delete(voice)) return;
      const set = this._activeByPad.get(voice.pad);
      if (set) { set.delete(voice); if (!set.size) this._activeByPad.delete(voice.pad); }
      try { voice.gain.disconnect(); } catch (_) { /* already apart */ }
      mark('sampler.stopped', { pad: voice.pad });
      this._emit();
    }

    _stopVoices(abs) {
      const set = this._activeByPad.get(abs);
      if (!set) return;
      for (const voice of [...set]) {
        try { voice.src.onended = null; voice.src.stop(); } catch (_) { /* never started or already over */ }
        this._ended(voice);
      }
    }

    // Absolute pad index.
    stopPad(absIndex) { this._stopVoices(Math.trunc(Number(absIndex) || 0)); this._emit(); }
    stopAll() { for (const abs of [...this._activeByPad.keys()]) this._stopVoices(abs); this._emit(); }

    previewBuffer(buffer, gain) {
      if (!this._ready) return { ok: false, error: 'Sampler audio not attached' };
      this.stopPreview();
      try {
        const src = this.ctx.createBufferSource();
        src.buffer = buffer;
        const g = this.ctx.createGain();
        g.gain.value = clamp(finite(gain) ? gain : PREVIEW_GAIN, 0, 1);
        src.connect(g);
        g.connect(this.output);
        const voice = { src, gain: g };
        src.onended = () => { if (this._preview === voice) { this._preview = null; try { g.disconnect(); } catch (_) { /* apart */ } this._emit(); } };
        src.start(this.ctx.currentTime);
        this._preview = voice;
      } catch (_) {
        return { ok: false, error: 'preview failed' };
      }
      this._emit();
      return { ok: true };
    }

    stopPreview() {
      const voice = this._preview;
      if (!voice) return;
      this._preview = null;
      try { voice.src.onended = null; voice.src.stop(); } catch (_) { /* already over */ }
      try { voice.gain.disconnect(); } catch (_) { /* apart */ }
      this._emit();
    }

    // Puts a stored bank in place of the one with its id (or after the
    // others) and selects it; false without an id.
    loadBank(raw) {
      const bank = normalizeBank(raw);
      if (!bank) return false;
      const at = this.banks.findIndex((b) => b.id === bank.id);
      if (at >= 0) this.banks[at] = bank; else this.banks.push(bank);
      this.bankIndex = at >= 0 ? at : this.banks.length - 1;
      this.page = Math.min(bank.page || 0, this._lastPage());
      this._emit();
      return true;
    }

    dispose() {
      this.stopAll();
      this.stopPreview();
      if (this.output) { try { this.output.disconnect(); } catch (_) { /* apart */ } }
      this.ctx = null;
      this.output = null;
      this._destination = null;
      this._listeners.clear();
    }
  }

  VantzSamplerEngine.PADS_PER_PAGE = PADS_PER_PAGE;
  VantzSamplerEngine.SOURCE_FIELDS = SOURCE_FIELDS;
  VantzSamplerEngine.INSTANCE_ID = INSTANCE_ID;
  root.VantzSamplerEngine = VantzSamplerEngine;
  if (!root.VantzSampler) root.VantzSampler = new VantzSamplerEngine();
})(typeof window !== 'undefined' ? window : globalThis);
