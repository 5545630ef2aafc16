// Loads page scripts into a vm context with the globals they need, the way
// the page shell loads them: classic scripts sharing one global object.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const { WEB_ROOT } = require('./stub-server');

function memoryStorage(initial = {}) {
  const map = new Map(Object.entries(initial));
  return {
    getItem: (k) => (map.has(k) ? map.get(k) : null),
    setItem: (k, v) => { map.set(k, String(v)); },
    removeItem: (k) => { map.delete(k); },
    clear: () => map.clear(),
    get length() { return map.size; },
  };
}

// files: paths under web/, e.g. 'online/js/core/event-bus.js'.
function loadPageScripts(files, globals = {}) {
  const ctx = { console, setTimeout, clearTimeout, URLSearchParams, Date, Math, ...globals };
  ctx.window = ctx;
  ctx.globalThis = ctx;
  vm.createContext(ctx);
  // The shells load the shared markup escape before every other script.
  for (const rel of ['online/js/core/html.js', ...files.filter((f) => f !== 'online/js/core/html.js')]) {
    const file = path.join(WEB_ROOT, rel);
    vm.runInContext(fs.readFileSync(file, 'utf8'), ctx, { filename: file });
  }
  return ctx;
}

module.exports = { loadPageScripts, memoryStorage };
