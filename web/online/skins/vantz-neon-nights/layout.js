// Neon Nights' helper: its id and whether the document wears it now, for
// scripts that tune themselves to the neon screen.
(function (root) {
  'use strict';
  const ID = 'vantz-neon-nights';
  root.VantzNeonNightsSkin = Object.freeze({
    id: ID,
    isActive() {
      const doc = root.document;
      return !!(doc && doc.documentElement && doc.documentElement.getAttribute('data-skin') === ID);
    },
  });
})(typeof window !== 'undefined' ? window : globalThis);
