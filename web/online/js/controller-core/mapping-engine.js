// Which actions one decoded control event runs: the factory mapping merged
// with community and personal overlays, entries layered on controller state
// by their `when` conditions (the most specific holding entries win), and
// the mode changes a control makes itself (SHIFT, deck layer, pad mode).
(function (root) {
  'use strict';
  const WHEN_KEYS = Object.freeze(['padMode', 'shift', 'deckLayer', 'vinylMode', 'fxMode', 'samplerBank']);
  const DECK_WHEN_KEYS = Object.freeze(['padMode', 'shift', 'deckLayer', 'vinylMode']);
  const PARAM_KEYS = Object.freeze(['deck', 'padIndex', 'padMode', 'beats', 'stem', 'fxId', 'paramIndex', 'delta', 'scale',
    'rangeMin', 'rangeMax', 'rangeSteps', 'sensitivity', 'momentary', 'triggerOnRelease', 'invert']);
  const ACTION_RE = /^[a-z][a-z0-9_]*(\.[a-z0-9_]+)+$/;
  const FORBIDDEN_KEYS = ['__proto__', 'constructor', 'prototype'];
  const MAX_ENTRIES = 4096;
  const EMPTY = Object.freeze([]);

  const own = (obj, key) => Object.prototype.hasOwnProperty.call(obj, key);
  const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

  function controlNameOk(name) {
    const decoder = root.VantzControllerDecoder;
    if (!decoder) throw new Error('controller-core: missing module decoder');
    return typeof name === 'string' && name.length <= 64 && decoder.NAME_RE.test(name);
  }

  function overlayList(overlays) {
    if (Array.isArray(overlays)) return overlays.filter(isObject);
    return isObject(overlays) ? [overlays] : [];
  }
  // An overlay made for another package never applies.
  function applies(overlay, mapping) {
    const based = overlay.basedOn;
    if (!isObject(based) || !based.packageId || !mapping || !mapping.packageId) return true;
    return based.packageId === mapping.packageId;
  }

  function mergeEntries(mapping, overlays) {
    let entries = mapping && Array.isArray(mapping.entries) ? mapping.entries.slice(0, MAX_ENTRIES) : [];
    for (const overlay of overlayList(overlays)) {
      if (!applies(overlay, mapping)) continue;
      if (Array.isArray(overlay.remove) && overlay.remove.length) {
        const gone = new Set(overlay.remove);
        entries = entries.filter((e) => !(isObject(e) && gone.has(e.id)));
      }
      if (!Array.isArray(overlay.add)) continue;
      const at = new Map();
      entries.forEach((e, i) => { if (isObject(e) && !at.has(e.id)) at.set(e.id, i); });
      for (const add of overlay.add) {
        if (!isObject(add) || typeof add.id !== 'string' || !add.id) continue;
        if (at.has(add.id)) entries[at.get(add.id)] = add;
        else if (entries.length < MAX_ENTRIES) { at.set(add.id, entries.length); entries.push(add); }
      }
    }
    return entries;
  }

  function copyWithout(obj, skip) {
    const out = {};
    for (const k of Object.keys(obj)) if (skip.indexOf(k) < 0) out[k] = obj[k];
    return out;
  }
  function mergeDefinition(definition, overlays, mapping) {
    const base = isObject(definition) ? definition : {};
    const controls = isObject(base.controls) ? base.controls : {};
    let merged = null;
    for (const overlay of overlayList(overlays)) {
      if (!applies(overlay, mapping) || !isObject(overlay.controls)) continue;
      for (const name of Object.keys(overlay.controls)) {
        if (!controlNameOk(name)) continue;
        if (!merged) merged = copyWithout(controls, FORBIDDEN_KEYS);
        merged[name] = overlay.controls[name];
      }
    }
    if (!merged) return definition;
    const out = copyWithout(base, FORBIDDEN_KEYS);
    out.controls = merged;
    return out;
  }

  // null: no condition; false: invalid (a condition nobody can meet); else
  // the conditions with the numeric keys as numbers.
  function cleanWhen(when) {
    if (when === null || when === undefined) return null;
    if (!isObject(when)) return false;
    const keys = Object.keys(when);
    if (!keys.length) return null;
    const out = {};
    for (const k of keys) {
      if (WHEN_KEYS.indexOf(k) < 0) return false;
      out[k] = k === 'deckLayer' || k === 'samplerBank' ? Number(when[k]) : when[k];
    }
    return out;
  }

  // A live controller state or its snapshot.
  function readState(state, deck, key) {
    if (!state) return undefined;
    const scoped = deck !== null && deck !== undefined && DECK_WHEN_KEYS.indexOf(key) >= 0;
    if (typeof state.getDeck === 'function') return scoped ? state.getDeck(deck, key) : state.getGlobal(key);
    if (scoped) {
      const d = isObject(state.decks) ? state.decks[deck] : null;
      return d ? d[key] : undefined;
    }
    return state[key];
  }

  function whenMatches(when, deck, state) {
    if (when === null || when === undefined) return true;
    if (!isObject(when)) return false;
    for (const k in when) {
      if (own(when, k) && readState(state, deck, k) !== when[k]) return false;
    }
    return true;
  }

  function buildRoutes(entries, errors) {
    const byControl = new Map();
    for (const e of entries) {
      const when = isObject(e) ? cleanWhen(e.when) : false;
      if (when === false || !controlNameOk(e.control) || typeof e.action !== 'string' || e.action.length > 80 || !ACTION_RE.test(e.action)) {
        errors.push({ id: isObject(e) && typeof e.id === 'string' ? e.id : null, error: 'invalid entry' });
        continue;
      }
      const params = {};
      if (isObject(e.params)) for (const k of PARAM_KEYS) if (own(e.params, k)) params[k] = e.params[k];
      const route = {
        id: typeof e.id === 'string' && e.id ? e.id : e.control + ':' + e.action,
        action: e.action,
        params,
        when,
        spec: when ? Object.keys(when).length : 0,
        control: e.control,
        entry: e,
        // The dispatcher's scratch: the last absolute value sent, and the
        // flags it worked out for the control record it last saw.
        last: undefined,
        flags: null,
        flagsRec: null,
      };
      let slot = byControl.get(e.control);
      if (!slot) { slot = { plain: [], layered: [] }; byControl.set(e.control, slot); }
      (when ? slot.layered : slot.plain).push(route);
    }
    return byControl;
  }

  function createMappingEngine(options) {
    const opts = options || {};
    const mapping = isObject(opts.mapping) ? opts.mapping : null;
    const errors = [];
    let entries = [];
    let byControl = new Map();
    // Held SHIFT controls: deck-less ones, and one set per physical deck.
    const heldGlobal = new Set();
    const heldByDeck = new Map();

    function build(overlays) {
      errors.length = 0;
      entries = mergeEntries(mapping, overlays);
      byControl = buildRoutes(entries, errors);
    }

    function select(name, deck, state) {
      const slot = byControl.get(name);
      if (!slot) return EMPTY;
      if (!slot.layered.length) return slot.plain;
      let best = 0;
      let picked = null;
      for (const r of slot.layered) {
        if (r.spec < best) continue;
        const d = deck !== null && deck !== undefined ? deck : (r.params.deck !== undefined ? r.params.deck : null);
        if (!whenMatches(r.when, d, state)) continue;
        if (r.spec > best || !picked) { best = r.spec; picked = [r]; } else picked.push(r);
      }
      return picked || slot.plain;
    }

    function holdShift(event, rec, state) {
      if (!event.pressed && !event.released) return;
      let set = heldGlobal;
      if (rec.deck) {
        set = heldByDeck.get(rec.deck);
        if (!set) { set = new Set(); heldByDeck.set(rec.deck, set); }
      }
      if (event.pressed) set.add(rec.name); else set.delete(rec.name);
      let any = heldGlobal.size > 0;
      for (const s of heldByDeck.values()) if (s.size) any = true;
      state.setGlobal('shift', any);
      const decks = new Set(state.deckNumbers());
      for (const n of heldByDeck.keys()) decks.add(n);
      for (const n of decks) {
        const held = heldByDeck.get(n);
        state.setDeck(n, 'shift', heldGlobal.size > 0 || !!(held && held.size));
      }
    }

    function switchLayer(event, rec, state) {
      const home = rec.deck;
      const target = rec.def ? rec.def.layerDeck : undefined;
      if (!home || !Number.isInteger(target)) return;
      if (rec.kind === 'switch') {
        if (event.pressed) state.setDeck(home, 'deckLayer', target);
        else if (event.released) state.setDeck(home, 'deckLayer', home);
      } else if (event.pressed) {
        state.setDeck(home, 'deckLayer', state.getDeck(home, 'deckLayer') === target ? home : target);
      }
    }

    function setPadMode(event, route, state) {
      if (event.released || (event.rec && event.rec.pressRelease && !event.pressed)) return;
      const mode = route.params.padMode || 'hotcue';
      const deck = route.params.deck !== undefined && route.params.deck !== null ? route.params.deck : event.deck;
      if (deck !== null && deck !== undefined) { state.setDeck(deck, 'padMode', mode); return; }
      for (const n of state.deckNumbers()) state.setDeck(n, 'padMode', mode);
    }

    function resolve(event, state) {
      if (!event || typeof event.control !== 'string') return EMPTY;
      let routes = select(event.control, event.deck, state);
      const shared = event.shared;
      if (shared && shared.length) {
        routes = routes.slice();
        for (const name of shared) for (const r of select(name, event.deck, state)) routes.push(r);
      }
      if (state && typeof state.setDeck === 'function') {
        const rec = event.rec;
        if (rec && rec.role === 'shift') holdShift(event, rec, state);
        else if (rec && rec.role === 'deckLayer') switchLayer(event, rec, state);
        for (const r of routes) if (r.action === 'pad.set_mode') setPadMode(event, r, state);
      }
      return routes;
    }

    build(opts.overlays);
    return {
      resolve,
      setOverlays: build,
      entries: () => entries.slice(),
      routesFor(name) {
        const slot = byControl.get(name);
        return slot ? slot.plain.concat(slot.layered) : [];
      },
      errors,
    };
  }

  root.VantzControllerMappingEngine = {
    createMappingEngine, mergeEntries, mergeDefinition, whenMatches, readState, cleanWhen,
    WHEN_KEYS, DECK_WHEN_KEYS, PARAM_KEYS,
  };
})(typeof window !== 'undefined' ? window : globalThis);
