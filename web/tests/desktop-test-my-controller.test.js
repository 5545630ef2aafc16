'use strict';
// The Test My Controller dialog in Chromium on the headless program's page,
// over an injected raw monitor and with the page clock under the test's
// control: it walks a small controller's steps, moves on 900 ms after a pass,
// asks before a run is thrown away, never leaves focus on Skip, shows a label
// with markup as text, and "Send report" posts to the web service's stand-in
// exactly the JSON shown under Technical details.
const test = require('node:test');
const assert = require('node:assert');
const { unavailable, webServiceOrigin } = require('./support/served-program');
const { openDesktopProgram } = require('./support/desktop-studio');

const SCRIPTS = ['/online/js/core/html.js', '/online/js/controller-tools/raw-monitor.js', '/online/js/controller-tools/test-my-controller.js'];

function setUp() {
  const definition = {
    id: 'acme-one', version: '1.0.0', manufacturer: 'Acme', model: 'One',
    identification: { midiInputNames: ['Acme One'] },
    controls: {
      DECK1_PLAY: { kind: 'button', input: { type: 'note', channel: 0, number: 11 } },
      DECK1_SYNC: { kind: 'button', input: { type: 'note', channel: 0, number: 12 } },
      DECK1_CUE: { kind: 'button', label: '<i>Cue</i> & more', input: { type: 'note', channel: 0, number: 13 } },
    },
  };
  let emit = null;
  const monitor = window.VantzRawMonitor.createMonitor({
    subscribe: (fn) => { emit = fn; return () => { emit = null; }; },
    inputs: [{ id: 'in-1', name: 'Acme One', manufacturer: 'Acme' }],
    outputs: [],
  });
  window.__press = (number) => emit({ data: [0x90, number, 127], portId: 'in-1', portName: 'Acme One' });
  window.__dialog = window.VantzTestMyController.open({ definition, monitor, studio: { read: () => null, rows: () => [] } });
}

const view = (page) => page.evaluate(() => {
  const box = document.querySelector('[data-tmc="dialog"]');
  if (!box) return null;
  const text = (sel) => { const e = box.querySelector(sel); return e ? e.textContent : null; };
  return {
    heading: text('[data-tmc="step-heading"]'), outcome: text('[data-tmc="outcome"]'), label: text('[data-tmc="label"]'),
    summary: text('[data-tmc="summary"]'), stopQuestion: text('[data-tmc="stop-question"]'),
    focus: document.activeElement && document.activeElement.getAttribute('data-tmc'), focusInside: box.contains(document.activeElement),
    markup: !!box.querySelector('i'),
  };
});

test('the dialog walks the steps, keeps focus off Skip and sends what it shows', { skip: unavailable({ headless: true }) }, async (t) => {
  const { program, page, errors } = await openDesktopProgram(t);
  // An empty page of the program's origin, so that /api/ reaches the web
  // service through the program; the scripts come from the program itself.
  const blank = `${program.origin}/__test-my-controller`;
  await page.route(blank, (route) => route.fulfill({ contentType: 'text/html', body: '<!doctype html><html><head><title>Test</title></head><body></body></html>' }));
  await page.clock.install();
  await page.goto(blank);
  await page.clock.pauseAt(Date.now() + 60000);
  for (const url of SCRIPTS) await page.addScriptTag({ url });
  await page.evaluate(setUp);
  const waitFor = (fn, arg) => page.waitForFunction(fn, arg, { timeout: 20000 });

  assert.match(await page.textContent('[data-tmc="subtitle"]'), /^Acme One · 3 checks · /);
  await page.click('[data-tmc="start"]');
  await waitFor(() => /^Step 1 of 3/.test((document.querySelector('[data-tmc="step-heading"]') || {}).textContent || ''));
  let v = await view(page);
  assert.notStrictEqual(v.focus, 'skip');
  assert.ok(v.focusInside);
  // Tab goes round the dialog's controls and passes Skip by.
  for (let i = 0; i < 8; i++) {
    await page.keyboard.press('Tab');
    v = await view(page);
    assert.ok(v.focusInside, 'focus stays in the dialog');
    assert.notStrictEqual(v.focus, 'skip');
  }

  // A pass moves on by itself after 900 ms, not before.
  await page.evaluate(() => window.__press(11));
  await waitFor(() => /Got it/.test(document.querySelector('[data-tmc="outcome"]').textContent));
  await page.clock.runFor(850);
  assert.match((await view(page)).heading, /^Step 1 of 3/);
  await page.clock.runFor(100);
  await waitFor(() => /^Step 2 of 3/.test(document.querySelector('[data-tmc="step-heading"]').textContent));

  // Skip records the control as not tested and moves on as well.
  await page.click('[data-tmc="skip"]');
  assert.strictEqual((await view(page)).outcome, 'Skipped — reported as not tested.');
  assert.notStrictEqual((await view(page)).focus, 'skip');
  await page.clock.runFor(950);
  await waitFor(() => /^Step 3 of 3/.test(document.querySelector('[data-tmc="step-heading"]').textContent));
  v = await view(page);
  assert.deepStrictEqual([v.label, v.markup], ['<i>Cue</i> & more', false]);

  // Closing a run in progress asks first; Escape asks the same.
  await page.click('[data-tmc="close"]');
  assert.strictEqual((await view(page)).stopQuestion, 'Stop the test? Results so far will be lost.');
  await page.click('[data-tmc="stop-no"]');
  await page.keyboard.press('Escape');
  assert.strictEqual((await view(page)).stopQuestion, 'Stop the test? Results so far will be lost.');
  await page.click('[data-tmc="stop-no"]');

  await page.evaluate(() => window.__press(13));
  await waitFor(() => /Got it/.test(document.querySelector('[data-tmc="outcome"]').textContent));
  await page.clock.runFor(950);
  await waitFor(() => !!document.querySelector('[data-tmc="summary"]'));
  assert.strictEqual((await view(page)).summary, 'Test finished');

  await page.fill('[data-tmc-info="notes"]', 'Works well. Reach me at dj@example.com');
  const shown = JSON.parse(await page.textContent('[data-tmc="report-json"]'));
  assert.strictEqual(shown.testerNotes, 'Works well. Reach me at [removed]');
  assert.deepStrictEqual(shown.results.map((r) => [r.control, r.result]), [['DECK1_PLAY', 'pass'], ['DECK1_SYNC', 'skip'], ['DECK1_CUE', 'pass']]);
  await page.click('[data-tmc="send"]');
  // The line fills once the web service answered: a refusal shows its reason here.
  await waitFor(() => !!document.querySelector('[data-tmc="send-message"]').textContent);
  assert.match(await page.textContent('[data-tmc="send-message"]'), /^Thank you — your controller test was submitted/);
  assert.ok(await page.isDisabled('[data-tmc="send"]'));
  const kept = await (await fetch(webServiceOrigin() + '/test/controllers/test-reports')).json();
  assert.deepStrictEqual(kept.reports[kept.reports.length - 1], shown);
  // Without a signed-in session the web service refuses the report.
  const anonymous = await fetch(webServiceOrigin() + '/api/controllers/system/test-reports', {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(shown) });
  assert.strictEqual(anonymous.status, 401);

  await page.click('[data-tmc="close-summary"]');
  assert.strictEqual(await view(page), null);

  // A controller the page cannot open: the introduction comes back with the
  // desktop's connection advice (no browser to ask), the error's own words
  // under Technical details.
  await page.evaluate(() => {
    const monitor = { start: async () => { throw new Error('Permission denied by the user'); }, stop() {}, onEvent: () => () => {} };
    window.VantzTestMyController.open({ definition: { id: 'acme-one', manufacturer: 'Acme', model: 'One', controls: { DECK1_PLAY: { kind: 'button', input: { type: 'note', channel: 0, number: 11 } } } },
      monitor, studio: { read: () => null, rows: () => [] } });
  });
  await page.click('[data-tmc="start"]');
  await page.clock.runFor(10);
  await waitFor(() => !!document.querySelector('[data-tmc="connect-error"]'));
  assert.strictEqual(await page.textContent('[data-tmc="connect-error"]'),
    'Vantz Tolve DJ couldn\'t open your controller. Check that it is plugged in and switched on and that no other program is using it, then press Start again.');
  assert.match(await page.textContent('[data-tmc="detail-body"]'), /Permission denied by the user/);
  // Nothing ran yet, so Escape closes without asking.
  await page.keyboard.press('Escape');
  assert.strictEqual(await view(page), null);
  assert.deepStrictEqual(errors, []);
});
