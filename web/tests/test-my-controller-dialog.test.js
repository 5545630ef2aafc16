'use strict';
// The Test My Controller dialog's own pace in Chromium, with the page clock
// under the test's control: how long it waits before moving on after the
// tempo marking and after an answer, and a label with message details kept
// under Technical details.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { WEB_ROOT } = require('./support/stub-server');
const { launch } = require('./support/browser');

const FILES = ['online/js/core/html.js', 'online/js/controller-tools/raw-monitor.js', 'online/js/controller-core/jog-trace.js', 'online/js/controller-tools/test-my-controller.js'];

// In the page: a dialog over a monitor fed by window.__send.
function setUp({ definition, port, state }) {
  let emit = null;
  const monitor = window.VantzRawMonitor.createMonitor({ subscribe: (fn) => { emit = fn; return () => {}; }, inputs: [{ id: 'in', name: port }], outputs: [] });
  window.__send = (data) => emit({ data, portId: 'in', portName: port });
  window.VantzTestMyController.open({ definition, monitor, studio: { read: () => (state ? { ...state } : null), rows: () => [] } });
}

// A blank page with the scripts, its clock paused, and the dialog open.
async function openDialog(t, fixture) {
  const browser = await launch();
  t.after(() => browser.close());
  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.clock.install();
  await page.goto('about:blank');
  await page.clock.pauseAt(Date.now() + 60000);
  for (const f of FILES) await page.addScriptTag({ content: fs.readFileSync(path.join(WEB_ROOT, f), 'utf8') });
  await page.evaluate(setUp, fixture);
  const heading = () => page.textContent('[data-tmc="step-heading"]');
  const waitFor = (fn, arg) => page.waitForFunction(fn, arg, { timeout: 20000 });
  return { page, errors, heading, waitFor };
}

const TWO = {
  id: 'acme-two', manufacturer: 'Acme', model: 'Two', identification: { midiInputNames: ['Acme Two'] },
  controls: {
    DECK1_TEMPO: { kind: 'fader', label: 'Tempo (MIDI CC 9)', input: { type: 'cc', channel: 0, number: 9 }, tempo: { lowEnd: 'minus' } },
    DECK1_JOG: { kind: 'jog', encoding: 'twos', input: { type: 'cc', channel: 0, number: 34 } },
  },
};
const FLX4 = { id: 'pioneer-ddj-flx4', manufacturer: 'Pioneer DJ', model: 'DDJ-FLX4', identification: { midiInputNames: ['DDJ-FLX4'] },
  controls: { MASTER_VOLUME: { kind: 'knob', input: { type: 'cc', channel: 6, number: 8 } } } };

test('the dialog waits 2200 ms after the tempo marking and 700 ms after an answer', async (t) => {
  const { page, errors, heading, waitFor } = await openDialog(t, { definition: TWO, port: 'Acme Two' });
  await page.click('[data-tmc="start"]');
  await waitFor(() => !!document.querySelector('[data-tmc="step-heading"]'));
  assert.match(await heading(), /^Step 1 of \d+ · Transport/);
  // The label names message details, so it stays under Technical details.
  assert.strictEqual(await page.$('[data-tmc="body"] [data-tmc="label"]'), null);
  assert.match(await page.textContent('[data-tmc="detail-body"]'), /Tempo \(MIDI CC 9\)/);

  // Top, centre, bottom: each value then a quiet moment ends the phase.
  for (const v of [0, 64, 127]) {
    await page.evaluate((value) => window.__send([0xB0, 9, value]), v);
    await page.clock.runFor(1000);
  }
  await waitFor(() => !!document.querySelector('[data-tmc-answer="minus_top"]'));
  await page.click('[data-tmc-answer="minus_top"]');
  await page.clock.runFor(2150);
  assert.match(await heading(), /^Step 1 of/);
  await page.clock.runFor(100);
  await waitFor(() => /^Step 2 of/.test(document.querySelector('[data-tmc="step-heading"]').textContent));

  // Move on to the first question and answer it.
  for (let i = 0; i < 10 && !(await page.$('[data-tmc-answer="yes"]')); i++) {
    await page.click('[data-tmc="next"]');
    await page.clock.runFor(10);
  }
  const before = await heading();
  await page.click('[data-tmc-answer="yes"]');
  await page.clock.runFor(650);
  assert.strictEqual(await heading(), before);
  await page.clock.runFor(100);
  await waitFor((h) => document.querySelector('[data-tmc="step-heading"]').textContent !== h, before);
  assert.deepStrictEqual(errors, []);
});

test('a volume knob check says what changed and waits 2600 ms before moving on', async (t) => {
  const { page, errors, heading } = await openDialog(t, { definition: FLX4, port: 'DDJ-FLX4', state: { masterVolume: 0.8 } });
  await page.click('[data-tmc="start"]');
  await page.waitForSelector('[data-tmc="step-heading"]');
  for (let i = 0; i < 10 && !/Volume knob check/.test(await heading()); i++) {
    await page.click('[data-tmc="next"]');
    await page.clock.runFor(10);
  }
  const at = await heading();
  assert.match(at, /Volume knob check$/);
  await page.evaluate(() => { window.__send([0xB6, 8, 40]); window.__send([0xB6, 8, 90]); });
  await page.click('[data-tmc="done"]');
  await page.waitForSelector('[data-tmc-answer="yes"]');
  assert.strictEqual(await page.textContent('[data-tmc="question"]'), 'Did the sound change?');
  await page.click('[data-tmc-answer="yes"]');
  assert.strictEqual(await page.textContent('[data-tmc="outcome"]'), 'Only your controller changed the sound — Vantz Tolve\'s own level stayed put.');
  await page.clock.runFor(2550);
  assert.strictEqual(await heading(), at);
  await page.clock.runFor(100);
  await page.waitForFunction((h) => { const e = document.querySelector('[data-tmc="step-heading"]'); return !e || e.textContent !== h; }, at, { timeout: 20000 });
  assert.deepStrictEqual(errors, []);
});
