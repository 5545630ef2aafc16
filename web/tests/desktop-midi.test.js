'use strict';
// A simulated MIDI controller played end to end through the headless
// program's real MIDI service: plugged, it appears in the page's device
// snapshot; a note on it reaches the page as a `vantzMidi` batch; a lamp
// message from the page is what the controller receives; unplugged, its
// ports show disconnected.
const test = require('node:test');
const assert = require('node:assert');
const { launch } = require('./support/browser');
const { startServedProgram, unavailable } = require('./support/served-program');
const { until } = require('./support/until');

test('a MIDI controller in the headless program', { skip: unavailable({ headless: true }) }, async (t) => {
  const program = await startServedProgram({ headless: true });
  const browser = await launch(program.browserArgs);
  t.after(async () => { await browser.close(); await program.stop(); });
  const page = await browser.newPage();
  await page.addInitScript(program.shim);
  // Every vantzMidi message the native side posts, in order.
  await page.addInitScript(() => {
    window.__midi = [];
    window.chrome.webview.addEventListener('message', (e) => { if (e.data && e.data.vantzMidi) window.__midi.push(e.data.vantzMidi); });
  });
  await page.goto(program.origin + '/');
  const started = await page.evaluate(async () => (await fetch('/__desktop/midi/start', { method: 'POST' })).json());
  assert.deepStrictEqual(started.ports, []);

  const pad = await program.midi('plug', {
    name: 'Deck Pad', input: true, output: true,
    usb: { vid: 0x0A4B, pid: 0x1234, serial: 'PAD0042', interface: 0, manufacturer: 'Vantz Audio', product: 'Deck Pad' },
  });
  const lastDevices = () => page.evaluate(() => { const d = window.__midi.filter((m) => m.devices); return d.length ? d[d.length - 1].devices : null; });
  const devices = await until('the pad in a device snapshot', async () => {
    const d = await lastDevices();
    return d && d.ports.length === 2 && d.ports.every((p) => p.state === 'connected') ? d : null;
  });
  const input = devices.ports.find((p) => p.direction === 'input');
  const output = devices.ports.find((p) => p.direction === 'output');
  for (const p of [input, output]) {
    assert.deepStrictEqual([p.name, p.usbVid, p.usbPid, p.interfaceNumber, p.serialTail, p.manufacturer, p.product],
      ['Deck Pad', '0a4b', '1234', 0, '\u20260042', 'Vantz Audio', 'Deck Pad']);
  }

  assert.strictEqual((await program.midi('deliver', { port: pad.input, bytes: [0x90, 0x3C, 0x64] })).delivered, 1);
  const note = await until('the note in a batch', () => page.evaluate((handle) => {
    for (const m of window.__midi) for (const e of m.e || []) if (e[0] === handle) return e;
    return null;
  }, input.handle));
  assert.deepStrictEqual(note.slice(2), [3, 0x90, 0x3C, 0x64]);

  await page.evaluate((key) => window.chrome.webview.postMessage({ vantzMidiOut: { key, b: [0x90, 0x3C, 0x7F] } }), output.key);
  const lamps = await until('the lamp at the pad', async () => {
    const { messages } = await program.midi('written', { port: pad.output });
    return messages.length ? messages : null;
  });
  assert.deepStrictEqual(lamps, [[0x90, 0x3C, 0x7F]]);

  await program.midi('unplug', { ports: [pad.input, pad.output] });
  await until('the pad disconnected', async () => {
    const d = await lastDevices();
    return d && [input.key, output.key].every((k) => d.ports.some((p) => p.key === k && p.state === 'disconnected'));
  });
});
