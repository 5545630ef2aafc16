'use strict';
// The library window and the second screen in Chromium against the headless
// program: Chromium opens the library window as its own popup and the
// second screen as another page of the same origin, as the desktop's web
// views share one context.
const test = require('node:test');
const assert = require('node:assert');
const { openStudio } = require('./support/studio-stub');
const { unavailable } = require('./support/served-program');
const { openDesktopProgram } = require('./support/desktop-studio');
const { until } = require('./support/until');

const PANEL = '[data-el="lc-library"]';

// Every POST of the page to one route family, as [path, body].
function recordPosts(page, prefix) {
  const posts = [];
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (r.method() === 'POST' && u.pathname.startsWith(prefix)) posts.push([u.pathname.slice(prefix.length), JSON.parse(r.postData() || '{}')]);
  });
  return posts;
}
const waitMount = (page) => page.waitForFunction(() => window.__vantzStudio && window.__vantzStudio._mountGen > 0 && window.__vantzStudio._sessionLoaded);
const libwin = (page) => page.evaluate(() => {
  const L = VantzDesktopLibraryWindow;
  const d = L.document();
  return { undocked: L.isUndocked(), inWindow: !!(d && d.querySelector('[data-el="lc-library"]')), inStudio: !!document.querySelector('[data-el="lc-library"]'),
    bar: !!document.querySelector('.vtd-libwin-slim') };
});

test('the library undocks into its own window and docks back', { skip: unavailable({ headless: true }), timeout: 180000 }, async (t) => {
  const { page, program, errors } = await openDesktopProgram(t);
  const posts = recordPosts(page, '/__desktop/libwin');
  await openStudio(page, program.origin, '/online/', { plain: true });
  await waitMount(page);
  await page.click('[data-el="nav-library"]');
  await page.waitForSelector(PANEL);

  const popup = page.waitForEvent('popup');
  await page.evaluate(() => VantzDesktopLibraryWindow.undock());
  const win = await popup;
  assert.deepStrictEqual(posts.filter(([p]) => p !== '/trace'), [['/prepare', {}], ['/state', { undocked: true }], ['/show', {}]]);
  assert.deepStrictEqual(await libwin(page), { undocked: true, inWindow: true, inStudio: false, bar: true });
  assert.strictEqual(await win.evaluate(() => [document.documentElement.id, document.documentElement.getAttribute('data-shell-view'),
    !!document.querySelector('.vtd-libwin-toolbar [data-vtd-libwin="dock"]'), !!document.getElementById('vtd-libwin-wait')].join()), 'vtd-libwin-page,library,true,false');
  // The studio's look-ups reach the moved panel.
  assert.ok(await page.evaluate(() => !!__vantzStudio.root.querySelector('[data-el="lib-query"]')));
  // A second undock only brings the window forward.
  await page.evaluate(() => VantzDesktopLibraryWindow.undock());
  assert.deepStrictEqual(posts[posts.length - 1], ['/focus', {}]);

  // A deck shortcut there works the studio; typing in the search box does not.
  const xf = () => page.evaluate(() => Math.round(__vantzStudio.engine.crossfader * 100));
  assert.strictEqual(await xf(), 50);
  await win.click('.vtd-libwin-toolbar b');
  await win.keyboard.press('.');
  assert.strictEqual(await xf(), 55);
  await win.click('[data-el="lib-query"]');
  await win.keyboard.type('..');
  assert.strictEqual(await xf(), 55);
  assert.strictEqual(await win.inputValue('[data-el="lib-query"]'), '..');

  // Two decks to four or back while undocked: the new panel goes to the window.
  const other = (await page.evaluate(() => __vantzStudio.visible.length)) === 4 ? 2 : 4;
  await page.evaluate((n) => __vantzStudio._onSettingsControl('set-decks', null, String(n)), other);
  await page.waitForFunction((n) => __vantzStudio.visible.length === n, other);
  await page.waitForFunction(() => !document.querySelector('[data-el="lc-library"]') && !!document.querySelector('.vtd-libwin-slim'));
  assert.deepStrictEqual(await libwin(page), { undocked: true, inWindow: true, inStudio: false, bar: true });

  // A restart undocks again once the session is loaded. The window's last
  // step (asking the program to show it) is held until the window is
  // closed: a window closed while its undock is still under way docks once
  // the undock has settled.
  let release;
  const held = new Promise((r) => { release = r; });
  const SHOW = '**/__desktop/libwin/show';
  await page.route(SHOW, async (route) => { await held; await route.continue(); });
  const reloaded = posts.length;
  await page.reload();
  await waitMount(page);
  await until('the restart\'s undock asking for its window', () => posts.slice(reloaded).some(([p]) => p === '/show'), 30000);
  assert.deepStrictEqual(await libwin(page), { undocked: true, inWindow: true, inStudio: false, bar: true });
  const docksOnClose = async () => {
    const before = posts.length;
    await page.evaluate(() => VantzDesktopLibraryWindow.window().close());
    release();
    await page.waitForFunction(() => !VantzDesktopLibraryWindow.isUndocked(), null, { timeout: 30000 });
    assert.deepStrictEqual(await libwin(page), { undocked: false, inWindow: false, inStudio: true, bar: false });
    assert.deepStrictEqual(posts.slice(before).filter(([p]) => p !== '/trace'), [['/state', { undocked: false }]]);
  };
  await docksOnClose();
  await page.unroute(SHOW);
  // Closing a window whose undock has finished docks at once.
  await page.evaluate(() => VantzDesktopLibraryWindow.undock());
  await docksOnClose();

  // An undock that never finished: the bar asks for its steps, and nothing retries.
  await page.evaluate(() => fetch('/__desktop/libwin/prepare', { method: 'POST', body: '{}' }));
  await page.reload();
  await waitMount(page);
  await page.waitForSelector('.vtd-libwin-failed', { timeout: 30000 });
  assert.match(await page.textContent('.vtd-libwin-failed'), /didn't open last time\. Its steps can show why: please copy them and send them\./);
  const after = posts.slice(posts.map(([p]) => p).lastIndexOf('/prepare') + 1);
  assert.ok(!after.some(([p]) => p === '/prepare'), JSON.stringify(after));
  assert.ok(after.some(([p, b]) => p === '/state' && b.undocked === false));
  assert.strictEqual(await page.evaluate(() => VantzDesktopLibraryWindow.isUndocked()), false);
  assert.deepStrictEqual(errors, []);
});

test('the second screen shows the studio\'s decks, sends keys back and covers a silent studio', { skip: unavailable({ headless: true }), timeout: 180000 }, async (t) => {
  const { page, program, errors } = await openDesktopProgram(t);
  const posts = recordPosts(page, '/__desktop/screen');
  await openStudio(page, program.origin, '/online/', { plain: true });
  await waitMount(page);
  const screen = await page.context().newPage();
  await screen.goto(program.origin + '/screen/');
  const rows = () => screen.evaluate(() => [...document.querySelectorAll('.scr-deck')].map((r) => r.dataset.mark || r.querySelector('.scr-letter').textContent));
  const decks = (n) => page.evaluate((count) => __vantzStudio._onSettingsControl('set-decks', null, String(count)), n);
  await decks(4);
  await screen.waitForFunction(() => document.querySelector('[data-el="wait"]').hidden && document.querySelectorAll('.scr-deck').length === 4);
  assert.ok(await page.evaluate(() => VantzDesktopScreen.listening()));
  assert.deepStrictEqual(await rows(), ['A', 'B', 'C', 'D']);
  assert.strictEqual(await screen.textContent('.scr-deck .scr-title'), 'No song loaded');

  // From four decks to two: the rows of decks A and B are the same elements.
  await screen.evaluate(() => document.querySelectorAll('.scr-deck').forEach((r, i) => { r.dataset.mark = String(i); }));
  await decks(2);
  await screen.waitForFunction(() => document.querySelectorAll('.scr-deck').length === 2);
  assert.deepStrictEqual(await rows(), ['0', '1']);

  // A key pressed on the screen is the studio's own.
  await screen.keyboard.press('.');
  await page.waitForFunction(() => Math.round(__vantzStudio.engine.crossfader * 100) === 55);

  // The settings: the Second monitor group; the headless program's one monitor offers only a window.
  await page.click('[data-el="nav-settings"]');
  await page.waitForSelector('[data-group="second-monitor"] [data-vtd-screen] [data-vtd-screen-act="window"]');
  const card = await page.textContent('[data-group="second-monitor"] [data-vtd-screen]');
  assert.match(card, /Deck view screen/);
  assert.doesNotMatch(card, /Open on the second monitor/);
  assert.ok(await page.isVisible('[data-group="second-monitor"] [data-vtd-libwin-card] [data-vtd-libwin="toggle"]'));
  assert.ok(await page.evaluate(() => !!document.querySelector('[data-el="settings-nav"] [data-group="second-monitor"]')));
  const opens = posts.length;
  await page.keyboard.press('Control+Shift+D');
  await page.waitForFunction(() => VantzDesktopScreen.status() && !document.querySelector('[data-vtd-screen] [disabled]'));
  assert.deepStrictEqual(posts.slice(opens)[0], ['/open', { windowed: true }]);

  // The studio goes away: after 3 s of silence the screen shows its cover.
  await page.close();
  await screen.waitForFunction(() => !document.querySelector('[data-el="wait"]').hidden, null, { timeout: 20000 });
  assert.deepStrictEqual(errors, []);
});
