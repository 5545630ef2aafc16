// The shape of a stems job as the studio keeps it: checked before use, with
// progress held to 0..1 and unknown fields left out.
(function (root) {
  'use strict';
  const STEMS_JOB_STATUSES = Object.freeze(['queued', 'processing', 'running', 'completed', 'failed', 'cancelled', 'cached']);
  const text = (v) => (typeof v === 'string' ? v : null);
  const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : null);

  function validateStemsJob(job) {
    if (!job || typeof job !== 'object' || Array.isArray(job)) return { ok: false, error: 'Stems job must be an object' };
    if (typeof job.id !== 'string' || !job.id) return { ok: false, error: 'Stems job id required' };
    if (typeof job.trackId !== 'string' || !job.trackId) return { ok: false, error: 'Stems job trackId required' };
    if (!STEMS_JOB_STATUSES.includes(job.status)) return { ok: false, error: 'Invalid stems job status' };
    const p = num(job.progress);
    return { ok: true, value: {
      id: job.id, trackId: job.trackId, status: job.status, progress: p === null ? 0 : Math.min(1, Math.max(0, p)),
      error: text(job.error), outputs: job.outputs && typeof job.outputs === 'object' ? job.outputs : null,
      createdAt: num(job.createdAt), updatedAt: num(job.updatedAt), algorithm: text(job.algorithm),
    } };
  }

  const contracts = root.VantzContracts || (root.VantzContracts = {});
  Object.assign(contracts, { STEMS_JOB_STATUSES, validateStemsJob });
})(typeof window !== 'undefined' ? window : globalThis);
