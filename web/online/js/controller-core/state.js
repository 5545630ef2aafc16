// The software-side modes of one controller that mappings can be layered on:
// SHIFT, the sampler bank and effect mode, and per physical deck its pad
// mode, the software deck it drives, vinyl mode and motor. Listeners hear
// only real changes.
(function (root) {
  'use strict';
  const GLOBAL_KEYS = Object.freeze(['shift', 'fxMode', 'samplerBank']);
  const DECK_KEYS = Object.freeze(['shift', 'padMode', 'deckLayer', 'vinylMode', 'motor']);
  const MAX_DECKS = 8;

  const deckDefaults = (n) => ({ shift: false, padMode: 'hotcue', deckLayer: n, vinylMode: false, motor: false });
  const isDeck = (n) => Number.isInteger(n) && n >= 1 && n <= MAX_DECKS;
  const has = (list, key) => list.indexOf(key) >= 0;

  function create(options) {
    const opts = options || {};
    const wanted = Number.isInteger(opts.decks) ? opts.decks : 2;
    const count = Math.min(MAX_DECKS, Math.max(1, wanted));
    const globals = { shift: false, fxMode: null, samplerBank: 1 };
    const decks = new Map();
    for (let n = 1; n <= count; n++) decks.set(n, deckDefaults(n));
    const listeners = new Set();

    function notify(path, value, previous) {
      for (const fn of Array.from(listeners)) { try { fn(path, value, previous); } catch (_) { /* a listener never stops the others */ } }
    }

    function getGlobal(key) { return has(GLOBAL_KEYS, key) ? globals[key] : undefined; }
    function getDeck(deck, key) {
      const d = decks.get(Number(deck));
      return d && has(DECK_KEYS, key) ? d[key] : undefined;
    }
    function setGlobal(key, value) {
      if (!has(GLOBAL_KEYS, key)) return false;
      const previous = globals[key];
      if (previous === value) return false;
      globals[key] = value;
      notify(key, value, previous);
      return true;
    }
    function setDeck(deck, key, value) {
      const n = Number(deck);
      if (!isDeck(n) || !has(DECK_KEYS, key)) return false;
      // A deck layer can target a deck the controller does not have yet.
      let d = decks.get(n);
      if (!d) { d = deckDefaults(n); decks.set(n, d); }
      const previous = d[key];
      if (previous === value) return false;
      d[key] = value;
      notify('deck.' + n + '.' + key, value, previous);
      return true;
    }

    // "shift", "fxMode", "samplerBank" or "deck.<n>.<key>".
    function parse(path) {
      if (typeof path !== 'string') return null;
      if (has(GLOBAL_KEYS, path)) return { key: path };
      const m = /^deck\.([1-8])\.([A-Za-z]+)$/.exec(path);
      return m && has(DECK_KEYS, m[2]) ? { deck: Number(m[1]), key: m[2] } : null;
    }
    function get(path) {
      const p = parse(path);
      if (!p) return undefined;
      return p.deck ? getDeck(p.deck, p.key) : getGlobal(p.key);
    }
    function set(path, value) {
      const p = parse(path);
      if (!p) return false;
      return p.deck ? setDeck(p.deck, p.key, value) : setGlobal(p.key, value);
    }

    function deckNumbers() { return Array.from(decks.keys()).sort((a, b) => a - b); }
    function snapshot() {
      const out = { shift: globals.shift, fxMode: globals.fxMode, samplerBank: globals.samplerBank, decks: {} };
      for (const n of deckNumbers()) out.decks[n] = Object.assign({}, decks.get(n));
      return out;
    }

    return {
      deckCount: () => decks.size,
      get,
      set,
      getGlobal,
      getDeck,
      setGlobal,
      setDeck,
      onChange(fn) {
        if (typeof fn !== 'function') return () => {};
        listeners.add(fn);
        return () => { listeners.delete(fn); };
      },
      snapshot,
      deckNumbers,
    };
  }

  root.VantzControllerState = { create, GLOBAL_KEYS, DECK_KEYS };
})(typeof window !== 'undefined' ? window : globalThis);
