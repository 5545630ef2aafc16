// The one escape every page script uses to put a text into markup, and the
// one reading of a tree's mutations as its elements changing. Loaded first by
// the page shells, so every later script can take them.
(function (root) {
  'use strict';
  const ENTITIES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
  const escape = (s) => String(s == null ? '' : s).replace(/[&<>"']/g, (c) => ENTITIES[c]);
  // Whether mutation records added or took out an element. A render that
  // only sets texts (the decks' read-outs, at every frame) swaps text nodes
  // alone, which a watcher of the studio's elements has no need to see.
  function elementsChanged(records) {
    for (const r of records) {
      for (const n of r.addedNodes) if (n.nodeType === 1) return true;
      for (const n of r.removedNodes) if (n.nodeType === 1) return true;
    }
    return false;
  }
  root.VantzHtml = Object.freeze({ escape, elementsChanged });
})(typeof window !== 'undefined' ? window : globalThis);
