'use strict';
// A DJ's whole library in the table: in Chromium at 1440 × 900 against the
// headless program, a dropped folder of 2,500 MP3s shows its first 100 rows,
// scrolling the table with the mouse wheel adds rows up to the 400 fetched,
// and the button then offered fetches 800; in the shipped skin's library
// console and in its Library workspace, and at 1920 × 1080, with nothing
// forced into the page.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { openStudio } = require('./support/studio-stub');
const { unavailable, haveTool } = require('./support/served-program');
const { openDesktopProgram, dropFolder } = require('./support/desktop-studio');
const { until } = require('./support/until');

const SONGS = 2500;
const TABLE = '[data-el="lc-track-table"]';

// One short MP3 under 2,500 names (the titles come from the names).
function songFolder(folder) {
  fs.mkdirSync(folder, { recursive: true });
  const first = path.join(folder, 'Song 0000.mp3');
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'sine=frequency=440:duration=1', '-c:a', 'libmp3lame', '-b:a', '128k', first],
    { stdio: 'ignore', timeout: 60000 });
  for (let i = 1; i < SONGS; i++) fs.copyFileSync(first, path.join(folder, 'Song ' + String(i).padStart(4, '0') + '.mp3'));
}

const rowCount = (page) => page.$$eval(TABLE + ' tr[data-desktop-row]', (trs) => trs.length);
const footer = (page) => page.$eval(TABLE + ' .vtd-lib-foot', (el) => el.textContent.replace(/\s+/g, ' ').trim());

// Wheels over the middle of the table's box, as a DJ scrolls, until `rows`
// rows show.
async function wheelUntil(page, rows) {
  await until(rows + ' rows after scrolling the table', async () => {
    const n = await rowCount(page);
    if (n >= rows) return n === rows || Error('rows past ' + rows + ': ' + n);
    const box = await page.$eval(TABLE, (el) => { const r = el.getBoundingClientRect(); return { x: r.x + r.width / 2, y: r.y + r.height / 2 }; });
    // The table's middle on screen: the page may first have to bring it into view.
    if (box.y < 0 || box.y > page.viewportSize().height) {
      await page.$eval(TABLE, (el) => el.scrollIntoView({ block: 'center' }));
      return false;
    }
    await page.mouse.move(box.x, box.y);
    await page.mouse.wheel(0, 1500);
    return false;
  }, 60000, 50);
}

test('2,500 songs: every row can be reached by scrolling and the button', { skip: unavailable({ headless: true }) || (!haveTool('ffmpeg') && 'ffmpeg is not installed'), timeout: 300000 }, async (t) => {
  const { program, page, errors } = await openDesktopProgram(t);
  const folder = path.join(program.home, 'Music', 'Everything');
  songFolder(folder);

  await page.setViewportSize({ width: 1440, height: 900 });
  await openStudio(page, program.origin);
  await dropFolder(program, page, folder);
  await page.waitForFunction((n) => VantzDesktopLibrary.state.status && VantzDesktopLibrary.state.status.tracks.total === n
    && VantzDesktopLibrary.state.status.scan.state === 'done', SONGS, { timeout: 120000 });
  await page.waitForFunction((sel) => document.querySelectorAll(sel + ' tr[data-desktop-row]').length === 100, TABLE, { timeout: 30000 });

  const scrollThrough = async () => {
    assert.strictEqual(await footer(page), 'Showing 100 of 2,500 — search to narrow down');
    assert.ok(await page.$eval(TABLE, (el) => el.classList.contains('vtd-contained')), 'the table is laid out on its own');
    for (const rows of [200, 300, 400]) await wheelUntil(page, rows);
    assert.strictEqual(await footer(page), 'Showing 400 of 2,500 — search to narrow down Show 400 more');
    await page.click(TABLE + ' [data-desktop-act="more"]');
    await page.waitForFunction(() => VantzDesktopLibrary.state.page.rows.length === 800, null, { timeout: 30000 });
    await wheelUntil(page, 500);
    assert.strictEqual(await footer(page), 'Showing 500 of 2,500 — search to narrow down');
  };

  await t.test('in the library console under the decks', scrollThrough);

  await t.test('in the Library workspace', async () => {
    await page.click('[data-el="nav-library"]');
    // A new sort starts the list again from 100 rows.
    await page.click(TABLE + ' [data-desktop-sort="title"]');
    await page.waitForFunction((sel) => document.querySelectorAll(sel + ' tr[data-desktop-row]').length === 100
      && VantzDesktopLibrary.state.page.rows.length === 400 && VantzDesktopLibrary.state.sort === 'title', TABLE, { timeout: 30000 });
    await scrollThrough();
  });

  await t.test('in a 1920 × 1080 window', async () => {
    await page.setViewportSize({ width: 1920, height: 1080 });
    await page.click(TABLE + ' [data-desktop-sort="artist"]');
    await page.waitForFunction((sel) => document.querySelectorAll(sel + ' tr[data-desktop-row]').length === 100
      && VantzDesktopLibrary.state.page.rows.length === 400 && VantzDesktopLibrary.state.sort === 'artist', TABLE, { timeout: 30000 });
    await scrollThrough();
  });

  assert.deepStrictEqual(errors, []);
});
