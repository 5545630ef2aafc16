// The desktop program never signs out for inactivity (its sign-in is kept
// natively); only a pending idle sign-out flag the website left is cleared.
(function (root) {
  'use strict';
  try { root.localStorage.removeItem('vantz.idleLogout'); } catch (_) { /* storage off */ }
})(typeof window !== 'undefined' ? window : globalThis);
