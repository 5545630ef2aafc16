'use strict';
// The desktop integration's controls in the real studio page over the stub:
// the Update button after the Controllers button and the More menu's item,
// both put back once each after the bar is drawn again; the notice's
// "Later"; the "This computer" and "Updates" cards in Settings posting their
// changes; Help → Diagnostics with its rows, a failed collection, and the
// export's answers.
const test = require('node:test');
const assert = require('node:assert');
const { launch } = require('./support/browser');
const { startStub } = require('./support/stub-server');
const { openStudio, GRANTED } = require('./support/studio-stub');
const { until } = require('./support/until');

const REPORT = {
  app: { version: '1.0.11', build: 'a1b2c3' },
  windows: { product: 'Debian GNU/Linux 12', version: '6.1', build: '6.1.0' },
  display: { dpiAwareness: 'per-monitor', monitors: [{ size: '1920×1080', scale: 1 }] },
  audio: { state: 'off', outputs: null },
  controllers: [],
  api: { online: false, site: 'https://vantztolve.com', signedIn: true },
  library: { songs: 3, folders: [{}], scan: 'idle' },
  recording: { folder: null, freeBytes: null },
  lastSession: { crashed: false },
};

test('update controls, settings cards and diagnostics in the studio page', async (t) => {
  const st = {
    update: { state: 'available', current: '1.0.11', available: { version: '1.0.12' }, channel: 'stable', autoCheck: true },
    prefs: { keepAwake: true, notifications: true },
    diagnostics: { status: 200, body: { report: REPORT, text: 'Vantz Tolve DJ diagnostics\nApp: 1.0.11' } },
    exported: { cancelled: true },
  };
  const stub = await startStub({
    'GET /api/online/status': () => GRANTED,
    'GET /__desktop/session': () => ({ crashed: false, answer: null }),
    'GET /__desktop/update': () => st.update,
    'POST /__desktop/update/settings': (req, body) => { Object.assign(st.update, JSON.parse(body)); return st.update; },
    'GET /__desktop/prefs': () => st.prefs,
    'POST /__desktop/prefs': (req, body) => { Object.assign(st.prefs, JSON.parse(body)); return st.prefs; },
    'POST /__desktop/notify/test': () => ({ shown: false }),
    'GET /__desktop/diagnostics': () => st.diagnostics,
    'POST /__desktop/diagnostics/export': () => st.exported,
  });
  const browser = await launch();
  t.after(async () => { await browser.close(); await stub.close(); });
  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await openStudio(page, stub.origin);
  const posted = (key) => stub.calls(key).map((c) => JSON.parse(c.body));

  // The library console's bar has no Controllers button: the Update button follows Settings.
  await t.test('the Update button follows the bar\'s Settings button and comes back once after the bar is drawn again', async () => {
    const top = '[data-vtd-upd-top]';
    await page.waitForSelector(top);
    const look = () => page.evaluate(() => {
      const b = document.querySelector('[data-vtd-upd-top]');
      return { text: b.textContent, title: b.title, gold: b.classList.contains('btn-gold'), after: b.previousElementSibling && b.previousElementSibling.getAttribute('data-act'),
        count: document.querySelectorAll('[data-vtd-upd-top]').length, menu: document.querySelectorAll('[data-vtd-upd-menu]').length };
    });
    // The bar's More menu gets the item too, once.
    assert.deepStrictEqual(await look(), { text: 'Update to 1.0.12', title: 'Download and install Vantz Tolve DJ 1.0.12', gold: true, after: 'set-panel', count: 1, menu: 1 });
    const before = await page.evaluate(() => document.querySelector('[data-vtd-upd-top]').previousElementSibling.getAttribute('data-el'));
    assert.strictEqual(before, 'nav-settings');
    await page.click('[data-act="decks-4"]');
    await until('four decks', () => page.evaluate(() => __vantzStudio.visible.length === 4));
    await until('the button back on the new bar', async () => (await page.$(top)) && (await look()).after === 'set-panel');
    await until('the menu item on the new bar', async () => (await look()).menu === 1);
    // A change in the menu adds no second item.
    await page.evaluate(() => document.querySelector('[data-el="top-more-menu"]').appendChild(document.createElement('span')));
    const again = await look();
    assert.deepStrictEqual([again.count, again.menu], [1, 1]);
    assert.strictEqual(await page.textContent('[data-vtd-upd-menu]'), 'Update Vantz Tolve DJ');
  });

  await t.test('"Later" hides the offer', async () => {
    await page.waitForSelector('[data-vtd-upd-notice]:not([hidden])');
    assert.match(await page.textContent('[data-vtd-upd-notice]'), /Update available.*Vantz Tolve DJ 1\.0\.12 is available \(you have 1\.0\.11\)\./);
    await page.click('[data-vtd-upd-notice] [data-vtd-upd="later"]');
    await page.waitForSelector('[data-vtd-upd-notice]', { state: 'hidden' });
  });

  await t.test('the This computer and Updates cards post their changes, in Linux\'s words', async () => {
    await page.click('[data-el="nav-settings"]');
    await page.waitForSelector('[data-el="settings-panel"] [data-vtd-win-card] [data-vtd-win-pref="keepAwake"]');
    assert.ok(await page.isChecked('[data-vtd-win-pref="keepAwake"]'));
    await page.click('[data-vtd-win-pref="keepAwake"]');
    await until('the preference posted', () => posted('POST /__desktop/prefs').length === 1);
    assert.deepStrictEqual(posted('POST /__desktop/prefs'), [{ keepAwake: false }]);
    assert.strictEqual(await page.isChecked('[data-vtd-win-pref="keepAwake"]'), false);
    // A Linux desktop's words, in the shape of Windows' own.
    const winCard = (await page.innerText('[data-el="settings-panel"] [data-vtd-win-card]')).replace(/\s+/g, ' ');
    assert.match(winCard, /^Linux This computer How Vantz Tolve DJ works with Linux while you perform\. Keep the computer awake while decks play or a recording runs The computer won't sleep/);
    assert.doesNotMatch(winCard, /Windows|PC/);
    await page.click('[data-vtd-win-act="notify-test"]');
    await until('the notification answer', () => page.evaluate(() => __vantzStudio.statusMsg
      === 'The desktop didn\'t show the notification: check its notification settings.'));
    const card = '[data-el="settings-panel"] [data-vtd-upd-card]';
    assert.match(await page.textContent(card), /Vantz Tolve DJ 1\.0\.11\s*Updates/);
    await page.click(card + ' [data-vtd-upd-channel][value="beta"]');
    await page.click(card + ' [data-vtd-upd-auto]');
    await until('both settings posted', () => posted('POST /__desktop/update/settings').length === 2);
    assert.deepStrictEqual(posted('POST /__desktop/update/settings'), [{ channel: 'beta' }, { autoCheck: false }]);
  });

  await t.test('Help → Diagnostics shows the report and says what the export did', async () => {
    await page.evaluate(() => VantzHelpCenter.open(__vantzStudio));
    const open = '[data-el="help-center"] [data-vtd-diag-open]';
    await page.waitForSelector(open);
    assert.strictEqual(await page.evaluate(() => document.querySelector('[data-el="help-center"] [data-vtd-diag-open]').nextElementSibling.getAttribute('data-help')), 'close');
    await page.click(open);
    const dialog = '[data-vtd-modal="diagnostics"]';
    await page.waitForSelector(dialog + ' .vtd-diag-grid');
    assert.strictEqual(await page.isVisible('[data-el="help-center"]'), false);
    const text = await page.textContent(dialog);
    assert.match(text, /Screen\s*per-monitor DPI · 1 screen\(s\): 1920×1080 · 100 %/);
    assert.match(text, /Connection\s*Offline · https:\/\/vantztolve\.com · signed in: yes/);
    assert.strictEqual(await page.evaluate(() => document.activeElement.hasAttribute('data-vtd-modal-close')), true);
    const msg = dialog + ' [data-vtd-diag-msg]';
    const rows = [
      [{ cancelled: true }, ''],
      [{ ok: true, file: '/home/dj/Documents/report.txt', bytes: 40 }, 'Saved as “/home/dj/Documents/report.txt”.'],
      [{ status: 409, body: { error: 'The report couldn\'t be saved there: Permission denied' } }, 'The report couldn\'t be saved there: Permission denied'],
      [{ status: 500, body: 'broken' }, 'It couldn\'t be saved.'],
    ];
    for (const [answer, said] of rows) {
      st.exported = answer;
      const before = stub.calls('POST /__desktop/diagnostics/export').length;
      await page.click(dialog + ' [data-vtd-diag="export"]:not([disabled])');
      await until('the export answered', async () => stub.calls('POST /__desktop/diagnostics/export').length > before
        && await page.isEnabled(dialog + ' [data-vtd-diag="export"]'));
      assert.strictEqual(await page.textContent(msg), said, JSON.stringify(answer));
    }
    st.diagnostics = { status: 500, body: {} };
    await page.click(dialog + ' [data-vtd-diag="refresh"]');
    await until('the failure said', async () => /The report couldn't be collected\./.test(await page.textContent(dialog)));
    await page.keyboard.press('Escape');
    await page.waitForSelector(dialog, { state: 'hidden' });
  });

  assert.deepStrictEqual(errors, []);
});
