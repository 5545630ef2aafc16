// The studio page over the loopback stub, with the web service's access
// answer steered by the test (the forwarding of /api/ is not in vt-serve yet).
'use strict';
const { startStub } = require('./stub-server');
const { skipFirstRun } = require('./first-run');
const { PLAIN_SKIN, usePlainSkin } = require('./plain-skin');

const GRANTED = { access: 'granted', config: { deckCount: 2, title: 'Vantz Tolve Online DJ', phaseLabel: 'Online Studio' },
  user: { id: 'u1', username: 'djvantz', name: 'DJ Vantz', email: 'dj@vantz.example', isAdmin: false } };

async function startStudioStub() {
  const access = { status: 200, body: GRANTED };
  const stub = await startStub({
    'GET /api/online/status': () => ({ status: access.status, body: access.body }),
    'POST /api/legal/accept': () => { access.body = GRANTED; return { ok: true }; },
    'POST /api/auth/logout': () => ({ ok: true }),
  });
  return { ...stub, access, GRANTED };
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

module.exports = { startStudioStub, openStudio, GRANTED };
