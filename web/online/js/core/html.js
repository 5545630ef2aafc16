// The one escape every page script uses to put a text into markup. Loaded
// first by the page shells, so every later script can take it.
(function (root) {
  'use strict';
  const ENTITIES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
  const escape = (s) => String(s == null ? '' : s).replace(/[&<>"']/g, (c) => ENTITIES[c]);
  root.VantzHtml = Object.freeze({ escape });
})(typeof window !== 'undefined' ? window : globalThis);
