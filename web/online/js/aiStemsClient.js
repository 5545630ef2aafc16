// The web service's AI stems, as the studio reaches them through the
// program's /api/ forwarding: a song is known by the SHA-256 of its file, a
// song the service holds already is claimed by that digest alone, and a new
// one is uploaded only with the user's consent for that press. Jobs are
// polled until they end; the stems come back as audio files.
(function (root) {
  'use strict';

  const STEMS = ['vocals', 'drums', 'bass', 'other'];
  const RUNNING = ['uploading', 'processing', 'pending'];
  const POLL_MS = 5000;
  const POLL_LIMIT_MS = 20 * 60 * 1000;
  const CALL_MS = 15000;
  const UPLOAD_MS = 10 * 60 * 1000; // a whole song goes up; the job's own poll has its limit

  const digests = new WeakMap();
  const hex = (buf) => Array.from(new Uint8Array(buf), (b) => b.toString(16).padStart(2, '0')).join('');
  const coded = (message, code, status) => Object.assign(new Error(message), code ? { code } : {}, status ? { status } : {});
  const delay = (ms) => new Promise((r) => setTimeout(r, ms));

  async function sha256File(file) {
    if (digests.has(file)) return digests.get(file);
    const p = Promise.resolve().then(async () => hex(await root.crypto.subtle.digest('SHA-256', await file.arrayBuffer())));
    digests.set(file, p);
    p.catch(() => digests.delete(file));
    return p;
  }

  async function call(url, init, ms) {
    const abort = typeof root.AbortController === 'function' ? new root.AbortController() : null;
    const timer = abort ? setTimeout(() => abort.abort(), ms || CALL_MS) : null;
    try {
      const res = await root.fetch(url, { credentials: 'same-origin', cache: 'no-store', ...init, signal: abort ? abort.signal : undefined });
      let body = {};
      if (res.headers && /json/.test(res.headers.get('content-type') || '')) { try { body = await res.json(); } catch (_) { body = {}; } }
      return { res, body: body && typeof body === 'object' ? body : {} };
    } finally {
      if (timer) clearTimeout(timer);
    }
  }
  const postJson = (url, body) => call(url, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });

  async function precheck(opts) {
    const o = opts || {};
    const sha256 = o.sha256 || (o.file ? await sha256File(o.file) : '');
    const { res, body } = await postJson('/api/ai-stems/precheck', { sha256, durationSec: Number.isFinite(o.durationSec) ? o.durationSec : null });
    if (!res.ok) throw coded(body.error || 'Stem precheck failed', body.code, res.status);
    return { ...body, sha256 };
  }

  async function startJob(o, pre) {
    const sha256 = pre.sha256 || (await sha256File(o.file));
    const duration = Number.isFinite(o.durationSec) ? String(o.durationSec) : '';
    if (pre.cached) {
      const { res, body } = await postJson('/api/ai-stems/jobs', { sha256, durationSec: duration, fileName: (o.file && o.file.name) || 'track' });
      if (res.ok && body.job) return body.job;
      if (body.code !== 'NEEDS_UPLOAD') throw coded(body.error || 'Could not start AI Stems job', body.code, res.status);
    }
    if (!o.consent) throw coded('Upload consent required for AI Stems', 'UPLOAD_CONSENT_REQUIRED');
    const form = new root.FormData();
    form.append('audio', o.file, (o.file && o.file.name) || 'track.wav');
    form.append('consent', 'true');
    if (duration) form.append('durationSec', duration);
    const { res, body } = await call('/api/ai-stems/jobs', { method: 'POST', body: form }, UPLOAD_MS);
    if (!res.ok || !body.job) throw coded(body.error || 'Could not start AI Stems job', body.code, res.status);
    return body.job;
  }

  async function processFile(opts) {
    const o = opts || {};
    const report = (job) => { if (typeof o.onProgress === 'function') { try { o.onProgress(job); } catch (_) { /* the caller's */ } } };
    let pre = o.precheck || null;
    if (!pre) { try { pre = await precheck({ file: o.file, durationSec: o.durationSec }); } catch (_) { pre = null; } }
    pre = pre || {};
    let job = await startJob(o, pre);
    report(job);
    const started = Date.now();
    while (RUNNING.includes(job.status)) {
      if (Date.now() - started > POLL_LIMIT_MS) throw new Error('AI Stems timed out');
      await delay(VantzAiStems.pollMs);
      const { res, body } = await call('/api/ai-stems/jobs/' + encodeURIComponent(job.id));
      if (!res.ok || !body.job) throw coded(body.error || 'AI Stems poll failed', body.code, res.status);
      job = body.job;
      report(job);
    }
    if (job.status !== 'ready') throw new Error(job.errorMessage || 'AI Stems failed');
    const listed = Array.isArray(job.stems) ? job.stems : Object.keys(job.stems || {}).filter((k) => job.stems[k]);
    const stems = {};
    for (const key of STEMS) {
      if (!listed.includes(key)) continue;
      try {
        const { res } = await call('/api/ai-stems/jobs/' + encodeURIComponent(job.id) + '/stems/' + key);
        if (res.ok) stems[key] = await res.arrayBuffer();
      } catch (_) { /* a stem that fails is skipped */ }
    }
    return { job, stems };
  }

  const VantzAiStems = { sha256File, precheck, processFile, pollMs: POLL_MS, STEMS };
  root.VantzAiStems = VantzAiStems;
})(typeof window !== 'undefined' ? window : globalThis);
