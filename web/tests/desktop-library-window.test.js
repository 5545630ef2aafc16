'use strict';
// test-group: alone
// The library window in the real program: its GTK window and WebKitGTK page
// under Xvfb, driven through WebKit's WebDriver. A page of the program has
// the window prepared, opens it with window.open and moves an element of its
// own into the new document; the window's close box then asks the page to
// dock, whose fallback closes the window through the close route.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { startWebKitProgram, unavailable } = require('./support/webkit-program');
const { buildDir } = require('./support/served-program');
const { until } = require('./support/until');

const closeTool = path.join(buildDir(), 'tools', 'x-close-request', 'x-close-request');
const TITLE = 'Vantz Tolve DJ: music library';

function skip() {
  return unavailable() || (fs.existsSync(closeTool) ? false : 'x-close-request is not built');
}

test('the library window is handed to the page and docks from its close box', { skip: skip(), timeout: 300000 }, async (t) => {
  const program = await startWebKitProgram();
  t.after(() => program.stop());
  const d = program.driver;
  const log = () => d.run(async () => (await (await fetch('/__desktop/libwin/log')).json()).lines.map((l) => l.replace(/^\d+ /, '')));

  await d.waitFor('a page of the program', () => location.protocol === 'vantztolve:' && document.readyState === 'complete', 30000);
  const prepared = await d.run(async () => (await fetch('/__desktop/libwin/prepare', { method: 'POST' })).json());
  assert.strictEqual(prepared.open, true);
  assert.strictEqual(prepared.state.opening, true);

  const opened = await d.run(async () => {
    const w = window.open('/library-window/');
    if (!w) return { handed: false };
    window.__vtLibraryWindow = w;
    for (let i = 0; i < 800; i++) {
      if (w.document && w.document.readyState === 'complete' && w.location.pathname === '/library-window/') break;
      await new Promise((r) => setTimeout(r, 25));
    }
    const panel = document.createElement('section');
    panel.id = 'vt-moved-panel';
    document.body.appendChild(panel);
    w.document.body.appendChild(panel);
    return {
      handed: true,
      path: w.location.pathname,
      moved: w.document.getElementById('vt-moved-panel') === panel && !document.getElementById('vt-moved-panel'),
    };
  });
  assert.deepStrictEqual(opened, { handed: true, path: '/library-window/', moved: true });
  assert.ok((await log()).includes('app: handing over the prepared window'), JSON.stringify(await log()));

  const shown = await d.run(async () => (await fetch('/__desktop/libwin/show', { method: 'POST' })).json());
  assert.strictEqual(shown.open, true);
  const win = await program.findWindow(TITLE, 20000);
  assert.ok(win, `no "${TITLE}" window; windows: ${JSON.stringify(program.windowNames())}`);

  // The close box, as a window manager delivers it.
  execFileSync(closeTool, [win], { env: { ...process.env, DISPLAY: program.display }, timeout: 20000 });
  await d.waitFor('the library window closed by the page', async () => {
    const status = await (await fetch('/__desktop/libwin')).json();
    return !status.open && window.__vtLibraryWindow.closed;
  }, 30000);
  await until('the window gone from the display', () => !program.windowNames().includes(TITLE), 20000);
  const lines = await log();
  assert.strictEqual(lines[lines.length - 1], 'app: closed', JSON.stringify(lines));
  const status = await d.run(async () => (await fetch('/__desktop/libwin')).json());
  assert.strictEqual(status.state.opening, false);
});
