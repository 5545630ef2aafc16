// Cleaning of records the studio reads back from storage or from elsewhere:
// a stored beat grid and a sampler bank. Loaded after the analysis contract,
// whose result normaliser it keeps.
(function (root) {
  'use strict';

  const finite = (v) => typeof v === 'number' && Number.isFinite(v);
  const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
  const cut = (v, n) => String(v).slice(0, n);
  const GRID_SOURCES = ['analyzeBufferBpm', 'manual', 'import'];
  const MAX_BEATS = 4096;
  const MAX_PADS = 64;

  // The tempo part of a grid: a BPM of 40 to 240 or nothing.
  function gridTempo(raw) {
    if (!raw || typeof raw !== 'object' || !finite(raw.bpm) || raw.bpm < 40 || raw.bpm > 240) return null;
    return {
      bpm: Math.round(raw.bpm * 100) / 100,
      firstBeatSeconds: finite(raw.firstBeatSeconds) && raw.firstBeatSeconds >= 0 ? raw.firstBeatSeconds : 0,
      confidence: finite(raw.confidence) ? clamp(raw.confidence, 0, 1) : 0.7,
      agree: !!raw.agree,
    };
  }

  function normalizeBeatGrid(raw) {
    const grid = gridTempo(raw);
    if (!grid) return null;
    if (Array.isArray(raw.beats)) grid.beats = raw.beats.filter((b) => finite(b) && b >= 0).slice(0, MAX_BEATS);
    if (GRID_SOURCES.includes(raw.source)) grid.source = raw.source;
    if (finite(raw.updatedAt)) grid.updatedAt = raw.updatedAt;
    return grid;
  }

  function normalizeSamplerBank(raw) {
    if (!raw || typeof raw !== 'object' || typeof raw.id !== 'string') return null;
    const id = cut(raw.id, 80).trim();
    if (!id) return null;
    const pads = (Array.isArray(raw.pads) ? raw.pads : []).slice(0, MAX_PADS).map((p, i) => {
      const pad = p && typeof p === 'object' ? p : {};
      const index = Number.isInteger(pad.index) && pad.index >= 0 ? pad.index : i;
      return {
        index,
        label: cut(typeof pad.label === 'string' ? pad.label : 'Pad ' + (index + 1), 40),
        sampleKey: typeof pad.sampleKey === 'string' ? cut(pad.sampleKey, 240) : null,
        color: cut(typeof pad.color === 'string' ? pad.color : '#c4a35a', 20),
        gain: finite(pad.gain) ? clamp(pad.gain, 0, 2) : 1,
        oneShot: pad.oneShot !== false,
      };
    });
    return {
      id,
      name: cut(typeof raw.name === 'string' ? raw.name : 'Bank', 80),
      page: Number.isInteger(raw.page) && raw.page >= 0 ? raw.page : 0,
      pads,
      updatedAt: finite(raw.updatedAt) ? raw.updatedAt : Date.now(),
    };
  }

  const contracts = root.VantzContracts || (root.VantzContracts = {});
  contracts.normalizeBeatGrid = normalizeBeatGrid;
  contracts.normalizeSamplerBank = normalizeSamplerBank;
  // The analysis contract's own normaliser stays when it loaded first.
  if (typeof contracts.normalizeBpmAnalysisResult !== 'function') contracts.normalizeBpmAnalysisResult = gridTempo;
})(typeof window !== 'undefined' ? window : globalThis);
