'use strict';
// The studio in Chromium against the headless program after a run that never
// closed: empty decks ask nothing; saved decks bring the restore question,
// behind which nothing says the session is back, whose "Start fresh" leaves the decks empty and whose "Restore session"
// leaves songs on an unplugged drive waiting; a cancelled diagnostics export
// says nothing and a chosen file holds the report; sleep pauses two playing decks
// and the recording, and waking asks to press Resume.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { openStudio } = require('./support/studio-stub');
const { unavailable } = require('./support/served-program');
const { openDesktopProgram } = require('./support/desktop-studio');
const { sineWav } = require('./support/audio-fixtures');
const { until } = require('./support/until');
const { STATUS_LOG } = require('./support/status-line');

// The marker a run leaves while it runs; a dead process's says it crashed.
function crashedHome() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'vt-serve-'));
  const data = path.join(home, 'data', 'com.vantztolve.dj');
  fs.mkdirSync(data, { recursive: true });
  fs.writeFileSync(path.join(data, 'session.json'), JSON.stringify({ pid: 999999, startedMs: Date.UTC(2026, 2, 9, 21, 5), closed: false, version: '1.0.10' }));
  return home;
}

// Saves a session with these songs on the decks (files the program cannot
// find) and reloads; the page being left saves nothing over it, and a save
// it had under way (a busy machine's can take seconds) ends first.
async function reloadWithSavedDecks(page) {
  await page.evaluate(async () => {
    const s = window.__vantzStudio;
    s.persistSession = async () => false;
    s._writeDeckPositions = () => {};
    while (s._saving) await new Promise((r) => setTimeout(r, 50));
    const tracks = [
      { id: 'gone-1', title: 'Night Drive', fileName: 'Night Drive.mp3', source: 'directory', relativePath: 'USB/Night Drive.mp3' },
      { id: 'gone-2', title: 'Low Tide', fileName: 'Low Tide.mp3', source: 'directory', relativePath: 'USB/Low Tide.mp3' },
    ];
    await VantzSessionStore.saveSession(s.userKey || 'local', { tracks, state: { decks: {
      deck1: { trackId: 'gone-1', title: 'Night Drive', loaded: true, positionSec: 30 },
      deck2: { trackId: 'gone-2', title: 'Low Tide', loaded: true, positionSec: 12 },
    } } });
  });
  await page.reload();
  await page.waitForFunction(() => window.__vantzStudio && window.__vantzStudio._sessionLoaded);
}

const question = '[data-vtd-modal="restore"]:not([hidden])';

test('restore after an unclean exit, sleep and wake, in the headless program', { skip: unavailable({ headless: true }) }, async (t) => {
  const { program, page, errors } = await openDesktopProgram(t, { home: crashedHome() });
  await page.addInitScript(STATUS_LOG);
  const answer = async () => (await (await program.call('/__desktop/session')).json()).answer;
  await openStudio(page, program.origin);
  await page.waitForFunction(() => window.__vantzStudio._sessionLoaded);

  await t.test('empty decks ask nothing', async () => {
    assert.strictEqual(await page.evaluate(() => VantzWindows.restore), null);
    assert.strictEqual(await page.$(question), null);
  });

  await t.test('"Start fresh" answers no and leaves the decks empty', async () => {
    await reloadWithSavedDecks(page);
    // A reload of the whole studio on a busy machine.
    await page.waitForSelector(question, { timeout: 60000 });
    const text = await page.textContent(question);
    assert.match(text, /Restore previous session\?/);
    assert.match(text, /Vantz Tolve DJ didn't close properly last time \(the session started .+\)\. You can put the same songs back on the decks/);
    assert.match(text, /Night Drive[\s\S]*Low Tide/);
    // The studio's restore has ended behind the open question, and the decks
    // are still empty: nothing says the session is back.
    await page.waitForFunction(() => !__vantzStudio._restoring, null, { timeout: 60000 });
    const behind = await page.evaluate(() => [window.__statusLog.filter((l) => /restored/i.test(l)), __vantzStudio.engine.deck('deck1').loaded]);
    assert.deepStrictEqual(behind, [[], false]);
    await until('the first button focused', () => page.evaluate(() => document.activeElement && document.activeElement.getAttribute('data-vtd-restore') === 'yes'));
    await page.click('[data-vtd-restore="no"]');
    await until('the answer posted', async () => (await answer()) === false);
    assert.strictEqual(await page.$(question), null);
    assert.deepStrictEqual(await page.evaluate(() => [__vantzStudio.statusMsg, __vantzStudio.engine.deck('deck1').loaded, __vantzStudio._pendingDeckRestore]),
      ['Started fresh: the decks are empty.', false, null]);
  });

  await t.test('"Restore session" leaves songs on an unplugged drive waiting', async () => {
    // A new question, as in the next run.
    await program.call('/__desktop/session/answer', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ restore: null }) });
    await reloadWithSavedDecks(page);
    // A reload of the whole studio on a busy machine.
    await page.waitForSelector(question, { timeout: 60000 });
    await page.click('[data-vtd-restore="yes"]');
    await until('the restore report', () => page.evaluate(() => VantzWindows.restore && VantzWindows.restore.report));
    assert.strictEqual(await answer(), true);
    assert.deepStrictEqual(await page.evaluate(() => [__vantzStudio.statusMsg, Object.keys(__vantzStudio._pendingDeckRestore || {}).sort()]),
      ['Session restored: 0 deck(s) ready, 2 waiting for their music folder.', ['deck1', 'deck2']]);
  });

  await t.test('Diagnostics: a cancelled export leaves the message empty, a chosen file holds the report', async () => {
    await page.evaluate(() => VantzWindows.openDiagnostics());
    const dialog = '[data-vtd-modal="diagnostics"]';
    await page.waitForSelector(dialog + ' .vtd-diag-grid', { timeout: 30000 });
    assert.match(await page.textContent(dialog), /Last session\s*Didn't close properly/);
    const msg = dialog + ' [data-vtd-diag-msg]';
    const exportOnce = async () => {
      await page.click(dialog + ' [data-vtd-diag="export"]:not([disabled])');
      await until('the export answered', async () => (await page.evaluate(() => VantzWindows.lastExport)) && page.isEnabled(dialog + ' [data-vtd-diag="export"]'), 30000);
      return page.textContent(msg);
    };
    assert.strictEqual(await exportOnce(), '');
    assert.strictEqual(await page.evaluate(() => VantzWindows.lastExport.cancelled), true);
    const file = path.join(program.home, 'report.txt');
    const set = await fetch(`http://127.0.0.1:${program.port}/.vantz-webview/save-dialog`, { method: 'POST', body: JSON.stringify({ path: file }) });
    assert.strictEqual(set.status, 204);
    await page.evaluate(() => { VantzWindows.lastExport = null; });
    assert.strictEqual(await exportOnce(), 'Saved as “' + file + '”.');
    assert.ok(fs.readFileSync(file, 'utf8').length > 0);
    await page.keyboard.press('Escape');
    await page.waitForSelector(dialog, { state: 'hidden' });
  });

  await t.test('sleep pauses two playing decks and the recording; waking asks to press Resume', async () => {
    for (const [deck, hz] of [['deck1', 440], ['deck2', 550]]) {
      await page.evaluate(async ({ b64, deck, hz }) => {
        const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
        await __vantzStudio.loadChosenFile(new File([bytes], 'Tone ' + hz + '.wav', { type: 'audio/wav' }), deck);
      }, { b64: sineWav({ seconds: 20, hz, level: 0.3 }).toString('base64'), deck, hz });
    }
    await page.evaluate(() => { for (const id of ['deck1', 'deck2']) __vantzStudio.engine.deck(id).play(); });
    await page.evaluate(() => __vantzStudio.recOpenPanel());
    await page.click('[data-el="rec-panel"] [data-act="rec-start"]');
    await until('recording', () => page.evaluate(() => __vantzStudio.rec.state === 'recording'));
    await page.evaluate(() => window.chrome.webview.__vantzDeliver(JSON.stringify({ vantzPower: { type: 'suspend' } })));
    await until('the recording paused', () => page.evaluate(() => __vantzStudio.rec.state === 'paused'));
    assert.deepStrictEqual(await page.evaluate(() => ['deck1', 'deck2'].map((id) => __vantzStudio.engine.deck(id).playing)), [false, false]);
    // Read from the status line's log: a deck's own news can follow it on a busy machine.
    await until('the sleep text after the recorder\'s own', () => page.evaluate(() => {
      const log = window.__statusLog;
      const sleep = log.lastIndexOf('The computer is going to sleep: the decks are paused and the recording too.');
      return sleep >= 0 && sleep > log.lastIndexOf('Recording paused');
    }));
    await page.evaluate(() => window.chrome.webview.__vantzDeliver(JSON.stringify({ vantzPower: { type: 'resume' } })));
    await until('the wake text', () => page.evaluate(() => window.__statusLog.includes(
      'The computer woke up: reopening the audio output and looking for your controllers. The recording is paused: press Resume to carry on in the same file.')));
  });

  assert.deepStrictEqual(errors, []);
});
