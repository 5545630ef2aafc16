// The shape of a tempo analysis result and of a stored beat grid, shared by
// the analyzer, its worker client, the decks and the studio's stores, so a
// song reads the same tempo wherever it is shown.
(function (root) {
  'use strict';

  const BPM_ALGORITHM_VERSION = 'bpm-v4-gridfit-1';
  const BPM_MIN = 30;
  const BPM_MAX = 300;
  const BPM_PRACTICAL_MIN = 55;
  const BPM_PRACTICAL_MAX = 200;
  const SOURCES = Object.freeze(['auto', 'manual', 'imported', 'reconciled']);

  const finite = (v) => typeof v === 'number' && Number.isFinite(v);
  const round = (v, places) => { const f = 10 ** places; return Math.round(v * f) / f; };
  const clamp01 = (v) => (finite(v) ? Math.min(1, Math.max(0, v)) : 0);
  const isValidBpm = (bpm) => finite(bpm) && bpm >= BPM_MIN && bpm <= BPM_MAX;

  function confidenceBand(confidence) {
    if (!finite(confidence)) return 'low';
    if (confidence >= 0.85) return 'high';
    if (confidence >= 0.55) return 'ok';
    return 'low';
  }

  // Null unless the tempo (normalizedBpm, else bpm) is a usable BPM.
  function normalizeBpmAnalysisResult(raw, opts) {
    if (!raw || typeof raw !== 'object') return null;
    const tempo = finite(raw.normalizedBpm) ? raw.normalizedBpm : raw.bpm;
    if (!isValidBpm(tempo)) return null;
    const o = opts || {};
    const offset = finite(raw.beatGridOffset) ? raw.beatGridOffset : (finite(raw.firstBeatSeconds) ? raw.firstBeatSeconds : 0);
    const confidence = clamp01(raw.confidence);
    const half = tempo / 2;
    const double = tempo * 2;
    const out = {
      rawDetectedBpm: round(finite(raw.rawDetectedBpm) ? raw.rawDetectedBpm : tempo, 2),
      // Three places: the whole-song grid fit is precise to about 0.003 BPM.
      normalizedBpm: round(tempo, 3),
      bpm: round(tempo, 3),
      beatGridOffset: Math.max(0, offset),
      firstBeatSeconds: Math.max(0, offset),
      confidence,
      agree: !!raw.agree,
      band: typeof raw.band === 'string' ? raw.band : confidenceBand(raw.confidence),
      source: typeof raw.source === 'string' && raw.source ? raw.source : 'auto',
      halfTimeBpm: isValidBpm(half) ? round(half, 2) : null,
      doubleTimeBpm: isValidBpm(double) ? round(double, 2) : null,
      analyzedAt: finite(raw.analyzedAt) ? raw.analyzedAt : Date.now(),
    };
    if (Array.isArray(raw.candidates)) out.candidates = raw.candidates;
    if (raw.driftMetrics && typeof raw.driftMetrics === 'object') out.driftMetrics = raw.driftMetrics;
    if (finite(raw.windowsAnalyzed)) out.windowsAnalyzed = raw.windowsAnalyzed;
    if (typeof raw.warning === 'string') out.warning = raw.warning;
    if (typeof raw.trackId === 'string') out.trackId = raw.trackId;
    const version = (typeof raw.analysisVersion === 'string' && raw.analysisVersion)
      || (typeof raw.algorithmVersion === 'string' && raw.algorithmVersion)
      || (typeof o.algorithmVersion === 'string' && o.algorithmVersion) || BPM_ALGORITHM_VERSION;
    out.algorithmVersion = version;
    out.analysisVersion = version;
    return out;
  }

  function validateBpmAnalysisResult(raw) {
    const value = normalizeBpmAnalysisResult(raw);
    return value ? { ok: true, value } : { ok: false, error: 'Invalid BPM analysis result' };
  }

  function normalizeBeatGrid(raw) {
    if (!raw || typeof raw !== 'object' || typeof raw.trackId !== 'string' || !raw.trackId || !isValidBpm(raw.bpm)) return null;
    return {
      trackId: raw.trackId,
      bpm: round(raw.bpm, 2),
      firstBeatSeconds: finite(raw.firstBeatSeconds) ? Math.max(0, raw.firstBeatSeconds) : 0,
      confidence: clamp01(raw.confidence),
      manual: !!raw.manual,
      updatedAt: finite(raw.updatedAt) ? raw.updatedAt : Date.now(),
    };
  }

  const contracts = root.VantzContracts || (root.VantzContracts = {});
  Object.assign(contracts, {
    BPM_ALGORITHM_VERSION, BPM_MIN, BPM_MAX, BPM_PRACTICAL_MIN, BPM_PRACTICAL_MAX, BPM_SOURCES: SOURCES,
    normalizeBpmAnalysisResult, validateBpmAnalysisResult, normalizeBeatGrid, isValidBpm, confidenceBand,
  });
})(typeof window !== 'undefined' ? window : globalThis);
