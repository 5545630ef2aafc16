// UI-facing facts mirrored for the other layers (controllers, diagnostics).
(function (root) {
  'use strict';
  const KEYS = ['activeDeck', 'controllersPanelOpen', 'activeControllerProfileId', 'midiConnected',
    'stemsAvailable', 'lastError'];
  let state = { activeDeck: null, controllersPanelOpen: false, activeControllerProfileId: null,
    midiConnected: false, stemsAvailable: false, lastError: null, extras: {} };
  const subs = new Set();
  const copy = () => ({ ...state, extras: { ...state.extras } });
  function patch(p) {
    if (!p || typeof p !== 'object') return copy();
    const next = { ...state, extras: { ...state.extras } };
    for (const k of KEYS) if (Object.prototype.hasOwnProperty.call(p, k)) next[k] = p[k];
    if (p.extras && typeof p.extras === 'object') Object.assign(next.extras, p.extras);
    state = next;
    const snap = copy();
    for (const fn of Array.from(subs)) { try { fn(snap, p); } catch (_) { /* isolated */ } }
    return snap;
  }
  root.VantzAppState = {
    get: copy,
    patch,
    subscribe(fn) { if (typeof fn !== 'function') return () => {}; subs.add(fn); return () => subs.delete(fn); },
    setError(message) { return patch({ lastError: message == null ? null : String(message) }); },
  };
})(typeof window !== 'undefined' ? window : globalThis);
