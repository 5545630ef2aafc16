'use strict';
// The library panel in Chromium: songs added through Add Music, search and
// sort, a playlist and a crate, Quick Load and a deck load; after a reload the
// song store still holds what was made. Another page shows the studio working
// on with its storage broken.
const test = require('node:test');
const assert = require('node:assert');
const { launch } = require('./support/browser');
const { startStudioStub, openStudio, waitRestored, saveSession } = require('./support/studio-stub');
const { sineWav, clickWav } = require('./support/audio-fixtures');
const { STATUS_LOG, said, NO_BACKGROUND_BPM } = require('./support/status-line');

// The plain file input stands in for the system pickers, which a test cannot drive.
const NO_PICKERS = () => { delete window.showOpenFilePicker; delete window.showDirectoryPicker; };

const rowNames = (page) => page.$$eval('#studio-root [data-el="lib-row"] [data-el="lib-name"]', (els) => els.map((e) => e.textContent));
const rowOf = (name) => `#studio-root [data-el="lib-row"]:has([data-el="lib-name"]:text-is("${name}"))`;

// Prompts and confirmations are answered from a queue, and each one is noted.
function answerDialogs(page) {
  const answers = [];
  const seen = [];
  page.on('dialog', async (d) => {
    seen.push(d.message());
    const a = answers.length ? answers.shift() : null;
    if (a === null) await d.dismiss(); else await d.accept(a === true ? undefined : a);
  });
  return { answers, seen };
}

async function addSongs(page, files) {
  await page.click('#studio-root [data-act="add-music-open"]:visible');
  await page.waitForSelector('[data-el="add-music-dialog"]:not([hidden])');
  await page.setInputFiles('[data-el="add-music-input"]', files);
  await page.waitForFunction((n) => window.__vantzStudio.libraryTracks.length >= n, files.length);
}

const SONGS = [
  { name: 'Bravo.wav', mimeType: 'audio/wav', buffer: clickWav({ seconds: 2, bpm: 120 }) },
  { name: 'alpha.wav', mimeType: 'audio/wav', buffer: sineWav({ seconds: 2, hz: 220 }) },
  { name: 'Charlie.wav', mimeType: 'audio/wav', buffer: sineWav({ seconds: 2, hz: 440 }) },
];

test('library panel', async (t) => {
  const browser = await launch();
  const stub = await startStudioStub();
  t.after(async () => { await browser.close(); await stub.close(); });
  const page = await browser.newPage();
  await page.addInitScript(NO_PICKERS);
  await page.addInitScript(STATUS_LOG);
  await page.addInitScript(NO_BACKGROUND_BPM);
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  const dialogs = answerDialogs(page);
  await openStudio(page, stub.origin, '/online/', { plain: true });

  await t.test('Add Music adds songs to All Music', async () => {
    await addSongs(page, SONGS);
    await said(page, 'Added 3 song(s) to All Music');
    assert.ok(await page.$eval('[data-el="add-music-dialog"]', (e) => e.hidden));
    assert.deepStrictEqual(await rowNames(page), ['Bravo', 'alpha', 'Charlie']);
    const tab = await page.$eval('#studio-root [data-act="lib-view"][data-view="all"] .count', (e) => e.textContent);
    assert.strictEqual(tab, '3');
  });

  await t.test('search narrows by name; sorting by name and BPM', async () => {
    await page.fill('#studio-root [data-el="lib-query"]', 'AR');
    assert.deepStrictEqual(await rowNames(page), ['Charlie']);
    await page.fill('#studio-root [data-el="lib-query"]', '');
    await page.selectOption('#studio-root [data-el="lib-sort"]', 'name:1');
    assert.deepStrictEqual(await rowNames(page), ['alpha', 'Bravo', 'Charlie']);
    await page.selectOption('#studio-root [data-el="lib-sort"]', 'name:-1');
    assert.deepStrictEqual(await rowNames(page), ['Charlie', 'Bravo', 'alpha']);
    // Two songs analysed: BPM order either way, the unanalysed one last.
    await page.evaluate(() => {
      const s = window.__vantzStudio;
      const id = (n) => s.libraryTracks.find((x) => x.name === n).id;
      s.bpmCache.set(id('Bravo'), 120);
      s.bpmCache.set(id('Charlie'), 95);
    });
    for (const [sort, order] of [['bpm:-1', ['Bravo', 'Charlie', 'alpha']], ['bpm:1', ['Charlie', 'Bravo', 'alpha']]]) {
      await page.selectOption('#studio-root [data-el="lib-sort"]', sort);
      assert.deepStrictEqual(await rowNames(page), order, sort);
    }
    assert.strictEqual(await page.textContent(rowOf('Bravo') + ' [data-el="lib-bpm"]'), '120 BPM');
    assert.strictEqual(await page.textContent(rowOf('alpha') + ' [data-el="lib-bpm"]'), '— BPM');
    await page.click('#studio-root [data-act="lib-clear-search"]');
    await said(page, 'Library filters cleared');
  });

  await t.test('a playlist made from a row menu, then opened', async () => {
    dialogs.answers.push('  Warm Up  ');
    await page.selectOption(rowOf('Bravo') + ' select[data-act="pl-add"]', '__new');
    await said(page, 'Added to Warm Up');
    await page.selectOption(rowOf('alpha') + ' select[data-act="pl-add"]', { label: 'Warm Up' });
    // The same words again: the line does not change, the playlist does.
    await page.waitForFunction(() => document.querySelector('#studio-root [data-el="status"]').textContent === 'Added to Warm Up'
      && window.__vantzStudio.playlists[0].itemCount === 2);
    await page.click('#studio-root [data-act="lib-view"][data-view="playlists"]');
    await page.click('#studio-root [data-act="pl-select"]');
    await page.waitForSelector('#studio-root [data-act="pl-remove"]');
    assert.deepStrictEqual(await rowNames(page), ['Bravo', 'alpha']);
    assert.strictEqual(dialogs.seen.pop(), 'New playlist name:');
    await page.evaluate(() => window.__vantzStudio.engine.ctx.resume());
    await page.click('#studio-root [data-act="pl-load"]');
    await page.waitForFunction(() => ['deck1', 'deck2'].map((d) => document.querySelector(`#studio-root [data-deck="${d}"] [data-el="title"]`).textContent).join() === 'Bravo,alpha');
  });

  await t.test('a crate named like an existing one opens it; songs go in from the row menu', async () => {
    await page.click('#studio-root [data-act="lib-view"][data-view="crates"]');
    await page.waitForSelector('#studio-root [data-act="crate-select"]');
    const crates = await page.$$eval('#studio-root [data-act="crate-select"]', (els) => els.map((e) => e.textContent));
    assert.deepStrictEqual(crates, ['My Favorites', 'Wedding Music', 'Old School R&B', 'Hip-Hop']);
    dialogs.answers.push('hip-hop');
    await page.click('#studio-root [data-act="crate-new"]');
    await said(page, 'Crate "Hip-Hop" already exists — selected');
    assert.strictEqual(await page.textContent('#studio-root [data-el="lib-open-name"]'), 'Hip-Hop');
    assert.strictEqual((await page.$$('#studio-root [data-act="crate-select"]')).length, 4);
    await page.click('#studio-root [data-act="lib-view"][data-view="all"]');
    await page.selectOption(rowOf('Charlie') + ' select[data-act="crate-add"]', { label: 'Hip-Hop' });
    await said(page, 'Added to crate "Hip-Hop"');
    await page.click('#studio-root [data-act="lib-view"][data-view="crates"]');
    await page.click('#studio-root [data-act="crate-select"]:text-is("Hip-Hop")');
    await page.waitForSelector('#studio-root [data-act="crate-remove"]');
    assert.deepStrictEqual(await rowNames(page), ['Charlie']);
  });

  await t.test('Quick Load pins a song on top; the first song cannot move up; a row loads onto a deck', async () => {
    await page.click('#studio-root [data-act="lib-view"][data-view="all"]');
    await page.click(rowOf('Charlie') + ' [data-act="lib-prep"]');
    await said(page, 'Added to Quick Load: Charlie');
    await page.click(rowOf('alpha') + ' [data-act="fav-toggle"]');
    await page.click('#studio-root [data-act="lib-view"][data-view="quickload"]');
    assert.deepStrictEqual(await rowNames(page), ['Charlie', 'alpha', 'Bravo']);
    await page.click(rowOf('Charlie') + ' [data-act="ql-up"]');
    assert.deepStrictEqual(await rowNames(page), ['Charlie', 'alpha', 'Bravo']);
    await page.click(rowOf('Bravo') + ' [data-act="ql-up"]');
    assert.deepStrictEqual(await rowNames(page), ['Charlie', 'Bravo', 'alpha']);
    await page.click(rowOf('Charlie') + ' [data-act="lib-load"][data-deck="deck2"]');
    await page.waitForFunction(() => document.querySelector('#studio-root [data-deck="deck2"] [data-el="title"]').textContent === 'Charlie');
    const loaded = await page.evaluate(() => {
      const d = window.__vantzStudio.engine.snapshot().decks.deck2;
      return { loaded: d.loaded, track: window.__vantzStudio.engine.deck('deck2').trackId === window.__vantzStudio.libraryTracks.find((x) => x.name === 'Charlie').id };
    });
    assert.deepStrictEqual(loaded, { loaded: true, track: true });
  });

  await t.test('after a reload the store still holds songs, playlist, crate and favourites', async () => {
    // The save a change schedules has run, as it has a moment after the change.
    await saveSession(page);
    await page.reload();
    // Until the stored session is restored the songs are not in the page, and
    // its tabs count none of them.
    await waitRestored(page);
    await page.waitForFunction(() => window.__vantzStudio._mountGen > 0 && window.__vantzStudio.playlists.length === 1);
    const kept = await page.evaluate(async () => {
      const db = window.VantzLocalDb;
      const tracks = await db.loadAllTrackMetadata();
      const name = (id) => (tracks.find((x) => x.id === id) || {}).name;
      const [pl] = await db.listPlaylists();
      const crate = (await db.listCrates()).find((c) => c.name === 'Hip-Hop');
      return {
        tracks: tracks.map((x) => [x.name, x.source, x.availability]).sort(),
        playlist: [pl.name, (await db.getPlaylistTrackIds(pl.id)).map(name)],
        crate: (await db.getCrateTrackIds(crate.id)).map(name),
        favourites: (await db.loadFavoriteTrackIds()).map(name),
        idsLookRight: tracks.every((x) => /^t_[0-9a-f]+_[0-9a-f]+$/.test(x.id)),
        tabs: Array.from(document.querySelectorAll('#studio-root [data-act="lib-view"] .count'), (e) => e.textContent),
      };
    });
    assert.deepStrictEqual(kept, {
      tracks: [['Bravo', 'session-import', 'ready'], ['Charlie', 'session-import', 'ready'], ['alpha', 'session-import', 'ready']],
      playlist: ['Warm Up', ['Bravo', 'alpha']],
      crate: ['Charlie'],
      favourites: ['alpha'],
      idsLookRight: true,
      tabs: ['3', '3', '0', '1', '4', '1', '0'],
    });
    // The song list and the Quick Load order come back with the saved session.
    await page.click('#studio-root [data-act="lib-view"][data-view="quickload"]');
    assert.deepStrictEqual(await rowNames(page), ['Charlie', 'Bravo', 'alpha']);
    await page.click('#studio-root [data-act="lib-view"][data-view="all"]');
    // The same files added again join as the same songs.
    await addSongs(page, SONGS);
    assert.strictEqual((await page.evaluate(() => window.VantzLocalDb.loadAllTrackMetadata())).length, 3);
  });

  await t.test('a selection goes into a playlist at once; a dragged row brings its selection, an unselected one only itself', async () => {
    await page.click('#studio-root [data-act="lib-select-toggle"]');
    await page.click('#studio-root [data-act="lib-check-all"]');
    assert.strictEqual(await page.textContent('#studio-root [data-el="lib-bulk-count"]'), '3 songs selected');
    await page.selectOption('#studio-root select[data-act="lib-bulk-add-pl"]', { label: 'Warm Up' });
    await said(page, 'Added 1 track(s) to playlist "Warm Up", 2 already there');

    // The row and the list's pill are found when the drag starts: a repaint
    // in between would leave a handle to a pill no longer in the page.
    const drop = async (rowName, act, listName) => (await page.waitForFunction(([name, kind, list]) => {
      const rows = Array.from(document.querySelectorAll('#studio-root [data-el="lib-row"]'));
      const pills = Array.from(document.querySelectorAll(`#studio-root [data-act="${kind}"]`));
      return rows.some((r) => r.querySelector('[data-el="lib-name"]').textContent === name) && pills.some((p) => p.firstChild.textContent.trim() === list);
    }, [rowName, act, listName])) && page.evaluate(([name, kind, list]) => {
      const row = Array.from(document.querySelectorAll('#studio-root [data-el="lib-row"]')).find((r) => r.querySelector('[data-el="lib-name"]').textContent === name);
      const target = Array.from(document.querySelectorAll(`#studio-root [data-act="${kind}"]`)).find((p) => p.firstChild.textContent.trim() === list);
      const dt = new DataTransfer();
      row.dispatchEvent(new DragEvent('dragstart', { bubbles: true, dataTransfer: dt }));
      const over = new DragEvent('dragover', { bubbles: true, cancelable: true, dataTransfer: dt });
      target.dispatchEvent(over);
      target.dispatchEvent(new DragEvent('drop', { bubbles: true, cancelable: true, dataTransfer: dt }));
      return { type: dt.getData('application/x-vantz-track-id') === row.getAttribute('data-track'), accepted: over.defaultPrevented };
    }, [rowName, act, listName]);
    dialogs.answers.push('Drops');
    await page.click('#studio-root [data-act="lib-view"][data-view="playlists"]');
    await page.click('#studio-root [data-act="pl-new"]');
    await said(page, 'Playlist "Drops" created');
    await page.click('#studio-root [data-act="pl-select"]:has-text("Warm Up")');
    // The playlist's songs are read before they are drawn: "All" checks what is shown.
    await page.waitForFunction(() => document.querySelector('#studio-root [data-el="lib-open-name"]')?.textContent === 'Warm Up'
      && document.querySelectorAll('#studio-root [data-el="lib-row"]').length === 3);
    await page.click('#studio-root [data-act="lib-check-all"]');
    assert.strictEqual(await page.textContent('#studio-root [data-el="lib-bulk-count"]'), '3 songs selected');
    assert.deepStrictEqual(await drop('alpha', 'pl-select', 'Drops'), { type: true, accepted: true });
    await said(page, 'Added 3 tracks to Drops');

    await page.click('#studio-root [data-act="lib-view"][data-view="crates"]');
    await page.click('#studio-root [data-act="crate-select"]:text-is("Hip-Hop")');
    await page.waitForSelector('#studio-root [data-act="crate-remove"]');
    await drop('Charlie', 'crate-select', 'Wedding Music');
    await said(page, 'Added track to Wedding Music');
    const counts = await page.evaluate(async () => {
      const db = window.VantzLocalDb;
      const pl = (await db.listPlaylists()).find((p) => p.name === 'Drops');
      const crate = (await db.listCrates()).find((c) => c.name === 'Wedding Music');
      return [pl.itemCount, crate.trackCount];
    });
    assert.deepStrictEqual(counts, [3, 1]);
  });

  await t.test('renaming and deleting a playlist; the confirmation says the files stay', async () => {
    await page.click('#studio-root [data-act="lib-view"][data-view="playlists"]');
    await page.click('#studio-root [data-act="pl-select"]:has-text("Drops")');
    dialogs.answers.push('Encore', true);
    await page.click('#studio-root [data-act="pl-rename"]');
    await page.waitForFunction(() => document.querySelector('#studio-root [data-el="lib-open-name"]').textContent === 'Encore');
    await page.click('#studio-root [data-act="pl-delete"]');
    await said(page, 'Playlist deleted');
    assert.strictEqual(dialogs.seen.pop(), 'Delete playlist "Encore"?\n\nThis only removes the playlist — your music files are not deleted.');
    const left = await page.evaluate(async () => [(await window.VantzLocalDb.listPlaylists()).map((p) => p.name), (await window.VantzLocalDb.getAll('playlistItems')).length]);
    assert.deepStrictEqual(left, [['Warm Up'], 3]);
    assert.deepStrictEqual(errors, []);
  });
});

test('with storage broken the studio mounts and songs still join the library', async (t) => {
  const browser = await launch();
  const stub = await startStudioStub();
  t.after(async () => { await browser.close(); await stub.close(); });
  const page = await browser.newPage();
  await page.addInitScript(NO_PICKERS);
  await page.addInitScript(STATUS_LOG);
  await page.addInitScript(() => {
    IDBFactory.prototype.open = function () { throw new DOMException('The user denied permission to access the database.', 'SecurityError'); };
  });
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await openStudio(page, stub.origin, '/online/', { plain: true });
  await addSongs(page, SONGS.slice(1));
  assert.deepStrictEqual(await rowNames(page), ['alpha', 'Charlie']);
  await said(page, 'Added 2 song(s) to All Music');
  await page.click('#studio-root [data-act="lib-view"][data-view="crates"]');
  assert.strictEqual(await page.$eval('#studio-root [data-act="lib-view"][data-view="crates"] .count', (e) => e.textContent), '0');
  assert.deepStrictEqual(errors, []);
});
