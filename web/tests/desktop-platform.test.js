'use strict';
// The platform layer: close question, connection chip, playback reports.
const test = require('node:test');
const assert = require('node:assert');
const { desktopPage, settle } = require('./support/desktop-page');

const FILES = ['online/desktop/platform.js'];

function studioWith(decks, recState, native) {
  return { engine: { snapshot: () => ({ decks }) }, rec: { state: recState, native } };
}

test('the close question names the situation and what happens to a recording', () => {
  const { ctx } = desktopPage(FILES);
  const q = ctx.VantzDesktopBridge.closeQuestion;
  const cases = [
    [{ decksPlaying: 2, recording: true }, true, 'A recording is running and music is playing.\n\nQuit Vantz Tolve DJ anyway? The recording so far is saved.'],
    [{ decksPlaying: 0, recording: true }, false, 'A recording is running.\n\nQuit Vantz Tolve DJ anyway? The recording will be lost.'],
    [{ decksPlaying: 1, recording: false }, false, 'A deck is playing.\n\nQuit Vantz Tolve DJ anyway?'],
    [{ decksPlaying: 3, recording: false }, false, '3 decks are playing.\n\nQuit Vantz Tolve DJ anyway?'],
  ];
  for (const [snap, native, text] of cases) assert.strictEqual(q(snap, native), text);
});

test('closing asks only while something plays, and quits after the flush', async () => {
  const routes = { 'POST /__desktop/close': () => ({}) };
  let asked = null;
  let flushed = 0;
  const page = desktopPage(FILES, { routes, globals: { confirm: (t) => { asked = t; return false; }, VantzStateManager: { flush: async () => { flushed++; } } } });
  const closes = () => page.requests.filter((r) => r.url === '/__desktop/close').map((r) => r.body.decision);

  page.ctx.__vantzStudio = studioWith({ deck1: { playing: true }, deck2: { playing: true } }, 'paused', true);
  await page.ctx.VantzDesktopApp.requestClose();
  assert.match(asked, /^A recording is running and music is playing\.[\s\S]*The recording so far is saved\.$/);
  assert.deepStrictEqual(closes(), ['stay']);
  assert.strictEqual(flushed, 0);

  asked = null;
  page.ctx.__vantzStudio = studioWith({ deck1: { playing: false } }, 'idle', false);
  await page.ctx.VantzDesktopApp.requestClose();
  assert.strictEqual(asked, null);
  assert.strictEqual(flushed, 1);
  assert.deepStrictEqual(closes(), ['stay', 'quit']);
});

test('a playback snapshot is posted once, and again after a failed post', async () => {
  let fail = false;
  const routes = { 'POST /__desktop/playback': () => (fail ? { status: 500, body: {} } : {}) };
  const page = desktopPage(FILES, { routes });
  page.ctx.__vantzStudio = studioWith({ deck1: { playing: true } }, 'idle');
  const report = page.ctx.VantzDesktopApp._internal.reportPlayback;
  const posts = () => page.requests.filter((r) => r.url === '/__desktop/playback');
  await report();
  await report();
  assert.strictEqual(posts().length, 1);
  assert.deepStrictEqual(posts()[0].body, { decksPlaying: 1, recording: false });
  assert.strictEqual(posts()[0].headers['Content-Type'], 'application/json');
  fail = true;
  page.ctx.__vantzStudio = studioWith({ deck1: { playing: false } }, 'recording');
  await report();
  fail = false;
  await report();
  assert.strictEqual(posts().length, 3);
  assert.deepStrictEqual(posts()[2].body, { decksPlaying: 0, recording: true });
  // A studio that cannot be read reports nothing playing.
  page.ctx.__vantzStudio = { engine: { snapshot() { throw new Error('x'); } } };
  assert.deepStrictEqual({ ...page.ctx.VantzDesktopBridge.playbackSnapshot() }, { decksPlaying: 0, recording: false });
});

test('the connection chip: offline, back online for six seconds, signed out while online', async () => {
  const { ctx } = desktopPage(FILES);
  const chip = ctx.VantzDesktopBridge.chipFor;
  const kind = (...a) => (chip(...a) || { kind: null }).kind;
  assert.strictEqual(kind({ online: false, signedIn: true }, true, 0, 0), 'offline');
  assert.strictEqual(kind({ online: true, signedIn: false }, true, 0, 0), 'warn');
  assert.strictEqual(kind({ online: true, signedIn: false }, false, 0, 0), null);
  assert.strictEqual(kind({ online: true, signedIn: true }, true, 6000, 5999), 'back');
  assert.strictEqual(kind({ online: true, signedIn: true }, true, 6000, 6000), null);
  assert.strictEqual(chip({ online: false }, null, 0, 0).title.startsWith('No internet. Everything on this PC keeps working'), true);

  // The poll keeps wasSignedIn from the first answer and from every signed-in one.
  let answer = { online: true, signedIn: true };
  const page = desktopPage(FILES, { routes: { 'GET /__desktop/net': () => answer } });
  const { pollNet, conn } = page.ctx.VantzDesktopApp._internal;
  await settle();
  answer = { online: false, signedIn: true };
  await pollNet();
  const before = Date.now();
  answer = { online: true, signedIn: false };
  await pollNet();
  assert.ok(conn.backUntil >= before + 6000 && conn.backUntil <= Date.now() + 6000);
  assert.strictEqual(conn.wasSignedIn, true);
  assert.strictEqual(page.ctx.VantzDesktopApp.net.signedIn, false);
});

test('short chip texts and the order of placements', () => {
  const { ctx } = desktopPage(FILES);
  const B = ctx.VantzDesktopBridge;
  assert.strictEqual(B.shortText('Offline · your set continues', 'offline'), 'Offline');
  assert.strictEqual(B.shortText('Signed out · your set continues', 'warn'), 'Signed out · your set continues');
  const c = B.chipCandidates('Full · x', 'Full');
  assert.strictEqual(c.length, 15);
  assert.deepStrictEqual(Array.from(c.slice(0, 3), (x) => x.dx), [0, -60, 60]);
  assert.strictEqual(c[7].text, 'Full');
  assert.deepStrictEqual({ ...c[14] }, { text: 'Full · x', dx: 0, corner: true });
});

test('the idle policy only clears the website\'s idle flag', () => {
  const page = desktopPage(['online/desktop/idle-policy.js'], { storage: { 'vantz.idleLogout': '1', 'vantz.other': 'x' } });
  assert.strictEqual(page.ctx.localStorage.getItem('vantz.idleLogout'), null);
  assert.strictEqual(page.ctx.localStorage.getItem('vantz.other'), 'x');
});
