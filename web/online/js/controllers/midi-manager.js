// The MIDI ports of the page through Web MIDI: every input's messages go to
// every listener with the browser's time stamp (the page clock), outputs
// take bytes, and ports that come and go are followed. In the desktop
// program "native-midi.js" replaces this manager with the same members,
// fed by the program's own MIDI service.
(function (root) {
  'use strict';

  const state = {
    access: null,
    started: false,
    inputs: new Map(),
    outputs: new Map(),
    messageListeners: new Set(),
    deviceListeners: new Set(),
  };

  function tell(set, value) {
    for (const fn of Array.from(set)) { try { fn(value); } catch (_) { /* a listener's fault stays its own */ } }
  }
  function addListener(set, fn) {
    if (typeof fn !== 'function') return () => {};
    set.add(fn);
    return () => { set.delete(fn); };
  }

  function row(port, type) {
    return { id: port.id, name: port.name || '', manufacturer: port.manufacturer || '', version: port.version || '', state: port.state || '',
      type, connection: port.connection || '' };
  }
  // Ports merged into devices by maker and name, inputs first.
  function mergeDevices(inputs, outputs) {
    const merged = new Map();
    for (const r of inputs.concat(outputs)) {
      const key = String(r.manufacturer).toLowerCase() + '|' + String(r.name).toLowerCase();
      let d = merged.get(key);
      if (!d) {
        d = { manufacturer: r.manufacturer, name: r.name, version: r.version, inputIds: [], outputIds: [], inputCount: 0, outputCount: 0,
          state: r.state, usbVid: null, usbPid: null };
        merged.set(key, d);
      }
      if (r.type === 'input') { d.inputIds.push(r.id); d.inputCount++; } else { d.outputIds.push(r.id); d.outputCount++; }
    }
    return [...merged.values()];
  }
  function getDevices() {
    if (!state.started) return { started: false, inputs: [], outputs: [], devices: [] };
    const inputs = [...state.inputs.values()].map((p) => row(p, 'input'));
    const outputs = [...state.outputs.values()].map((p) => row(p, 'output'));
    return { started: true, inputs, outputs, devices: mergeDevices(inputs, outputs) };
  }

  function deliver(port, e) {
    const msg = { data: Array.from(e.data || []), timeStamp: typeof e.timeStamp === 'number' ? e.timeStamp : root.performance.now(),
      portId: port.id, portName: port.name || '', manufacturer: port.manufacturer || '' };
    tell(state.messageListeners, msg);
  }

  // The ports now connected; a port that is not "connected" is dropped.
  function rewire() {
    const access = state.access;
    const next = { inputs: new Map(), outputs: new Map() };
    const take = (map, into) => {
      if (map && typeof map.forEach === 'function') map.forEach((port) => { if (port && port.state === 'connected') into.set(port.id, port); });
    };
    take(access && access.inputs, next.inputs);
    take(access && access.outputs, next.outputs);
    for (const [id, port] of state.inputs) if (!next.inputs.has(id)) { try { port.onmidimessage = null; } catch (_) { /* gone already */ } }
    for (const port of next.inputs.values()) port.onmidimessage = (e) => deliver(port, e);
    state.inputs = next.inputs;
    state.outputs = next.outputs;
  }

  async function start(options) {
    const nav = root.navigator;
    if (!nav || typeof nav.requestMIDIAccess !== 'function') throw new Error('Web MIDI API not available');
    const cap = root.VantzMidiCapability;
    const secure = cap && typeof cap.isSecureContextOk === 'function' ? cap.isSecureContextOk()
      : (root.isSecureContext === true || (root.location && root.location.hostname === 'localhost'));
    if (!secure) throw new Error('HTTPS required for Web MIDI');
    if (state.started && state.access) return getDevices();
    const access = await nav.requestMIDIAccess({ sysex: !!(options && options.sysex) });
    state.access = access;
    rewire();
    access.onstatechange = () => {
      rewire();
      if (state.started) tell(state.deviceListeners, getDevices());
    };
    state.started = true;
    tell(state.deviceListeners, getDevices());
    return getDevices();
  }

  function stop() {
    for (const port of state.inputs.values()) { try { port.onmidimessage = null; } catch (_) { /* gone already */ } }
    if (state.access) state.access.onstatechange = null;
    state.inputs = new Map();
    state.outputs = new Map();
    state.access = null;
    state.started = false;
    tell(state.deviceListeners, getDevices());
  }

  function send(id, bytes) {
    const port = state.outputs.get(id);
    if (!port) return false;
    try { port.send(Array.from(bytes || [])); return true; } catch (_) { return false; }
  }
  function sendToAllOutputs(bytes) {
    let sent = false;
    for (const id of state.outputs.keys()) if (send(id, bytes)) sent = true;
    return sent;
  }

  root.VantzMidiManager = {
    start,
    stop,
    getDevices,
    onMessage: (fn) => addListener(state.messageListeners, fn),
    onDevicesChanged: (fn) => addListener(state.deviceListeners, fn),
    send,
    sendToAllOutputs,
    isStarted: () => state.started,
  };
})(typeof window !== 'undefined' ? window : globalThis);
