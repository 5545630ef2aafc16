// The studio in Chromium against the headless program, as the desktop page
// tests drive it: signed in, the web-view shim injected, page errors kept;
// the audio card shown in the page and its native-decks switches turned on;
// a folder dropped onto the window; the saved audio settings read back.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const { launch } = require('./browser');
const { startServedProgram } = require('./served-program');
const { until } = require('./until');
const { skipFirstRun } = require('./first-run');

// `env` joins the program's environment; `home` is a home folder the test
// prepared (the program's data under its "data" folder).
async function openDesktopProgram(t, { env, home } = {}) {
  const program = await startServedProgram({ headless: true, env, home });
  await program.signIn();
  const browser = await launch(program.browserArgs);
  t.after(async () => { await browser.close(); await program.stop(); });
  const page = await browser.newPage();
  await page.addInitScript(program.shim);
  await skipFirstRun(page);
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  return { program, browser, page, errors };
}

// The Audio Output card, in the Settings workspace where native-audio.js
// adds it to the settings panel; leaveSettings goes Back to the decks.
async function showAudioCard(page) {
  await page.click('[data-el="nav-settings"]');
  await page.waitForSelector('[data-el="settings-panel"] [data-vtd-audio] [data-vtd-audio-set="enabled"]');
}
async function leaveSettings(page) {
  await page.click('[data-el="settings-panel"] [data-act="panel-close"]');
  await page.waitForSelector('[data-el="performance"]', { state: 'visible' });
}

// Ticks "Use the native audio engine" and "Play the decks through the native engine".
async function turnOnNativeDecks(page) {
  if (!(await page.isChecked('[data-vtd-audio] [data-vtd-audio-set="enabled"]'))) {
    await page.click('[data-vtd-audio] [data-vtd-audio-set="enabled"]');
    await until('the engine setting', () => page.evaluate(() => VantzDesktopAudio.status().config.enabled === true));
  }
  await page.waitForSelector('[data-vtd-audio] [data-vtd-audio-set="nativeDecks"]:not([disabled])');
  if (!(await page.isChecked('[data-vtd-audio] [data-vtd-audio-set="nativeDecks"]'))) {
    await page.click('[data-vtd-audio] [data-vtd-audio-set="nativeDecks"]');
  }
}

// Drops a folder as the desktop would: the native paths first, then the
// page's drop event naming it; with `rows`, waits for that many songs in the table.
async function dropFolder(program, page, folder, rows) {
  await program.drop([{ path: folder, isDir: true }]);
  await page.evaluate((name) => {
    const dt = new DataTransfer();
    dt.items.add(new File([new Uint8Array(1)], name));
    document.body.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
  }, path.basename(folder));
  if (rows === undefined) return;
  await page.waitForFunction((n) => document.querySelectorAll('[data-el="lc-track-table"] tr[data-desktop-row]').length === n, rows, { timeout: 20000 });
}

function findFile(dir, name) {
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) { const f = findFile(p, name); if (f) return f; } else if (e.name === name) return p;
  }
  return null;
}
// The program's saved audio settings ("audio.json" in its data folder), or null.
function readAudioJson(program) {
  const f = findFile(program.home, 'audio.json');
  return f ? JSON.parse(fs.readFileSync(f, 'utf8')) : null;
}

module.exports = { openDesktopProgram, showAudioCard, leaveSettings, turnOnNativeDecks, dropFolder, readAudioJson };
