// UI state facade: one flat record with subscribers, and a debug snapshot
// that never carries audio nodes or file handles.
(function (root) {
  'use strict';
  const INITIAL = { theme: null, libraryView: 'all', libFilter: '', analyzingBpm: false, samplerReady: false,
    controllerStatus: 'NONE', lastError: null };
  let state = { ...INITIAL };
  let links = { engine: null, studio: null };
  const subs = new Set();
  root.VantzStudioStore = {
    getState: () => ({ ...state }),
    setState(patch) {
      if (!patch || typeof patch !== 'object') return { ...state };
      state = { ...state, ...patch };
      const snap = { ...state };
      for (const fn of Array.from(subs)) { try { fn(snap); } catch (_) { /* isolated */ } }
      return snap;
    },
    subscribe(fn) { if (typeof fn !== 'function') return () => {}; subs.add(fn); return () => subs.delete(fn); },
    attach(next) { links = { engine: (next && next.engine) || null, studio: (next && next.studio) || null }; },
    debugSnapshot() {
      let engine = null;
      if (links.engine && typeof links.engine.snapshot === 'function') {
        try { const s = links.engine.snapshot(); engine = { ctxState: s.ctxState, phase: s.phase, features: { ...s.features } }; } catch (_) { engine = null; }
      }
      return { ui: { ...state }, engine };
    },
    reset() { state = { ...INITIAL }; },
    dispose() { subs.clear(); links = { engine: null, studio: null }; state = { ...INITIAL }; },
  };
})(typeof window !== 'undefined' ? window : globalThis);
