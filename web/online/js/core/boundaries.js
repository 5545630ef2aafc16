// The studio's layers, outermost last; a lower layer never calls a higher one.
(function (root) {
  'use strict';
  const LAYERS = Object.freeze(['worklet', 'engine', 'deck-actions', 'controllers', 'ui', 'api', 'worker']);
  function dispatchDeckAction(actionId, payload) {
    const api = root.VantzDeckActions || root.VantzDeckActionApi;
    if (!api) return false;
    try {
      if (typeof api.dispatch === 'function') { api.dispatch(actionId, payload); return true; }
      if (typeof api.run === 'function') { api.run(actionId, payload); return true; }
      // The deck action API's own entry point answers a result record.
      if (typeof api.invoke === 'function') { const r = api.invoke(actionId, payload); return !!(r && r.ok); }
    } catch (_) { return false; }
    return false;
  }
  root.VantzBoundaries = { LAYERS, dispatchDeckAction };
})(typeof window !== 'undefined' ? window : globalThis);
