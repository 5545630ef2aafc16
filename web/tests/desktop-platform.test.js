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

test('diagnostics name the operating system the user agent names', () => {
  const { ctx } = desktopPage(FILES);
  for (const [ua, text] of [
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)', 'Linux x86_64'],
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36', 'Windows NT 10.0'],
    ['test', 'unknown'],
    [undefined, 'unknown'],
  ]) assert.strictEqual(ctx.VantzDesktopBridge.platformText(ua), text, String(ua));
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
  assert.strictEqual(kind({ online: true }, true, 0, 0), 'warn', 'an answer without signedIn is not signed in');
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

// Just enough of a document for the chip: elements by id, a body, and a hit
// test that reports a control wherever `controlAt(x, y)` says so. The chip's
// box follows its text length, its offset and the corner class.
function chipDocument(controlAt) {
  const byId = new Map();
  let doc = null;
  const element = (tag) => {
    const classes = new Set();
    const el = {
      tagName: tag.toUpperCase(), style: {}, attrs: {}, hidden: false, childNodes: [], textContent: '', title: '',
      get id() { return this.attrs.id || ''; },
      set id(v) { this.attrs.id = v; },
      set className(v) { classes.clear(); for (const c of String(v).split(' ')) if (c) classes.add(c); },
      classList: { toggle: (c, on) => { if (on) classes.add(c); else classes.delete(c); }, contains: (c) => classes.has(c) },
      setAttribute(k, v) { this.attrs[k] = String(v); },
      getAttribute(k) { return k in this.attrs ? this.attrs[k] : null; },
      appendChild(child) { child.parent = this; if (child.id) byId.set(child.id, child); return child; },
      remove() { byId.delete(this.id); this.parent = null; },
      closest(sel) { return tag === 'button' && sel.split(',').includes('button') ? this : null; },
      getBoundingClientRect() {
        const w = this.textContent.length * 7 + 20;
        if (classes.has('vtd-net-corner')) return { left: 12, right: 12 + w, top: 648, bottom: 668 };
        const centre = 500 + (parseFloat(this.style.marginLeft) || 0);
        return { left: centre - w / 2, right: centre + w / 2, top: 38, bottom: 58 };
      },
    };
    Object.defineProperty(el, 'ownerDocument', { get: () => doc });
    return el;
  };
  const button = element('button');
  const plain = element('div');
  doc = {
    body: element('body'), head: element('head'),
    createElement: element,
    getElementById: (id) => byId.get(id) || null,
    elementFromPoint: (x, y) => (controlAt(x, y) ? button : plain),
    add(el) { byId.set(el.id, el); return el; },
  };
  const studio = element('div');
  studio.id = 'studio-root';
  doc.add(studio);
  return { doc, studio, chip: () => doc.getElementById('vantz-desktop-offline') };
}

test('the chip: drawn only over the open studio, and moved until no control lies under it', async () => {
  const place = async (controlAt, { hidden = false } = {}) => {
    const dom = chipDocument(controlAt);
    dom.studio.hidden = hidden;
    desktopPage(FILES, { routes: { 'GET /__desktop/net': () => ({ online: false, signedIn: true }) }, globals: { document: dom.doc } });
    await settle();
    return dom.chip();
  };
  assert.strictEqual(await place(() => false, { hidden: true }), null, 'the access layer shows: no chip');

  const free = await place(() => false);
  assert.deepStrictEqual([free.textContent, free.getAttribute('data-kind'), free.getAttribute('role'), free.style.marginLeft],
    ['Offline · your set continues', 'offline', 'status', '0px']);
  assert.match(free.title, /^No internet\. Everything on this PC keeps working/);

  // Controls across the middle of the header: the full text fits nowhere, the
  // short one first fits 180 px to the left.
  const middle = await place((x, y) => y < 100 && x >= 400 && x <= 600);
  assert.deepStrictEqual([middle.textContent, middle.style.marginLeft, middle.classList.contains('vtd-net-corner')], ['Offline', '-180px', false]);

  // A narrow window where every top spot covers a control: the bottom-left corner.
  const corner = await place((x, y) => y < 100);
  assert.deepStrictEqual([corner.textContent, corner.classList.contains('vtd-net-corner')], ['Offline · your set continues', true]);

  // Covered everywhere: top centre with the short text.
  const full = await place(() => true);
  assert.deepStrictEqual([full.textContent, full.style.marginLeft, full.classList.contains('vtd-net-corner')], ['Offline', '0px', false]);
});

test('back online shows for six seconds, then the chip goes without waiting for a poll', async () => {
  const dom = chipDocument(() => false);
  let now = 1_000_000;
  let answer = { online: false, signedIn: true };
  const routes = { 'GET /__desktop/net': () => (answer || { status: 0, throws: 'unreachable' }) };
  const page = desktopPage(FILES, { routes, globals: { document: dom.doc, Date: { now: () => now } } });
  await settle();
  assert.strictEqual(dom.chip().getAttribute('data-kind'), 'offline');
  answer = { online: true, signedIn: true };
  await page.ctx.VantzDesktopApp._internal.pollNet();
  assert.strictEqual(dom.chip().getAttribute('data-kind'), 'back');
  assert.strictEqual(dom.chip().textContent, 'Back online');
  answer = null; // later polls fail and change nothing
  now += 5999;
  page.timers.run(5999);
  await settle();
  assert.strictEqual(dom.chip().getAttribute('data-kind'), 'back');
  now += 1;
  page.timers.run(6000);
  await settle();
  assert.strictEqual(dom.chip(), null);
});

test('the idle policy only clears the website\'s idle flag', () => {
  const page = desktopPage(['online/desktop/idle-policy.js'], { storage: { 'vantz.idleLogout': '1', 'vantz.other': 'x' } });
  assert.strictEqual(page.ctx.localStorage.getItem('vantz.idleLogout'), null);
  assert.strictEqual(page.ctx.localStorage.getItem('vantz.other'), 'x');
});
