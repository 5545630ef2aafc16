// The raw MIDI monitor: what a device sends before any mapping runs. It
// listens beside the studio (never in its place: the studio's own handler on
// a port keeps working), decodes every message into one event, keeps a ring
// of recent events, and hands the next matching event to whoever waits for
// one (Test My Controller waits on it control by control). It changes
// nothing on the controller path; sending is refused towards software
// synthesizers, where a "lamp on" note would play a sound.
(function (root) {
  'use strict';

  const DEFAULT_CAPACITY = 500;
  const MAX_CAPACITY = 10000;
  const MAX_BYTES = 1024;
  const PAIR_WINDOW_MS = 40;
  const PAIR_MEMORY = 512;
  const DEFAULT_CAPTURE_MS = 15000;

  const TEXT = Object.freeze({
    NO_TRANSPORT: 'No MIDI connection is available here (this browser has no Web MIDI).',
    TIMEOUT: 'No control message arrived in time',
    CANCELLED: 'Capture cancelled',
    STOPPED: 'Monitor stopped',
    NO_PORT: 'That output port is not connected.',
    SOFTWARE_SYNTH: 'Refusing to send to a software synthesizer.',
    BAD_BYTES: 'Not a valid MIDI message.',
  });

  const SYSTEM_NAMES = {
    0xF1: 'mtc_quarter_frame', 0xF2: 'song_position', 0xF3: 'song_select', 0xF6: 'tune_request', 0xF7: 'sysex_end',
    0xF8: 'clock', 0xFA: 'start', 0xFB: 'continue', 0xFC: 'stop', 0xFE: 'active_sensing', 0xFF: 'reset',
  };
  const SOFT_SYNTH_RE = /gs wavetable|wavetable synth|microsoft midi mapper|fluid ?synth|timidity|apple dls|dls synth|software synth|virtual ?synth/i;

  const fail = (code, message) => Object.assign(new Error(message), { code });
  const isNum = (v) => typeof v === 'number' && Number.isFinite(v);
  const hex = (n) => (Number(n) & 0xFF).toString(16).toUpperCase().padStart(2, '0');
  const bytesToHex = (bytes) => Array.from(bytes || [], hex).join(' ');
  const defaultNow = () => (root.performance && typeof root.performance.now === 'function' ? root.performance.now() : Date.now());

  function isSoftwareSynthName(name) {
    return SOFT_SYNTH_RE.test(String(name || ''));
  }

  // ---- decoding -----------------------------------------------------------

  function toBytes(data) {
    if (!data || typeof data.length !== 'number') return [];
    const out = [];
    for (let i = 0; i < data.length; i++) out.push(Number(data[i]) & 0xFF);
    return out;
  }

  function decode(msg, now) {
    const all = toBytes(msg && msg.data);
    if (!all.length) return null;
    const bytes = all.length > MAX_BYTES ? all.slice(0, MAX_BYTES) : all;
    const status = bytes[0];
    const clock = typeof now === 'function' ? now : defaultNow;
    const e = {
      device: (msg.portName && String(msg.portName)) || (msg.portId && String(msg.portId)) || 'unknown',
      portId: msg.portId === undefined ? null : msg.portId,
      t: isNum(msg.timeStamp) ? msg.timeStamp : clock(),
      transport: 'midi',
      status,
      statusHex: '0x' + hex(status),
      kind: 'other',
      channel: null,
      number: null,
      value: null,
      bytes,
    };
    if (all.length > MAX_BYTES) e.truncated = true;
    const d1 = bytes.length > 1 ? bytes[1] : null;
    const d2 = bytes.length > 2 ? bytes[2] : null;
    if (status < 0x80) {
      e.malformed = true;
      return e;
    }
    if (status < 0xF0) {
      const type = status & 0xF0;
      e.channel = status & 0x0F;
      const needs = type === 0xC0 || type === 0xD0 ? 2 : 3;
      if (bytes.length < needs) e.incomplete = true;
      if (type === 0x80 || type === 0x90) {
        e.number = d1;
        e.value = d2;
        e.kind = type === 0x90 && d2 !== 0 ? 'note_on' : 'note_off';
        if (type === 0x90 && d2 === 0) e.zeroVelocity = true;
      } else if (type === 0xB0) {
        e.kind = 'cc';
        e.number = d1;
        e.value = d2;
      } else if (type === 0xE0) {
        e.kind = 'pitchbend';
        e.value = d2;
        e.value14 = d1 === null || d2 === null ? null : d2 * 128 + d1;
      } else if (type === 0xA0) {
        e.other = 'poly_aftertouch';
        e.number = d1;
        e.value = d2;
      } else {
        e.other = type === 0xC0 ? 'program_change' : 'channel_pressure';
        e.value = d1;
      }
      return e;
    }
    if (status === 0xF0) {
      e.kind = 'sysex';
      e.sysex = bytesToHex(bytes);
      return e;
    }
    e.system = SYSTEM_NAMES[status] || 'system';
    if (status === 0xF8 || status === 0xFE) e.ignorable = true;
    return e;
  }

  // ---- events against the package format's inputs ---------------------------

  function eventToInput(e) {
    if (!e || e.malformed) return null;
    if (e.kind === 'note_on' || e.kind === 'note_off') return { type: 'note', channel: e.channel, number: e.number };
    if (e.kind === 'cc') return { type: 'cc', channel: e.channel, number: e.number };
    if (e.kind === 'pitchbend') return { type: 'pitchbend', channel: e.channel };
    if (e.kind === 'sysex') return { type: 'sysex', bytes: e.bytes.slice(0, 64) };
    return null;
  }

  // A SysEx pattern may be written as bytes or as hex text.
  function patternBytes(p) {
    if (Array.isArray(p)) return p.map((b) => Number(b));
    if (typeof p === 'string') return p.split(/[\s,]+/).filter(Boolean).map((h) => parseInt(h.replace(/^0x/i, ''), 16));
    return [];
  }

  function inputKey(input) {
    if (!input || typeof input !== 'object') return '';
    if (input.type === 'sysex') return 'sysex:' + bytesToHex(patternBytes(input.bytes));
    if (input.type === 'hid') return `hid:${input.reportId}:${input.byteOffset}:${input.bitOffset}`;
    const number = input.type === 'pitchbend' || input.number === undefined || input.number === null ? '-' : input.number;
    return `${input.type}:${input.channel}:${number}`;
  }

  function matchesInput(e, input) {
    if (!e || !input || typeof input !== 'object' || e.malformed) return false;
    switch (input.type) {
      case 'note': return (e.kind === 'note_on' || e.kind === 'note_off') && e.channel === input.channel && e.number === input.number;
      case 'cc': return e.kind === 'cc' && e.channel === input.channel && e.number === input.number;
      case 'pitchbend': return e.kind === 'pitchbend' && e.channel === input.channel;
      case 'sysex': {
        const p = patternBytes(input.bytes);
        if (!p.length || e.kind !== 'sysex' || e.bytes.length < p.length) return false;
        return p.every((b, i) => e.bytes[i] === b);
      }
      default: return false;
    }
  }

  function isMeaningful(e, opts) {
    if (!e || e.ignorable || e.malformed || !(e.status < 0xF1)) return false;
    return e.kind !== 'note_off' || !!(opts && opts.includeReleases);
  }

  function passesFilter(e, filter) {
    if (filter === undefined || filter === null) return true;
    if (typeof filter === 'function') {
      try { return !!filter(e); } catch (_) { return false; }
    }
    if (typeof filter !== 'object') return true;
    const given = (v) => v !== undefined && v !== null;
    if (given(filter.device) && filter.device !== e.device && filter.device !== e.portId) return false;
    if (given(filter.kind) && !(Array.isArray(filter.kind) ? filter.kind : [filter.kind]).includes(e.kind)) return false;
    if (given(filter.type)) {
      const ok = filter.type === 'note' ? e.kind === 'note_on' || e.kind === 'note_off' : e.kind === filter.type;
      if (!ok) return false;
    }
    if (given(filter.channel) && filter.channel !== e.channel) return false;
    if (given(filter.number) && filter.number !== e.number) return false;
    return true;
  }

  // Channels are printed 1-based, as manuals print them.
  function describe(e) {
    if (!e) return '';
    const ch = e.channel === null || e.channel === undefined ? '' : ` · MIDI ch ${e.channel + 1}`;
    switch (e.kind) {
      case 'note_on': return `Note on #${e.number}${ch} · velocity ${e.value}`;
      case 'note_off': return `Note off #${e.number}${ch}${e.zeroVelocity ? ' (note on, velocity 0)' : ''}`;
      case 'cc': return `CC #${e.number}${ch} · value ${e.value}${isNum(e.value14) ? ` (14-bit ${e.value14})` : ''}`;
      case 'pitchbend': return `Pitch bend${ch} · ${e.value14 === null ? 'incomplete' : e.value14}`;
      case 'sysex': return `SysEx ${e.bytes.length} bytes`;
      default: return `${e.other || e.system || (e.malformed ? 'data' : 'unknown')} ${e.statusHex}${ch}`;
    }
  }

  // ---- relative values --------------------------------------------------------

  function decodeRelative(value, encoding) {
    const v = Number(value) & 0x7F;
    switch (encoding) {
      case 'twos': return v === 0 ? 0 : v < 64 ? v : v - 128;
      case 'offset64': return v - 64;
      case 'signedbit': return v & 64 ? -(v & 63) : v & 63;
      case 'incdec': return v === 0 ? 0 : v < 64 ? 1 : -1;
      default: return null;
    }
  }

  // The encodings under which a slow turn each way reads the right sign,
  // smallest mean step first. A decoding whose steps are many times those
  // of the best one reads a slow turn as a fast one: it is left out.
  const GUESS_SPREAD = 4;
  function encodingCandidates(cw, ccw) {
    const up = Array.isArray(cw) ? cw : [];
    const down = Array.isArray(ccw) ? ccw : [];
    if (!up.length || !down.length) return [];
    const out = [];
    for (const encoding of ['twos', 'offset64', 'signedbit']) {
      const a = up.map((v) => decodeRelative(v, encoding));
      const b = down.map((v) => decodeRelative(v, encoding));
      if (!a.every((d) => d > 0) || !b.every((d) => d < 0)) continue;
      const all = a.concat(b);
      const mean = all.reduce((s, d) => s + Math.abs(d), 0) / all.length;
      out.push({ encoding, meanStep: Math.round(mean * 100) / 100 });
    }
    out.sort((x, y) => x.meanStep - y.meanStep);
    return out.filter((c) => c.meanStep <= out[0].meanStep * GUESS_SPREAD);
  }

  // ---- the monitor ------------------------------------------------------------

  function createMonitor(opts) {
    const o = opts || {};
    const cap = Math.max(1, Math.min(MAX_CAPACITY, Math.floor(Number(o.capacity)) || DEFAULT_CAPACITY));
    const now = typeof o.now === 'function' ? o.now : defaultNow;
    const timers = o.timers || { setTimeout: (f, ms) => root.setTimeout(f, ms), clearTimeout: (id) => root.clearTimeout(id) };
    const ring = new Array(cap);
    let head = 0;
    let size = 0;
    const listeners = new Set();
    const captures = new Set();
    const seen = new Map();
    const pairs = new Map();
    let running = false;
    let mode = null;
    let unsubscribe = null;
    let access = null;
    let webPorts = new Map();

    // A CC below 64 and its partner 32 apart form one 14-bit value when both
    // arrive within the pairing window; the raw bytes stay as they came.
    function pair(e) {
      if (e.kind !== 'cc' || !(e.number < 64) || e.value === null) return;
      const key = (n) => `${e.device}|${e.channel}|${n}`;
      const partner = e.number < 32 ? e.number + 32 : e.number - 32;
      const other = pairs.get(key(partner));
      if (other && Math.abs(e.t - other.t) <= PAIR_WINDOW_MS) {
        const msb = e.number < 32 ? e.value : other.value;
        const lsb = e.number < 32 ? other.value : e.value;
        e.value14 = msb * 128 + lsb;
        e.pairedWith = partner;
      }
      if (pairs.size > PAIR_MEMORY) pairs.clear();
      pairs.set(key(e.number), { value: e.value, t: e.t });
    }

    function ingest(msg) {
      const e = decode(msg, now);
      if (!e) return null;
      if (e.ignorable && !o.keepRealtime) return null;
      pair(e);
      ring[head] = e;
      head = (head + 1) % cap;
      size = Math.min(cap, size + 1);
      const dkey = `${e.device}|${e.portId}`;
      const d = seen.get(dkey) || { name: e.device, portId: e.portId, count: 0, lastT: null };
      d.count++;
      d.lastT = e.t;
      seen.set(dkey, d);
      for (const fn of Array.from(listeners)) { try { fn(e); } catch (_) { /* a listener's fault stays its own */ } }
      for (const c of Array.from(captures)) c.offer(e);
      return e;
    }

    function captureNext(copts) {
      const co = copts || {};
      const limit = co.timeoutMs === undefined || co.timeoutMs === null ? DEFAULT_CAPTURE_MS : Number(co.timeoutMs);
      let entry = null;
      const promise = new Promise((resolve, reject) => {
        let timer = null;
        const end = () => { captures.delete(entry); if (timer !== null) timers.clearTimeout(timer); };
        entry = {
          offer(e) {
            if (!isMeaningful(e, co) || !passesFilter(e, co.filter)) return;
            end();
            resolve(e);
          },
          cancel(reason) {
            if (!captures.has(entry)) return;
            end();
            reject(fail('CANCELLED', reason ? String(reason) : TEXT.CANCELLED));
          },
        };
        captures.add(entry);
        if (limit > 0 && Number.isFinite(limit)) {
          timer = timers.setTimeout(() => {
            timer = null;
            if (!captures.has(entry)) return;
            captures.delete(entry);
            reject(fail('TIMEOUT', TEXT.TIMEOUT));
          }, limit);
        }
      });
      promise.cancel = (reason) => entry.cancel(reason);
      return promise;
    }

    function cancelCaptures(reason) {
      for (const c of Array.from(captures)) c.cancel(reason);
    }

    // ---- transports ----

    const manager = () => root.VantzMidiManager;

    function listen(port) {
      if (!port || webPorts.has(port.id) || port.state === 'disconnected') return;
      const handler = (ev) => ingest({ data: ev.data, timeStamp: ev.timeStamp, portName: port.name, portId: port.id });
      try { port.addEventListener('midimessage', handler); } catch (_) { return; }
      webPorts.set(port.id, { port, handler });
      try { const p = port.open && port.open(); if (p && typeof p.catch === 'function') p.catch(() => null); } catch (_) { /* it opens when listened to */ }
    }
    function unlisten(id) {
      const w = webPorts.get(id);
      if (!w) return;
      try { w.port.removeEventListener('midimessage', w.handler); } catch (_) { /* gone already */ }
      webPorts.delete(id);
    }
    function onStateChange(ev) {
      const port = ev && ev.port;
      if (!port || port.type !== 'input') return;
      if (port.state === 'disconnected') unlisten(port.id); else listen(port);
    }

    async function start() {
      if (running) return { mode };
      if (typeof o.subscribe === 'function') {
        const off = o.subscribe((msg) => ingest(msg));
        unsubscribe = typeof off === 'function' ? off : null;
        mode = 'injected';
      } else if (manager()) {
        const m = manager();
        if (typeof m.isStarted === 'function' && !m.isStarted()) await m.start({ sysex: o.sysex !== false });
        const off = m.onMessage((msg) => ingest(msg));
        unsubscribe = typeof off === 'function' ? off : null;
        mode = 'manager';
      } else if (root.navigator && typeof root.navigator.requestMIDIAccess === 'function') {
        access = await root.navigator.requestMIDIAccess({ sysex: o.sysex !== false });
        if (access.inputs && typeof access.inputs.forEach === 'function') access.inputs.forEach((p) => listen(p));
        if (typeof access.addEventListener === 'function') access.addEventListener('statechange', onStateChange);
        mode = 'webmidi';
      } else {
        throw fail('NO_TRANSPORT', TEXT.NO_TRANSPORT);
      }
      running = true;
      return { mode };
    }

    function stop() {
      if (unsubscribe) { try { unsubscribe(); } catch (_) { /* the transport's own fault */ } }
      unsubscribe = null;
      for (const id of Array.from(webPorts.keys())) unlisten(id);
      if (access && typeof access.removeEventListener === 'function') { try { access.removeEventListener('statechange', onStateChange); } catch (_) { /* gone */ } }
      access = null;
      running = false;
      cancelCaptures(TEXT.STOPPED);
    }

    const rows = (list) => (Array.isArray(list) ? list : []).filter(Boolean)
      .map((p) => ({ id: p.id, name: p.name || '', manufacturer: p.manufacturer || '' }));
    function ports(kind) {
      const chosen = mode || (typeof o.subscribe === 'function' ? 'injected' : manager() ? 'manager' : null);
      if (chosen === 'injected') {
        const src = o[kind];
        try { return rows(typeof src === 'function' ? src() : src); } catch (_) { return []; }
      }
      if (chosen === 'manager') {
        try { return rows((manager().getDevices() || {})[kind]); } catch (_) { return []; }
      }
      if (chosen === 'webmidi' && access && access[kind] && typeof access[kind].forEach === 'function') {
        const list = [];
        access[kind].forEach((p) => { if (p.state !== 'disconnected') list.push(p); });
        return rows(list);
      }
      return [];
    }

    function send(outputId, bytes) {
      const port = ports('outputs').find((p) => p.id === outputId);
      if (!port) throw fail('NO_PORT', TEXT.NO_PORT);
      if (isSoftwareSynthName(port.name)) throw fail('SOFTWARE_SYNTH', TEXT.SOFTWARE_SYNTH);
      const data = Array.isArray(bytes) || ArrayBuffer.isView(bytes) ? Array.from(bytes) : [];
      if (!data.length || !data.every((b) => Number.isInteger(b) && b >= 0 && b <= 255) || data[0] < 0x80) throw fail('BAD_BYTES', TEXT.BAD_BYTES);
      const chosen = mode || (typeof o.subscribe === 'function' ? 'injected' : 'manager');
      try {
        if (chosen === 'injected') return typeof o.send === 'function' ? o.send(outputId, data) !== false : false;
        if (chosen === 'manager') return manager().send(outputId, data) !== false;
        let sent = false;
        access.outputs.forEach((p) => { if (p.id === outputId) { p.send(data); sent = true; } });
        return sent;
      } catch (_) {
        return false;
      }
    }

    return {
      start,
      stop,
      ingest,
      onEvent(fn) {
        if (typeof fn !== 'function') return () => {};
        listeners.add(fn);
        return () => { listeners.delete(fn); };
      },
      getBuffer() {
        const out = [];
        for (let i = 0; i < size; i++) out.push(ring[(head - size + i + cap) % cap]);
        return out;
      },
      clear() { head = 0; size = 0; ring.fill(undefined); },
      captureNext,
      cancelCaptures,
      getInputs: () => ports('inputs'),
      getOutputs: () => ports('outputs'),
      getSeenDevices: () => Array.from(seen.values(), (d) => ({ ...d })),
      send,
      isRunning: () => running,
      getMode: () => mode,
      capacity: cap,
    };
  }

  root.VantzRawMonitor = {
    createMonitor, decode, eventToInput, inputKey, matchesInput, isMeaningful, passesFilter, describe,
    isSoftwareSynthName, decodeRelative, encodingCandidates, hex, bytesToHex, DEFAULT_CAPACITY, TEXT,
  };
})(typeof window !== 'undefined' ? window : globalThis);
