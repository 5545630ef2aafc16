// A HID controller's lamps, packed into output reports. The binds are read
// by the MIDI output engine itself through a private address space (each
// HID output gets a made-up CC address whose on is 1 and off 0), so HID and
// MIDI lamps follow studio state by exactly the same rules; what the engine
// sends is turned back into the field's own on or off value here.
(function (root) {
  'use strict';
  const MAX_OUTPUTS = 2048;
  const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
  const pow2 = (n) => Math.pow(2, n);
  const defaultNow = () => (root.performance && typeof root.performance.now === 'function' ? root.performance.now() : Date.now());
  const hid = () => root.VantzControllerHidDecoder;

  const fits = (field, v) => Number.isInteger(v) && v >= field.fullMin && v <= field.fullMax;
  const fieldEnd = (field) => field.byteOffset + field.byteCount;

  // Writes value into the field's bits of bytes (the report's data, without
  // its id), leaving every other bit alone. Answers whether a byte changed.
  function writeField(field, bytes, value) {
    let v = Math.round(Number(value));
    if (!Number.isFinite(v)) v = 0;
    v = Math.min(field.fullMax, Math.max(field.fullMin, v));
    if (v < 0) v += field.size;
    if (field.mask !== null) v = hid().and32(v, field.mask);
    let changed = false;
    for (let k = 0; k < field.length; k++) {
      if (field.mask !== null && Math.floor(field.mask / pow2(k)) % 2 === 0) continue;
      const p = field.bitOffset + k;
      const at = field.byteOffset + (field.big ? field.byteCount - 1 - Math.floor(p / 8) : Math.floor(p / 8));
      const bit = 1 << (p % 8);
      const old = bytes[at];
      const next = Math.floor(v / pow2(k)) % 2 ? (old | bit) : (old & ~bit & 0xff);
      if (next !== old) { bytes[at] = next; changed = true; }
    }
    return changed;
  }

  function lengthOf(lengths, id) {
    if (!lengths) return null;
    const n = typeof lengths.get === 'function' ? lengths.get(id) : lengths[id];
    return Number.isInteger(n) && n >= 1 ? n : null;
  }

  function createHidOutput(options) {
    const o = options || {};
    const output = isObject(o.output) ? o.output : {};
    const send = typeof o.send === 'function' ? o.send : null;
    const setTimer = typeof o.setTimer === 'function' ? o.setTimer : null;
    const clearTimer = typeof o.clearTimer === 'function' ? o.clearTimer : null;
    const now = typeof o.now === 'function' ? o.now : defaultNow;
    const onError = typeof o.onError === 'function' ? o.onError : null;
    const minIntervalMs = typeof o.minIntervalMs === 'number' && o.minIntervalMs >= 0 ? o.minIntervalMs : 16;

    const unsupported = [];
    const outs = [];
    const byName = new Map();
    const reports = new Map(); // report id -> {bytes, sent, dirty}
    let skippedNonHid = 0;

    const specs = isObject(output.outputs) ? output.outputs : {};
    for (const name of Object.keys(specs)) {
      const spec = specs[name];
      const message = isObject(spec) ? spec.message : null;
      if (!isObject(message) || message.type !== 'hid') { skippedNonHid++; continue; }
      const field = hid() ? hid().parseHidField(message) : null;
      if (!field) { unsupported.push({ name, reason: 'bad hid message' }); continue; }
      const declared = lengthOf(o.reportLengths, field.reportId);
      if (declared !== null && fieldEnd(field) > declared) { unsupported.push({ name, reason: 'field outside the device\'s report length' }); continue; }
      if (outs.length >= MAX_OUTPUTS) { unsupported.push({ name, reason: 'too many outputs' }); continue; }
      const values = {};
      const given = isObject(spec.values) ? spec.values : {};
      for (const key of Object.keys(given)) if (fits(field, given[key])) values[key] = given[key];
      const on = values.on !== undefined ? values.on : (!field.signed && field.mask !== null ? field.mask : field.fullMax);
      const off = values.off !== undefined ? values.off : (field.signed ? 0 : field.fullMin);
      const out = { name, field, on, off, values, bind: spec.bind, reportId: field.reportId, index: outs.length };
      outs.push(out);
      byName.set(name, out);
      let rep = reports.get(field.reportId);
      if (!rep) { rep = { id: field.reportId, length: declared || 0, sent: null, dirty: true }; reports.set(field.reportId, rep); }
      rep.length = Math.max(rep.length, fieldEnd(field));
    }
    for (const rep of reports.values()) rep.bytes = new Uint8Array(rep.length);

    // The engine's view: one CC per output, channel = index / 128.
    const Engine = root.VantzControllerOutputEngine;
    const virtual = {};
    for (const out of outs) virtual[out.name] = { message: { type: 'cc', channel: Math.floor(out.index / 128), number: out.index % 128 }, values: { on: 1, off: 0 }, bind: out.bind };
    let engine = null;
    const unbound = [];
    if (Engine && typeof Engine.createOutputEngine === 'function') {
      engine = Engine.createOutputEngine({
        output: { outputs: virtual },
        controllerState: o.controllerState || null,
        send: (bytes) => {
          const out = outs[(bytes[0] & 0x0f) * 128 + bytes[1]];
          if (out) write(out, bytes[2] ? out.on : out.off);
          return true;
        },
      });
      for (const u of engine.unsupported()) unbound.push(u.name);
    } else {
      for (const out of outs) unbound.push(out.name);
    }

    let timer = null;
    let lastFlush = -Infinity;
    let sentTotal = 0;
    let errorTotal = 0;

    function write(out, value) {
      const rep = reports.get(out.reportId);
      if (writeField(out.field, rep.bytes, value) || rep.sent === null) rep.dirty = true;
    }

    function stopTimer() {
      if (timer === null) return;
      if (clearTimer) { try { clearTimer(timer); } catch (_) { /* already gone */ } }
      timer = null;
    }

    function failed(rep, err) {
      errorTotal++;
      // Forget what was sent, so the next change sends this report again.
      rep.sent = null;
      rep.dirty = true;
      if (onError) { try { onError(err, rep.id); } catch (_) { /* the caller's fault */ } }
    }

    function same(a, b) {
      if (!a || a.length !== b.length) return false;
      for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
      return true;
    }

    function flush() {
      stopTimer();
      lastFlush = now();
      let count = 0;
      for (const rep of reports.values()) {
        if (!rep.dirty) continue;
        rep.dirty = false;
        if (same(rep.sent, rep.bytes)) continue;
        const copy = rep.bytes.slice();
        rep.sent = copy;
        if (!send) { failed(rep, new Error('no send')); continue; }
        let answer;
        try { answer = send(rep.id, copy.slice()); } catch (err) { failed(rep, err); continue; }
        if (answer === false) { failed(rep, new Error('send refused')); continue; }
        if (answer && typeof answer.then === 'function') {
          answer.then((r) => { if (r === false && rep.sent === copy) failed(rep, new Error('send refused')); },
            (err) => { if (rep.sent === copy) failed(rep, err); });
        }
        sentTotal++;
        count++;
      }
      return count;
    }

    const pending = () => { for (const rep of reports.values()) if (rep.dirty) return true; return false; };

    // At most one flush per interval: a change inside it waits for the timer
    // or, without one, for the next call.
    function schedule() {
      if (!pending()) return 0;
      const wait = lastFlush + minIntervalMs - now();
      if (wait <= 0) return flush();
      if (setTimer && timer === null) timer = setTimer(() => { timer = null; flush(); }, wait);
      return 0;
    }

    function set(name, value) {
      const out = byName.get(name);
      if (!out) return false;
      let v;
      if (value === true) v = out.on;
      else if (value === false || value === undefined || value === null) v = out.off;
      else if (typeof value === 'string') { if (out.values[value] === undefined) return false; v = out.values[value]; }
      else if (fits(out.field, value)) v = value;
      else return false;
      write(out, v);
      schedule();
      return true;
    }

    function update(state) {
      if (engine) engine.update(state);
      return schedule();
    }

    function allOff() {
      // The engine forgets what it lit too, so the next update lights again.
      if (engine) engine.allOff();
      for (const out of outs) write(out, out.off);
      return flush();
    }

    function invalidate() {
      for (const rep of reports.values()) { rep.sent = null; rep.dirty = true; }
      if (engine) engine.invalidate();
    }

    return {
      set,
      update,
      flush,
      tick: schedule,
      invalidate,
      allOff,
      cancel: stopTimer,
      unsupported: () => unsupported.map((u) => Object.assign({}, u)),
      problems: () => unsupported.map((u) => Object.assign({}, u)).concat(unbound.map((name) => ({ name, reason: 'unbound bind' }))),
      unboundBinds: () => unbound.slice(),
      skippedNonHid: () => skippedNonHid,
      outputNames: () => outs.map((out) => out.name),
      reportIds: () => Array.from(reports.keys()).sort((a, b) => a - b),
      buffer: (id) => (reports.has(id) ? reports.get(id).bytes.slice() : null),
      pending,
      sentCount: () => sentTotal,
      errorCount: () => errorTotal,
    };
  }

  root.VantzHidOutput = { createHidOutput, writeField };
})(typeof window !== 'undefined' ? window : globalThis);
