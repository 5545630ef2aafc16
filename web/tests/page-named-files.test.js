'use strict';
// Every file the six pages name is in the tree and served: scripts,
// stylesheets, icons, pictures and the manifest (and the manifest's icons).
// The header's links to the web service's own pages are not files of ours.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { WEB_ROOT } = require('./support/stub-server');
const { launch } = require('./support/browser');
const { startServedProgram, unavailable } = require('./support/served-program');
const { skipFirstRun } = require('./support/first-run');

const PAGES = ['/index.html', '/online/index.html', '/online/mobile/index.html', '/screen/index.html',
  '/library-window/index.html', '/desktop-spike/spike.html'];
const SERVICE_PAGES = /^\/(account|profile|admin)\//;
const TYPES = {
  '.js': 'text/javascript', '.mjs': 'text/javascript', '.css': 'text/css', '.png': 'image/png', '.svg': 'image/svg+xml',
  '.ico': 'image/x-icon', '.webp': 'image/webp', '.jpg': 'image/jpeg', '.webmanifest': 'application/json',
  '.json': 'application/json', '.woff2': 'font/woff2',
};

// The addresses a page names in its tags, resolved against the page's own address.
function namedBy(page) {
  const html = fs.readFileSync(path.join(WEB_ROOT, page), 'utf8');
  const found = new Set();
  for (const tag of html.matchAll(/<(script|link|img|source|video|audio)\b[^>]*>/gi)) {
    const attr = /\b(?:src|href)="([^"]*)"/i.exec(tag[0]);
    if (!attr || !attr[1] || attr[1].startsWith('data:')) continue;
    found.add(new URL(attr[1], 'http://page.invalid' + page));
  }
  const out = [];
  for (const url of found) {
    assert.strictEqual(url.origin, 'http://page.invalid', `${page} names ${url.href}, outside the program's tree`);
    if (!SERVICE_PAGES.test(url.pathname)) out.push(url.pathname);
  }
  return out;
}

function allNamed() {
  const named = new Map();
  for (const page of PAGES) for (const p of namedBy(page)) named.set(p, [...(named.get(p) || []), page]);
  // The manifest names the install icons.
  const manifest = JSON.parse(fs.readFileSync(path.join(WEB_ROOT, 'site.webmanifest'), 'utf8'));
  for (const icon of manifest.icons) named.set(icon.src, [...(named.get(icon.src) || []), '/site.webmanifest']);
  return named;
}

test('every file a page names is in the tree', () => {
  const missing = [];
  for (const [p, pages] of allNamed()) {
    if (!fs.existsSync(path.join(WEB_ROOT, decodeURIComponent(p)))) missing.push(`${p} (named by ${pages.join(', ')})`);
  }
  assert.deepStrictEqual(missing, []);
});

test('served: every address the pages name answers 200 with its content type; the studio pages load without a failed request',
  { skip: unavailable(), timeout: 180000 }, async (t) => {
    const program = await startServedProgram();
    t.after(() => program.stop());
    const wrong = [];
    for (const [p] of allNamed()) {
      const res = await program.call(p);
      await res.arrayBuffer();
      const type = (res.headers.get('content-type') || '').split(';')[0].trim();
      const want = TYPES[path.extname(p).toLowerCase()];
      if (res.status !== 200 || (want && type !== want)) wrong.push(`${p}: ${res.status} ${type}`);
    }
    assert.deepStrictEqual(wrong, []);

    await program.signIn();
    const browser = await launch(program.browserArgs);
    t.after(() => browser.close());
    for (const address of ['/online/', '/online/mobile/']) {
      const page = await browser.newPage();
      // The phone layout stays only on a phone-sized screen.
      if (address.includes('mobile')) await page.setViewportSize({ width: 390, height: 844 });
      await skipFirstRun(page);
      const failed = [];
      // A request the page itself gave up on (ERR_ABORTED) is no failure.
      page.on('requestfailed', (r) => {
        const why = r.failure() ? r.failure().errorText : '';
        if (why !== 'net::ERR_ABORTED') failed.push(`${r.url()}: ${why}`);
      });
      // The web service's answers pass through the program: one it could
      // not reach in time (502-504 on a loaded machine) is not a missing
      // file or route; anything else at 400 or above is.
      page.on('response', (r) => {
        const gateway = new URL(r.url()).pathname.startsWith('/api/') && r.status() >= 502 && r.status() <= 504;
        if (r.status() >= 400 && !gateway) failed.push(`${r.url()}: ${r.status()}`);
      });
      page.on('framenavigated', (f) => { if (f === page.mainFrame() && new URL(f.url()).pathname !== address) failed.push('navigated to ' + f.url()); });
      await page.goto(program.origin + address, { waitUntil: 'load' });
      await page.waitForLoadState('networkidle');
      assert.deepStrictEqual(failed, [], address);
      await page.close();
    }
  });
