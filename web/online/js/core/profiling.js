// Opt-in timing marks ("vantz_profile" = "1" or profile=1 in the address).
(function (root) {
  'use strict';
  let enabled = false;
  try {
    enabled = (root.localStorage && root.localStorage.getItem('vantz_profile') === '1') ||
      new URLSearchParams((root.location && root.location.search) || '').get('profile') === '1';
  } catch (_) { enabled = false; }
  const now = () => (root.performance && root.performance.now ? root.performance.now() : Date.now());
  const write = (name, ms) => { try { console.debug('[vantz-profile]', name, ms.toFixed(2) + 'ms'); } catch (_) { /* no console */ } };
  root.VantzProfiling = {
    enabled,
    measure(name, fn) {
      if (!enabled) return fn();
      const t0 = now();
      try { return fn(); } finally { write(name, now() - t0); }
    },
    start(name) {
      if (!enabled) return () => {};
      const t0 = now();
      return () => write(name, now() - t0);
    },
  };
})(typeof window !== 'undefined' ? window : globalThis);
