'use strict';
// The stems cache bridge in a page context with the program's stems routes
// and the web service stood in for: saved songs answer without the service,
// new ones are saved once, a song the service holds is only claimed; and
// the native deck's stems load with its limits.
const test = require('node:test');
const assert = require('node:assert');
const { desktopPage, settle } = require('./support/desktop-page');

const SHA = 'ab'.repeat(32);
const bytes = (n) => new Uint8Array(n).fill(7).buffer;

// The stems client as the bridge finds it: its own precheck and process
// record their calls; `service` says what the web service answers.
function setup({ saved = null, service = {} } = {}) {
  const calls = [];
  const parts = [];
  const cache = { entry: saved };
  const client = {
    sha256File: async () => SHA,
    precheck: async (o) => { calls.push(['precheck', o.sha256]); return { cached: !!service.cached, consentOnFile: false, sha256: o.sha256 }; },
    processFile: async (o) => {
      calls.push(['process', o.consent]);
      if (service.fails) throw service.fails;
      return { job: { id: 'j', status: 'ready', keyText: '5A' }, stems: service.stems || { vocals: bytes(4), drums: bytes(4), bass: bytes(4), other: bytes(4) } };
    },
  };
  const routes = {
    'GET /__desktop/stems/lookup': () => (cache.entry ? { cached: true, entry: cache.entry } : { cached: false }),
    'POST /__desktop/stems/part': (body, url) => { parts.push(new URL(url, 'http://x').searchParams.get('stem')); return { ok: true, bytes: body.byteLength }; },
    'POST /__desktop/stems/commit': (body) => { cache.entry = { sha256: body.sha, job: body.job }; return { entry: cache.entry, ok: true }; },
    'GET /__desktop/stems/file': () => ({ status: 200, body: {}, bytes: bytes(8) }),
    'GET /__desktop/stems': () => ({ folder: '/data/stems', songs: 1, bytes: 1536 * 1024 * 1024, capMb: 4096, capChoicesMb: [1024, 4096], inUse: [] }),
  };
  const page = desktopPage(['online/desktop/platform.js', 'online/desktop/stems-cache.js'], { routes, globals: { VantzAiStems: client, TextEncoder } });
  return { page, S: page.ctx.VantzDesktopStems, client, calls, parts, cache, service };
}
const file = { name: 'Song.wav' };

test('a song saved on this PC: the saved precheck and job, its stems from the cache, no call to the service', async () => {
  const s = setup({ saved: { job: { keyText: '8A', tempoBpm: 124, fileName: 'Song.wav', durationSeconds: 200 } } });
  const pre = await s.client.precheck({ file });
  assert.deepStrictEqual({ ...pre }, { cached: true, savedOnThisPc: true, consentOnFile: false, cloudAvailable: true, cloudPreferred: true,
    fallbackLocal: false, tooLong: false, sha256: SHA });
  const progress = [];
  const r = await s.client.processFile({ file, consent: true, onProgress: (j) => progress.push(j.status) });
  assert.deepStrictEqual(JSON.parse(JSON.stringify(r.job)), { id: null, status: 'ready', provider: 'cloud', cached: true, savedOnThisPc: true,
    keyText: '8A', tempoBpm: 124, fileName: 'Song.wav', durationSeconds: 200, stems: { vocals: true, drums: true, bass: true, other: true } });
  assert.deepStrictEqual([Object.keys(r.stems), r.stems.bass.byteLength, progress, s.calls], [['vocals', 'drums', 'bass', 'other'], 8, ['ready'], []]);
  assert.deepStrictEqual([s.S.stats().hits, s.S.stats().wrapped], [2, true]);
});

test('a new song goes through the service once and is saved; a song the service holds is only claimed', async () => {
  const s = setup({ service: { cached: true } });
  const pre = await s.client.precheck({ file });
  await s.client.processFile({ file, durationSec: 200, consent: true, precheck: pre });
  // Consent given earlier never uploads a song the service said it holds.
  assert.deepStrictEqual(s.calls, [['precheck', SHA], ['process', false]]);
  assert.deepStrictEqual(s.parts, ['vocals', 'drums', 'bass', 'other']);
  assert.deepStrictEqual(JSON.parse(JSON.stringify(s.cache.entry.job)), { fileName: 'Song.wav', durationSeconds: 200, id: 'j', status: 'ready', keyText: '5A' });
  assert.strictEqual(s.S.stats().saved, 1);
});

test('a service answer without the bass stem saves nothing and says which stem was missing', async () => {
  const s = setup({ service: { stems: { vocals: bytes(4), drums: bytes(4), other: bytes(4) } } });
  const r = await s.client.processFile({ file, consent: true, precheck: { cached: false } });
  assert.ok(r.stems.vocals, 'the stems still play this time');
  assert.deepStrictEqual([s.parts, s.cache.entry, s.S.stats().saveErrors, s.S.stats().lastError], [[], null, 1, 'The service sent no bass stem.']);
  await assert.rejects(s.S.save(SHA, { vocals: bytes(1) }), { message: 'The service sent no drums stem.' });
});

test('offline with a new song; a key that is not 64 hex digits is never looked up', async () => {
  const offline = Object.assign(new Error("You're offline. This needs an internet connection."), { code: 'desktop_offline', status: 503 });
  const s = setup({ service: { fails: offline } });
  await assert.rejects(s.client.processFile({ file, consent: true }), { message: 'This song\'s stems aren\'t saved on this PC yet: making them needs an internet connection', code: 'desktop_offline' });
  const before = s.page.requests.length;
  for (const key of ['a'.repeat(63), 'A'.repeat(64), 'g'.repeat(64), null]) assert.strictEqual(await s.S.lookup(key), null);
  assert.strictEqual(s.page.requests.length, before);
  assert.strictEqual(s.S.stats().lookups, 1);
});

test('the Audio Output card\'s line: drawn once the summary is in, sizes in MB and GB', async () => {
  const s = setup();
  // Before the summary: an empty hidden place that the line takes later.
  assert.strictEqual(s.S.settingsHtml(), '<div class="vtd-stems-cache" hidden></div>');
  await settle(); await settle();
  const html = s.S.settingsHtml();
  assert.match(html, /Stems saved on this PC<\/span><span title="\/data\/stems">1 song · 1\.5 GB<\/span> up to <select data-vtd-stems-cap><option value="1024">1\.0 GB<\/option><option value="4096" selected>4\.0 GB/);
  assert.match(html, /<button type="button" data-vtd-stems-clear>Clear<\/button>/);
});

test('stems on a native deck: loaded once per generation, a newer load or 90 s end the wait', async () => {
  const { desktopPage: page0 } = require('./support/desktop-page');
  const engine = { ctx: { currentTime: 0, sampleRate: 48000 }, _vinylReady: true, _scratchPrefs: {}, decks: new Map(), emit() {}, deck(id) { return this.decks.get(id); } };
  const deck = { id: 'deck1', engine, trackId: 'd_1', fx: null, applyEffect() {}, buffer: { sampleRate: 44100 } };
  const p = page0(['online/desktop/platform.js', 'online/desktop/native-decks.js'], { globals: { __vantzStudio: { engine }, VantzDesktopAudio: { status: () => ({ state: 'running', config: { nativeDecks: true } }) } } });
  const N = p.ctx.VantzDesktopDecks._internal.NativeDeckNode;
  const node = new N(deck, null);
  p.ctx.VantzDesktopDecks._internal.nodes.set('deck1', node);
  node.loadNative(0);
  node.onLoaded({ gen: node.gen, ok: true });
  const stems = () => p.messages().filter((m) => m.vantzDeck && m.vantzDeck.c === 'stems').map((m) => m.vantzDeck);
  const first = node.attachStems(SHA, [1, 0, 1, 1]);
  assert.deepStrictEqual(stems(), [{ d: 0, c: 'stems', sha: SHA, gen: node.gen, gains: [1, 0, 1, 1], on: false }]);
  node.loadNative(0);
  await assert.rejects(first, { code: 'STEMS_STALE_LOAD' });
  node.onLoaded({ gen: node.gen, ok: true });
  const second = node.attachStems(SHA, [1, 1, 1, 1]);
  p.deliver(JSON.stringify({ vantzAudio: { type: 'deckStems', deck: 0, sha: SHA, gen: node.gen - 1, ok: true, info: { align: 'old' } } }));
  p.deliver(JSON.stringify({ vantzAudio: { type: 'deckStems', deck: 0, sha: SHA, gen: node.gen, ok: true, info: { align: { offsetFrames: 3 } } } }));
  assert.deepStrictEqual(JSON.parse(JSON.stringify(await second)), { align: { offsetFrames: 3 } });
  assert.strictEqual(await node.attachStems(SHA, [1, 1, 1, 1]).then((i) => i.align.offsetFrames), 3, 'held stems answer at once');
  assert.strictEqual(stems().length, 2);
  const other = node.attachStems('cd'.repeat(32), [1, 1, 1, 1]);
  p.timers.run(90000);
  await assert.rejects(other, { message: 'The stems took too long to load on this deck.' });
  const failed = node.attachStems('ef'.repeat(32), [1, 1, 1, 1]);
  p.deliver(JSON.stringify({ vantzAudio: { type: 'deckStems', deck: 0, sha: 'ef'.repeat(32), gen: node.gen, ok: false, error: 'This song\'s stems aren\'t saved on this PC.' } }));
  await assert.rejects(failed, { message: 'This song\'s stems aren\'t saved on this PC.' });
});
