'use strict';
// The library panel and the desktop library table read as one library: in
// Chromium against the headless program, a dropped folder of ten generated
// songs (mp3, flac, wav, m4a) and two damaged files shows counts, empty
// texts and search texts that agree with the rows on screen, and the
// damaged files say so.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { openStudio } = require('./support/studio-stub');
const { unavailable, haveTool } = require('./support/served-program');
const { openDesktopProgram, dropFolder } = require('./support/desktop-studio');

// A short tone in `file`, its format from the name, with a title tag.
function toneFile(file, hz, title) {
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', `sine=frequency=${hz}:duration=2`, '-ac', '2',
    '-metadata', 'title=' + title, file], { stdio: 'ignore', timeout: 60000 });
}

const SONGS = [
  ['Amber.mp3', 220], ['Birch.mp3', 247], ['Cedar.flac', 262], ['Dune.flac', 294], ['Ember.wav', 330],
  ['Fjord.wav', 349], ['Grove.m4a', 392], ['Harbor.m4a', 440], ['Iris.mp3', 494], ['Juniper.flac', 523],
];

test('one library view over the desktop table', { skip: unavailable({ headless: true }) || (!haveTool('ffmpeg') && 'ffmpeg is not installed'), timeout: 180000 }, async (t) => {
  const { program, page, errors } = await openDesktopProgram(t);

  const folder = path.join(program.home, 'Music', 'Crate');
  fs.mkdirSync(folder, { recursive: true });
  for (const [name, hz] of SONGS) toneFile(path.join(folder, name), hz, name.replace(/\..*$/, '') + ' Tone');
  fs.writeFileSync(path.join(folder, 'Broken Noise.mp3'), Buffer.alloc(3000, 0x5a));
  fs.writeFileSync(path.join(folder, 'Broken Header.flac'), Buffer.concat([Buffer.from('fLaC'), Buffer.alloc(200, 0xff)]));

  // The library panel's own view: the default desktop screen.
  await openStudio(page, program.origin, '/online/', { plain: true });
  await page.click('[data-el="nav-library"]');
  await dropFolder(program, page, folder);
  // The whole scan is in the table and the panel has heard of it.
  await page.waitForFunction(() => document.querySelectorAll('[data-el="lc-track-table"] tr[data-desktop-row]').length === 12
    && /Crate · 12 songs/.test(document.querySelector('[data-el="lib-status-text"]').textContent)
    && /All Music 12/.test(document.querySelector('[data-el="lib-tabs"]').textContent), null, { timeout: 60000 });

  // What the DJ reads: the tab, the table's rows and footer, the panel's own list and empty line.
  const view = () => page.evaluate(() => {
    const text = (sel) => { const el = document.querySelector(sel); return el ? el.textContent.replace(/\s+/g, ' ').trim() : null; };
    const rows = [...document.querySelectorAll('[data-el="lc-track-table"] tr[data-desktop-row]')];
    return {
      tab: text('[data-act="lib-view"][data-view="all"]'),
      rows: rows.map((r) => r.querySelector('td:nth-child(2)').textContent.trim()).sort(),
      foot: text('.vtd-lib-foot'),
      tableEmpty: text('[data-el="lc-track-table"] .vtd-lib-empty'),
      own: document.querySelectorAll('[data-el="library-list"] [data-el="lib-row"]').length,
      empty: text('[data-el="lib-empty"]'),
    };
  });
  const search = async (q) => {
    await page.fill('[data-el="lib-query"]', q);
    await page.waitForFunction((want) => VantzDesktopLibrary.state.page && VantzDesktopLibrary.state.pageKey.startsWith(want + '|'), q);
    await page.waitForTimeout(100);
    return view();
  };

  await t.test('the full library: twelve rows, the tab says twelve, no empty text, no search time', async () => {
    const v = await view();
    assert.strictEqual(v.tab, 'All Music 12');
    assert.strictEqual(v.rows.length, 12);
    assert.strictEqual(v.foot, '12 songs');
    assert.deepStrictEqual([v.tableEmpty, v.own, v.empty], [null, 0, '']);
    assert.ok(Number.isFinite(await page.evaluate(() => VantzDesktopLibrary.state.page.tookMs)), 'the diagnostics keep the search time');
  });

  await t.test('the damaged files are badged as damaged, the songs carry no badge', async () => {
    const badges = await page.$$eval('[data-el="lc-track-table"] tr[data-desktop-row]', (trs) => Object.fromEntries(trs.map((tr) => {
      const chip = tr.querySelector('.vtd-reason');
      return [tr.querySelector('td:nth-child(2)').firstChild.textContent.trim(), chip ? chip.textContent : ''];
    })));
    assert.deepStrictEqual(Object.entries(badges).filter(([, b]) => b).sort(),
      [['Broken Header', 'Can\'t read this file'], ['Broken Noise', 'Can\'t read this file']]);
    assert.strictEqual(Object.keys(badges).length, 12);
  });

  await t.test('searches: the rows that match and a footer that counts them; no match has one empty text', async () => {
    const cases = [
      ['Tone', 10, '10 songs'],
      ['harbor', 1, '1 song'],
      ['Broken', 2, '2 songs'],
    ];
    for (const [q, n, foot] of cases) {
      const v = await search(q);
      assert.deepStrictEqual([v.rows.length, v.foot, v.tableEmpty, v.empty, v.tab], [n, foot, null, '', 'All Music 12'], q);
    }
    const none = await search('zzz nothing');
    assert.deepStrictEqual([none.rows.length, none.own, none.empty], [0, 0, '']);
    assert.match(none.tableEmpty, /^No songs match “zzz nothing”\./);
  });

  await t.test('a song of this session joins the count and the list under the table, once', async () => {
    await search('');
    await page.evaluate(() => {
      const s = window.__vantzStudio;
      s._mergeLibraryTracks([{ id: 'own-1', name: 'Session Song', source: 'session-import', availability: 'ready' }]);
      s.renderLibrary();
    });
    let v = await view();
    assert.deepStrictEqual([v.tab, v.rows.length, v.own, v.empty], ['All Music 13', 12, 1, '']);
    // A table song that came to a deck is a studio track too: still counted once, listed once.
    await page.evaluate(() => VantzDesktopLibrary.ensureStudioTrack([...VantzDesktopLibrary.state.rows.values()][0], false));
    await page.evaluate(() => window.__vantzStudio.renderLibrary());
    v = await view();
    assert.deepStrictEqual([v.tab, v.rows.length, v.own], ['All Music 13', 12, 1]);
    // Only the session's song matches: the table stays quiet about being empty.
    v = await search('Session');
    assert.deepStrictEqual([v.rows.length, v.tableEmpty, v.own, v.empty], [0, null, 1, '']);
  });

  assert.deepStrictEqual(errors, []);
});
