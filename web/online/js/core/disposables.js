// Bags of clean-up steps, listener helpers and an animation-frame loop that
// can be stopped, so a remount can drop everything the last mount set up.
(function (root) {
  'use strict';
  function create() {
    let items = [];
    return {
      add(fn) { if (typeof fn === 'function') items.push(fn); return fn; },
      dispose() {
        const list = items;
        items = [];
        for (let i = list.length - 1; i >= 0; i--) { try { list[i](); } catch (_) { /* keep disposing */ } }
      },
      size() { return items.length; },
    };
  }
  function on(target, type, listener, options) {
    if (!target || typeof target.addEventListener !== 'function') return () => {};
    target.addEventListener(type, listener, options);
    return () => { try { target.removeEventListener(type, listener, options); } catch (_) { /* gone */ } };
  }
  function rafLoop(frame) {
    const raf = root.requestAnimationFrame ? root.requestAnimationFrame.bind(root) : (fn) => setTimeout(() => fn(Date.now()), 16);
    const caf = root.cancelAnimationFrame ? root.cancelAnimationFrame.bind(root) : clearTimeout;
    let id = null;
    let running = true;
    const step = (ts) => {
      if (!running) return;
      try { frame(ts); } catch (_) { /* one bad frame must not stop the loop */ }
      if (running) id = raf(step);
    };
    id = raf(step);
    return () => { running = false; if (id !== null) caf(id); };
  }
  root.VantzDisposables = { create, on, rafLoop };
})(typeof window !== 'undefined' ? window : globalThis);
