// Local AI stem separation: one manager for the page runs one separation at
// a time in its module worker, keeps the model (downloaded once, only with
// the user's consent, checked against its pinned size and SHA-256) and the
// finished stems in the browser's cache, and tells its listeners the phase,
// progress and the growing stem set, so a deck can play what is separated.
(function (root) {
  'use strict';

  const STEMS = ['vocals', 'drums', 'bass', 'other'];
  const WORKER_URL = '/online/js/stems/demucs-worker.js?v=4';
  const MODEL_ID = 'htdemucs_embedded_v1';
  const NOTIFY_MS = 120;
  const MEMORY_SAFE_SECONDS = 240;

  // The model file's SHA-256, written here by the build from its setting
  // VT_STEMS_MODEL_SHA256; anything but 64 hex digits (no setting, or this
  // file served as it is in the source tree) is no digest.
  const BUILD_SHA256 = '@VT_STEMS_MODEL_SHA256@';
  // The model file: its address, size and digest, one record. The address is
  // demucs-web's own; the digest pins the file, and a download is refused
  // while `sha256` is empty. The size only scales the download's progress.
  const MODEL = Object.freeze({
    approved: true,
    package: 'demucs-web',
    packageVersion: '1.0.2',
    modelName: 'htdemucs_embedded',
    modelVersion: 'demucs-web-1.0.2-onnx',
    pipelineVersion: 'local-ai-htdemucs-v2',
    url: 'https://huggingface.co/timcsy/demucs-web-onnx/resolve/main/htdemucs_embedded.onnx',
    bytes: 180355072,
    sha256: /^[0-9a-f]{64}$/.test(BUILD_SHA256) ? BUILD_SHA256 : '',
    rate: 44100,
    stems: Object.freeze(STEMS.slice()),
    labels: Object.freeze({ vocals: 'Vocals', drums: 'Drums', bass: 'Bass', other: 'Instruments' }),
    speedNote: 'Stems processing speed depends on your computer and browser.',
  });
  const TEXT = {
    consent: 'Local AI Stems requires a one-time AI model download. The model is stored in your browser for future sessions. Your music remains on your device.',
    noDigest: 'Model download unavailable: this build does not know the model file\'s checksum.',
    tooLong: 'Track too long for available memory — try Memory-safe shorter clips, Instant DSP, or desktop',
  };

  const coded = (message, code, extra) => Object.assign(new Error(message), { code: code || message }, extra || {});
  const perfMark = (name, detail) => {
    const perf = root.VantzRuntimePerf;
    if (perf && typeof perf.mark === 'function') { try { perf.mark(name, detail || {}); } catch (_) { /* diagnostics only */ } }
  };
  const cache = () => root.VantzStemCache;
  const hex = (buf) => Array.from(new Uint8Array(buf), (b) => b.toString(16).padStart(2, '0')).join('');

  class LocalAiStemManager {
    constructor(opts) {
      const o = opts || {};
      this.model = Object.freeze({ ...MODEL, ...(o.model || {}) });
      this.workerUrl = o.workerUrl || WORKER_URL;
      this._listeners = new Set();
      this._chain = Promise.resolve();
      this._worker = null;
      this._job = null;
      this._jobSeq = 0;
      this._download = null;
      this._lastNotify = 0;
      this._notifyTimer = null;
      this.state = { phase: 'idle', progress: 0, backend: null, message: '', elapsedMs: 0, etaMs: null, capability: null, modelCached: false,
        storage: null, partialStemSet: null, lastError: null, quality: 'standard', memorySafe: false };
    }

    onChange(fn) { this._listeners.add(fn); return () => this._listeners.delete(fn); }
    getState() { return { ...this.state }; }

    // Listeners hear every phase change at once, progress at most every 120 ms.
    _set(patch, progressOnly) {
      Object.assign(this.state, patch);
      const now = Date.now();
      if (progressOnly && now - this._lastNotify < NOTIFY_MS && !(this.state.progress >= 0.98)) {
        if (!this._notifyTimer) this._notifyTimer = setTimeout(() => { this._notifyTimer = null; this._notify(); }, NOTIFY_MS);
        return;
      }
      this._notify();
    }
    _notify() {
      this._lastNotify = Date.now();
      const snap = this.getState();
      for (const fn of Array.from(this._listeners)) { try { fn(snap); } catch (_) { /* a listener's problem */ } }
    }

    async _modelCached() {
      const c = cache();
      if (!c || !this.model.sha256) return false;
      const row = await c.getModelBlob(MODEL_ID).catch(() => null);
      return !!(row && row.sha256 === this.model.sha256);
    }

    async refreshCapability(sampleRate) {
      const modelCached = await this._modelCached();
      const cap = root.VantzStemCapability ? await root.VantzStemCapability.assess({ modelCached, sampleRate }) : null;
      const patch = { capability: cap, modelCached };
      if (cap && cap.details && cap.details.lowMem) patch.memorySafe = true;
      this._set(patch);
      return cap;
    }

    setQuality(q) { this._set({ quality: q === 'high' ? 'high' : 'standard' }); }
    setMemorySafe(on) { this._set({ memorySafe: !!on }); }

    beginConsent() {
      this._set({ phase: 'consent', message: TEXT.consent });
      return { approxMb: 172, message: TEXT.consent, modelUrl: this.model.url };
    }

    async approveModelDownload() {
      const c = cache();
      const m = this.model;
      if (!c) throw new Error('Model cache unavailable');
      if (!m.sha256) { this._set({ phase: 'failed', message: TEXT.noDigest, lastError: TEXT.noDigest }); throw coded(TEXT.noDigest, 'MODEL_DIGEST_UNKNOWN'); }
      await c.requestPersist();
      const abort = typeof root.AbortController === 'function' ? new root.AbortController() : null;
      this._download = abort;
      this._set({ phase: 'download', progress: 0, message: 'Downloading AI model…' });
      try {
        const res = await root.fetch(m.url, { mode: 'cors', signal: abort ? abort.signal : undefined });
        if (!res.ok) throw new Error('Model download failed (' + res.status + ')');
        const announced = Number(res.headers.get('content-length')) || m.bytes;
        const chunks = [];
        let got = 0;
        if (res.body && typeof res.body.getReader === 'function') {
          const reader = res.body.getReader();
          for (;;) {
            const { done, value } = await reader.read();
            if (done) break;
            chunks.push(value);
            got += value.length;
            const p = Math.min(0.99, got / announced);
            this._set({ progress: p, message: 'Downloading AI model… ' + Math.round(p * 100) + '%' }, true);
          }
        } else {
          const b = new Uint8Array(await res.arrayBuffer());
          chunks.push(b); got = b.length;
        }
        const bytes = new Uint8Array(got);
        let at = 0;
        for (const ch of chunks) { bytes.set(ch, at); at += ch.length; }
        // Downloaded code is run: only the exact file pinned here is kept.
        const digest = hex(await root.crypto.subtle.digest('SHA-256', bytes));
        if (digest !== m.sha256) throw new Error('Model download failed (checksum)');
        await c.putModelBlob(MODEL_ID, new root.Blob([bytes], { type: 'application/octet-stream' }),
          { modelName: m.modelName, modelVersion: m.modelVersion, sourceUrl: m.url, sha256: digest });
        this._set({ phase: 'idle', progress: 0, message: 'Model ready on this device', modelCached: true });
        await this.refreshCapability(this.state.capability && this.state.capability.details ? this.state.capability.details.sampleRate : undefined);
        return true;
      } catch (e) {
        const aborted = e && e.name === 'AbortError';
        const message = aborted ? 'Model download cancelled' : (e && e.message) || 'Model download failed';
        this._set({ phase: aborted ? 'cancelled' : 'failed', progress: 0, message, lastError: message });
        throw coded(message, aborted ? 'cancelled' : 'MODEL_DOWNLOAD_FAILED');
      } finally {
        this._download = null;
      }
    }

    cancelDownload() {
      if (this._download) this._download.abort();
      this._set({ message: 'Model download cancelled' });
    }
    async clearModelCache() {
      if (cache()) await cache().deleteModel(MODEL_ID);
      this._set({ modelCached: false, message: 'Model cache cleared' });
    }
    async clearAllStemCache() {
      if (cache()) await cache().clearAllStemSets();
      this._set({ message: 'AI stem cache cleared' });
    }

    cancelProcessing() {
      const job = this._job;
      if (!job) return false;
      if (this._worker) { try { this._worker.postMessage({ type: 'cancel', jobId: job.id }); } catch (_) { /* gone */ } }
      this._endJob(job, null, coded('cancelled', 'cancelled'));
      this._set({ phase: 'cancelled', message: 'Processing cancelled', partialStemSet: null, etaMs: null });
      return true;
    }

    // {ok, reason}: every stem long enough and finite, the rate, length and
    // fingerprint as expected.
    validateStemSet(set, expected) {
      const e = expected || {};
      if (!set) return { ok: false, reason: 'vocals-empty' };
      const frames = Number(e.frames) || set.frames || 0;
      for (const k of STEMS) {
        const s = set[k];
        if (!s || !s.length) return { ok: false, reason: k + '-empty' };
        if (s.length < 0.98 * frames * 2) return { ok: false, reason: k + '-short' };
        const step = Math.max(1, Math.floor(s.length / 1024));
        for (let i = 0; i < s.length; i += step) if (!Number.isFinite(s[i])) return { ok: false, reason: k + '-nan' };
      }
      if (e.sampleRate && set.sampleRate !== e.sampleRate) return { ok: false, reason: 'sr-mismatch' };
      if (e.frames && Math.abs((set.frames || 0) - e.frames) > Math.max(64, e.frames * 0.01)) return { ok: false, reason: 'duration-mismatch' };
      if (e.fingerprintKey && set.fingerprintKey && e.fingerprintKey !== set.fingerprintKey) return { ok: false, reason: 'fingerprint-mismatch' };
      return { ok: true };
    }

    // One at a time: the worker's job state is shared.
    separate(opts) {
      const run = this._chain.then(() => this._separate(opts || {}));
      this._chain = run.catch(() => null);
      return run;
    }

    async _separate(opts) {
      const buf = opts.audioBuf;
      if (!buf || typeof buf.getChannelData !== 'function') throw new Error('No audio to separate');
      const cap = await this.refreshCapability(buf.sampleRate);
      if (cap && cap.status === 'Browser Not Supported') throw new Error('Browser Not Supported for Local AI Stems');
      if (cap && cap.status === 'Insufficient Memory') throw new Error('Insufficient Memory for Local AI Stems — try Instant DSP or desktop');
      const c = cache();
      if (!c) throw new Error('Stem cache not loaded');
      const fp = c.buildFingerprint(buf, opts.fileMeta, this.model);
      const key = c.fingerprintKey(fp);
      const expected = { frames: buf.length, sampleRate: buf.sampleRate, fingerprintKey: key };
      const fail = (message) => { this._set({ phase: 'failed', message, lastError: message, partialStemSet: null }); throw new Error(message); };
      const hit = await c.loadStemSet(fp).catch(() => null);
      if (hit) {
        if (this.validateStemSet(hit, expected).ok) {
          if (opts.trackId) c.setTrackStemStatus(opts.trackId, { fingerprintKey: key });
          this._set({ phase: 'ready', progress: 1, message: 'Cached Local AI stems', backend: hit.backend, partialStemSet: null });
          return { ...hit, partial: false, fingerprintKey: key };
        }
        await c.deleteStemSet(fp);
      }
      if (!(await this._modelCached())) {
        if (!opts.userApprovedDownload) {
          this.beginConsent();
          throw coded('MODEL_CONSENT_REQUIRED', 'MODEL_CONSENT_REQUIRED', { needsModelConsent: true });
        }
        await this.approveModelDownload();
      }
      // The worker would cut the song at the limit and the cut set would be
      // refused: refuse it before the work.
      if (this.state.memorySafe && buf.duration * 0.98 > MEMORY_SAFE_SECONDS) fail(TEXT.tooLong);
      perfMark('stems.model_load_started', { trackId: opts.trackId || null });
      const row = await c.getModelBlob(MODEL_ID);
      if (!row || !row.blob) throw new Error('Model cache corrupt — re-download required');
      const modelBuffer = await row.blob.arrayBuffer();
      const worker = this._ensureWorker();
      const frames = buf.length;
      const left = new Float32Array(buf.getChannelData(0));
      const right = new Float32Array(buf.numberOfChannels > 1 ? buf.getChannelData(1) : buf.getChannelData(0));
      const growing = { frames, sampleRate: buf.sampleRate, backend: null, quality: this.state.quality, engine: 'local-ai', fingerprint: fp,
        fingerprintKey: key, elapsedMs: 0, partial: true, readyThroughSec: 0 };
      for (const k of STEMS) growing[k] = new Float32Array(frames * 2);
      const started = Date.now();
      this._set({ phase: 'processing', progress: 0, etaMs: null, elapsedMs: 0, message: 'Separating with Local AI on this device…', partialStemSet: growing, lastError: null });
      const id = ++this._jobSeq;
      const result = await new Promise((resolve, reject) => {
        this._job = { id, resolve, reject, growing, started };
        worker.postMessage({ type: 'separate', jobId: id, left: left.buffer, right: right.buffer, sampleRate: buf.sampleRate,
          preferWebGpu: !!(cap && cap.backendHint === 'webgpu'), memorySafe: this.state.memorySafe, quality: this.state.quality,
          modelBuffer, maxSeconds: this.state.memorySafe ? MEMORY_SAFE_SECONDS : 0 }, [left.buffer, right.buffer, modelBuffer]);
      }).catch((e) => {
        if (e && e.code === 'cancelled') throw e;
        const message = (e && e.message) || 'Local AI stems failed';
        this._set({ phase: 'failed', message, lastError: message, partialStemSet: null });
        throw e;
      });
      const set = { frames: result.frames, sampleRate: result.sampleRate, backend: result.backend, quality: this.state.quality, engine: 'local-ai',
        fingerprint: fp, fingerprintKey: key, elapsedMs: result.elapsedMs || Date.now() - started, partial: false };
      for (const k of STEMS) set[k] = result[k];
      if (set.frames < 0.98 * frames) fail(TEXT.tooLong);
      const v = this.validateStemSet(set, expected);
      if (!v.ok) fail('Invalid stem output: ' + v.reason);
      const saved = await c.saveStemSet(fp, set);
      let message = 'Local AI stems ready';
      if (!saved.ok && saved.error === 'storage-quota') message = 'Stems ready (cache full — not saved)';
      else if (saved.ok && opts.trackId) await c.setTrackStemStatus(opts.trackId, { fingerprintKey: key });
      const storage = await c.storageUsed().catch(() => null);
      this._set({ phase: 'ready', progress: 1, etaMs: 0, message, backend: set.backend, elapsedMs: set.elapsedMs, storage, partialStemSet: null });
      return set;
    }

    _ensureWorker() {
      if (this._worker) return this._worker;
      const w = new root.Worker(this.workerUrl, { type: 'module' });
      w.onmessage = (e) => this._onWorker(e.data || {});
      w.onerror = (e) => {
        if (e && typeof e.preventDefault === 'function') e.preventDefault();
        const job = this._job;
        if (job) this._endJob(job, null, new Error((e && e.message) || 'Worker crashed'));
        this._worker = null;
        try { w.terminate(); } catch (_) { /* gone */ }
      };
      this._worker = w;
      return w;
    }

    _endJob(job, value, error) {
      if (this._job !== job) return;
      this._job = null;
      if (error) job.reject(error); else job.resolve(value);
    }

    _onWorker(m) {
      const job = this._job;
      if (!job || m.jobId !== job.id) return;
      switch (m.type) {
        case 'segment': {
          const g = job.growing;
          for (const k of STEMS) {
            const part = m[k];
            if (!part) continue;
            const at = m.fromFrame * 2;
            if (at < g[k].length) g[k].set(part.subarray(0, g[k].length - at), at);
          }
          g.readyThroughSec = Math.min(g.frames / g.sampleRate, m.toFrame / g.sampleRate);
          if (m.backend) g.backend = m.backend;
          this._set({ partialStemSet: g });
          break;
        }
        case 'progress': {
          // The worker's first step past "init" means its model session is open.
          if (m.phase !== 'init' && !job.modelLoaded) { job.modelLoaded = true; perfMark('stems.model_load_complete', { backend: m.backend || null }); }
          const p = Math.min(0.99, Number(m.progress) || 0);
          const elapsed = Date.now() - job.started;
          const phase = m.phase === 'infer' ? 'processing' : m.phase;
          this._set({ phase, progress: p, backend: m.backend || this.state.backend, elapsedMs: elapsed,
            etaMs: p > 0.05 ? elapsed / p * (1 - p) : null }, phase === this.state.phase);
          break;
        }
        case 'done': this._endJob(job, m); break;
        case 'cancelled': this._endJob(job, null, coded('cancelled', 'cancelled')); break;
        case 'error': this._endJob(job, null, new Error(m.message || 'Local AI stems failed')); break;
        default: break;
      }
    }
  }
  LocalAiStemManager.MODEL = MODEL;
  LocalAiStemManager.MODEL_ID = MODEL_ID;
  LocalAiStemManager.STEMS = STEMS;

  root.vantzLocalAiStems = new LocalAiStemManager();
})(typeof window !== 'undefined' ? window : globalThis);
