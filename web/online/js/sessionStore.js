// Older pages loaded this file for the workspace; the song store now carries
// it. Kept so such pages get a plain warning instead of a missing script.
(function (root) {
  'use strict';
  if (root.VantzSessionStore && root.VantzLocalDb) return;
  if (root.console && typeof root.console.warn === 'function') {
    root.console.warn('[vantz] sessionStore.js is deprecated; include /online/js/localDb.js for persistence.');
  }
})(typeof window !== 'undefined' ? window : globalThis);
