// The studio page over the loopback stub, with the web service's access
// answer steered by the test (the forwarding of /api/ is not in vt-serve yet).
'use strict';
const { startStub } = require('./stub-server');
const { launch } = require('./browser');
const { skipFirstRun } = require('./first-run');
const { PLAIN_SKIN, usePlainSkin } = require('./plain-skin');

const GRANTED = { access: 'granted', config: { deckCount: 2, title: 'Vantz Tolve Online DJ', phaseLabel: 'Online Studio' },
  user: { id: 'u1', username: 'djvantz', name: 'DJ Vantz', email: 'dj@vantz.example', isAdmin: false } };
const ADMIN = { ...GRANTED, user: { ...GRANTED.user, isAdmin: true } };

async function startStudioStub() {
  const access = { status: 200, body: GRANTED };
  const stub = await startStub({
    'GET /api/online/status': () => ({ status: access.status, body: access.body }),
    'POST /api/legal/accept': () => { access.body = GRANTED; return { ok: true }; },
    'POST /api/auth/logout': () => ({ ok: true }),
  });
  return { ...stub, access, GRANTED };
}

// A browser page of 1440 × 900 for `stub`, both closed when the test ends,
// with the page's errors collected.
async function pageOver(t, stub) {
  const browser = await launch();
  t.after(async () => { await browser.close(); await stub.close(); });
  const page = await browser.newPage();
  await page.setViewportSize({ width: 1440, height: 900 });
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  return { stub, page, errors };
}

// A browser page of 1440 × 900 over a stub answering `routes`.
async function stubbedPage(t, routes) {
  return pageOver(t, await startStub(routes));
}

// Opens the studio and waits until it mounted (or a gate showed). `plain`
// wears the test's skin outside the families: the default desktop screen with
// the library panel of its own; `guide` leaves the first-run guide to show.
async function openStudio(page, origin, path = '/online/', { guide = false, plain = false } = {}) {
  if (!guide) await skipFirstRun(page);
  if (plain) await usePlainSkin(page);
  await page.goto(origin + path + (plain ? (path.includes('?') ? '&' : '?') + 'skin=' + PLAIN_SKIN : ''));
  // As generous as the suite's other waits: with every core busy a mount
  // has taken more than 10 s.
  await page.waitForFunction(() => (window.__vantzStudio && window.__vantzStudio._mountGen > 0) ||
    !document.getElementById('gate-message').hidden, null, { timeout: 30000 });
}

// Until the stored session is restored (the library is drawn before
// `_restoring` falls): what a reload brings back is read after this, on a
// busy machine as long as a first mount may take.
const waitRestored = (page) => page.waitForFunction(() => window.__vantzStudio && window.__vantzStudio._sessionLoaded && !window.__vantzStudio._restoring,
  null, { timeout: 30000 });

// Holds the song store's session read until the test lets it go, on the
// loads after the one that set "hold-session-read".
function holdSessionRead() {
  if (sessionStorage.getItem('hold-session-read') !== '1') return;
  let store;
  Object.defineProperty(window, 'VantzSessionStore', {
    configurable: true,
    get: () => store,
    set: (value) => {
      const load = value.loadSession;
      window.__sessionStoreInner = value;
      store = { ...value, loadSession: (...args) => new Promise((resolve, reject) => {
        window.__releaseSessionRead = () => load.apply(value, args).then(resolve, reject);
      }) };
    },
  });
}

// The session as the page holds it now, saved to its end. A call while a
// save runs answers false and only queues one more right after it (a busy
// machine's save of the state before can take seconds), and a call made
// into each running save would keep a slow machine saving for ever: this
// asks only while no save runs, until a call of its own lands.
async function saveSession(page) {
  await page.evaluate(async () => {
    const s = window.__vantzStudio;
    const deadline = Date.now() + 60000;
    while (Date.now() < deadline) {
      if (!s._saving && await s.persistSession()) return;
      await new Promise((res) => setTimeout(res, 50));
    }
    throw new Error('no session save landed within a minute');
  });
}

// The studio over the studio stub in a browser page of 1440 × 900, in the
// shipped default skin, all closed when the test ends, with the page's errors
// collected; `init` runs in the page before its own scripts.
async function openShippedStudio(t, { init = null } = {}) {
  const opened = await pageOver(t, await startStudioStub());
  if (init) await opened.page.addInitScript(init);
  await openStudio(opened.page, opened.stub.origin);
  return opened;
}

// The studio over its own stub in a browser page of 1440 × 900, for a script
// outside a test (a benchmark): `close()` ends both.
async function studioPage({ plain = false } = {}) {
  const stub = await startStudioStub();
  const browser = await launch();
  const close = async () => { await browser.close(); await stub.close(); };
  try {
    const page = await browser.newPage();
    await page.setViewportSize({ width: 1440, height: 900 });
    await openStudio(page, stub.origin, '/online/', { plain });
    return { page, close };
  } catch (e) {
    await close();
    throw e;
  }
}

// Puts on a skin as the skins menu does, once the document wears it.
async function wearSkin(page, id) {
  await page.evaluate((s) => window.__vantzStudio.setSkin(s), id);
  await page.waitForFunction((s) => document.documentElement.getAttribute('data-skin') === s, id);
}

module.exports = { startStudioStub, pageOver, stubbedPage, openStudio, openShippedStudio, studioPage, wearSkin, waitRestored, saveSession, holdSessionRead, GRANTED, ADMIN };
