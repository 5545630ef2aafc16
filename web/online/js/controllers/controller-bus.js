// The single way into the controller path: physical MIDI (from the MIDI
// manager), the on-screen virtual controller and the self-test all emit
// here. Each message becomes one envelope that goes to the bus's listeners
// and then to the profile mapper.
(function (root) {
  'use strict';

  const VIRTUAL = { portId: 'virtual-vantz', portName: 'Vantz Virtual Controller', manufacturer: 'Vantz Tolve' };
  const BUS = { portId: 'bus', portName: 'Controller Bus', manufacturer: '' };

  const state = { listeners: new Set(), last: null, shift: false, attached: false };

  const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
  const int = (v, fallback) => { const n = Math.round(Number(v)); return Number.isFinite(n) ? n : fallback; };
  const now = () => (root.performance && typeof root.performance.now === 'function' ? root.performance.now() : Date.now());
  const text = (v) => typeof v === 'string' && v !== '';

  // A normalised message {type, channel, number, value} as MIDI bytes, or null.
  function toMidiBytes(msg) {
    if (!msg || typeof msg !== 'object') return null;
    const ch = int(msg.channel, 0) & 0x0f;
    const num = int(msg.number, 0) & 0x7f;
    switch (String(msg.type || '').toLowerCase()) {
      case 'note': case 'note_on': return [0x90 + ch, num, clamp(int(msg.value, 127), 0, 127)];
      case 'note_off': return [0x80 + ch, num, 0];
      case 'cc': return [0xb0 + ch, num, clamp(int(msg.value, 0), 0, 127)];
      case 'pitchbend': {
        const v = clamp(int(msg.value, 8192), 0, 16383);
        return [0xe0 + ch, v & 0x7f, (v >> 7) & 0x7f];
      }
      default: return null;
    }
  }

  function emit(msg) {
    if (!msg || typeof msg !== 'object') return null;
    const data = msg.data && typeof msg.data.length === 'number' ? Array.from(msg.data) : toMidiBytes(msg);
    if (!data || !data.length) return null;
    const source = text(msg.source) ? msg.source : 'bus';
    const fallback = source === 'virtual' ? VIRTUAL : BUS;
    const envelope = {
      data,
      timeStamp: typeof msg.timeStamp === 'number' && Number.isFinite(msg.timeStamp) ? msg.timeStamp : now(),
      portId: text(msg.portId) ? msg.portId : fallback.portId,
      portName: text(msg.portName) ? msg.portName : fallback.portName,
      manufacturer: text(msg.manufacturer) ? msg.manufacturer : fallback.manufacturer,
      source,
      controlId: msg.controlId === undefined ? null : msg.controlId,
      shift: state.shift,
    };
    state.last = envelope;
    for (const fn of Array.from(state.listeners)) { try { fn(envelope); } catch (_) { /* a listener's fault stays its own */ } }
    const mapper = root.VantzMidiMapper;
    if (!mapper || typeof mapper.handleMessage !== 'function') return null;
    try { return mapper.handleMessage(envelope); } catch (_) { return null; }
  }

  // Once only: every message of the manager is emitted as physical MIDI.
  function attachMidiManager(manager) {
    const m = manager || root.VantzMidiManager;
    if (state.attached || !m || typeof m.onMessage !== 'function') return false;
    state.attached = true;
    m.onMessage((msg) => emit({ data: msg.data, timeStamp: msg.timeStamp, portId: msg.portId, portName: msg.portName,
      manufacturer: msg.manufacturer, source: 'midi' }));
    return true;
  }

  root.VantzControllerBus = {
    emit,
    onMessage(fn) {
      if (typeof fn !== 'function') return () => {};
      state.listeners.add(fn);
      return () => { state.listeners.delete(fn); };
    },
    getLast: () => state.last,
    setShift(on) { state.shift = !!on; return state.shift; },
    isShift: () => state.shift,
    attachMidiManager,
    toMidiBytes,
  };
})(typeof window !== 'undefined' ? window : globalThis);
