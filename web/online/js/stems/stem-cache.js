// The browser's own store of the local separation model and of the stems it
// made, in IndexedDB "VantzTolveLocalAiStems": the model bytes once, each
// song's stems by a fingerprint of its content (not its name) together with
// the model and pipeline that made them, and a per-song status for badges.
// Storage failures answer as "nothing stored"; a full quota is reported.
(function (root) {
  'use strict';

  const DB_NAME = 'VantzTolveLocalAiStems';
  const PIPELINE = 'local-ai-htdemucs-v2';
  const STEMS = ['vocals', 'drums', 'bass', 'other'];
  const OCTETS = 'application/octet-stream';

  // ---- fingerprints (pure) ------------------------------------------------------

  // FNV-1a over every step-th sample of the first channel, then the middle
  // and last samples, as integers of a millionth.
  function contentHash(channel) {
    let h = 2166136261;
    const mix = (x) => {
      let v = Math.floor((x + 1) * 1000000) >>> 0;
      for (let b = 0; b < 4; b++) { h ^= v & 0xff; h = Math.imul(h, 16777619) >>> 0; v >>>= 8; }
    };
    const n = channel.length;
    const step = Math.max(1, Math.floor(n / 4096));
    for (let i = 0; i < n; i += step) mix(channel[i]);
    if (n > 8) { mix(channel[Math.floor(n / 2)]); mix(channel[n - 1]); }
    return (h >>> 0).toString(16).padStart(8, '0');
  }

  function buildFingerprint(audioBuf, fileMeta, modelInfo) {
    const m = fileMeta || {};
    const info = modelInfo || {};
    return {
      contentHash: contentHash(audioBuf.getChannelData(0)),
      fileSize: Number(m.size) || 0,
      lastModified: Number(m.lastModified) || 0,
      duration: audioBuf.duration,
      sampleRate: audioBuf.sampleRate,
      channels: audioBuf.numberOfChannels,
      modelName: info.modelName || '',
      modelVersion: info.modelVersion || '',
      pipelineVersion: info.pipelineVersion || PIPELINE,
    };
  }

  function fingerprintKey(fp) {
    const f = fp || {};
    return [f.contentHash, f.fileSize, f.lastModified, Math.round((Number(f.duration) || 0) * 1000), f.sampleRate, f.channels,
      f.modelName, f.modelVersion, f.pipelineVersion].join('|');
  }

  // ---- IndexedDB ------------------------------------------------------------------

  let opening = null;
  function db() {
    if (opening) return opening;
    const idb = root.indexedDB;
    if (!idb) return Promise.reject(new Error('IndexedDB is not available'));
    opening = new Promise((resolve, reject) => {
      const req = idb.open(DB_NAME, 1);
      req.onupgradeneeded = () => {
        const d = req.result;
        if (!d.objectStoreNames.contains('meta')) d.createObjectStore('meta', { keyPath: 'key' });
        if (!d.objectStoreNames.contains('modelBlobs')) d.createObjectStore('modelBlobs', { keyPath: 'id' });
        if (!d.objectStoreNames.contains('stemBlobs')) d.createObjectStore('stemBlobs', { keyPath: 'id' });
      };
      req.onsuccess = () => resolve(req.result);
      req.onerror = () => reject(req.error || new Error('IndexedDB open failed'));
    });
    opening.catch(() => { opening = null; });
    return opening;
  }
  const done = (req) => new Promise((resolve, reject) => { req.onsuccess = () => resolve(req.result); req.onerror = () => reject(req.error); });
  async function tx(stores, mode, fn) {
    const d = await db();
    const t = d.transaction(stores, mode);
    const finished = new Promise((resolve, reject) => {
      t.oncomplete = () => resolve();
      t.onerror = () => reject(t.error);
      t.onabort = () => reject(t.error || new Error('aborted'));
    });
    const r = await fn((name) => t.objectStore(name));
    await finished;
    return r;
  }
  const get = (store, key) => tx([store], 'readonly', (s) => done(s(store).get(key))).then((v) => (v === undefined ? null : v), () => null);
  const all = (store) => tx([store], 'readonly', (s) => done(s(store).getAll())).catch(() => []);
  const isQuota = (e) => !!e && (e.name === 'QuotaExceededError' || /quota/i.test(String(e.message || '')));
  const bytesOf = async (blob) => (blob && typeof blob.arrayBuffer === 'function' ? blob.arrayBuffer() : blob);
  const blobOf = (array) => new root.Blob([array.buffer.slice(array.byteOffset, array.byteOffset + array.byteLength)], { type: OCTETS });

  // ---- model --------------------------------------------------------------------

  async function hasModel(modelId) { return !!(await get('meta', 'model:' + modelId)) && !!(await get('modelBlobs', modelId)); }
  async function getModelBlob(modelId) { return get('modelBlobs', modelId); }
  async function putModelBlob(modelId, blob, extra) {
    const e = extra || {};
    const savedAt = Date.now();
    const bytes = blob.size || blob.byteLength || 0;
    await tx(['modelBlobs', 'meta'], 'readwrite', (s) => {
      s('modelBlobs').put({ id: modelId, blob, bytes, savedAt, modelName: e.modelName || '', modelVersion: e.modelVersion || '', sourceUrl: e.sourceUrl || '', sha256: e.sha256 || '' });
      s('meta').put({ key: 'model:' + modelId, kind: 'model', bytes, savedAt });
    });
    return { ok: true, bytes };
  }
  async function deleteModel(modelId) {
    await tx(['modelBlobs', 'meta'], 'readwrite', (s) => { s('modelBlobs').delete(modelId); s('meta').delete('model:' + modelId); }).catch(() => null);
  }

  // ---- stem sets --------------------------------------------------------------------

  async function saveStemSet(fp, stemSet) {
    const id = fingerprintKey(fp);
    const savedAt = Date.now();
    let bytes = 0;
    const row = { id, fingerprint: fp, frames: stemSet.frames, sampleRate: stemSet.sampleRate, quality: stemSet.quality || 'standard',
      backend: stemSet.backend || '', savedAt };
    for (const k of STEMS) { row[k] = blobOf(stemSet[k]); bytes += stemSet[k].byteLength; }
    try {
      await tx(['stemBlobs', 'meta'], 'readwrite', (s) => {
        s('stemBlobs').put(row);
        s('meta').put({ key: 'stem:' + id, kind: 'stems', fingerprint: fp, bytes, savedAt, frames: stemSet.frames, sampleRate: stemSet.sampleRate, backend: row.backend });
      });
      return { ok: true, id };
    } catch (e) {
      return { ok: false, error: isQuota(e) ? 'storage-quota' : 'save-failed', message: (e && e.message) || String(e) };
    }
  }

  async function loadStemSet(fp) {
    const id = fingerprintKey(fp);
    const row = await get('stemBlobs', id);
    if (!row) return null;
    try {
      const set = { frames: row.frames, sampleRate: row.sampleRate, quality: row.quality, backend: row.backend, engine: 'local-ai',
        fingerprint: row.fingerprint, fingerprintKey: id, fromCache: true, elapsedMs: 0 };
      for (const k of STEMS) set[k] = new Float32Array(await bytesOf(row[k]));
      return set;
    } catch (_) { return null; }
  }

  async function deleteStemSet(fp) {
    const id = fingerprintKey(fp);
    await tx(['stemBlobs', 'meta'], 'readwrite', (s) => { s('stemBlobs').delete(id); s('meta').delete('stem:' + id); }).catch(() => null);
  }

  async function clearAllStemSets() {
    const metas = await all('meta');
    await tx(['stemBlobs', 'meta'], 'readwrite', (s) => {
      s('stemBlobs').clear();
      for (const m of metas) if (m.kind === 'stems') s('meta').delete(m.key);
    }).catch(() => null);
  }

  async function storageUsed() {
    const metas = await all('meta');
    let bytes = 0; let stemEntries = 0; let modelBytes = 0;
    for (const m of metas) {
      if (m.kind === 'stems') { stemEntries++; bytes += m.bytes || 0; }
      if (m.kind === 'model') modelBytes += m.bytes || 0;
    }
    let estimate = null;
    try { const s = root.navigator && root.navigator.storage; if (s && s.estimate) estimate = await s.estimate(); } catch (_) { estimate = null; }
    return { bytes, stemEntries, modelBytes, estimate };
  }

  async function requestPersist() {
    try { const s = root.navigator && root.navigator.storage; return s && s.persist ? await s.persist() : false; } catch (_) { return false; }
  }

  const getMeta = (key) => get('meta', key);
  const putMeta = (record) => tx(['meta'], 'readwrite', (s) => done(s('meta').put(record))).then(() => true, () => false);

  // ---- per-song status ----------------------------------------------------------------

  function setTrackStemStatus(trackId, info) {
    return putMeta({ key: 'status:' + trackId, kind: 'stemstatus', trackId, cachedAt: Date.now(), fingerprintKey: (info && info.fingerprintKey) || null });
  }
  const getTrackStemStatus = (trackId) => getMeta('status:' + trackId);
  async function getAllTrackStemStatuses() {
    const out = {};
    for (const m of await all('meta')) if (m.kind === 'stemstatus' && m.trackId) out[m.trackId] = m;
    return out;
  }
  const clearTrackStemStatus = (trackId) => tx(['meta'], 'readwrite', (s) => { s('meta').delete('status:' + trackId); }).then(() => true, () => false);

  root.VantzStemCache = Object.freeze({
    PIPELINE, DB_NAME, contentHash, fingerprintKey, buildFingerprint, hasModel, getModelBlob, putModelBlob, deleteModel,
    saveStemSet, loadStemSet, deleteStemSet, clearAllStemSets, storageUsed, requestPersist, getMeta, putMeta,
    setTrackStemStatus, getTrackStemStatus, getAllTrackStemStatuses, clearTrackStemStatus,
  });
})(typeof window !== 'undefined' ? window : globalThis);
