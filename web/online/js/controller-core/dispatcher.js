// One decoded event and its chosen routes to calls of the deck action API,
// each with a parameter object built field for field as the profile mapper
// builds it, so the deck actions cannot tell the two runtimes apart.
(function (root) {
  'use strict';
  const FIXED_STEP_ACTIONS = ['deck.pitch_nudge', 'deck.pitch_bend', 'deck.loop_size'];
  const ABS_ACTIONS = ['deck.pitch', 'deck.filter', 'deck.gain', 'fx.wet', 'fx.param', 'sampler.volume', 'deck.loop_size'];
  const ANALOG_RE = /volume|fader|crossfader|pitch|eq_|filter|gain|wet|headphone/i;

  function isAbsAction(action) {
    if (typeof action !== 'string') return false;
    return ABS_ACTIONS.indexOf(action) >= 0 || action.startsWith('deck.eq') || action.startsWith('mixer.');
  }

  // Worked out once per route and control record.
  function flagsFor(route, rec) {
    const p = route.params;
    const kind = rec ? rec.kind : null;
    const jog = kind === 'jog' || route.action === 'deck.jog';
    const relative = !!(rec && rec.relative) || kind === 'jog' || kind === 'encoder';
    return {
      fixedStep: typeof p.delta === 'number' && FIXED_STEP_ACTIONS.indexOf(route.action) >= 0,
      absPlatter: !!(rec && rec.positionRange) && jog,
      relative,
      jog,
      absAction: isAbsAction(route.action),
      analog: !relative && !jog && (kind === 'fader' || kind === 'knob' || ANALOG_RE.test(route.action)),
      scale: typeof p.scale === 'number' && Number.isFinite(p.scale) ? p.scale : 1,
      invert: p.invert === true,
      momentary: p.momentary === true,
      triggerOnRelease: p.triggerOnRelease === true,
      rangeSteps: Array.isArray(p.rangeSteps),
    };
  }

  function createDispatcher(options) {
    const opts = options || {};
    const invoke = opts.invoke;
    const onError = typeof opts.onError === 'function' ? opts.onError : null;
    let errors = 0;

    function call(action, params) {
      try {
        invoke(action, params);
        return 1;
      } catch (err) {
        errors++;
        if (onError) { try { onError(err, action); } catch (_) { /* reporting never stops the next route */ } }
        return 0;
      }
    }

    function dispatch(event, routes, state) {
      if (!event || !routes || !routes.length) return 0;
      const rec = event.rec || null;
      const isNote = event.type === 'note';
      const shift = readShift(state);
      const midiTimeStamp = typeof event.t === 'number' && Number.isFinite(event.t) ? event.t : null;
      let ran = 0;
      for (let i = 0; i < routes.length; i++) {
        const route = routes[i];
        const rp = route.params;
        // A jog learned on a note is its touch sensor: hold to scratch.
        if (route.action === 'deck.jog' && isNote) {
          ran += call('deck.scratch', { deck: rp.deck, active: !!event.pressed, rate: 0 });
          continue;
        }
        if (route.flagsRec !== rec || !route.flags) { route.flags = flagsFor(route, rec); route.flagsRec = rec; }
        const f = route.flags;
        const p = { deck: rp.deck, padIndex: rp.padIndex, fxId: rp.fxId, paramIndex: rp.paramIndex, padMode: rp.padMode, shift, midiTimeStamp };
        if (rp.beats !== undefined) p.beats = Number(rp.beats);
        if (rp.stem !== undefined) p.stem = String(rp.stem);
        if (f.rangeSteps) p.rangeSteps = rp.rangeSteps.slice();

        if (f.fixedStep) {
          p.delta = rp.delta;
        } else if (f.absPlatter) {
          p.value = event.value;
          p.positionRange = rec.positionRange;
          if (rp.sensitivity !== undefined) p.sensitivity = rp.sensitivity;
          if (rec.ticksPerRevolution) p.ticksPerRevolution = rec.ticksPerRevolution;
          if (rec.jogRole) p.jogRole = rec.jogRole;
          if (rec.motorized) p.motorized = true;
        } else if (f.relative && !(isNote && rec && rec.kind === 'jog')) {
          p.delta = (event.delta || 0) * f.scale;
          if (rp.sensitivity !== undefined) p.sensitivity = rp.sensitivity;
          if (rec && rec.ticksPerRevolution) p.ticksPerRevolution = rec.ticksPerRevolution;
          if (rec && rec.jogRole) p.jogRole = rec.jogRole;
          // A centre tick must never engage a scratch or stop a motor.
          if (f.jog && p.delta === 0) continue;
        } else if (f.absAction) {
          // Noisy pots repeat themselves.
          if (f.analog && (event.type === 'cc' || event.type === 'pitchbend')) {
            if (event.value === route.last) continue;
            route.last = event.value;
          }
          const n = typeof event.normalized === 'number' ? event.normalized : 0;
          p.normalized = f.invert ? 1 - n : n;
          if (rp.rangeMin !== undefined) p.rangeMin = Number(rp.rangeMin);
          if (rp.rangeMax !== undefined) p.rangeMax = Number(rp.rangeMax);
          if (route.action === 'deck.pitch' && rp.rangeMin !== undefined && rp.rangeMax !== undefined) {
            p.value = p.rangeMin + p.normalized * (p.rangeMax - p.rangeMin);
          }
        }
        const pressKind = isNote || !!(rec && rec.pressRelease);
        if (route.action === 'deck.scratch' && pressKind) { p.active = !!event.pressed; p.rate = 0; }

        // A press/release runs once, on the press, unless the route says otherwise.
        let fire = true;
        if (event.pressed || event.released) {
          if (f.momentary) p.active = !!event.pressed;
          else if (route.action !== 'deck.scratch') fire = f.triggerOnRelease ? !!event.released : !!event.pressed;
        }
        if (fire) ran += call(route.action, p);
      }
      return ran;
    }

    return { dispatch, errorCount: () => errors };
  }

  function readShift(state) {
    if (!state) return false;
    if (typeof state.getGlobal === 'function') return state.getGlobal('shift') === true;
    return state.shift === true;
  }

  root.VantzControllerDispatcher = { createDispatcher, isAbsAction };
})(typeof window !== 'undefined' ? window : globalThis);
