'use strict';
// The HID modules in the studio page in Chromium, over the loopback stub,
// with a made-up WebHID controller: the device chosen from a click opens, its
// input reports come out as control events and its lamp goes out as an
// output report.
const test = require('node:test');
const assert = require('node:assert');
const { launch } = require('./support/browser');
const { startStudioStub, openStudio } = require('./support/studio-stub');

const FAKE_HID = `(() => {
  class FakeDevice extends EventTarget {
    constructor() { super(); this.vendorId = 0x1234; this.productId = 0x0042; this.productName = 'Test HID Deck'; this.opened = false;
      this.collections = [{ usagePage: 1, usage: 5, children: [],
        inputReports: [{ reportId: 1, items: [{ reportSize: 8, reportCount: 6 }] }],
        outputReports: [{ reportId: 2, items: [{ reportSize: 8, reportCount: 2 }] }] }]; }
    async open() { this.opened = true; }
    async close() { this.opened = false; }
    async sendReport(id, data) { window.__hidOut.push([id, Array.from(new Uint8Array(data.buffer || data))]); }
  }
  const device = new FakeDevice();
  window.__hidOut = [];
  window.__hidIn = (reportId, bytes) => {
    const e = new Event('inputreport');
    Object.defineProperties(e, { reportId: { value: reportId }, data: { value: new DataView(Uint8Array.from(bytes).buffer) } });
    device.dispatchEvent(e);
  };
  const hid = new EventTarget();
  hid.getDevices = async () => [device];
  hid.requestDevice = async () => [device];
  Object.defineProperty(navigator, 'hid', { configurable: true, value: hid });
})();`;

const PACKAGE = {
  id: 'test-hid-deck',
  definition: {
    identification: { hid: [{ vid: '0x1234', pid: '0x0042' }] },
    controls: {
      PLAY: { kind: 'button', deck: 1, input: { type: 'hid', reportId: 1, byteOffset: 4, bitOffset: 5, length: 1 } },
      JOG: { kind: 'jog', deck: 1, input: { type: 'hid', reportId: 1, byteOffset: 0, length: 16 } },
    },
  },
  output: { outputs: { PLAY_LED: { message: { type: 'hid', reportId: 2, byteOffset: 1, length: 8 }, values: { on: 100 }, bind: { state: 'deck.playing', deck: 1 } } } },
};

test('a WebHID controller in the studio page', async (t) => {
  const stub = await startStudioStub();
  const browser = await launch();
  t.after(async () => { await browser.close(); await stub.close(); });
  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.addInitScript(FAKE_HID);
  await openStudio(page, stub.origin);

  const available = await page.evaluate((pkg) => {
    window.__hidEvents = [];
    window.__hid = VantzHidTransport.createHidTransport({ packages: [pkg],
      onEvents: (events) => window.__hidEvents.push(...events.map((e) => [e.control, e.type, e.pressed, e.delta])) });
    return VantzHidTransport.detect().available;
  }, PACKAGE);
  assert.strictEqual(available, true);

  // The chooser is asked from a click, as the page must.
  await page.evaluate(() => {
    const b = document.createElement('button');
    b.id = 'hid-connect';
    b.textContent = 'Connect';
    b.style.cssText = 'position:fixed;left:0;top:0;z-index:99999';
    b.onclick = () => { window.__hidAsked = window.__hid.requestDevice(); };
    document.body.appendChild(b);
  });
  await page.click('#hid-connect');
  const asked = await page.evaluate(async () => { const r = await window.__hidAsked; return { ok: r.ok, ids: r.ok ? r.connections.map((c) => [c.id, c.packageId]) : r.reason }; });
  assert.deepStrictEqual(asked, { ok: true, ids: [[1, 'test-hid-deck']] });

  await page.evaluate(() => {
    window.__hidIn(1, [0xfa, 0xff, 0, 0, 0x00, 0]);
    window.__hidIn(1, [0x04, 0x00, 0, 0, 0x20, 0]);
    window.__hidIn(1, [0x04, 0x00, 0, 0, 0x20, 0]);
  });
  assert.deepStrictEqual(await page.evaluate(() => window.__hidEvents), [['JOG', 'hid', false, 10], ['PLAY', 'hid', true, null]]);

  await page.evaluate(async () => {
    const [conn] = window.__hid.connections();
    conn.createOutput({ setTimer: null }).update({ decks: { 1: { playing: true } } });
    window.__hidRefused = await conn.sendReport(3, [1]);
  });
  await page.waitForFunction(() => window.__hidOut.length > 0);
  assert.deepStrictEqual(await page.evaluate(() => [window.__hidOut, window.__hidRefused.reason]), [[[2, [0, 100]]], 'report-not-declared']);
  assert.deepStrictEqual(errors, []);
});
