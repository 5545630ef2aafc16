// The page's side of the analysis worker: one worker per page, requests
// matched to answers by id, one analysis per song at a time, results kept for
// the page session, and the page's own analyzer whenever the worker is
// missing or fails. Dedicated workers have no audio context in the web view,
// so song files are decoded here and only samples travel.
(function (root) {
  'use strict';

  const WORKER_URL = '/online/js/bpm/bpm-worker.js?v=rh1';
  const PASS_TIMEOUT_MS = 30000;
  const finite = (v) => typeof v === 'number' && Number.isFinite(v);

  let worker = null;
  let failed = false;
  let seq = 0;
  const pending = new Map();
  const session = new Map();
  const inFlight = new Map();
  const retryMarked = new Set();
  const counters = { actualAnalyses: 0, cacheHits: 0, cacheMisses: 0, duplicateSuppressed: 0, pollingChecksExcluded: 0, workerFailed: 0, workerCancelled: 0 };

  // The performance recorder takes marks and counters when it is there.
  function mark(name, detail) {
    const perf = root.VantzRuntimePerf;
    if (perf && typeof perf.mark === 'function') { try { perf.mark(name, detail || {}); } catch (_) { /* diagnostics only */ } }
  }
  function count(name) {
    counters[name]++;
    const perf = root.VantzRuntimePerf;
    if (perf && typeof perf.noteBpmCounter === 'function') { try { perf.noteBpmCounter(name, counters[name]); } catch (_) { /* diagnostics only */ } }
  }

  function rejectAll(message) {
    for (const [id, p] of pending) { clearTimeout(p.timer); p.reject(new Error(message)); pending.delete(id); }
  }
  function fail() {
    failed = true;
    if (worker) { try { worker.terminate(); } catch (_) { /* gone already */ } }
    worker = null;
    rejectAll('BPM worker crashed');
  }

  // Made on first use; a worker that cannot start is never tried again.
  function ensureWorker() {
    if (worker) return worker;
    if (failed || typeof root.Worker !== 'function') { failed = true; return null; }
    try {
      worker = new root.Worker(WORKER_URL);
    } catch (_) {
      failed = true;
      return null;
    }
    worker.onmessage = (e) => {
      const m = e.data || {};
      if (m.id === 'boot' && m.type === 'error') { fail(); return; }
      const p = pending.get(m.id);
      if (!p) return;
      pending.delete(m.id);
      clearTimeout(p.timer);
      p.resolve(m);
    };
    worker.onerror = () => fail();
    return worker;
  }

  // One request; resolves the worker's answer, rejects on a crash or after
  // `timeoutMs` (then counted as cancelled).
  function request(msg, transfer, timeoutMs) {
    const w = ensureWorker();
    if (!w) return Promise.reject(new Error('BPM worker unavailable'));
    return new Promise((resolve, reject) => {
      const timer = timeoutMs ? setTimeout(() => {
        if (!pending.has(msg.id)) return;
        pending.delete(msg.id);
        count('workerCancelled');
        reject(new Error('BPM worker took too long'));
      }, timeoutMs) : null;
      pending.set(msg.id, { resolve, reject, timer });
      try { w.postMessage(msg, transfer || []); } catch (e) { pending.delete(msg.id); clearTimeout(timer); reject(e); }
    });
  }

  // The page's beat detector answer, replayed in the worker so its result
  // equals a page run.
  async function pageGuess(audioBuffer) {
    const Bpm = root.VantzBpm;
    const g = Bpm && typeof Bpm.libraryGuess === 'function' ? await Bpm.libraryGuess(audioBuffer) : null;
    return g || undefined;
  }

  function channelsOf(audioBuffer) {
    const out = [];
    for (let c = 0; c < Math.min(2, audioBuffer.numberOfChannels); c++) out.push(new Float32Array(audioBuffer.getChannelData(c)));
    return out;
  }

  async function decodedRequest(type, id, audioBuffer, extra) {
    const channels = channelsOf(audioBuffer);
    const msg = { id, type, channels, length: audioBuffer.length, sampleRate: audioBuffer.sampleRate, ...extra };
    return request(msg, channels.map((c) => c.buffer), PASS_TIMEOUT_MS);
  }

  // The result of a file analysis in the worker's answer form.
  function fromAnswer(a) {
    const bpm = a.normalizedBpm || a.bpm;
    const offset = finite(a.beatGridOffset) ? a.beatGridOffset : (finite(a.firstBeatSeconds) ? a.firstBeatSeconds : 0);
    return { rawDetectedBpm: finite(a.rawDetectedBpm) ? a.rawDetectedBpm : bpm, normalizedBpm: bpm, bpm, beatGridOffset: offset, firstBeatSeconds: offset,
      confidence: a.confidence, candidates: a.candidates, driftMetrics: a.driftMetrics, windowsAnalyzed: a.windowsAnalyzed, analysisVersion: a.analysisVersion };
  }

  async function bytesOf(input) {
    if (root.Blob && input instanceof root.Blob) return input.arrayBuffer();
    if (input instanceof ArrayBuffer) return input;
    throw new Error('Unsupported BPM client input');
  }

  // File analysis through the worker: decoded here, analysed there; the
  // legacy detector on the same samples when the analysis finds nothing.
  async function runFile(input, trackId) {
    const bytes = await bytesOf(input);
    const id = 'bpm-req-' + (++seq) + '-' + Date.now().toString(36);
    count('actualAnalyses');
    mark('bpm.worker_request', { trackId });
    mark('bpm.worker_started', { trackId });
    const Bpm = root.VantzBpm;
    let answer;
    let decoded = null;
    try {
      try { decoded = Bpm && typeof Bpm.decodeBytes === 'function' ? await Bpm.decodeBytes(bytes) : null; } catch (_) { decoded = null; }
      if (decoded) {
        const guess = await pageGuess(decoded);
        const full = await decodedRequest('analyzeDecoded', id, decoded, guess === undefined ? { trackId } : { trackId, guess });
        if (full.type === 'error') throw new Error(full.message || 'BPM worker error');
        const r = full.type === 'full' ? full.result : null;
        answer = r ? { bpm: r.normalizedBpm || r.bpm, ...r } : { bpm: null };
        if (!finite(answer.bpm) && Bpm && typeof Bpm.legacyDetect === 'function') answer = Bpm.legacyDetect(decoded) || { bpm: null };
      } else {
        answer = await request({ id, type: 'analyze', arrayBuffer: bytes, trackId }, [bytes]);
        if (answer.type === 'error') throw new Error(answer.message || 'BPM worker error');
      }
    } catch (e) {
      count('workerFailed');
      mark('bpm.worker_failed', { trackId, reason: String((e && e.message) || e).slice(0, 120) });
      return null;
    }
    if (!finite(answer.bpm) || answer.bpm <= 0) {
      count('workerFailed');
      mark('bpm.worker_failed', { trackId, reason: 'null_bpm' });
      return null;
    }
    const result = fromAnswer(answer);
    mark('bpm.worker_complete', { trackId, bpm: result.bpm });
    return result;
  }

  async function analyzeFile(input, opts) {
    const o = opts || {};
    const trackId = typeof o.trackId === 'string' && o.trackId ? o.trackId : null;
    if (trackId && !o.force && session.has(trackId)) {
      count('pollingChecksExcluded');
      if (!retryMarked.has(trackId)) {
        retryMarked.add(trackId);
        mark('bpm.retry_excluded', { trackId, reason: o.fromAutoScan ? 'auto_scan_session_result' : 'session_result' });
      }
      return session.get(trackId);
    }
    if (trackId && inFlight.has(trackId)) {
      count('duplicateSuppressed');
      mark('bpm.duplicate_suppressed', { trackId });
      return inFlight.get(trackId);
    }
    count('cacheMisses');
    mark('bpm.cache_miss', { trackId });
    const run = (async () => {
      let result;
      if (!ensureWorker()) {
        mark('bpm.worker_unavailable_fallback', { trackId });
        const detect = root.detectTrackBPM;
        let r = null;
        try { r = typeof detect === 'function' ? await detect(input, { expectedBpm: o.expectedBpm }) : null; } catch (_) { r = null; }
        result = r && finite(r.normalizedBpm || r.bpm) ? r : null;
      } else {
        result = await runFile(input, trackId);
      }
      if (trackId) session.set(trackId, result);
      return result;
    })();
    if (trackId) inFlight.set(trackId, run);
    try { return await run; } finally { if (trackId) inFlight.delete(trackId); }
  }

  async function analyzeDecoded(audioBuffer) {
    if (!audioBuffer || !ensureWorker()) return null;
    try {
      const guess = await pageGuess(audioBuffer);
      mark('bpm.worker_decoded_started', {});
      const a = await decodedRequest('analyzeDecoded', 'decoded-' + (++seq), audioBuffer, guess === undefined ? {} : { guess });
      if (a.type !== 'full' || !a.result) return null;
      const contracts = root.VantzContracts;
      return contracts && typeof contracts.normalizeBpmAnalysisResult === 'function' ? contracts.normalizeBpmAnalysisResult(a.result) : a.result;
    } catch (_) { return null; }
  }

  async function analyzeRhythm(audioBuffer, grid) {
    if (!audioBuffer || !ensureWorker()) return null;
    try {
      mark('bpm.worker_rhythm_started', {});
      const a = await decodedRequest('analyzeRhythm', 'rhythm-' + (++seq), audioBuffer, { grid: { bpm: grid && grid.bpm, firstBeatSeconds: grid && grid.firstBeatSeconds } });
      return a.type === 'rhythm' ? a.result || null : null;
    } catch (_) { return null; }
  }

  function noteCacheHit(trackId, opts) {
    count('cacheHits');
    if (!(opts && opts.counterOnly)) mark('bpm.cache_hit', { trackId });
  }

  function dispose() {
    if (worker) { try { worker.terminate(); } catch (_) { /* gone already */ } }
    worker = null;
    rejectAll('BPM client disposed');
  }

  root.VantzBpmClient = Object.freeze({
    analyzeFile, analyzeDecoded, analyzeRhythm, noteCacheHit, dispose,
    hasSessionResult: (trackId) => session.has(trackId),
    getCounters: () => ({ ...counters }),
    resetSessionCache: () => { session.clear(); retryMarked.clear(); },
    get usingWorker() { return !!worker && !failed; },
  });
})(typeof window !== 'undefined' ? window : globalThis);
