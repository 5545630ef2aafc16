'use strict';
// Music folders in Chromium: a folder of generated songs is previewed and
// added, three songs are picked one by one; after a reload the browser asks
// again ("prompt"), the banner shows and Restore Music Access brings the
// songs back with one question; removing the folder leaves its files. The
// pickers hand out real handles of the origin-private file system, and the
// permission answers come from the test: answers set on the handle objects
// would be lost, since handles come back from IndexedDB as new objects.
const test = require('node:test');
const assert = require('node:assert');
const { launch } = require('./support/browser');
const { startStudioStub, openStudio } = require('./support/studio-stub');
const { sineWav } = require('./support/audio-fixtures');
const { STATUS_LOG, said } = require('./support/status-line');

function pickersAndPermissions() {
  let ls = null;
  try { ls = window.localStorage; } catch (_) { return; }
  const get = (k, d) => ls.getItem(k) || d;
  const opfs = () => navigator.storage.getDirectory();
  window.showDirectoryPicker = async () => (await opfs()).getDirectoryHandle('Crate Digs');
  window.showOpenFilePicker = async () => {
    const dir = await (await opfs()).getDirectoryHandle('Loose');
    const out = [];
    for await (const [, h] of dir.entries()) out.push(h);
    return out.sort((a, b) => a.name.localeCompare(b.name));
  };
  const P = FileSystemHandle.prototype;
  P.queryPermission = async function () { return get('test.permission', 'granted'); };
  // One answer covers every handle, as the browser's one prompt usually does.
  P.requestPermission = async function () {
    ls.setItem('test.requests', String(Number(get('test.requests', '0')) + 1));
    const answer = get('test.answer', 'granted');
    if (answer === 'granted') ls.setItem('test.permission', 'granted');
    return answer;
  };
}


test('music folders: preview, add, restore after a reload, remove', async (t) => {
  const browser = await launch();
  const stub = await startStudioStub();
  t.after(async () => { await browser.close(); await stub.close(); });
  const page = await browser.newPage();
  await page.addInitScript(pickersAndPermissions);
  await page.addInitScript(STATUS_LOG);
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  const confirms = [];
  page.on('dialog', async (d) => { confirms.push(d.message()); await d.accept(); });
  await openStudio(page, stub.origin, '/online/', { plain: true });

  const song = (hz) => sineWav({ seconds: 0.4, hz }).toString('base64');
  const tree = {
    'Crate Digs/Alpha.wav': song(220), 'Crate Digs/Bravo.wav': song(330), 'Crate Digs/Charlie.wav': song(440),
    'Crate Digs/B-Sides/Delta.wav': song(550), 'Crate Digs/B-Sides/Echo.wav': song(660),
    'Crate Digs/cover.jpg': 'AAAA', 'Crate Digs/notes.txt': 'AAAA',
    'Loose/One.wav': song(300), 'Loose/Two.wav': song(400), 'Loose/Three.wav': song(500),
  };
  await page.evaluate(async (files) => {
    let root = await navigator.storage.getDirectory();
    for (const [path, b64] of Object.entries(files)) {
      let dir = root;
      const parts = path.split('/');
      for (const p of parts.slice(0, -1)) dir = await dir.getDirectoryHandle(p, { create: true });
      const w = await (await dir.getFileHandle(parts.at(-1), { create: true })).createWritable();
      await w.write(Uint8Array.from(atob(b64), (c) => c.charCodeAt(0)));
      await w.close();
    }
    root = null;
  }, tree);

  await t.test('the preview counts songs, subfolders and other files before anything is added', async () => {
    await page.click('#studio-root [data-act="add-music-open"]');
    await page.click('[data-el="add-music-dialog"] [data-act="lib-connect-folder"]');
    await page.waitForSelector('[data-el="folder-preview"]');
    const preview = await page.$eval('[data-el="folder-preview"]', (el) => ({
      title: el.querySelector('h2').textContent, summary: el.querySelector('[data-el="mf-summary"]').textContent,
      rows: Array.from(el.querySelectorAll('[data-el="mf-list"] li'), (li) => li.textContent.trim()),
      focused: document.activeElement.textContent,
    }));
    assert.deepStrictEqual(preview, {
      title: '“Crate Digs”', summary: '5 songs · 1 subfolder · 2 other files (left alone)',
      rows: ['📁 B-Sides 2 song(s)', '♪ Delta.wav', '♪ Echo.wav', '♪ Alpha.wav', '♪ Bravo.wav', '♪ Charlie.wav', 'cover.jpg not music', 'notes.txt not music'],
      focused: 'Add 5 songs',
    });
    assert.strictEqual(await page.evaluate(() => window.__vantzStudio.libraryTracks.length), 0, 'nothing added yet');
    await page.keyboard.press('Enter');
    await said(page, 'Added folder “Crate Digs” — 5 song(s) · 1 subfolder(s). Browse under Folders (not All Music).');
    const lib = await page.evaluate(() => window.__vantzStudio.libraryTracks.map((x) => [x.relativePath, x.availability, !!x.file]).sort());
    assert.deepStrictEqual(lib, [['Alpha.wav', 'ready', true], ['B-Sides/Delta.wav', 'ready', true], ['B-Sides/Echo.wav', 'ready', true],
      ['Bravo.wav', 'ready', true], ['Charlie.wav', 'ready', true]]);
  });

  await t.test('after a reload that asks again, Restore Music Access brings three songs back with one question', async () => {
    await page.click('#studio-root [data-act="add-music-open"]');
    await page.click('[data-el="add-music-dialog"] [data-act="pick-music-files"]');
    await said(page, 'Added 3 song(s) to All Music');
    await page.evaluate(() => { localStorage.setItem('test.permission', 'prompt'); localStorage.setItem('test.requests', '0'); });
    await page.reload();
    await page.waitForSelector('#studio-root [data-el="music-restore-banner"]');
    // The session's restore speaks first; the folders' start-up path, which runs after it, has the last word.
    await said(page, 'Music folder remembered — click Restore Music Access, then Allow.');
    assert.strictEqual(await page.textContent('[data-el="music-restore-text"]'), 'Folder locations are saved in this browser. Click Restore Music Access, '
      + 'then Allow — the browser requires that click after refresh. Choose “Allow on every visit” to skip this next time.');
    const waiting = await page.evaluate(() => window.__vantzStudio.libraryTracks.map((x) => [x.name, !!x.file]).sort());
    // The saved session brings every song back, the folder's too, each waiting for its file.
    assert.deepStrictEqual(waiting, [['Alpha', false], ['Bravo', false], ['Charlie', false], ['Delta', false], ['Echo', false],
      ['One', false], ['Three', false], ['Two', false]]);
    // The background tempo pass (which may run any moment now) reads only
    // what is allowed: it asks for nothing and leaves the songs waiting.
    const pass = await page.evaluate(async () => {
      const s = window.__vantzStudio;
      while (s._bpmPass) await new Promise((r) => setTimeout(r, 20));
      await s.analyzeLibraryBpm({ auto: true });
      return { requests: localStorage.getItem('test.requests'), files: s.libraryTracks.filter((x) => x.file).length };
    });
    assert.deepStrictEqual(pass, { requests: '0', files: 0 });
    await page.click('[data-el="music-restore-banner"] [data-act="lib-reconnect-folder"]');
    await said(page, '3 song(s) restored');
    assert.strictEqual(await page.evaluate(() => localStorage.getItem('test.requests')), '1');
    const back = await page.evaluate(() => window.__vantzStudio.libraryTracks.filter((x) => x.file).length);
    assert.strictEqual(back, 8, 'the three songs, and the folder allowed by the same answer');
    assert.strictEqual(await page.$('#studio-root [data-el="music-restore-banner"]'), null);
  });

  await t.test('"Not now" puts the banner away, and it stays away until it has something else to say', async () => {
    await page.evaluate(() => localStorage.setItem('test.permission', 'prompt'));
    await page.reload();
    await page.waitForSelector('#studio-root [data-el="music-restore-banner"]');
    // The folders' start-up path has run: the banner says what it will say.
    await said(page, 'Music folder remembered — click Restore Music Access, then Allow.');
    await page.click('[data-el="music-restore-banner"] [data-act="music-restore-later"]');
    const shown = () => page.evaluate(() => { window.__vantzStudio._syncMusicRestoreBanner(); return !!document.querySelector('#studio-root [data-el="music-restore-banner"]'); });
    assert.strictEqual(await shown(), false);
    // The folder allowed while its songs' own handles still wait: the banner says something else, and shows again.
    const folders = (state) => page.evaluate((st) => {
      const s = window.__vantzStudio;
      if (!s._folderAccess) s._folderAccess = new Map();
      for (const f of s.libraryStatus.folders) s._folderAccess.set(f.id, { ...(s._folderAccess.get(f.id) || {}), permission: st });
    }, state);
    await folders('granted');
    assert.strictEqual(await shown(), true);
    assert.match(await page.textContent('[data-el="music-restore-text"]'), /^Your songs are saved in this browser\./);
    await folders('prompt');
  });

  await t.test('removing the folder clears its songs and leaves its files on disk', async () => {
    await page.click('#studio-root [data-act="lib-view"][data-view="folders"]');
    await page.click('#studio-root [data-act="lib-folder-remove"]');
    await said(page, 'Folder removed — 5 track reference(s) cleared');
    assert.strictEqual(confirms.at(-1), 'Remove “Crate Digs” from the library?\n\nThe track list from this folder is removed from this browser. Your music files on disk are NOT deleted.');
    const left = await page.evaluate(async () => {
      const dir = await (await navigator.storage.getDirectory()).getDirectoryHandle('Crate Digs');
      const names = [];
      for await (const [name] of dir.entries()) names.push(name);
      return { names: names.sort(), songs: window.__vantzStudio.libraryTracks.map((x) => x.name).sort() };
    });
    assert.deepStrictEqual(left, { names: ['Alpha.wav', 'B-Sides', 'Bravo.wav', 'Charlie.wav', 'cover.jpg', 'notes.txt'], songs: ['One', 'Three', 'Two'] });
  });
  assert.deepStrictEqual(errors, []);
});
