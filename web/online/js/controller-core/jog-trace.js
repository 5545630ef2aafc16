// The jog trace: where the time goes between a jog message and the audio
// engine. For one deck it wraps, for the length of a window, the mapper's
// message handler and decode hook, the deck action API's invoke, the engine
// deck's scratch methods, its shared scratch writers and its worklet port.
// Every wrapper passes its arguments, `this` and result through untouched, and
// stop puts each property back exactly as it was (an own property restored, a
// property the object only borrowed deleted again), so that a wrapper another
// script installed (the desktop MIDI bridge wraps invoke) stays in place.
// Nothing here measures the sound leaving the speakers, and no figure passes
// or fails a controller.
(function (root) {
  'use strict';

  const STAGES = Object.freeze(['midiEventToHandler', 'midiToDecoder', 'decoderToDispatch', 'dispatchToJogEngine', 'jogEngineToAudioEngine',
    'totalMeasuredSoftwarePath']);
  const REQUIRED_STAGES = Object.freeze(STAGES.filter((s) => s !== 'midiEventToHandler'));
  const STAGE_SPANS = Object.freeze({
    midiEventToHandler: ['hw', 't0'], midiToDecoder: ['t0', 't1'], decoderToDispatch: ['t1', 't2'],
    dispatchToJogEngine: ['t2', 't3'], jogEngineToAudioEngine: ['t3', 't4'], totalMeasuredSoftwarePath: ['t0', 't4'],
  });
  const REVIEW_AFTER_STOP_MS = 100;
  const REVIEW_BACKLOG_MS = 50;
  const MAX_ENTRIES = 5000;
  const HOOKS = ['receive', 'decoder', 'dispatch', 'jogEngine', 'audioHandoff'];
  const TINY = 1e-9;
  // A hardware stamp this far from the handler is on another clock.
  const OTHER_CLOCK_MS = 10000;

  const num = (v) => typeof v === 'number' && Number.isFinite(v);
  const r3 = (v) => Math.round(v * 1000) / 1000;
  const nonZero = (v) => num(v) && Math.abs(v) > TINY;
  const hasOwn = (o, k) => Object.prototype.hasOwnProperty.call(o, k);

  function defaultNow() {
    const p = root.performance;
    return p && typeof p.now === 'function' ? p.now() : Date.now();
  }

  function deckNumber(v) {
    if (num(v)) return v;
    const m = /^deck(\d+)$/i.exec(String(v == null ? '' : v));
    return m ? Number(m[1]) : (/^\d+$/.test(String(v)) ? Number(v) : null);
  }

  function create(opts) {
    const o = opts && typeof opts === 'object' ? opts : {};
    const clock = typeof o.now === 'function' ? o.now : defaultNow;
    const now = () => r3(Number(clock()));
    let win = null;
    let stack = [];
    let restores = [];
    let engineDepth = 0;

    // Installs one wrapper; `make` gets the wrapped function and returns the
    // wrapper. Returns whether it is in place.
    function wrap(obj, name, make) {
      if (!obj || (typeof obj !== 'object' && typeof obj !== 'function') || typeof obj[name] !== 'function') return false;
      const own = hasOwn(obj, name);
      const before = own ? Object.getOwnPropertyDescriptor(obj, name) : null;
      const orig = obj[name];
      const wrapper = make(orig);
      try { obj[name] = wrapper; } catch (_) { return false; }
      if (obj[name] !== wrapper) return false;
      restores.push(() => {
        // Another script wrapped over ours meanwhile: leave its chain alone;
        // ours passes everything through once the window is closed.
        if (obj[name] !== wrapper) return;
        if (own) Object.defineProperty(obj, name, before);
        else delete obj[name];
      });
      return true;
    }

    const top = () => (stack.length ? stack[stack.length - 1] : null);
    function addOutside(entry) {
      if (!win) return;
      if (win.outside.length >= MAX_ENTRIES) win.outside.shift();
      win.outside.push(entry);
    }

    function onEngineCall(method, args) {
      const a = args;
      let moving;
      if (method === 'setScratch') moving = a[0] === true && nonZero(a[1]);
      else moving = nonZero(a[0]) || nonZero(a[1]);
      const t = now();
      const ev = top();
      if (ev) {
        if (ev.t3 == null) ev.t3 = t;
        if (moving) ev.moving = true;
      } else {
        addOutside({ t, kind: method, moving });
      }
    }

    // what: movement (a servo set-point or a scratch packet), touch (the
    // touch flag) or both (a scratch hold ends either kind of message).
    function onHandoff(kind, what, moving) {
      const t = now();
      const ev = top();
      if (!ev) { addOutside({ t, kind: `handoff:${kind}`, moving: !!moving }); return; }
      if (ev.t3 == null || ev.t4 != null) return;
      const touchMessage = ev.action === 'deck.scratch';
      if (what !== 'both' && (what === 'touch') !== touchMessage) return;
      ev.t4 = t;
      ev.handoff = kind;
      if (moving) ev.moving = true;
    }

    function portPacket(msg) {
      const m = msg && typeof msg === 'object' ? msg : {};
      if (m.type === 'scratchHold') return { what: 'both', moving: false };
      if (m.type === 'scratchRate') return { what: 'movement', moving: nonZero(m.rate) };
      if (num(m.targetSamples)) return { what: 'movement', moving: nonZero(m.gestureRate) || nonZero(m.rate) };
      return null;
    }

    function installMapper(mapper, available) {
      available.receive = wrap(mapper, 'handleMessage', (orig) => function (envelope) {
        if (!win) return orig.apply(this, arguments);
        const env = envelope && typeof envelope === 'object' ? envelope : {};
        const ev = { hw: num(env.timeStamp) ? r3(env.timeStamp) : null, t0: now(), t1: null, t2: null, t3: null, t4: null,
          action: null, deck: null, moving: false, handoff: null };
        stack.push(ev);
        try {
          return orig.apply(this, arguments);
        } finally {
          const at = stack.lastIndexOf(ev);
          if (at >= 0) stack.splice(at, 1);
          if (win && ev.deck === win.deck && ev.action) {
            if (win.events.length >= MAX_ENTRIES) win.events.shift();
            const { deck, ...kept } = ev;
            win.events.push(kept);
          }
        }
      });
      if (typeof mapper.setTraceHook === 'function') {
        mapper.setTraceHook((stage) => {
          const ev = top();
          if (win && ev && stage === 'decoded' && ev.t1 == null) ev.t1 = now();
        });
        available.decoder = true;
        // The mapper keeps one hook and does not say which: clear ours.
        restores.push(() => { try { mapper.setTraceHook(null); } catch (_) { /* gone */ } });
      }
    }

    function installActions(actions, available) {
      available.dispatch = wrap(actions, 'invoke', (orig) => function (action, params) {
        const ev = top();
        if (win && ev && ev.t2 == null && (action === 'deck.jog' || action === 'deck.scratch')) {
          ev.t2 = now();
          ev.action = action;
          ev.deck = deckNumber(params && params.deck);
        }
        return orig.apply(this, arguments);
      });
    }

    function installDeck(deck, available) {
      let any = false;
      for (const method of ['setScratch', 'scratchMove', 'scratchJog']) {
        any = wrap(deck, method, (orig) => function () {
          if (win && engineDepth === 0) onEngineCall(method, arguments);
          engineDepth += 1;
          try { return orig.apply(this, arguments); } finally { engineDepth -= 1; }
        }) || any;
      }
      available.jogEngine = any;
      let handoff = wrap(deck, '_sabWrite', (orig) => function (p) {
        const out = orig.apply(this, arguments);
        if (win) onHandoff('shared_memory', 'movement', !!p && (nonZero(p.gestureRate) || nonZero(p.rate)));
        return out;
      });
      handoff = wrap(deck, '_sabTouch', (orig) => function () {
        const out = orig.apply(this, arguments);
        // Without a shared block on this deck nothing was written.
        if (win && this && this._scratchSab) onHandoff('shared_memory', 'touch', false);
        return out;
      }) || handoff;
      const port = deck.vinyl && deck.vinyl.port;
      handoff = wrap(port, 'postMessage', (orig) => function (msg) {
        const out = orig.apply(this, arguments);
        const p = win ? portPacket(msg) : null;
        if (p) onHandoff('message_port', p.what, p.moving);
        return out;
      }) || handoff;
      available.audioHandoff = handoff;
    }

    function start(startOpts) {
      if (win) stop();
      const want = Number(startOpts && startOpts.deck);
      const deck = Number.isInteger(want) && want >= 1 && want <= 4 ? want : 1;
      const available = {};
      for (const h of HOOKS) available[h] = false;
      const mapper = o.mapper || root.VantzMidiMapper;
      const actions = o.actions || root.VantzDeckActions;
      const studio = root.__vantzStudio;
      const engine = o.engine || (studio && studio.engine) || null;
      stack = [];
      engineDepth = 0;
      win = { deck, startedAt: now(), stoppedAt: null, events: [], outside: [], available };
      if (mapper) installMapper(mapper, available);
      if (actions) installActions(actions, available);
      let engineDeck = null;
      try { engineDeck = engine && typeof engine.deck === 'function' ? engine.deck(`deck${deck}`) : null; } catch (_) { engineDeck = null; }
      if (engineDeck) installDeck(engineDeck, available);
      return { ...available };
    }

    function stop() {
      if (!win) return null;
      const done = win;
      done.stoppedAt = now();
      win = null;
      stack = [];
      const list = restores;
      restores = [];
      for (let i = list.length - 1; i >= 0; i--) { try { list[i](); } catch (_) { /* keep restoring the rest */ } }
      return done;
    }

    return { start, stop, active: () => !!win, now };
  }

  // ---- diagnostics ---------------------------------------------------------------

  function percentile(sorted, p) {
    return sorted[Math.max(0, Math.ceil((p / 100) * sorted.length) - 1)];
  }

  function summarize(values) {
    const v = (Array.isArray(values) ? values : []).filter(num).sort((a, b) => a - b);
    if (!v.length) return null;
    return { count: v.length, minMs: r3(v[0]), medianMs: r3(percentile(v, 50)), p95Ms: r3(percentile(v, 95)), maxMs: r3(v[v.length - 1]) };
  }

  function stageDuration(ev, stage) {
    const [from, to] = STAGE_SPANS[stage];
    if (!num(ev[from]) || !num(ev[to])) return null;
    const d = ev[to] - ev[from];
    if (d < 0) return null;
    if (stage === 'midiEventToHandler' && d >= OTHER_CLOCK_MS) return null;
    return d;
  }

  function diagnostics(windows) {
    const list = (Array.isArray(windows) ? windows : [windows]).filter((w) => w && typeof w === 'object' && Array.isArray(w.events));
    const samples = [];
    const handoffKinds = new Set();
    let movementHandoffs = 0;
    let lastMovementAfterInputMs = null;
    let handlerLagAfterLastEventMs = null;
    for (const w of list) {
      const events = w.events.filter((e) => e && num(e.t0));
      for (const e of events) {
        if (num(e.t2)) samples.push(e);
        if (e.handoff) handoffKinds.add(e.handoff);
      }
      if (!events.length) continue;
      const lastInput = Math.max(...events.map((e) => e.t0));
      for (const x of Array.isArray(w.outside) ? w.outside : []) {
        if (!x || !x.moving || !num(x.t) || x.t <= lastInput) continue;
        if (String(x.kind).startsWith('handoff:')) handoffKinds.add(String(x.kind).slice(8));
        movementHandoffs += 1;
        const after = x.t - lastInput;
        if (lastMovementAfterInputMs == null || after > lastMovementAfterInputMs) lastMovementAfterInputMs = after;
      }
      const stamps = events.filter((e) => stageDuration(e, 'midiEventToHandler') != null).map((e) => e.hw);
      if (stamps.length) {
        const lag = lastInput - Math.max(...stamps);
        if (lag >= 0 && (handlerLagAfterLastEventMs == null || lag > handlerLagAfterLastEventMs)) handlerLagAfterLastEventMs = lag;
      }
    }
    const stages = {};
    for (const s of STAGES) stages[s] = summarize(samples.map((e) => stageDuration(e, s)));
    // Delayed: far above the run's own median on either end-to-end span.
    let delayedEvents = 0;
    for (const e of samples) {
      const late = ['midiEventToHandler', 'totalMeasuredSoftwarePath'].some((s) => {
        const d = stageDuration(e, s);
        const m = stages[s] && stages[s].medianMs;
        return d != null && m != null && d > 3 * m && d > m + 4;
      });
      if (late) delayedEvents += 1;
    }
    const missingStages = REQUIRED_STAGES.filter((s) => !stages[s]);
    const flags = missingStages.map((s) => `missing_stage:${s}`);
    if (!samples.length) flags.push('no_samples');
    if (lastMovementAfterInputMs != null && lastMovementAfterInputMs >= REVIEW_AFTER_STOP_MS) flags.push('processing_after_stop');
    if (handlerLagAfterLastEventMs != null && handlerLagAfterLastEventMs >= REVIEW_BACKLOG_MS) flags.push('event_backlog');
    if (delayedEvents) flags.push('delayed_events');
    const deck = list.length ? list[0].deck : null;
    return {
      deck,
      sampleCount: samples.length,
      stages,
      backlogAfterStop: {
        movementHandoffs,
        lastMovementAfterInputMs: lastMovementAfterInputMs == null ? null : r3(lastMovementAfterInputMs),
        handlerLagAfterLastEventMs: handlerLagAfterLastEventMs == null ? null : r3(handlerLagAfterLastEventMs),
      },
      delayedEvents,
      audioHandoff: ['shared_memory', 'message_port'].filter((k) => handoffKinds.has(k)),
      missingStages,
      flags,
      clock: 'monotonic',
    };
  }

  root.VantzJogTrace = { create, diagnostics, summarize, STAGES, REQUIRED_STAGES, REVIEW_AFTER_STOP_MS, REVIEW_BACKLOG_MS };
})(typeof window !== 'undefined' ? window : globalThis);
