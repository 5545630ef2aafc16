// Raw MIDI bytes to named control events, from a controller's device
// definition alone. It runs in the MIDI callback for every message, so a
// decode is one integer lookup and one allocation (the event): no string
// work, no JSON, and no byte sequence can make it throw.
(function (root) {
  'use strict';
  const NAME_RE = /^[A-Z0-9_]+(\.[A-Z0-9_]+)?$/;
  const KINDS = Object.freeze(['button', 'pad', 'knob', 'fader', 'encoder', 'jog', 'touch', 'switch']);
  const SWITCH_KINDS = Object.freeze(['button', 'pad', 'touch', 'switch']);
  const MAX_CONTROLS = 2048;
  const TYPE_NAMES = ['note', 'cc', 'pitchbend'];
  const TYPE_CODES = { note: 0, cc: 1, pitchbend: 2 };
  const ROLE_MAIN = 0;
  const ROLE_LSB = 1;
  const ROLE_DECREMENT = 2;
  const EMPTY = Object.freeze([]);

  const own = (obj, key) => Object.prototype.hasOwnProperty.call(obj, key);
  const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

  // Relative encodings, by every name the catalogue uses for them.
  const OFFSET = 0;
  const TWOS = 1;
  const SIGNED_BIT = 2;
  const INCDEC = 3;
  const AUTO = 4;
  const ENCODINGS = {
    offset64: OFFSET, binary_offset: OFFSET, offset: OFFSET,
    twos: TWOS, signed: TWOS, '2s': TWOS,
    signedbit: SIGNED_BIT, sign_magnitude: SIGNED_BIT,
    incdec: INCDEC,
    auto: AUTO,
  };
  function encodingCode(encoding) {
    const name = typeof encoding === 'string' ? encoding.toLowerCase() : 'auto';
    return own(ENCODINGS, name) ? ENCODINGS[name] : AUTO;
  }
  function deltaFor(code, value) {
    const v = value & 127;
    switch (code) {
      case OFFSET: return v - 64;
      case TWOS: return v === 64 ? 0 : (v > 64 ? v - 128 : v);
      case SIGNED_BIT: { const m = v & 63; return (v & 64) && m ? -m : m; }
      case INCDEC: return v === 0 || v === 64 ? 0 : (v < 64 ? 1 : -1);
      default:
        // Small ticks either side of 64, or either side of 0 in two's complement.
        if (v >= 57 && v <= 71) return v - 64;
        if (v >= 1 && v <= 15) return v;
        if (v >= 113) return v - 128;
        return v - 64;
    }
  }
  function relativeDelta(value, encoding) { return deltaFor(encodingCode(encoding), value); }

  function parseInput(input) {
    if (!isObject(input) || typeof input.type !== 'string') return null;
    const type = input.type.toLowerCase();
    if (!own(TYPE_CODES, type)) return null;
    const code = TYPE_CODES[type];
    const channel = input.channel;
    if (!Number.isInteger(channel) || channel < 0 || channel > 15) return null;
    if (code === 2) return { code, channel, number: 0 };
    const number = input.number;
    if (!Number.isInteger(number) || number < 0 || number > 127) return null;
    return { code, channel, number };
  }
  const keyOf = (p) => p.code * 2048 + p.channel * 128 + p.number;
  const listed = (list, name) => Array.isArray(list) && list.indexOf(name) >= 0;
  const clamp01 = (x) => (x > 1 ? 1 : (x > 0 ? x : 0));

  function compileControl(name, c) {
    if (typeof name !== 'string' || name.length > 64 || !NAME_RE.test(name) || !isObject(c)) return { error: 'bad name or control' };
    const input = parseInput(c.input);
    if (!input) return { error: 'bad input' };
    if (KINDS.indexOf(c.kind) < 0) return { error: 'bad kind' };
    const is14 = input.code === 2 || c.bits === 14;
    const full = is14 ? 16383 : 127;
    const range = isObject(c.range) ? c.range : {};
    const min = typeof range.min === 'number' && Number.isFinite(range.min) ? range.min : 0;
    const max = typeof range.max === 'number' && Number.isFinite(range.max) ? range.max : full;
    const positionRange = typeof c.positionRange === 'number' && c.positionRange > 0 ? c.positionRange : null;
    const declared = typeof c.encoding === 'string' && c.encoding ? c.encoding : null;
    const relative = !positionRange && (c.kind === 'encoder' || c.kind === 'jog' || declared !== null);
    const encoding = declared || (c.kind === 'jog' ? 'offset64' : 'auto');
    const paired = input.code === 1 && is14 && c.msbOnly !== true ? parseInput(c.lsb) : null;
    const lsb = paired && paired.code === 1 ? paired : null;
    const decrement = encodingCode(encoding) === INCDEC ? parseInput(c.decrement) : null;
    return {
      rec: {
        name,
        def: c,
        kind: c.kind,
        deck: Number.isInteger(c.deck) && c.deck >= 1 && c.deck <= 8 ? c.deck : null,
        layer: typeof c.hardwareLayer === 'string' ? c.hardwareLayer : null,
        role: typeof c.role === 'string' ? c.role : null,
        code: input.code,
        channel: input.channel,
        number: input.number,
        is14,
        min,
        max,
        span: max - min || 1,
        relative,
        encoding: encodingCode(encoding),
        encodingName: encoding,
        declaredEncoding: declared,
        positionRange,
        jogRole: typeof c.jogRole === 'string' ? c.jogRole : null,
        motorized: c.motorized === true,
        ticksPerRevolution: typeof c.ticksPerRevolution === 'number' && c.ticksPerRevolution > 0 ? c.ticksPerRevolution : null,
        pressRelease: SWITCH_KINDS.indexOf(c.kind) >= 0,
        shared: null,
        pair: lsb ? { msb: 0, lsb: 0, msbKnown: false, lsbSeen: false, pending: false, msbT: null, raw: null } : null,
        key: keyOf(input),
        lsbKey: lsb ? keyOf(lsb) : -1,
        decKey: decrement ? keyOf(decrement) : -1,
      },
    };
  }

  function createDecoder(definition, options) {
    const opts = options || {};
    const pairWindowMs = typeof opts.pairWindowMs === 'number' && opts.pairWindowMs > 0 ? opts.pairWindowMs : 10;
    const index = new Map(); // message key -> {rec, role}
    const byName = new Map();
    const errors = [];
    const pending = []; // held MSBs, oldest first

    const controls = definition && isObject(definition.controls) ? definition.controls : {};
    for (const name of Object.keys(controls)) {
      if (byName.size >= MAX_CONTROLS) break;
      const built = compileControl(name, controls[name]);
      if (built.error) { errors.push({ control: name, error: built.error }); continue; }
      const rec = built.rec;
      const taken = index.get(rec.key);
      if (taken) {
        const first = taken.rec;
        if (taken.role === ROLE_MAIN && (listed(first.def.sharedWith, name) || listed(rec.def.sharedWith, first.name))) {
          (first.shared || (first.shared = [])).push(name);
          byName.set(name, rec);
        } else {
          errors.push({ control: name, error: 'input already used by ' + first.name });
        }
        continue;
      }
      index.set(rec.key, { rec, role: ROLE_MAIN });
      if (rec.lsbKey >= 0 && !index.has(rec.lsbKey)) index.set(rec.lsbKey, { rec, role: ROLE_LSB });
      if (rec.decKey >= 0 && !index.has(rec.decKey)) index.set(rec.decKey, { rec, role: ROLE_DECREMENT });
      byName.set(name, rec);
    }

    function controlEvent(rec, value, normalized, delta, pressed, released, msbOnly, raw, t) {
      return {
        control: rec.name,
        kind: rec.kind,
        deck: rec.deck,
        layer: rec.layer,
        type: TYPE_NAMES[rec.code],
        channel: rec.channel,
        number: rec.number,
        value,
        normalized,
        delta,
        pressed,
        released,
        positionRange: rec.positionRange,
        jogRole: rec.jogRole,
        motorized: rec.motorized,
        ticksPerRevolution: rec.ticksPerRevolution,
        msbOnly,
        shared: rec.shared,
        rec,
        raw,
        t,
      };
    }
    function unknownEvent(type, channel, number, value, raw, t) {
      return { control: null, kind: null, type, channel, number, value, raw, t };
    }

    // A 14-bit value v; from its MSB alone the position is read on the
    // 7-bit scale, so a full throw still reaches exactly 1.
    function event14(rec, v, msbOnly, raw, t) {
      let normalized = null;
      if (!rec.positionRange) {
        if (msbOnly) {
          const lo = Math.floor(rec.min / 128);
          normalized = clamp01((Math.floor(v / 128) - lo) / ((Math.floor(rec.max / 128) - lo) || 1));
        } else {
          normalized = clamp01((v - rec.min) / rec.span);
        }
      }
      const pressed = rec.pressRelease ? v > 0 : false;
      return controlEvent(rec, v, normalized, null, pressed, rec.pressRelease && !pressed, msbOnly, raw, t);
    }

    function unhold(rec) {
      const i = pending.indexOf(rec);
      if (i < 0) return;
      for (let j = i; j < pending.length - 1; j++) pending[j] = pending[j + 1];
      pending.pop();
      rec.pair.pending = false;
    }

    function decode(bytes, time) {
      if (!bytes || typeof bytes.length !== 'number' || bytes.length < 1) return null;
      const s = bytes[0] & 0xff;
      if (s === 0xf0) return { control: null, kind: 'sysex', sysex: bytes, raw: bytes, t: time };
      // Clock and active sensing arrive hundreds of times a second.
      if (s >= 0xf8) return null;
      if (s < 0x80 || s > 0xf0 || bytes.length < 2) return unknownEvent(null, null, null, null, bytes, time);
      const status = s & 0xf0;
      const channel = s & 0x0f;
      const d1 = bytes[1] & 0x7f;
      const d2 = bytes.length > 2 ? bytes[2] & 0x7f : 0;
      let code;
      let number = d1;
      let value = d2;
      if (status === 0x90) code = 0;
      else if (status === 0x80) { code = 0; value = 0; }
      else if (status === 0xb0) code = 1;
      else if (status === 0xe0) { code = 2; number = 0; value = d1 + d2 * 128; }
      else return unknownEvent(null, channel, d1, d2, bytes, time);

      const hit = index.get(code * 2048 + channel * 128 + number);
      if (!hit) return unknownEvent(TYPE_NAMES[code], channel, number, value, bytes, time);
      const rec = hit.rec;

      if (hit.role === ROLE_LSB) {
        const p = rec.pair;
        p.lsb = value;
        p.lsbSeen = true;
        if (!p.msbKnown) return null;
        if (p.pending) unhold(rec);
        return event14(rec, p.msb * 128 + value, false, bytes, time);
      }
      if (hit.role === ROLE_DECREMENT) {
        return controlEvent(rec, value, null, value > 0 ? -1 : 0, false, false, false, bytes, time);
      }
      if (rec.pair) {
        const p = rec.pair;
        p.msb = value;
        p.lsb = 0;
        p.msbKnown = true;
        if (!p.lsbSeen) return event14(rec, value * 128, true, bytes, time);
        // This controller sends LSBs: wait for the one that completes this MSB.
        if (p.pending) unhold(rec);
        p.pending = true;
        p.msbT = time;
        p.raw = bytes;
        pending.push(rec);
        return null;
      }
      if (rec.is14 && code !== 2) return event14(rec, value * 128, true, bytes, time);

      // A jog learned on a note is its touch sensor: it stays a press/release.
      if (rec.relative && !(code === 0 && rec.kind === 'jog')) {
        let delta;
        // On a note the velocity is a step count, read as "auto" whatever the encoding.
        if (code === 0) delta = value === 0 ? 0 : (rec.decKey >= 0 || rec.encoding === INCDEC ? 1 : deltaFor(AUTO, value));
        else if (rec.decKey >= 0) delta = value > 0 ? 1 : 0;
        else delta = deltaFor(rec.encoding, value);
        return controlEvent(rec, value, null, delta, false, false, false, bytes, time);
      }
      if (code === 0) {
        const pressed = value > 0;
        return controlEvent(rec, value, clamp01((value - rec.min) / rec.span), null, pressed, !pressed, false, bytes, time);
      }
      if (rec.positionRange) {
        const pressed = rec.pressRelease ? value > 0 : false;
        return controlEvent(rec, value, null, null, pressed, rec.pressRelease && !pressed, false, bytes, time);
      }
      const pressed = rec.pressRelease ? value > 0 : false;
      return controlEvent(rec, value, clamp01((value - rec.min) / rec.span), null, pressed, rec.pressRelease && !pressed, false, bytes, time);
    }

    // Held MSBs whose LSB did not come within the window, newest first; MIDI
    // says a new MSB resets the LSB to 0, so each is released as MSB x 128.
    function takeStale(now) {
      if (!pending.length) return EMPTY;
      const out = [];
      for (let i = pending.length - 1; i >= 0; i--) {
        const rec = pending[i];
        const p = rec.pair;
        if (typeof p.msbT === 'number' && typeof now === 'number' && now - p.msbT < pairWindowMs) continue;
        unhold(rec);
        out.push(event14(rec, p.msb * 128, true, p.raw, p.msbT));
      }
      return out;
    }

    return {
      decode,
      takeStale,
      pendingCount: () => pending.length,
      control: (name) => byName.get(name) || null,
      controlNames: () => Array.from(byName.keys()),
      errors,
      pairWindowMs,
    };
  }

  root.VantzControllerDecoder = { createDecoder, relativeDelta, parseInput, NAME_RE, KINDS, SWITCH_KINDS };
})(typeof window !== 'undefined' ? window : globalThis);
