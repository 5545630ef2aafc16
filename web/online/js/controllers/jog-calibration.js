// Jog calibration: measures how many ticks a platter sends per revolution
// and how it encodes its movement, while a tester turns it. Pure logic: the
// wizard feeds it parsed MIDI and drives its steps. A resolution is a fact
// about the hardware, so a measurement that is not reliable never writes a
// number and the wheel stays rate-only. Decoding goes through the profile
// mapper's own relative decoder, so calibration and playback agree on what a
// tick means.
//
// Results are kept two ways: a personal override of a packaged controller's
// factory jog control (local storage and the account; the live runtime lays
// it over the compiled rows), or a change of a user profile (an official
// profile becomes a "-calibrated" user copy, never overwritten).
(function (root) {
  'use strict';

  const thresholds = Object.freeze({
    highSpreadPct: 2,
    mediumSpreadPct: 8,
    minTicksPerTurn: 8,
    maxTicks: 1000000,
    minCw: 2,
    minCcw: 1,
    maxBacktrack: 0.15,
    directionAgreementPct: 5,
    plausibleTick: 16,
    plausibleGuidedTick: 12,
    guidedConfidence: 0.72,
  });
  const CALIBRATION_VERSION = 2;
  const AUTO_MIN_CONFIDENCE = thresholds.guidedConfidence;
  const ENCODINGS = ['offset64', 'twos', 'signedbit'];
  const AUTO_PHASES = Object.freeze(['rest', 'slowFwd', 'fastFwd', 'slowBack', 'fastBack', 'stop']);
  const MOVING_PHASES = ['slowFwd', 'fastFwd', 'slowBack', 'fastBack'];
  const OVERRIDE_URL = '/api/controllers/system/me/calibrations/';
  const STORAGE_PREFIX = 'vantz.controller.calibration.';
  const MAX_OVERRIDE_BYTES = 64 * 1024;
  const MAX_CONTROLS = 16;
  const PACKAGE_ID_RE = /^[a-z0-9._-]{1,128}$/;
  const MAPPING_VERSION_RE = /^[A-Za-z0-9.+-]{1,32}$/;
  const CONTROL_NAME_RE = /^[A-Za-z0-9_.:-]{1,64}$/;

  const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
  const finite = (v) => typeof v === 'number' && Number.isFinite(v);
  const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
  const clamp01 = (v) => clamp(finite(v) ? v : 0, 0, 1);
  const round = (v, d) => { const f = Math.pow(10, d); return Math.round(v * f) / f; };
  const mean = (a) => (a.length ? a.reduce((s, x) => s + x, 0) / a.length : 0);
  const median = (a) => { if (!a.length) return 0; const s = a.slice().sort((x, y) => x - y); const m = s.length >> 1; return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2; };
  const spreadPct = (a) => { const m = mean(a); return a.length && m ? (Math.max(...a) - Math.min(...a)) / Math.abs(m) * 100 : 0; };
  const nowMs = () => (root.performance && typeof root.performance.now === 'function' ? root.performance.now() : Date.now());
  const controlType = (t) => (t === 'note_on' || t === 'note_off' ? 'note' : t);
  const sameInput = (a, b) => isObject(a) && isObject(b) && controlType(a.type) === controlType(b.type)
    && (a.channel || 0) === (b.channel || 0) && (a.type === 'pitchbend' || (a.number || 0) === (b.number || 0));
  const inputOf = (m) => ({ type: controlType(m.type), channel: m.channel || 0, number: m.number || 0 });

  // ---- decoding -----------------------------------------------------------------------

  function ownDecode(encoding, value) {
    const v = value & 127;
    if (encoding === 'twos') return v === 64 ? 0 : (v > 64 ? v - 128 : v);
    if (encoding === 'signedbit') { const m = v & 63; return (v & 64) && m ? -m : m; }
    return v - 64;
  }
  function decode(encoding, value) {
    const mapper = root.VantzMidiMapper;
    if (mapper && typeof mapper.relativeDelta === 'function') {
      try { const d = mapper.relativeDelta(value, encoding); if (finite(d)) return d; } catch (_) { /* own decoder below */ }
    }
    return ownDecode(encoding, value);
  }
  const RELATIVE_DECODERS = Object.freeze({
    offset64: (v) => decode('offset64', v),
    twos: (v) => decode('twos', v),
    signedbit: (v) => decode('signedbit', v),
  });
  const supportedEncodings = () => ENCODINGS.slice();

  function proposeEncoding(values) {
    const vals = (values || []).filter(finite);
    if (!vals.length) return { encoding: 'offset64', confidence: 'low', reason: 'no clear pattern — confirm manually' };
    const share = (fn) => vals.filter(fn).length / vals.length;
    if (share((v) => v >= 56 && v <= 72) >= 0.6) return { encoding: 'offset64', confidence: 'high', reason: 'values centred on 64' };
    if (share((v) => (v >= 1 && v <= 15) || (v >= 113 && v <= 127)) >= 0.6) return { encoding: 'twos', confidence: 'high', reason: 'values near 0 and 127' };
    return { encoding: 'offset64', confidence: 'low', reason: 'no clear pattern — confirm manually' };
  }

  function bestEncodingFor(values) {
    const vals = (values || []).filter(finite);
    let best = null;
    const scores = {};
    for (const enc of ENCODINGS) {
      const d = vals.map((v) => decode(enc, v)).filter((x) => x !== 0);
      let score = 0;
      let meanStep = 0;
      if (d.length) {
        const pos = d.filter((x) => x > 0).length;
        const consistency = Math.abs(pos - (d.length - pos)) / d.length;
        meanStep = mean(d.map(Math.abs));
        const plausibility = meanStep <= thresholds.plausibleTick ? 1 : thresholds.plausibleTick / meanStep;
        score = consistency * plausibility;
      }
      scores[enc] = { score, meanStep };
      if (!best || score > best.score) best = { encoding: enc, score, meanStep };
    }
    return { ...best, scores };
  }

  // ---- guided detection ----------------------------------------------------------------

  const readingsOf = (phases, name) => (isObject(phases) && Array.isArray(phases[name]) ? phases[name] : [])
    .filter((r) => isObject(r) && finite(r.value));
  function speedOf(readings, decoded) {
    if (readings.length < 2) return null;
    const span = (readings[readings.length - 1].t - readings[0].t) / 1000;
    if (!(span > 0)) return null;
    return decoded.reduce((s, x) => s + Math.abs(x), 0) / span;
  }
  function eventRate(readings) {
    if (readings.length < 2) return null;
    const span = (readings[readings.length - 1].t - readings[0].t) / 1000;
    return span > 0 ? (readings.length - 1) / span : null;
  }
  // Forward readings should be positive and backward negative, or the
  // other way round on a wheel wired backwards.
  function directionOf(fwd, back) {
    const share = (a, fn) => (a.length ? a.filter(fn).length / a.length : 0);
    const asIs = (share(fwd, (x) => x > 0) + share(back, (x) => x < 0)) / 2;
    const flipped = (share(fwd, (x) => x < 0) + share(back, (x) => x > 0)) / 2;
    return flipped > asIs ? { score: flipped, inverted: true } : { score: asIs, inverted: false };
  }
  function continuityOf(steps) {
    if (!steps.length) return 0;
    const med = median(steps);
    return 1 - steps.filter((s) => s > 8 * med).length / steps.length;
  }

  function relativeCandidate(enc, phases) {
    const dec = (name) => readingsOf(phases, name).map((r) => decode(enc, r.value));
    const nz = (a) => a.filter((x) => x !== 0);
    const fwd = nz(dec('slowFwd').concat(dec('fastFwd')));
    const back = nz(dec('slowBack').concat(dec('fastBack')));
    if (!fwd.length || !back.length) return null;
    const dir = directionOf(fwd, back);
    const sign = dir.inverted ? -1 : 1;
    const separation = mean(fwd) * sign > 0 && mean(back) * sign < 0 ? 1 : 0;
    const steps = fwd.concat(back).map(Math.abs);
    const step = mean(steps);
    const plausibility = step <= thresholds.plausibleGuidedTick ? 1 : thresholds.plausibleGuidedTick / step;
    const restVals = dec('rest');
    const noise = restVals.length ? mean(restVals.map(Math.abs)) : null;
    const rest = noise === null ? 0.5 : (noise <= 0.5 ? 1 : Math.max(0, 1 - noise / step));
    const slowSpeed = speedOf(readingsOf(phases, 'slowFwd'), dec('slowFwd'));
    const fastSpeed = speedOf(readingsOf(phases, 'fastFwd'), dec('fastFwd'));
    const velocity = slowSpeed && fastSpeed ? clamp01((fastSpeed / slowSpeed - 1) / 1.5) : 0.5;
    const continuity = continuityOf(steps);
    const score = 0.3 * dir.score + 0.15 * separation + 0.25 * plausibility + 0.1 * rest + 0.1 * velocity + 0.1 * continuity;
    const slowMin = Math.min(...nz(dec('slowFwd')).concat(nz(dec('slowBack'))).map(Math.abs).concat([Infinity]));
    const largestRest = restVals.length ? Math.max(...restVals.map(Math.abs)) : 0;
    const deadZone = largestRest >= slowMin ? 0 : largestRest;
    return { model: 'relative', encoding: enc, score, inverted: dir.inverted, deadZone, meanStep: step,
      parts: { direction: dir.score, separation, plausibility, rest, velocity, continuity } };
  }

  function absoluteCandidate(phases, range) {
    const raw = (name) => readingsOf(phases, name).map((r) => r.value);
    const fwdRaw = raw('slowFwd').concat(raw('fastFwd'));
    const backRaw = raw('slowBack').concat(raw('fastBack'));
    if (fwdRaw.length < 4 || backRaw.length < 4) return null;
    // Differences folded the shorter way round the range.
    const diffs = (list) => {
      const out = [];
      for (let i = 1; i < list.length; i++) {
        let d = list[i] - list[i - 1];
        if (d > range / 2) d -= range; else if (d < -range / 2) d += range;
        out.push(d);
      }
      return out;
    };
    const df = diffs(raw('slowFwd')).concat(diffs(raw('fastFwd')));
    const db = diffs(raw('slowBack')).concat(diffs(raw('fastBack')));
    const all = df.concat(db);
    if (!all.length) return null;
    const moving = all.filter((x) => x !== 0).length / all.length;
    const dir = directionOf(df.filter((x) => x !== 0), db.filter((x) => x !== 0));
    const values = fwdRaw.concat(backRaw);
    const coverage = (Math.max(...values) - Math.min(...values)) / range;
    const steps = all.filter((x) => x !== 0).map(Math.abs);
    const step = mean(steps);
    const plausibility = !steps.length || step <= thresholds.plausibleGuidedTick ? 1 : thresholds.plausibleGuidedTick / step;
    const score = 0.3 * dir.score + 0.25 * moving + 0.25 * Math.min(1, coverage / 0.5) + 0.2 * plausibility;
    return { model: 'absolute', encoding: null, score, inverted: dir.inverted, deadZone: 0, meanStep: step, positionRange: range,
      parts: { direction: dir.score, moving, coverage, plausibility } };
  }

  // phases: {rest: [{value, t}], slowFwd: [...], ...}.
  function analyzeJogPhases(phases, options) {
    const range = isObject(options) && finite(options.absoluteRange) && options.absoluteRange > 1 ? options.absoluteRange : 128;
    const candidates = ENCODINGS.map((enc) => relativeCandidate(enc, phases)).filter(Boolean);
    const abs = absoluteCandidate(phases, range);
    if (abs) candidates.push(abs);
    if (!candidates.length) return { ok: false, accepted: false, confidence: 0, message: 'Not enough movement was captured to identify this platter', candidates: [] };
    // A stable sort keeps the older encodings first on exact ties.
    const ranked = candidates.slice().sort((a, b) => b.score - a.score);
    const best = ranked[0];
    const margin = ranked.length > 1 ? best.score - ranked[1].score : best.score;
    const confidence = clamp01(best.score * Math.min(1, 0.45 + 4 * margin));
    const accepted = confidence >= AUTO_MIN_CONFIDENCE;
    const slow = readingsOf(phases, 'slowFwd');
    const fast = readingsOf(phases, 'fastFwd');
    const decodeAll = (list) => list.map((r) => (best.model === 'relative' ? decode(best.encoding, r.value) : 0));
    const slowRate = eventRate(slow);
    const fastRate = eventRate(fast);
    const slowStep = best.model === 'relative' ? mean(decodeAll(slow).filter((x) => x).map(Math.abs)) : null;
    const fastStep = best.model === 'relative' ? mean(decodeAll(fast).filter((x) => x).map(Math.abs)) : null;
    const magnitude = slowStep && fastStep ? fastStep / slowStep > 1.4 : false;
    const rate = slowRate && fastRate ? fastRate / slowRate > 1.4 : false;
    const speedCarrier = magnitude && rate ? 'both' : (magnitude ? 'magnitude' : (rate ? 'event-rate' : 'unclear'));
    const stopVals = best.model === 'relative' ? decodeAll(readingsOf(phases, 'stop')) : [];
    return {
      ok: accepted,
      accepted,
      model: best.model,
      encoding: best.encoding,
      positionRange: best.model === 'absolute' ? range : null,
      inverted: best.inverted,
      deadZone: best.model === 'relative' ? best.deadZone : 0,
      confidence: round(confidence, 3),
      margin: round(margin, 3),
      message: accepted ? 'The captured motion matches this decoder' : 'Two decoders explain the movement about equally well — repeat the spins',
      eventRates: { slow: slowRate, fast: fastRate },
      meanSteps: { slow: slowStep, fast: fastStep },
      speedCarrier,
      stopMovement: stopVals.length ? mean(stopVals.map(Math.abs)) : 0,
      candidates: ranked.map((c) => ({ model: c.model, encoding: c.encoding, score: round(c.score, 4), inverted: c.inverted, parts: c.parts })),
    };
  }

  // Twice the 95th-percentile gap between readings of the slow phases,
  // bounded: the live runtime releases a scratch after this much silence.
  function idleReleaseFrom(phases) {
    const gaps = [];
    for (const name of ['slowFwd', 'slowBack']) {
      const r = readingsOf(phases, name);
      for (let i = 1; i < r.length; i++) {
        const g = r[i].t - r[i - 1].t;
        if (g >= 1 && g <= 1999) gaps.push(g);
      }
    }
    if (gaps.length < 8) return null;
    gaps.sort((a, b) => a - b);
    const p95 = gaps[Math.min(gaps.length - 1, Math.ceil(gaps.length * 0.95) - 1)];
    return Math.round(clamp(2 * p95, 20, 1000));
  }

  function numericConfidence(spread, guided) {
    const g = finite(guided) ? clamp01(guided) : 1;
    return round(clamp01(1 - (finite(spread) ? spread : 0) / 16) * g, 2);
  }

  // ---- the session ---------------------------------------------------------------------------

  function createSession(options) {
    const o = isObject(options) ? options : {};
    const fresh = () => ({
      deck: Number.isInteger(o.deck) && o.deck > 0 ? o.deck : 1,
      profileId: o.profileId || null,
      profileSource: o.profileSource || null,
      control: null,
      encoding: null,
      proposedEncoding: null,
      observed: new Map(),
      phases: {},
      phase: null,
      autoResult: null,
      inverted: false,
      deadZone: 0,
      positionRange: null,
      directions: {},
      samples: [],
      measuring: null,
      touch: null,
      touchProbe: null,
      step: 'identify',
    });
    let st = fresh();

    function observe(msg) {
      if (!isObject(msg) || typeof msg.type !== 'string') return null;
      const t = finite(msg.ts) ? msg.ts : (finite(msg.timeStamp) ? msg.timeStamp : nowMs());
      const type = controlType(msg.type);
      if (st.touchProbe && type === 'note') {
        const p = st.touchProbe;
        if (!p.press && msg.type === 'note' && msg.value > 0) p.press = { type: 'note', channel: msg.channel || 0, number: msg.number || 0, onValue: msg.value };
        else if (p.press && sameInput(p.press, msg) && (msg.type === 'note_off' || !(msg.value > 0))) p.release = { offValue: msg.value || 0 };
      }
      if (type === 'note') return null;
      const key = type + ':' + (msg.channel || 0) + ':' + (msg.number || 0);
      let c = st.observed.get(key);
      if (!c) { c = { type, channel: msg.channel || 0, number: msg.number || 0, count: 0, values: [] }; st.observed.set(key, c); }
      c.count++;
      if (c.values.length < 64) c.values.push(msg.value);
      if (!st.control || !sameInput(st.control, msg)) return null;
      if (st.phase) st.phase.readings.push({ value: msg.value, t });
      if (st.measuring && st.encoding) {
        let d = decode(st.encoding, msg.value);
        if (st.inverted) d = -d;
        if (d !== 0) {
          const m = st.measuring;
          if (m.lastSign && Math.sign(d) !== m.lastSign) m.reversals++;
          m.lastSign = Math.sign(d);
          m.ticks += d;
          m.frames++;
          m.steps.push(Math.abs(d));
          m.values.push(msg.value);
          const forward = (d > 0) === (m.direction === 'cw');
          if (forward) m.forwardTravel += Math.abs(d); else m.backwardTravel += Math.abs(d);
        }
        return { decoded: d };
      }
      return null;
    }

    function identifyCandidates() {
      const out = [];
      for (const c of st.observed.values()) {
        if (c.count < 4) continue;
        const distinct = new Set(c.values).size;
        const relativeLooking = distinct <= Math.max(6, c.values.length / 2);
        out.push({ type: c.type, channel: c.channel, number: c.number, count: c.count, values: c.values.slice(), relativeLooking, proposal: proposeEncoding(c.values) });
      }
      return out.sort((a, b) => (b.relativeLooking - a.relativeLooking) || (b.count - a.count));
    }

    function confirmRotation(candidate) {
      if (!isObject(candidate) || typeof candidate.type !== 'string') return { ok: false, error: 'No rotation control selected' };
      st.control = inputOf(candidate);
      const seen = st.observed.get(st.control.type + ':' + st.control.channel + ':' + st.control.number);
      st.proposedEncoding = proposeEncoding(seen ? seen.values : candidate.values || []);
      st.step = 'direction';
      return { ok: true, control: { ...st.control }, proposal: st.proposedEncoding };
    }

    function recordDirection(direction, values) {
      if (direction !== 'cw' && direction !== 'ccw') return { ok: false, error: 'Direction must be cw or ccw' };
      st.directions[direction] = (values || []).filter(finite);
      return { ok: true };
    }
    function verifyDirections() {
      const cw = st.directions.cw || [];
      const ccw = st.directions.ccw || [];
      const best = bestEncodingFor(cw.concat(ccw));
      const enc = st.encoding || best.encoding;
      const sum = (a) => a.reduce((s, v) => s + decode(enc, v), 0);
      const cwSum = sum(cw);
      const ccwSum = sum(ccw);
      const ok = cw.length > 0 && ccw.length > 0 && Math.sign(cwSum) !== 0 && Math.sign(cwSum) === -Math.sign(ccwSum);
      if (ok) st.inverted = cwSum < 0;
      st.step = 'encoding';
      return { ok, encoding: enc, inverted: st.inverted, best };
    }

    function confirmEncoding(encoding) {
      if (!ENCODINGS.includes(encoding)) return { ok: false, error: 'Unknown encoding' };
      st.encoding = encoding;
      st.positionRange = null;
      st.step = 'revolutions';
      return { ok: true, encoding };
    }

    function beginAutoPhase(phase) {
      if (!AUTO_PHASES.includes(phase)) return { ok: false, error: 'Unknown phase' };
      st.phase = { name: phase, readings: [] };
      return { ok: true, phase };
    }
    function endAutoPhase() {
      const p = st.phase;
      if (!p) return { ok: false, error: 'No phase running' };
      st.phase = null;
      if (MOVING_PHASES.includes(p.name) && p.readings.length < 4) {
        return { ok: false, phase: p.name, count: p.readings.length, error: 'Only ' + p.readings.length + ' readings arrived — turn the platter a little more' };
      }
      st.phases[p.name] = p.readings;
      return { ok: true, phase: p.name, count: p.readings.length };
    }
    function autoResult(opts) {
      st.autoResult = analyzeJogPhases(st.phases, opts);
      return st.autoResult;
    }
    function applyAutoResult() {
      const r = st.autoResult;
      if (!r || !r.accepted) return { ok: false, error: 'Calibration uncertain — please repeat the platter movement.' };
      if (r.model === 'relative') { st.encoding = r.encoding; st.positionRange = null; } else { st.positionRange = r.positionRange; st.encoding = null; }
      st.inverted = !!r.inverted;
      st.deadZone = r.deadZone || 0;
      st.step = 'revolutions';
      return { ok: true, encoding: st.encoding, positionRange: st.positionRange, inverted: st.inverted };
    }

    function beginRevolution(direction, turns) {
      if (!st.control || !st.encoding) return { ok: false, error: 'Confirm the rotation control and encoding first' };
      if (direction !== 'cw' && direction !== 'ccw') return { ok: false, error: 'Direction must be cw or ccw' };
      if (!Number.isInteger(turns) || turns < 1) return { ok: false, error: 'Turns must be a whole number of at least 1' };
      st.measuring = { direction, turns, ticks: 0, frames: 0, reversals: 0, lastSign: 0, forwardTravel: 0, backwardTravel: 0, steps: [], values: [] };
      return { ok: true };
    }
    function endRevolution() {
      const m = st.measuring;
      if (!m) return { ok: false, error: 'No measurement running' };
      st.measuring = null;
      const base = { direction: m.direction, turns: m.turns, rawTicks: m.ticks, frames: m.frames };
      if (m.ticks === 0) return { ok: false, ...base, error: 'No rotation detected — nothing was counted' };
      const abs = Math.abs(m.ticks);
      const perTurn = abs / m.turns;
      if (abs > thresholds.maxTicks) return { ok: false, ...base, error: 'Implausible tick count — check the mapping' };
      const step = mean(m.steps);
      if (step > thresholds.plausibleTick) {
        const best = bestEncodingFor(m.values);
        const other = best.encoding !== st.encoding && best.scores[best.encoding].meanStep <= thresholds.plausibleTick ? best.encoding : null;
        return { ok: false, ...base, decodingProblem: true, suggestedEncoding: other,
          error: 'Each step decoded to about ' + Math.round(step) + ' ticks. A real jog step is a few ticks, so this is a decoding problem, not your rotation.',
          advice: other ? 'These readings look like ' + other + ', not ' + st.encoding + ' — go back and choose ' + other + '.' : 'Go back and try the other encoding.' };
      }
      if (perTurn < thresholds.minTicksPerTurn) return { ok: false, ...base, error: 'Only ' + abs + ' ticks counted across ' + m.turns + ' turn(s) — that is not a full revolution' };
      if (m.forwardTravel > 0 && m.backwardTravel > thresholds.maxBacktrack * m.forwardTravel) {
        const pct = Math.round(m.backwardTravel / (m.forwardTravel + m.backwardTravel) * 100);
        return { ok: false, ...base, error: pct + '% of the movement went backwards (' + m.reversals + ' reversals) — rotate one way only' };
      }
      if ((m.ticks > 0) !== (m.direction === 'cw')) return { ok: false, ...base, error: 'Rotation decoded in the wrong direction for a ' + m.direction + ' turn' };
      const sample = { direction: m.direction, ticksPerTurn: perTurn, rawTicks: m.ticks, revolutions: m.turns, frames: m.frames };
      st.samples.push(sample);
      return { ok: true, ...base, ticksPerTurn: perTurn, sample };
    }

    function beginTouchProbe() { st.touchProbe = { press: null, release: null }; st.step = 'touch'; return { ok: true }; }
    function endTouchProbe() {
      const p = st.touchProbe;
      st.touchProbe = null;
      if (!p || !p.press) { st.touch = null; return { ok: false, touch: null, error: 'No touch signal observed — platter is not touch sensitive' }; }
      if (!p.release) return { ok: false, touch: null, error: 'Touch detected but no release — cannot verify the off state' };
      st.touch = { ...p.press, offValue: p.release.offValue };
      return { ok: true, touch: { ...st.touch } };
    }

    function result() { return resultOf(st.samples); }

    function toMappingPatch() {
      const r = result();
      if (!r.ok || !st.control) return null;
      const deck = st.deck;
      const reversed = st.inverted;
      const jog = { id: 'd' + deck + '-jog-calibrated', action: 'deck.jog', type: st.control.type, channel: st.control.channel, number: st.control.number,
        deck, control: 'jog', relative: true, relativeEncoding: st.encoding, ticksPerRevolution: r.ticksPerRevolution };
      if (reversed) jog.scale = -1;
      const mappings = [jog];
      if (st.touch) {
        mappings.push({ id: 'd' + deck + '-jog-touch-calibrated', action: 'deck.scratch', type: 'note', channel: st.touch.channel, number: st.touch.number,
          deck, control: 'scratch_touch', onValue: st.touch.onValue, offValue: st.touch.offValue });
      }
      const fr = r.forwardReverse;
      return { mappings, calibration: { calibrationVersion: CALIBRATION_VERSION, deck, ticksPerRevolution: r.ticksPerRevolution, encoding: st.encoding,
        direction: reversed ? 'reversed' : 'normal',
        forwardReverse: { forward: fr.forward, backward: fr.reverse, deltaPct: fr.deltaPct, consistent: fr.consistent, maxDeltaPct: thresholds.directionAgreementPct },
        confidence: r.confidence, spreadPct: r.spreadPct, samples: r.samples, measuredAt: new Date().toISOString(), method: 'midi-learn-jog-calibration' } };
    }

    function reset() { st = fresh(); return true; }
    function clearSamples() { st.samples = []; st.measuring = null; }

    return {
      get state() { return st; },
      observe, identifyCandidates, confirmRotation, recordDirection, verifyDirections, confirmEncoding,
      beginRevolution, endRevolution, beginTouchProbe, endTouchProbe, beginAutoPhase, endAutoPhase, autoResult, applyAutoResult,
      result, toMappingPatch, reset, clearSamples, supportedEncodings,
    };
  }

  // Samples: [{direction, ticksPerTurn}].
  function resultOf(samples) {
    const list = (samples || []).filter((s) => isObject(s) && finite(s.ticksPerTurn));
    const all = list.map((s) => s.ticksPerTurn);
    const cw = list.filter((s) => s.direction === 'cw').map((s) => s.ticksPerTurn);
    const ccw = list.filter((s) => s.direction === 'ccw').map((s) => s.ticksPerTurn);
    const avg = mean(all);
    const spread = round(spreadPct(all), 2);
    const fr = forwardReverse(cw, ccw);
    let confidence;
    let message;
    if (cw.length < thresholds.minCw || ccw.length < thresholds.minCcw) {
      confidence = 'low';
      message = 'Need at least 2 clockwise and 1 counter-clockwise revolutions (have ' + cw.length + ' / ' + ccw.length + ')';
    } else if (spread <= thresholds.highSpreadPct) {
      confidence = 'high'; message = 'Measurements consistent';
    } else if (spread <= thresholds.mediumSpreadPct) {
      confidence = 'medium'; message = 'Small variation detected; physical verification recommended';
    } else {
      confidence = 'low'; message = 'Measurements inconsistent — not saved as position-authoritative';
    }
    const hardwareReview = fr.hardwareReview;
    if (hardwareReview && confidence !== 'low') {
      message = 'Hardware Review Required: forward ' + fr.forward + ' and reverse ' + fr.reverse + ' ticks/rev differ by ' + fr.deltaPct
        + '% (more than 5%). Not saved — one value would make one direction move further than the hand.';
    }
    const ok = confidence !== 'low' && !hardwareReview;
    return { ok, confidence, message, samples: list.length, meanTicks: round(avg, 1), min: all.length ? Math.min(...all) : null, max: all.length ? Math.max(...all) : null,
      spreadPct: spread, ticksPerRevolution: confidence === 'low' || hardwareReview ? null : Math.round(avg), hardwareReview, forwardReverse: fr };
  }

  // Told apart only to check the wheel: a pooled mean of an asymmetric
  // wheel would make one direction travel further than the hand, so the
  // per-direction values never scale either direction.
  function forwardReverse(cw, ccw) {
    const f = cw.length ? round(mean(cw), 1) : null;
    const r = ccw.length ? round(mean(ccw), 1) : null;
    const deltaPct = f !== null && r !== null && f + r ? round(Math.abs(f - r) / ((f + r) / 2) * 100, 2) : null;
    const hardwareReview = deltaPct !== null && deltaPct > thresholds.directionAgreementPct;
    return { forward: f, reverse: r, forwardSamples: cw.length, reverseSamples: ccw.length,
      forwardSpreadPct: round(spreadPct(cw), 2), reverseSpreadPct: round(spreadPct(ccw), 2),
      deltaPct, consistent: deltaPct !== null && !hardwareReview, hardwareReview };
  }

  // ---- user profiles -------------------------------------------------------------------------

  const profileIdOf = (p) => (isObject(p) ? p.id || p.profileId || null : null);
  function saveTargetFor(profile) {
    if (!isObject(profile)) return null;
    const id = profileIdOf(profile);
    if (String(profile.source || '').toLowerCase() === 'official' || String(profile.listTier || '').toLowerCase() === 'official') {
      const copyId = id + '-calibrated';
      const copy = JSON.parse(JSON.stringify(profile));
      copy.id = copyId;
      if (copy.profileId !== undefined) copy.profileId = copyId;
      copy.source = 'user';
      copy.listTier = 'midi_learn';
      copy.compatibility = 'midi_learn_required';
      copy.reviewStatus = 'draft';
      copy.displayName = (profile.displayName || profile.name || id) + ' (calibrated)';
      if (copy.name !== undefined) copy.name = copy.displayName;
      copy.basedOn = id;
      return { profile: copy, copied: true, message: 'Saved as user profile "' + copyId + '" (draft, pending review).' };
    }
    return { profile, copied: false, message: 'Saved to ' + id + '.' };
  }

  const sameMessage = (a, b) => sameInput({ type: a.type || 'cc', channel: a.channel, number: a.number }, { type: b.type || 'cc', channel: b.channel, number: b.number });
  const rowDeck = (r) => (typeof r.deck === 'number' ? r.deck : Number(String(r.deck || '').replace(/^deck/, '')) || 1);

  // Replaces only rows of the same action, deck and physical message: a deck
  // may have several jog controls, and the measured one alone changes.
  function applyCalibration(profile, patch) {
    if (!isObject(profile) || !isObject(patch) || !Array.isArray(patch.mappings)) return profile;
    const rows = Array.isArray(profile.mappings) ? profile.mappings.slice() : [];
    let jogRole = null;
    for (const next of patch.mappings) {
      const i = rows.findIndex((r) => isObject(r) && r.action === next.action && rowDeck(r) === rowDeck(next) && sameMessage(r, next));
      const row = { ...next };
      if (i >= 0) {
        const old = rows[i];
        for (const k of ['jogRole', 'sensitivity', 'motorized']) if (old[k] !== undefined) row[k] = old[k];
        if (next.action === 'deck.jog' && old.jogRole) jogRole = old.jogRole;
        rows[i] = row;
      } else {
        rows.push(row);
      }
    }
    const out = { ...profile, mappings: rows };
    if (isObject(patch.calibration)) {
      const deck = patch.calibration.deck || 1;
      out.jogCalibration = { ...(isObject(profile.jogCalibration) ? profile.jogCalibration : {}), [deck]: { ...patch.calibration, jogRole } };
    }
    return out;
  }

  function removeCalibration(profile, deck) {
    if (!isObject(profile)) return profile;
    const d = deck || 1;
    const mappings = (Array.isArray(profile.mappings) ? profile.mappings : []).map((r) => {
      if (!isObject(r) || rowDeck(r) !== d || !(r.action === 'deck.jog' || r.control === 'jog') || r.ticksPerRevolution === undefined) return r;
      const { ticksPerRevolution, ...rest } = r;
      return rest;
    });
    const out = { ...profile, mappings };
    if (isObject(profile.jogCalibration)) { out.jogCalibration = { ...profile.jogCalibration }; delete out.jogCalibration[d]; }
    return out;
  }

  // ---- personal overrides of packaged controllers ----------------------------------------------

  const controlsOf = (definition) => (isObject(definition) && isObject(definition.controls) ? definition.controls : {});

  // The definition's jog control on this input; the wizard's deck wins when
  // several share it.
  function findDefinitionControl(definition, input, deck) {
    const hits = Object.entries(controlsOf(definition)).filter(([, c]) => isObject(c) && c.kind === 'jog' && sameInput(c.input, input));
    if (!hits.length) return null;
    const own = hits.find(([, c]) => deck === undefined || deck === null || c.deck === deck) || (deck === undefined || deck === null ? hits[0] : null);
    return own ? { name: own[0], control: own[1] } : null;
  }
  function isTouchControl(name, c) { return isObject(c) && (c.kind === 'touch' || /JOG_TOUCH|PLATTER_TOUCH/.test(name)); }
  function findTouchControl(definition, input) {
    if (!isObject(input)) return null;
    const hit = Object.entries(controlsOf(definition)).find(([name, c]) => isTouchControl(name, c) && sameInput(c.input, input));
    return hit ? { name: hit[0], control: hit[1] } : null;
  }

  function platformOf(userAgent) {
    const ua = String(userAgent || (root.navigator && root.navigator.userAgent) || '');
    if (/windows/i.test(ua)) return 'windows';
    if (/android/i.test(ua)) return 'android';
    if (/iphone|ipad|ipod/i.test(ua)) return 'ios';
    if (/cros/i.test(ua)) return 'chromeos';
    if (/mac os|macintosh/i.test(ua)) return 'macos';
    if (/linux/i.test(ua)) return 'linux';
    return 'other';
  }

  const num = (v, lo, hi, digits) => (finite(v) && v >= lo && v <= hi ? (digits === undefined ? v : round(v, digits)) : undefined);
  function sanitizeInput(i) {
    if (!isObject(i) || typeof i.type !== 'string') return null;
    const type = controlType(i.type);
    if (!['cc', 'note', 'pitchbend'].includes(type)) return null;
    if (!Number.isInteger(i.channel) || i.channel < 0 || i.channel > 15) return null;
    const number = type === 'pitchbend' ? 0 : i.number;
    if (!Number.isInteger(number) || number < 0 || number > 127) return null;
    return { type, channel: i.channel, number };
  }
  function sanitizeEntry(e) {
    if (!isObject(e)) return null;
    const input = sanitizeInput(e.input);
    const tpr = num(e.ticksPerRevolution, 1, 1000000, 1);
    if (!input || tpr === undefined) return null;
    const out = { input, ticksPerRevolution: tpr, encoding: ENCODINGS.includes(e.encoding) ? e.encoding : null,
      direction: e.direction === 'reversed' ? 'reversed' : 'normal' };
    if (isObject(e.touch) && typeof e.touch.control === 'string' && CONTROL_NAME_RE.test(e.touch.control)) out.touch = { control: e.touch.control };
    const put = (k, v) => { if (v !== undefined) out[k] = v; };
    put('idleReleaseMs', num(e.idleReleaseMs, 0, 60000));
    put('eventRateHz', num(e.eventRateHz, 0, 100000));
    put('jitterPct', num(e.jitterPct, 0, 1000));
    put('confidence', num(e.confidence, 0, 1));
    put('samples', Number.isInteger(e.samples) ? num(e.samples, 0, 10000) : undefined);
    if (typeof e.firmware === 'string' && e.firmware.length <= 40) out.firmware = e.firmware;
    if (typeof e.platform === 'string' && /^[a-z-]{1,24}$/.test(e.platform)) out.platform = e.platform;
    if (typeof e.measuredAt === 'string' && !Number.isNaN(Date.parse(e.measuredAt))) out.measuredAt = e.measuredAt;
    out.method = typeof e.method === 'string' && e.method && e.method.length <= 40 ? e.method : 'guided';
    return out;
  }
  // Unknown keys are dropped, and entries without an input or a valid
  // resolution; anything over 64 KB as JSON is none at all.
  function sanitizeOverride(o) {
    if (!isObject(o) || typeof o.packageId !== 'string' || !PACKAGE_ID_RE.test(o.packageId)) return null;
    const out = { packageId: o.packageId, deviceDefinitionVersion: typeof o.deviceDefinitionVersion === 'string' ? o.deviceDefinitionVersion : null,
      mappingVersion: typeof o.mappingVersion === 'string' && MAPPING_VERSION_RE.test(o.mappingVersion) ? o.mappingVersion : null,
      calibrationVersion: Number.isInteger(o.calibrationVersion) ? o.calibrationVersion : CALIBRATION_VERSION, controls: {} };
    let n = 0;
    for (const [name, entry] of Object.entries(isObject(o.controls) ? o.controls : {})) {
      if (n >= MAX_CONTROLS || !CONTROL_NAME_RE.test(name) || name === '__proto__' || name === 'constructor' || name === 'prototype') continue;
      const e = sanitizeEntry(entry);
      if (e) { out.controls[name] = e; n++; }
    }
    return JSON.stringify(out).length <= MAX_OVERRIDE_BYTES ? out : null;
  }

  // The checks the web service runs.
  function validateOverride(o, definition) {
    const errors = [];
    if (!isObject(o)) return { ok: false, errors: ['override is not an object'] };
    if (typeof o.packageId !== 'string' || !PACKAGE_ID_RE.test(o.packageId)) errors.push('invalid package id');
    if (typeof o.deviceDefinitionVersion !== 'string' || !o.deviceDefinitionVersion) errors.push('missing definition version');
    const controls = controlsOf(definition);
    for (const [name, e] of Object.entries(isObject(o.controls) ? o.controls : {})) {
      const c = Object.prototype.hasOwnProperty.call(controls, name) ? controls[name] : null;
      if (!c) { errors.push(name + ': not in the definition'); continue; }
      if (c.kind !== 'jog') errors.push(name + ': not a jog control');
      else if (!isObject(e) || !sameInput(c.input, e.input)) errors.push(name + ': input differs from the definition');
      if (isObject(e) && isObject(e.touch) && !Object.prototype.hasOwnProperty.call(controls, e.touch.control)) errors.push(name + ': touch control ' + e.touch.control + ' not in the definition');
    }
    if (JSON.stringify(o).length > MAX_OVERRIDE_BYTES) errors.push('override larger than 64 KB');
    return { ok: errors.length === 0, errors };
  }

  // input: {session, packageId, definition, versions {definition, mapping}, firmware, userAgent, now}.
  function buildOverride(input) {
    const o = isObject(input) ? input : {};
    const session = o.session;
    const st = session && session.state;
    const r = session ? session.result() : null;
    if (!r || !r.ok) return { ok: false, error: 'The calibration is not reliable enough to save.' };
    if (!st.encoding || st.positionRange) return { ok: false, error: 'Only a relative jog wheel can be saved as a personal calibration.' };
    const pkg = o.packageId;
    if (typeof pkg !== 'string' || !PACKAGE_ID_RE.test(pkg) || !isObject(o.definition)) return { ok: false, error: 'This controller has no Vantz Tolve package.' };
    const found = findDefinitionControl(o.definition, st.control, st.deck) || findDefinitionControl(o.definition, st.control);
    if (!found) {
      return { ok: false, error: 'The wheel you turned does not send one of this controller\'s jog messages. Turn the jog wheel itself, or use MIDI Learn → Set Up Jog Wheel.' };
    }
    const versions = isObject(o.versions) ? o.versions : {};
    const guided = st.autoResult && finite(st.autoResult.confidence) ? st.autoResult.confidence : 1;
    const touch = findTouchControl(o.definition, st.touch);
    const rates = st.autoResult && st.autoResult.eventRates ? [st.autoResult.eventRates.slow, st.autoResult.eventRates.fast].filter(finite) : [];
    const entry = {
      input: { ...found.control.input, type: controlType(found.control.input.type) },
      ticksPerRevolution: round(r.meanTicks, 1),
      encoding: st.encoding,
      direction: st.inverted ? 'reversed' : 'normal',
      idleReleaseMs: idleReleaseFrom(st.phases),
      eventRateHz: rates.length ? round(Math.max(...rates), 1) : undefined,
      jitterPct: r.spreadPct,
      confidence: numericConfidence(r.spreadPct, guided),
      samples: r.samples,
      firmware: typeof o.firmware === 'string' ? o.firmware.slice(0, 40) : undefined,
      platform: platformOf(o.userAgent),
      measuredAt: new Date(finite(o.now) ? o.now : Date.now()).toISOString(),
      method: 'guided',
    };
    if (touch) entry.touch = { control: touch.name };
    if (entry.idleReleaseMs === null) delete entry.idleReleaseMs;
    const raw = { packageId: pkg, deviceDefinitionVersion: versions.definition || o.definition.version || null,
      mappingVersion: versions.mapping || null, calibrationVersion: CALIBRATION_VERSION, controls: { [found.name]: entry } };
    const override = sanitizeOverride(raw);
    const check = validateOverride(override, o.definition);
    if (!override || !check.ok) return { ok: false, error: 'The calibration could not be checked against the definition (' + (check.errors[0] || 'invalid override') + ').' };
    return { ok: true, override, controlName: found.name, label: found.control.label || found.name };
  }

  // Controls from another package or another major definition version are
  // dropped; the new control replaces the old one of the same name.
  function mergeOverride(existing, next) {
    const n = sanitizeOverride(next);
    if (!n) return null;
    const e = sanitizeOverride(existing);
    const keep = e && e.packageId === n.packageId && majorOf(e.deviceDefinitionVersion) === majorOf(n.deviceDefinitionVersion) ? e.controls : {};
    return { ...n, controls: { ...keep, ...n.controls } };
  }
  function removeOverrideControl(override, name) {
    const o = sanitizeOverride(override);
    if (!o) return null;
    delete o.controls[name];
    return o;
  }

  const overrideStorageKey = (packageId) => STORAGE_PREFIX + packageId;
  function storage() { try { return root.localStorage || null; } catch (_) { return null; } }
  function getStoredOverride(packageId) {
    const ls = storage();
    if (!ls || typeof packageId !== 'string') return null;
    try { return sanitizeOverride(JSON.parse(ls.getItem(overrideStorageKey(packageId)) || 'null')); } catch (_) { return null; }
  }
  function storeLocal(override) {
    const ls = storage();
    if (!ls) throw new Error('local storage is not available');
    ls.setItem(overrideStorageKey(override.packageId), JSON.stringify(override));
  }
  const fetchOf = (opts) => (isObject(opts) && typeof opts.fetch === 'function' ? opts.fetch : (typeof root.fetch === 'function' ? root.fetch.bind(root) : null));
  const errorText = async (res) => { try { const b = await res.json(); return String((b && b.error) || 'HTTP ' + res.status).slice(0, 160); } catch (_) { return 'HTTP ' + res.status; } };

  // The account copy when signed in (it refreshes the local one), else the
  // local copy.
  async function fetchOverride(packageId, opts) {
    const f = fetchOf(opts);
    if (f && typeof packageId === 'string' && PACKAGE_ID_RE.test(packageId)) {
      try {
        const res = await f(OVERRIDE_URL + encodeURIComponent(packageId), { credentials: 'same-origin' });
        if (res.status === 404) return null;
        if (res.ok) {
          const body = await res.json();
          const o = sanitizeOverride(isObject(body) ? (body.override || body.calibration || body) : null);
          if (o) { try { storeLocal(o); } catch (_) { /* the account copy still answers */ } }
          return o;
        }
      } catch (_) { /* offline: the local copy */ }
    }
    return getStoredOverride(packageId);
  }

  // Local first, then the account. Answers {ok, local, account, message}.
  async function saveOverride(override, opts) {
    const o = sanitizeOverride(override);
    const label = isObject(opts) && opts.label ? opts.label : 'this jog wheel';
    if (!o) return { ok: false, error: 'Could not save the calibration on this device (invalid calibration)' };
    try { storeLocal(o); } catch (e) { return { ok: false, error: 'Could not save the calibration on this device (' + ((e && e.message) || e) + ')' }; }
    const f = fetchOf(opts);
    let account = 'failed';
    let error = null;
    if (f) {
      try {
        const res = await f(OVERRIDE_URL + encodeURIComponent(o.packageId), { method: 'PUT', credentials: 'same-origin',
          headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(o) });
        if (res.ok) account = 'saved'; else if (res.status === 401) account = 'signed-out'; else error = await errorText(res);
      } catch (e) { error = String((e && e.message) || e).slice(0, 160); }
    }
    const tail = account === 'saved' ? ' on your account and this device.'
      : (account === 'signed-out' ? ' on this device. Sign in to keep it on your account.' : ' on this device. Your account copy will be updated next time.');
    return { ok: true, override: o, local: true, account, accountError: error, message: 'Saved for ' + label + tail };
  }

  async function removeOverride(packageId, opts) {
    const ls = storage();
    try { if (ls) ls.removeItem(overrideStorageKey(packageId)); } catch (_) { /* nothing kept locally */ }
    const f = fetchOf(opts);
    let account = false;
    if (f) {
      try {
        const res = await f(OVERRIDE_URL + encodeURIComponent(packageId), { method: 'DELETE', credentials: 'same-origin' });
        account = res.ok || res.status === 404;
      } catch (_) { account = false; }
    }
    return { ok: true, account, message: account ? 'Removed from your account and this device.' : 'Removed from this device.' };
  }

  // ---- laying an override over compiled rows (pure; the live runtime's) ----------------------

  const JOG_CONTROL_WORDS = new Set(['jog', 'platter']);

  function majorOf(version) {
    const m = /^\s*(\d+)/.exec(version == null ? '' : String(version));
    return m ? Number(m[1]) : null;
  }

  function inputKey(input) {
    if (!input || typeof input !== 'object') return null;
    const type = String(input.type || '');
    const number = type === 'pitchbend' ? 0 : Number(input.number) || 0;
    return type + ':' + (Number(input.channel) || 0) + ':' + number;
  }

  const isJogRow = (row) => row && typeof row === 'object'
    && (row.action === 'deck.jog' || JOG_CONTROL_WORDS.has(row.control));

  // Pure: answers new rows (the given ones are never changed), the names of
  // the controls applied and the ones skipped with why.
  function applyOverrideToRows(rows, override, context) {
    const ctx = context && typeof context === 'object' ? context : {};
    const definition = ctx.definition && typeof ctx.definition === 'object' ? ctx.definition : {};
    const versions = ctx.versions && typeof ctx.versions === 'object' ? ctx.versions : {};
    const out = (Array.isArray(rows) ? rows : []).map((r) => (r && typeof r === 'object' ? { ...r } : r));
    const applied = [];
    const skipped = [];
    const controls = override && typeof override === 'object' && override.controls && typeof override.controls === 'object'
      ? override.controls : {};
    const names = Object.keys(controls);

    const packageId = ctx.packageId || definition.id || null;
    const currentMajor = majorOf(versions.definition != null ? versions.definition : definition.version);
    const compatible = override && typeof override === 'object'
      && (!override.packageId || !packageId || override.packageId === packageId)
      && majorOf(override.deviceDefinitionVersion) === currentMajor && currentMajor !== null;
    if (!compatible) {
      return { rows: out, applied, skipped: names.map((control) => ({ control, reason: 'incompatible_definition' })) };
    }

    const factory = definition.controls && typeof definition.controls === 'object' ? definition.controls : {};
    for (const name of names) {
      const entry = controls[name];
      const control = Object.prototype.hasOwnProperty.call(factory, name) ? factory[name] : null;
      const key = entry && inputKey(entry.input);
      if (!control || control.kind !== 'jog' || !key || inputKey(control.input) !== key) {
        skipped.push({ control: name, reason: 'input_changed' });
        continue;
      }
      const reversed = entry.direction === 'reversed';
      let hit = false;
      for (let i = 0; i < out.length; i += 1) {
        const row = out[i];
        if (!isJogRow(row) || inputKey(row) !== key) continue;
        hit = true;
        const next = { ...row, ticksPerRevolution: entry.ticksPerRevolution };
        if (row.positionRange == null) {
          if (entry.encoding) next.relativeEncoding = entry.encoding;
          const size = Math.abs(Number(row.scale)) || 1;
          next.scale = reversed ? -size : size;
        }
        out[i] = next;
      }
      if (hit) applied.push(name);
      else skipped.push({ control: name, reason: 'not_mapped' });
    }
    return { rows: out, applied, skipped };
  }

  const api = {
    createSession, supportedEncodings, proposeEncoding, bestEncodingFor, analyzeJogPhases, RELATIVE_DECODERS, AUTO_PHASES, AUTO_MIN_CONFIDENCE,
    CALIBRATION_VERSION, saveTargetFor, applyCalibration, removeCalibration, buildOverride, mergeOverride, removeOverrideControl,
    sanitizeOverride, validateOverride, findDefinitionControl, findTouchControl, idleReleaseFrom, numericConfidence, getStoredOverride,
    fetchOverride, saveOverride, removeOverride, overrideStorageKey, OVERRIDE_URL, thresholds, resultOf, platformOf, applyOverrideToRows,
  };
  // Not frozen: the desktop bridge wraps createSession to amend every patch.
  root.VantzJogCalibration = api;
})(typeof window !== 'undefined' ? window : globalThis);
