// HID input reports to named control events, from a controller's device
// definition alone. The events have the MIDI decoder's shape, so the mapping
// engine and dispatcher take them unchanged. A field is up to 32 bits at any
// bit offset, so its window spans up to 39 bits: every read and write here is
// plain arithmetic on doubles (exact to 2^53), never JavaScript's 32-bit
// bitwise operators, which would turn bit 31 into a sign.
(function (root) {
  'use strict';
  const NAME_RE = /^[A-Z0-9_]+(\.[A-Z0-9_]+)?$/;
  const KINDS = Object.freeze(['button', 'pad', 'knob', 'fader', 'encoder', 'jog', 'touch', 'switch']);
  const SWITCH_KINDS = Object.freeze(['button', 'pad', 'touch', 'switch']);
  const COUNTER_KINDS = ['encoder', 'jog'];
  const MAX_REPORT_BYTES = 1024;
  const MAX_CONTROLS = 2048;
  const EMPTY = Object.freeze([]);

  const own = (obj, key) => Object.prototype.hasOwnProperty.call(obj, key);
  const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
  const listed = (list, name) => Array.isArray(list) && list.indexOf(name) >= 0;
  const clamp01 = (x) => (x > 1 ? 1 : (x > 0 ? x : 0));
  const isInt = (v, lo, hi) => Number.isInteger(v) && v >= lo && v <= hi;
  const pow2 = (n) => Math.pow(2, n);
  const mod = (a, m) => ((a % m) + m) % m;

  // a AND b for integers 0 .. 2^32 - 1, by 16-bit halves (each half's AND is exact).
  function and32(a, b) {
    const hi = (Math.floor(a / 65536) & Math.floor(b / 65536)) * 65536;
    return hi + ((a % 65536) & (b % 65536));
  }

  // {reportId, byteOffset, bitOffset, length, byteCount, mask, big, signed,
  // fullMin, fullMax, min, max, span} of a "hid" input or output message, or null.
  function parseHidField(spec) {
    if (!isObject(spec) || spec.type !== 'hid') return null;
    const { reportId, byteOffset, length } = spec;
    const bitOffset = spec.bitOffset === undefined ? 0 : spec.bitOffset;
    if (!isInt(reportId, 0, 255) || !isInt(byteOffset, 0, MAX_REPORT_BYTES - 1) || !isInt(bitOffset, 0, 7) || !isInt(length, 1, 32)) return null;
    const byteCount = Math.ceil((bitOffset + length) / 8);
    if (byteOffset + byteCount > MAX_REPORT_BYTES) return null;
    const size = pow2(length);
    let mask = null;
    if (spec.mask !== undefined) {
      if (!isInt(spec.mask, 1, size - 1)) return null;
      mask = spec.mask;
    }
    const endian = spec.endian === undefined ? 'little' : spec.endian;
    if (endian !== 'little' && endian !== 'big') return null;
    if (spec.signed !== undefined && typeof spec.signed !== 'boolean') return null;
    const signed = spec.signed === true;
    const fullMin = signed ? -size / 2 : 0;
    const fullMax = signed ? size / 2 - 1 : size - 1;
    let min = fullMin;
    let max = !signed && mask !== null ? mask : fullMax;
    if (spec.range !== undefined) {
      const r = spec.range;
      if (!isObject(r) || !Number.isInteger(r.min) || !Number.isInteger(r.max)) return null;
      if (r.min < fullMin || r.max > fullMax || r.min >= r.max) return null;
      min = r.min;
      max = r.max;
    }
    return { reportId, byteOffset, bitOffset, length, byteCount, size, mask, big: endian === 'big', signed, fullMin, fullMax, min, max, span: max - min };
  }

  // The field's value in a report's data bytes, or null past the end of a short report.
  function readField(field, data) {
    if (!data || data.length < field.byteOffset + field.byteCount) return null;
    let word = 0;
    for (let i = 0; i < field.byteCount; i++) {
      const b = data[field.byteOffset + i];
      word += b * pow2(8 * (field.big ? field.byteCount - 1 - i : i));
    }
    let value = Math.floor(word / pow2(field.bitOffset)) % field.size;
    if (field.mask !== null) value = and32(value, field.mask);
    if (field.signed && value >= field.size / 2) value -= field.size;
    return value;
  }

  // The change from prev to cur on a counter that wraps at 2^length, the shorter way round.
  function wrapDelta(prev, cur, length) {
    const size = pow2(length);
    const d = mod(cur - prev, size);
    return d >= size / 2 ? d - size : d;
  }

  // A report's payload as bytes, or null when it is not bytes.
  // Tags, not instanceof: reports may come from another realm (a frame, a test's context).
  function asBytes(data) {
    const tag = Object.prototype.toString.call(data);
    if (tag === '[object Uint8Array]' || tag === '[object Uint8ClampedArray]') return data;
    if (tag === '[object DataView]' || tag === '[object Int8Array]') return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
    if (tag === '[object ArrayBuffer]') return new Uint8Array(data);
    if (Array.isArray(data)) {
      for (const b of data) if (!isInt(b, 0, 255)) return null;
      return Uint8Array.from(data);
    }
    return null;
  }

  function fieldKey(f) {
    return [f.reportId, f.byteOffset, f.bitOffset, f.length, f.mask === null ? '' : f.mask].join(':');
  }

  function createHidDecoder(definition, options) {
    const opts = options || {};
    const sync = opts.initial === 'sync';
    const errors = [];
    const warnings = [];
    const byName = new Map();
    const byField = new Map(); // field key -> first control's record
    const reports = new Map(); // report id -> {recs}: its fields in reading order
    const stats = { reports: 0, unknownReports: 0, malformed: 0, shortReports: 0, events: 0, skippedNonHid: 0 };

    const controls = definition && isObject(definition.controls) ? definition.controls : {};
    for (const name of Object.keys(controls)) {
      const c = controls[name];
      if (typeof name !== 'string' || name.length > 64 || !NAME_RE.test(name) || !isObject(c)) { errors.push({ control: name, error: 'bad name or control' }); continue; }
      if (!isObject(c.input) || c.input.type !== 'hid') { stats.skippedNonHid++; continue; }
      if (byName.size >= MAX_CONTROLS) break;
      const field = parseHidField(c.input);
      if (!field) { errors.push({ control: name, error: 'bad hid input' }); continue; }
      if (KINDS.indexOf(c.kind) < 0) { errors.push({ control: name, error: 'bad kind' }); continue; }
      const counter = COUNTER_KINDS.indexOf(c.kind) >= 0;
      const positionRange = typeof c.positionRange === 'number' && c.positionRange > 0 ? c.positionRange : null;
      const rec = {
        name,
        def: c,
        kind: c.kind,
        field,
        deck: Number.isInteger(c.deck) && c.deck >= 1 && c.deck <= 8 ? c.deck : null,
        layer: typeof c.hardwareLayer === 'string' ? c.hardwareLayer : null,
        role: typeof c.role === 'string' ? c.role : null,
        counter,
        switch: SWITCH_KINDS.indexOf(c.kind) >= 0,
        relative: counter && !positionRange,
        positionRange,
        jogRole: typeof c.jogRole === 'string' ? c.jogRole : null,
        motorized: c.motorized === true,
        ticksPerRevolution: typeof c.ticksPerRevolution === 'number' && c.ticksPerRevolution > 0 ? c.ticksPerRevolution : null,
        shared: null,
        prev: null,
        swallowRelease: false,
      };
      const key = fieldKey(field);
      const first = byField.get(key);
      if (first) {
        if (listed(first.def.sharedWith, name) || listed(c.sharedWith, first.name)) {
          (first.shared || (first.shared = [])).push(name);
          byName.set(name, rec);
        } else {
          errors.push({ control: name, error: 'hid field already used by ' + first.name });
        }
        continue;
      }
      if (counter && field.mask !== null) warnings.push({ control: name, warning: 'mask on a counter field: wrap is still computed at 2^length' });
      if (own(c, 'encoding') && c.encoding !== undefined && c.encoding !== null) warnings.push({ control: name, warning: 'encoding is a MIDI byte convention and is ignored for HID fields' });
      byField.set(key, rec);
      byName.set(name, rec);
      let rep = reports.get(field.reportId);
      if (!rep) { rep = { recs: [] }; reports.set(field.reportId, rep); }
      rep.recs.push(rec);
    }
    // A fixed reading order, so a report's events always come out alike.
    for (const rep of reports.values()) {
      rep.recs.sort((a, b) => (a.field.byteOffset - b.field.byteOffset) || (a.field.bitOffset - b.field.bitOffset) || (a.field.length - b.field.length));
    }

    function event(rec, reportId, value, normalized, delta, pressed, released, raw, t) {
      return {
        control: rec.name,
        kind: rec.kind,
        deck: rec.deck,
        layer: rec.layer,
        type: 'hid',
        channel: null,
        number: null,
        reportId,
        value,
        normalized,
        delta,
        pressed,
        released,
        positionRange: rec.positionRange,
        jogRole: rec.jogRole,
        motorized: rec.motorized,
        ticksPerRevolution: rec.ticksPerRevolution,
        msbOnly: false,
        shared: rec.shared,
        rec,
        raw,
        t,
      };
    }
    const normalizedOf = (rec, v) => clamp01((v - rec.field.min) / rec.field.span);

    // One field's event for a new value, or null.
    function step(rec, reportId, value, raw, t) {
      const prev = rec.prev;
      rec.prev = value;
      if (prev === null) {
        // No previous position: a counter has nothing to report yet.
        if (rec.counter) return null;
        if (rec.switch) {
          if (value === 0) return null;
          if (!sync) { rec.swallowRelease = true; return null; }
          return event(rec, reportId, value, normalizedOf(rec, value), null, true, false, raw, t);
        }
        return sync ? event(rec, reportId, value, normalizedOf(rec, value), null, false, false, raw, t) : null;
      }
      if (value === prev) return null;
      if (rec.counter) {
        return event(rec, reportId, value, null, wrapDelta(prev, value, rec.field.length), false, false, raw, t);
      }
      if (rec.switch) {
        const wasOn = prev !== 0;
        const on = value !== 0;
        if (wasOn === on) return null; // a pressure change is no press
        if (!on && rec.swallowRelease) { rec.swallowRelease = false; return null; }
        rec.swallowRelease = false;
        return event(rec, reportId, value, normalizedOf(rec, value), null, on, !on, raw, t);
      }
      return event(rec, reportId, value, normalizedOf(rec, value), null, false, false, raw, t);
    }

    function decode(reportId, data, time) {
      stats.reports++;
      const rep = Number.isInteger(reportId) ? reports.get(reportId) : undefined;
      if (!rep) { stats.unknownReports++; return EMPTY; }
      const bytes = asBytes(data);
      if (!bytes || bytes.length > MAX_REPORT_BYTES) { stats.malformed++; return EMPTY; }
      let short = false;
      let out = null;
      for (const rec of rep.recs) {
        const value = readField(rec.field, bytes);
        if (value === null) { short = true; continue; }
        const ev = step(rec, reportId, value, bytes, time);
        if (ev) (out || (out = [])).push(ev);
      }
      if (short) stats.shortReports++;
      if (!out) return EMPTY;
      stats.events += out.length;
      return out;
    }

    function resetReport(rep) {
      for (const rec of rep.recs) { rec.prev = null; rec.swallowRelease = false; }
    }
    function reset(reportId) {
      if (reportId === undefined || reportId === null) { for (const rep of reports.values()) resetReport(rep); return; }
      const rep = reports.get(reportId);
      if (rep) resetReport(rep);
    }

    return {
      decode,
      reset,
      control: (name) => byName.get(name) || null,
      controlNames: () => Array.from(byName.keys()),
      reportIds: () => Array.from(reports.keys()).sort((a, b) => a - b),
      fields: (reportId) => {
        const rep = reports.get(reportId);
        return rep ? rep.recs.map((r) => ({ control: r.name, kind: r.kind, field: Object.assign({}, r.field) })) : [];
      },
      stats: () => Object.assign({}, stats),
      errors,
      warnings,
    };
  }

  root.VantzControllerHidDecoder = {
    createHidDecoder, parseHidField, readField, wrapDelta, asBytes, and32,
    MAX_REPORT_BYTES, KINDS, SWITCH_KINDS,
  };
})(typeof window !== 'undefined' ? window : globalThis);
