// A small synchronous event bus; a listener that throws never stops the others.
(function (root) {
  'use strict';
  function create() {
    const map = new Map();
    const bus = {
      on(type, fn) {
        if (typeof fn !== 'function') return () => {};
        if (!map.has(type)) map.set(type, new Set());
        map.get(type).add(fn);
        return () => { const set = map.get(type); if (set) set.delete(fn); };
      },
      once(type, fn) {
        const off = bus.on(type, (...args) => { off(); fn(...args); });
        return off;
      },
      emit(type, ...args) {
        const set = map.get(type);
        if (!set) return 0;
        for (const fn of Array.from(set)) { try { fn(...args); } catch (_) { /* isolated */ } }
        return set.size;
      },
      clear(type) { if (type === undefined) map.clear(); else map.delete(type); },
      listenerCount(type) { const set = map.get(type); return set ? set.size : 0; },
    };
    return bus;
  }
  root.VantzEventBus = { create, app: create() };
})(typeof window !== 'undefined' ? window : globalThis);
