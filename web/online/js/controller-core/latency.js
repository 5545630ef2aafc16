// Optional timing of the controller core: five readings per message in a
// fixed ring, summarised as p50/p95 per stage. Off unless local storage
// "vantz.controllerLatency" holds "1" (or a caller forces it); off costs
// the core one null check per message.
(function (root) {
  'use strict';

  const KEY = 'vantz.controllerLatency';
  const DEFAULT_SIZE = 512;
  const STAGES = ['decode', 'resolve', 'invoke', 'total', 'inputLag'];

  function isEnabled() {
    try {
      const s = root.localStorage;
      return !!s && typeof s.getItem === 'function' && s.getItem(KEY) === '1';
    } catch (_) {
      return false;
    }
  }

  function monotonic() {
    const p = root.performance;
    if (p && typeof p.now === 'function') return () => p.now();
    return () => Date.now();
  }

  const round3 = (v) => Math.round(v * 1000) / 1000;
  // The value at index ceil(p/100 × n) − 1 of the sorted values.
  function percentile(sorted, p) {
    if (!sorted.length) return null;
    const i = Math.min(sorted.length - 1, Math.max(0, Math.ceil((p / 100) * sorted.length) - 1));
    return round3(sorted[i]);
  }
  function stats(values) {
    if (!values.length) return null;
    const sorted = values.slice().sort((a, b) => a - b);
    return { count: sorted.length, p50: percentile(sorted, 50), p95: percentile(sorted, 95) };
  }

  const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : NaN);

  function create(options) {
    const o = options || {};
    if (!o.force && !isEnabled()) return null;
    const now = typeof o.now === 'function' ? o.now : monotonic();
    const size = Number.isInteger(o.size) && o.size > 0 ? o.size : DEFAULT_SIZE;
    // Five readings per slot, written in place: recording allocates nothing.
    const ring = new Float64Array(size * 5);
    let next = 0;
    let count = 0;

    function record(receive, decoded, resolved, returned, hardware) {
      const at = next * 5;
      ring[at] = num(receive);
      ring[at + 1] = num(decoded);
      ring[at + 2] = num(resolved);
      ring[at + 3] = num(returned);
      ring[at + 4] = num(hardware);
      next = (next + 1) % size;
      if (count < size) count++;
    }

    function summary() {
      const v = { decode: [], resolve: [], invoke: [], total: [], inputLag: [] };
      const push = (list, d) => { if (Number.isFinite(d)) list.push(d); };
      for (let k = 0; k < count; k++) {
        const at = k * 5;
        const [rx, dec, res, ret, hw] = [ring[at], ring[at + 1], ring[at + 2], ring[at + 3], ring[at + 4]];
        push(v.decode, dec - rx);
        push(v.resolve, res - dec);
        push(v.invoke, ret - res);
        push(v.total, ret - rx);
        // A hardware stamp on another clock is no measurement.
        const lag = rx - hw;
        if (Number.isFinite(lag) && lag >= 0 && lag < 10000) v.inputLag.push(lag);
      }
      const out = { samples: count };
      for (const s of STAGES) out[s] = stats(v[s]);
      return out;
    }

    return {
      now,
      record,
      summary,
      clear() { next = 0; count = 0; },
      size: () => count,
    };
  }

  root.VantzControllerLatency = { create, isEnabled, KEY, DEFAULT_SIZE };
})(typeof window !== 'undefined' ? window : globalThis);
