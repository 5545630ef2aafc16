// What MIDI the page can use: the browser, a secure context, the Web MIDI
// interface and its ports, told as one label the controller screens show.
// It also holds the port-name rules every sender shares: which outputs are
// software synthesizers (a lamp message would play a note there) and which
// outputs belong to a device by base name.
(function (root) {
  'use strict';

  const STATUS = Object.freeze({
    FULL: 'Full MIDI Support',
    INPUT_ONLY: 'MIDI Input Only',
    INPUT_OUTPUT: 'MIDI Input and Output',
    PERMISSION: 'Permission Required',
    UNSUPPORTED: 'Unsupported Browser',
    NOT_DETECTED: 'Controller Not Detected',
  });
  const DESKTOP_NOTE = 'Desktop shell detected — native MIDI / HID / VID·PID may be available beyond Web MIDI.';
  const PRIMARY_NOTE = 'Primary supported browsers for Online DJ MIDI: Chrome and Edge.';
  const SYNTH_RE = /wavetable|\bdls synth\b|fluid ?synth|timidity/i;

  const nav = () => root.navigator || {};
  const userAgent = () => String(nav().userAgent || '');

  function detectBrowser(ua) {
    const s = String(ua === undefined ? userAgent() : ua);
    if (/Edg(e|A|iOS)?\//.test(s)) return 'edge';
    if (/Firefox\//.test(s)) return 'firefox';
    if (/Chrome\/|Chromium\/|CriOS\//.test(s)) return 'chrome';
    if (/Safari\//.test(s)) return 'safari';
    return 'other';
  }
  function isSecureContextOk() {
    if (root.isSecureContext === true) return true;
    const host = root.location && root.location.hostname;
    return host === 'localhost' || host === '127.0.0.1' || host === '[::1]';
  }
  const hasWebMidiApi = () => typeof nav().requestMIDIAccess === 'function';
  function isDesktopShell() {
    if (root.__VANTZ_DESKTOP__ === true) return true;
    const app = root.VantzDesktopApp;
    if (app && root.chrome && root.chrome.webview) return true;
    return /VantzTolveDesktop/.test(userAgent());
  }

  // The label for what was found: ports in and out, with or without SysEx.
  function statusLabel(inputs, outputs, sysex) {
    if (inputs > 0 && outputs > 0) return sysex ? STATUS.FULL : STATUS.INPUT_OUTPUT;
    if (inputs > 0) return STATUS.INPUT_ONLY;
    return STATUS.NOT_DETECTED;
  }

  function count(map) {
    if (!map) return 0;
    if (typeof map.size === 'number') return map.size;
    let n = 0;
    if (typeof map.forEach === 'function') map.forEach(() => { n++; });
    return n;
  }
  function deviceRows(access) {
    const rows = new Map();
    const add = (port, dir) => {
      const key = String(port.manufacturer || '').toLowerCase() + '|' + String(port.name || '').toLowerCase();
      if (!rows.has(key)) rows.set(key, { manufacturer: port.manufacturer || '', name: port.name || '', inputCount: 0, outputCount: 0 });
      rows.get(key)[dir]++;
    };
    if (access.inputs && typeof access.inputs.forEach === 'function') access.inputs.forEach((p) => add(p, 'inputCount'));
    if (access.outputs && typeof access.outputs.forEach === 'function') access.outputs.forEach((p) => add(p, 'outputCount'));
    return [...rows.values()];
  }

  async function probe(options) {
    const sysex = !!(options && options.sysex);
    const browser = detectBrowser();
    const out = { platform: isDesktopShell() ? 'desktop' : 'web', browser, secureContext: isSecureContextOk(), webMidiApi: hasWebMidiApi(),
      sysex: false, inputs: 0, outputs: 0, devices: [], capabilityLabel: STATUS.NOT_DETECTED, primarySupported: browser === 'chrome' || browser === 'edge',
      notes: [], desktopHints: { nativeMidi: false, hid: false, vidPid: false, hotplug: false } };
    if (out.platform === 'desktop') {
      out.notes.push(DESKTOP_NOTE);
      out.desktopHints = { nativeMidi: true, hid: true, vidPid: true, hotplug: true };
    }
    if (!out.secureContext) {
      out.capabilityLabel = STATUS.PERMISSION;
      out.notes.push('Web MIDI requires HTTPS (or localhost).');
      return out;
    }
    if (!out.webMidiApi) {
      out.capabilityLabel = STATUS.UNSUPPORTED;
      out.notes.push(browser === 'safari' ? 'Safari does not provide reliable Web MIDI for DJ controllers.'
        : browser === 'firefox' ? 'Firefox Web MIDI support is limited; use Chrome or Edge for Online DJ controllers.'
          : 'This browser does not expose the Web MIDI API.');
      out.notes.push(PRIMARY_NOTE);
      return out;
    }
    if (browser === 'safari' || browser === 'firefox') {
      out.notes.push((browser === 'safari' ? 'Safari' : 'Firefox') + ' is not a primary supported browser for Online DJ MIDI.');
    }
    try {
      const access = await nav().requestMIDIAccess({ sysex });
      out.sysex = !!(access && access.sysexEnabled);
      out.inputs = count(access && access.inputs);
      out.outputs = count(access && access.outputs);
      out.devices = access ? deviceRows(access) : [];
      out.capabilityLabel = statusLabel(out.inputs, out.outputs, out.sysex);
    } catch (e) {
      const name = e && e.name;
      if (name === 'SecurityError' || name === 'NotAllowedError') {
        out.capabilityLabel = STATUS.PERMISSION;
        out.notes.push('MIDI permission was denied or is required. Allow MIDI access when prompted.');
      } else {
        out.capabilityLabel = STATUS.UNSUPPORTED;
        out.notes.push((e && e.message) || 'MIDI access failed');
      }
    }
    return out;
  }

  // ---- port names -----------------------------------------------------------------

  const isSoftwareSynth = (name) => SYNTH_RE.test(String(name || ''));

  // Trimmed, lower-case, without a "2- " decoration and without a
  // "MIDIOUT2 (name)" wrapper, whose inner name is kept.
  function portBaseName(name) {
    let s = String(name || '').trim().toLowerCase();
    const wrapped = /^midi(?:in|out)\d*\s*\((.*)\)$/.exec(s);
    if (wrapped) s = wrapped[1].trim();
    return s.replace(/^\d+\s*-\s*/, '').trim();
  }

  // Of `outputs` (rows {id, name}), those that are the device's own: among
  // its output ids, or sharing a base name with the device or its inputs.
  function ownOutputPorts(outputs, device, inputs) {
    const list = (Array.isArray(outputs) ? outputs : []).filter((o) => o && !isSoftwareSynth(o.name));
    if (!device) return [];
    const ids = new Set(Array.isArray(device.outputIds) ? device.outputIds : []);
    const names = new Set();
    if (device.name) names.add(portBaseName(device.name));
    const inputIds = new Set(Array.isArray(device.inputIds) ? device.inputIds : []);
    for (const i of Array.isArray(inputs) ? inputs : []) if (i && inputIds.has(i.id)) names.add(portBaseName(i.name));
    names.delete('');
    return list.filter((o) => ids.has(o.id) || names.has(portBaseName(o.name)));
  }

  root.VantzMidiCapability = {
    STATUS, detectBrowser, isSecureContextOk, hasWebMidiApi, isDesktopShell, probe, statusLabel,
    isSoftwareSynth, portBaseName, ownOutputPorts,
  };
})(typeof window !== 'undefined' ? window : globalThis);
