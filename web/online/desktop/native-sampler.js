// Native sampler: while native decks run, the studio's sampler pads sound
// from the native engine. Every sample the studio decodes is handed over
// once as its PCM, so a pad sounds exactly as in the page; a pad whose
// sample has not arrived natively yet plays in the page as before. Sample
// library files fetched from the web service are kept on this PC, so their
// pads come back offline. The sampler keeps its banks, pages and lights.
(function (root) {
  'use strict';
  if (!root.chrome || !root.chrome.webview) return;

  const B = root.VantzDesktopBridge;
  const PADS_PER_PAGE = 8;
  const LIGHT_PADS = 64;
  const RETRY_MS = 2000;
  const HOOK_MS = 300;
  const LIBRARY_FILE = /\/api\/samples\/library\/file\?/;

  const fin = (v) => typeof v === 'number' && Number.isFinite(v);
  const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
  const nowMs = () => (root.performance && typeof root.performance.now === 'function' ? root.performance.now() : Date.now());

  const ready = new Map();         // sample key -> seconds, for samples the engine holds
  let sent = new WeakMap();        // decoded buffer -> the key it was sent under
  let playing = 0n;                // the engine's sounding pads, bit per pad
  const deadlines = new Map();     // pad -> page time its native hit ends
  const stats = { uploads: 0, uploadMs: [], nativeHits: 0, webHits: 0, cacheHits: 0, cacheStores: 0, lastError: null };
  let hooked = null;               // the sampler once hooked

  function post(message) {
    try { root.chrome.webview.postMessage(JSON.stringify(message)); return true; } catch (_) { return false; }
  }

  function enabled() {
    const D = root.VantzDesktopDecks;
    try { return !!(D && typeof D.enabled === 'function' && D.enabled()); } catch (_) { return false; }
  }

  function buffersOf(sampler) {
    const b = sampler && sampler._buffers;
    if (!b) return [];
    if (typeof b.entries === 'function' && !(b instanceof Array)) return [...b.entries()];
    return Object.entries(b);
  }
  function bufferFor(sampler, key) {
    const b = sampler && sampler._buffers;
    if (!b || !key) return null;
    return typeof b.get === 'function' ? b.get(key) || null : b[key] || null;
  }

  // ---- uploads ----------------------------------------------------------------

  function interleave(buffer, channels) {
    const n = buffer.length;
    const out = new Float32Array(n * channels);
    for (let c = 0; c < channels; c++) {
      const data = buffer.getChannelData(c);
      for (let i = 0; i < n; i++) out[i * channels + c] = data[i];
    }
    return out;
  }

  async function upload(key, buffer) {
    if (!key || !buffer || sent.get(buffer) === key) return false;
    sent.set(buffer, key);
    const channels = Math.max(1, Math.min(2, buffer.numberOfChannels || 1));
    const t0 = nowMs();
    try {
      const url = '/__desktop/audio/sampler/pcm?key=' + encodeURIComponent(key) + '&rate=' + Math.round(buffer.sampleRate) + '&channels=' + channels;
      const res = await root.fetch(url, { method: 'POST', headers: { 'Content-Type': 'application/octet-stream' }, body: interleave(buffer, channels).buffer });
      let answer = {};
      try { answer = await res.json(); } catch (_) { answer = {}; }
      if (!res.ok || !answer || answer.ok !== true) throw new Error((answer && answer.error) || 'upload failed');
      ready.set(key, buffer.duration);
      stats.uploads++;
      stats.uploadMs.push(Math.round(nowMs() - t0));
      if (stats.uploadMs.length > 50) stats.uploadMs.splice(0, stats.uploadMs.length - 50);
      await dropEvicted();
      return true;
    } catch (e) {
      if (sent.get(buffer) === key) sent.delete(buffer);
      stats.lastError = (e && e.message) || 'upload failed';
      return false;
    }
  }

  // The engine keeps a bounded number of samples and evicts the oldest; a
  // trigger for a key it no longer holds sounds nothing. Keys it stopped
  // listing are no longer ready, so their next hit sounds in the page and
  // uploads them again.
  async function dropEvicted() {
    // Only keys ready before the list was asked for: one that lands meanwhile
    // may be missing from it.
    const before = [...ready.keys()];
    let held;
    try { held = await B.requestJson('/__desktop/audio/sampler'); } catch (_) { return; }
    if (!held || !Array.isArray(held.samples)) return;
    const keys = new Set(held.samples.map((s) => s && s.key));
    for (const key of before) {
      if (keys.has(key)) continue;
      ready.delete(key);
      const buffer = hooked ? bufferFor(hooked, key) : null;
      if (buffer && sent.get(buffer) === key) sent.delete(buffer);
    }
  }

  function uploadAll(onlyMissing) {
    if (!hooked) return;
    for (const [key, buffer] of buffersOf(hooked)) if (!onlyMissing || !ready.has(key)) upload(key, buffer);
  }

  // ---- the studio's sampler -----------------------------------------------------------

  function padAt(sampler, abs) {
    const bank = Array.isArray(sampler.banks) ? sampler.banks[sampler.bankIndex] : null;
    return bank && Array.isArray(bank.pads) ? bank.pads[abs] || null : null;
  }

  function redraw(sampler) { try { sampler._emit(); } catch (_) { /* the lights catch up at the next change */ } }

  function hook(sampler) {
    const own = {
      setBuffer: sampler.setBuffer, trigger: sampler.trigger, stopPad: sampler.stopPad, stopAll: sampler.stopAll,
      setVolume: sampler.setVolume, padPlaying: sampler._padPlaying,
    };
    sampler.setBuffer = function (key, buffer) {
      const r = own.setBuffer.apply(this, arguments);
      if (enabled() && buffer) upload(String(key), buffer);
      return r;
    };
    sampler.trigger = function (pad, params) {
      if (!enabled() || !this._ready) { stats.webHits++; return own.trigger.apply(this, arguments); }
      const abs = (Number(this.page) || 0) * PADS_PER_PAGE + Math.max(0, Math.trunc(Number(pad) || 0));
      const p = padAt(this, abs);
      const key = p ? p.sampleKey || p.sampleId || null : null;
      if (!key || !ready.has(key)) {
        const buffer = bufferFor(this, key);
        if (buffer) upload(key, buffer);
        stats.webHits++;
        return own.trigger.apply(this, arguments);
      }
      const q = params || {};
      let velocity = 1;
      if (fin(q.velocity)) velocity = clamp(q.velocity, 0, 1);
      else if (fin(q.normalized)) velocity = clamp(q.normalized, 0, 1);
      const oneShot = p.oneShot !== false;
      const voices = this._activeByPad && typeof this._activeByPad.get === 'function' ? this._activeByPad.get(abs) : null;
      if (oneShot && voices && voices.size) own.stopPad.call(this, abs);
      const gain = clamp((fin(p.gain) ? p.gain : 1) * velocity, 0, 2);
      post({ vantzSampler: { c: 'trigger', key, pad: abs, gain, oneShot } });
      stats.nativeHits++;
      const seconds = ready.get(key) || 0;
      deadlines.set(abs, nowMs() + seconds * 1000);
      redraw(this);
      setTimeout(() => redraw(this), seconds * 1000 + 60);
      const perf = root.VantzRuntimePerf;
      if (perf && perf.enabled && typeof perf.mark === 'function') { try { perf.mark('sampler.native', { pad: abs }); } catch (_) { /* optional */ } }
      return { ok: true, detail: p.label || String(abs + 1), native: true };
    };
    sampler.stopPad = function (index) {
      if (enabled()) { post({ vantzSampler: { c: 'stop', pad: Math.trunc(Number(index) || 0) } }); deadlines.delete(Math.trunc(Number(index) || 0)); }
      return own.stopPad.apply(this, arguments);
    };
    sampler.stopAll = function () {
      if (enabled()) post({ vantzSampler: { c: 'stopAll' } });
      deadlines.clear();
      return own.stopAll.apply(this, arguments);
    };
    sampler.setVolume = function () {
      const r = own.setVolume.apply(this, arguments);
      post({ vantzSampler: { c: 'volume', v: this.volume } });
      return r;
    };
    sampler._padPlaying = function (index) {
      if (own.padPlaying && own.padPlaying.apply(this, arguments)) return true;
      const i = Math.trunc(Number(index));
      if (i >= 0 && i < LIGHT_PADS && ((playing >> BigInt(i)) & 1n) === 1n) return true;
      const until = deadlines.get(i);
      return until !== undefined && until > nowMs();
    };
    hooked = sampler;
    post({ vantzSampler: { c: 'volume', v: sampler.volume } });
    if (enabled()) uploadAll(false);
  }

  function tryHook() {
    const s = root.VantzSampler;
    if (s && typeof s.trigger === 'function') { hook(s); return; }
    setTimeout(tryHook, HOOK_MS);
  }

  // ---- engine messages --------------------------------------------------------------

  function parsePlaying(text) {
    try {
      const v = BigInt(String(text));
      return v >= 0n ? v : 0n;
    } catch (_) { return 0n; }
  }

  function onAudio(m) {
    if (!m || typeof m !== 'object') return;
    if (m.type === 'sampler') {
      playing = parsePlaying(m.playing);
      if (hooked) redraw(hooked);
    } else if (m.type === 'status' && m.status && m.status.state === 'running') {
      // A fresh engine holds no samples.
      ready.clear();
      sent = new WeakMap();
      if (enabled()) uploadAll(false);
    }
  }

  // ---- sample library files kept on this PC ------------------------------------------------

  function libraryFileId(input, init) {
    const url = typeof input === 'string' ? input : (input && typeof input.url === 'string' ? input.url : '');
    const method = String((init && init.method) || (input && typeof input === 'object' && input.method) || 'GET').toUpperCase();
    if (method !== 'GET' || !LIBRARY_FILE.test(url)) return null;
    let id = null;
    try { id = new URL(url, 'http://page.invalid').searchParams.get('id'); } catch (_) { id = null; }
    return id || null;
  }

  function wrapFetch() {
    const own = root.fetch;
    if (typeof own !== 'function' || own.__vtdSampler) return;
    const wrapped = async function (input, init) {
      const id = libraryFileId(input, init);
      if (!id) return own.apply(this, arguments);
      const cacheUrl = '/__desktop/audio/sampler/cache?id=' + encodeURIComponent(id);
      let answer = null;
      try { answer = await own.call(root, input, init); } catch (_) { answer = null; }
      if (answer && answer.status >= 200 && answer.status < 300) {
        const bytes = await answer.arrayBuffer();
        const type = (answer.headers && answer.headers.get && answer.headers.get('content-type')) || 'application/octet-stream';
        own.call(root, cacheUrl, { method: 'POST', headers: { 'Content-Type': 'application/octet-stream' }, body: bytes.slice(0) })
          .then((r) => { if (r && r.ok) stats.cacheStores++; }, () => null);
        return new root.Response(bytes, { status: 200, headers: { 'Content-Type': type } });
      }
      // The service decided (signed out, removed): its answer stands.
      if (answer && answer.status > 0 && answer.status < 500) return answer;
      try {
        const local = await own.call(root, cacheUrl);
        if (local && local.status >= 200 && local.status < 300) { stats.cacheHits++; return local; }
      } catch (_) { /* no local copy either */ }
      return answer || own.apply(this, arguments);
    };
    wrapped.__vtdSampler = true;
    root.fetch = wrapped;
  }

  root.VantzDesktopSampler = {
    ready: (key) => ready.has(String(key)),
    stats: () => ({ ...stats, uploadMs: stats.uploadMs.slice(), native: enabled(), samples: ready.size }),
    _internal: { onAudio, upload, parsePlaying, deadlines, ready, libraryFileId },
  };

  wrapFetch();
  B.onWebMessage('vantzAudio', onAudio);
  tryHook();
  setInterval(() => { if (hooked && enabled()) uploadAll(true); }, RETRY_MS);
})(typeof window !== 'undefined' ? window : globalThis);
