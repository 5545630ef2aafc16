'use strict';
// What the studio keeps across reloads, in Chromium over the loopback stub:
// a save asked for while the stored session is still being read writes
// nothing, a deck whose song cannot be opened yet keeps it through saves, key
// lock comes back with its deck, an unreadable master level comes back at
// 0 dB, and on the default desktop
// screen the floating mixer keeps a place of its own for two and four decks
// through a phone-size window and a reload. Each case has a fresh profile.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { launch } = require('./support/browser');
const { startStudioStub, openStudio, waitRestored: restored, saveSession, holdSessionRead } = require('./support/studio-stub');
const { clickWav } = require('./support/audio-fixtures');

const storedDecks = (page) => page.evaluate(async () => {
  const s = await (window.__sessionStoreInner || VantzSessionStore).loadSession(window.__vantzStudio.userKey || 'local');
  const decks = (s && s.state && s.state.decks) || {};
  return Object.fromEntries(Object.entries(decks).map(([id, d]) => [id, d && d.trackId]));
});

// Writes a stored session as an earlier visit left it; the page's own saves
// are stopped first, so leaving it for the reload writes nothing over it.
const seedSession = (page, payload) => page.evaluate(async (p) => {
  const s = window.__vantzStudio;
  s.persistSession = async () => false;
  await VantzSessionStore.saveSession(s.userKey || 'local', p);
}, payload);

// One stub and one song for the file; each case is a test of its own, so that
// a case's limit is its own and not what the cases before it left of one.
let stub;
let songs;
let song;
test.before(async () => {
  stub = await startStudioStub();
  songs = fs.mkdtempSync(path.join(os.tmpdir(), 'vt-persist-'));
  song = path.join(songs, 'Click 120.wav');
  fs.writeFileSync(song, clickWav({ seconds: 20, bpm: 120 }));
});
test.after(async () => {
  await stub.close();
  fs.rmSync(songs, { recursive: true, force: true });
});

async function freshStudio(t, opts = {}) {
  // A browser of its own: a fresh profile.
  const context = await launch();
  // A case that ran out of time has run its after hooks already: a browser
  // that came up since would keep the file's process alive for ever.
  if (t.signal.aborted) { await context.close(); throw t.signal.reason; }
  t.after(() => context.close());
  const page = await context.newPage();
  await page.setViewportSize({ width: 1440, height: 900 });
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await openStudio(page, stub.origin, '/online/', opts);
  await restored(page);
  return { context, page, errors };
}

async function loadSong(page, deck) {
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click(`[data-el="deck"][data-deck="${deck}"] [data-act="empty-load"]`)]);
  await chooser.setFiles(song);
  await page.waitForFunction((d) => window.__vantzStudio.engine.deck(d).loaded, deck, { timeout: 30000 });
}

// Every wait inside a case has its own bound; this only ends a case that
// hangs. On two busy cores the case of four reloads has taken three minutes.
const CASE = { timeout: 600000 };

test('saves asked for during a slow read of the session leave the stored decks alone', CASE, async (t) => {
  const { context, page, errors } = await freshStudio(t);
  await loadSong(page, 'deck1');
  await saveSession(page);
  const before = await storedDecks(page);
  assert.ok(before.deck1, JSON.stringify(before));
  await page.addInitScript(holdSessionRead);
  await page.evaluate(() => sessionStorage.setItem('hold-session-read', '1'));
  await page.reload();
  await page.waitForFunction(() => window.__vantzStudio && window.__vantzStudio._restoreStarted && typeof window.__releaseSessionRead === 'function');
  // An engine change and a mixer change, each of which asks for a save; the
  // save runs 800 ms later and must find the session unread.
  const saved = await page.evaluate(() => new Promise((resolve) => {
    const s = window.__vantzStudio;
    const persist = s.persistSession.bind(s);
    s.persistSession = (...args) => persist(...args).then((v) => { resolve(v); return v; });
    s.engine.setCrossfader(0.2);
    s.scheduleSave();
  }));
  assert.strictEqual(saved, false);
  assert.deepStrictEqual(await storedDecks(page), before);
  await page.evaluate(() => window.__releaseSessionRead());
  await restored(page);
  // A song picked through a file input comes back as a library row that
  // needs reconnecting; the deck waits for it and a save keeps it.
  assert.deepStrictEqual(await page.evaluate(() => window.__vantzStudio.libraryTracks.map((t) => t.availability)), ['needs-reconnect']);
  await saveSession(page);
  assert.deepStrictEqual(await storedDecks(page), before);
  assert.deepStrictEqual(errors, []);
});

test('key lock is kept with its deck and comes back with the rest of it', CASE, async (t) => {
  const { page, errors } = await freshStudio(t);
  await loadSong(page, 'deck1');
  await page.evaluate(() => window.__vantzStudio.engine.deck('deck1').setKeyLock(true));
  await saveSession(page);
  const kept = await page.evaluate(async () => {
    const s = window.__vantzStudio;
    const stored = await VantzSessionStore.loadSession(s.userKey || 'local');
    const decks = stored.state.decks;
    // The deck as a restart finds it: its song back, key lock off.
    s.engine.deck('deck1').setKeyLock(false);
    await s._applyDeckSessionState(decks, { silent: true });
    return [decks.deck1.keyLock, s.engine.deck('deck1').keyLock];
  });
  assert.deepStrictEqual(kept, [true, true]);
  assert.deepStrictEqual(errors, []);
});

test('a deck whose song waits for its folder keeps the song through saves until it is ejected', CASE, async (t) => {
  const { context, page, errors } = await freshStudio(t);
  const row = { id: 'dir-waiting', name: 'Waiting Song', fileName: 'Waiting Song.wav', source: 'directory', handleKind: 'directory-child',
    directoryHandleId: 'folder-1', relativePath: 'Set/Waiting Song.wav', availability: 'needs-reconnect', forcePersist: true, inAllMusic: true };
  await seedSession(page, { tracks: [row], state: { deckCount: 2, decks: {
    deck1: { trackId: row.id, loaded: true, title: row.name, positionSec: 12, source: row.source, fileName: row.fileName, relativePath: row.relativePath,
      directoryHandleId: row.directoryHandleId, handleKind: row.handleKind } } } });
  await page.reload();
  await restored(page);
  assert.strictEqual(await page.evaluate(() => window.__vantzStudio.engine.deck('deck1').loaded), false);
  // Another deck's song and a few plain saves.
  await loadSong(page, 'deck2');
  for (let i = 0; i < 3; i++) await saveSession(page);
  const kept = await storedDecks(page);
  assert.strictEqual(kept.deck1, 'dir-waiting');
  assert.ok(kept.deck2, JSON.stringify(kept));
  await page.evaluate(() => VantzDeckControls.run(window.__vantzStudio, 'eject', 'deck1', null, {}));
  await saveSession(page);
  assert.strictEqual((await storedDecks(page)).deck1, undefined);
  assert.deepStrictEqual(errors, []);
});

test('the master level comes back as saved, or at 0 dB when the saved level cannot be read', CASE, async (t) => {
  const { context, page, errors } = await freshStudio(t);
  for (const [saved, want] of [[1.25, 1.25], ['loud', 1], [null, 1], [-2, 0]]) {
    await seedSession(page, { tracks: [], state: { deckCount: 2, masterVolume: saved, decks: {} } });
    await page.reload();
    await restored(page);
    const got = await page.evaluate(() => window.__vantzStudio.engine.snapshot().masterVolume);
    assert.ok(Math.abs(got - want) < 1e-6, `saved ${JSON.stringify(saved)}: ${got}`);
  }
  assert.deepStrictEqual(errors, []);
});

test('the floating mixer keeps a place for two and for four decks, through a phone-size window and a reload', CASE, async (t) => {
  const { context, page, errors } = await freshStudio(t, { plain: true });
  const mixer = () => page.evaluate(() => {
    const el = document.querySelector('[data-el="mixer"]');
    return { mode: el.getAttribute('data-mixer-mode'), x: Math.round(parseFloat(el.style.left)), y: Math.round(parseFloat(el.style.top)) };
  });
  const dragTo = async (x, y) => {
    await page.click('[data-act="mixer-mode"][data-mode="floating"]');
    const grip = await page.locator('[data-el="mixer-grip"]').boundingBox();
    const [gx, gy] = [grip.x + grip.width / 2, grip.y + grip.height / 2];
    await page.mouse.move(gx, gy);
    await page.mouse.down();
    await page.mouse.move(gx + 40, gy + 40, { steps: 4 });
    await page.mouse.move(x, y, { steps: 6 });
    await page.mouse.up();
    await page.waitForFunction(() => document.querySelector('[data-el="mixer"]').getAttribute('data-mixer-mode') === 'floating');
    return mixer();
  };
  const decks = async (n) => {
    await page.click(`[data-act="decks-${n}"]`);
    await page.waitForFunction((k) => window.__vantzStudio.visible.length === k, n);
  };
  const two = await dragTo(400, 260);
  await decks(4);
  const four = await dragTo(700, 420);
  assert.notDeepStrictEqual([two.x, two.y], [four.x, four.y]);
  await decks(2);
  assert.deepStrictEqual(await mixer(), two);
  // A phone-size window docks the mixer; back at full size it floats where it was.
  await page.setViewportSize({ width: 390, height: 844 });
  await page.waitForFunction(() => document.querySelector('[data-el="mixer"]').getAttribute('data-mixer-mode') === 'docked');
  await page.setViewportSize({ width: 1440, height: 900 });
  await page.waitForFunction(() => document.querySelector('[data-el="mixer"]').getAttribute('data-mixer-mode') === 'floating');
  assert.deepStrictEqual(await mixer(), two);
  await saveSession(page);
  await page.reload();
  await restored(page);
  assert.deepStrictEqual(await mixer(), two);
  await decks(4);
  assert.deepStrictEqual(await mixer(), four);
  assert.deepStrictEqual(errors, []);
});
