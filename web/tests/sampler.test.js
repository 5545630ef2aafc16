'use strict';
// The page's sampler: which pad a press plays and how loud, retrigger and
// layering, pad indices from callers, loading files, the server library's
// answers, and a bank that comes back after a reload.
const test = require('node:test');
const assert = require('node:assert');
const { loadPageScripts, memoryStorage } = require('./support/page-script');
const { fakeContext } = require('./support/fake-audio');

const FILES = ['online/js/contracts/validate.js', 'online/js/core/contracts/sampler.js', 'online/js/sampler/sampler-engine.js',
  'online/js/sampler/sampler-service.js'];
const settle = () => new Promise((r) => setImmediate(r));

// A page with the sampler attached to a fake context, a studio status line,
// a song store in memory and the web service answering from `routes`.
function page({ routes = {}, store = new Map() } = {}) {
  const requests = [];
  const fetch = async (url) => {
    requests.push(url);
    const r = routes[String(url).split('?')[0]];
    const a = typeof r === 'function' ? r(url) : r || { status: 404, body: { error: 'Not found' } };
    const text = typeof a.body === 'string' ? a.body : JSON.stringify(a.body);
    return { ok: a.status >= 200 && a.status < 300, status: a.status, text: async () => text, json: async () => JSON.parse(text),
      arrayBuffer: async () => new Uint8Array(Buffer.from(text)).buffer };
  };
  const db = {
    put: async (name, v) => { store.set(name + ':' + v.id, JSON.parse(JSON.stringify({ ...v, data: v.data ? Array.from(new Uint8Array(v.data)) : null }))); },
    get: async (name, id) => { const v = store.get(name + ':' + id); return v ? { ...v, data: v.data ? new Uint8Array(v.data).buffer : null } : null; },
    getAll: async (name) => [...store.entries()].filter(([k]) => k.startsWith(name + ':')).map(([, v]) => v),
  };
  const studio = { statusMsg: '', engine: { emit() {} } };
  const ctx = loadPageScripts(FILES, { fetch, VantzLocalDb: db, localStorage: memoryStorage(), __vantzStudio: studio, Promise, JSON, Map, Set });
  const audio = fakeContext();
  const S = ctx.VantzSampler;
  S.attach(audio, { name: 'program bus' });
  return { ctx, S, svc: ctx.VantzSamplerService, audio, studio, requests, store };
}
const file = (name, text) => ({ name, type: 'audio/wav', size: text.length, arrayBuffer: async () => new Uint8Array(Buffer.from(text)).buffer });

test('a press plays page × 8 + pad at pad gain × velocity; empty and unloaded pads say which pad', () => {
  const { S, audio } = page();
  S.loadBank({ id: 'b', name: 'B', pads: Array.from({ length: 16 }, (_, i) => ({ index: i })) });
  S.pageNext();
  assert.deepStrictEqual({ ...S.trigger(3) }, { ok: true, deferred: true, detail: 'Pad 12 empty' });
  S.assignPad(11, 'k11', 'Horn');
  assert.strictEqual(S.trigger(3).detail, 'Pad 12 not loaded');
  S.setBuffer('k11', { length: 100, duration: 0.1 });
  const cases = [[1, { velocity: 1 }, 1], [2, { velocity: 0.5 }, 1], [2, { normalized: 0.25 }, 0.5], [2, {}, 2], [1.5, { velocity: 3 }, 1.5]];
  for (const [gain, params, want] of cases) {
    S.setPadGain(11, gain);
    assert.deepStrictEqual({ ...S.trigger(3, params) }, { ok: true, detail: 'Horn' });
    assert.strictEqual(audio.started.at(-1).gain, want, JSON.stringify([gain, params]));
  }
  S.dispose();
  const bare = new (page().ctx.VantzSamplerEngine)();
  assert.deepStrictEqual({ ...bare.trigger(0) }, { ok: true, deferred: true, detail: 'Sampler audio not attached' });
});

test('a one-shot pad restarts, a layered pad plays on top, and stop all silences both', () => {
  const { S } = page();
  S.assignPad(0, 'a', 'A');
  S.assignPad(1, 'b', 'B');
  S.setBuffer('a', { length: 100 });
  S.setBuffer('b', { length: 100 });
  S.bank().pads[1].oneShot = false;
  S.trigger(0); S.trigger(0);
  S.trigger(1); S.trigger(1);
  assert.strictEqual(S._activeByPad.get(0).size, 1);
  assert.strictEqual(S._activeByPad.get(1).size, 2);
  assert.strictEqual(S.snapshot().activeVoices, 3);
  const [voice] = S._activeByPad.get(1);
  voice.src.end();
  assert.strictEqual(S._activeByPad.get(1).size, 1, 'an ended voice is no longer tracked');
  S.stopAll();
  assert.strictEqual(S.snapshot().activeVoices, 0);
  assert.ok(!S._padPlaying(0) && !S._padPlaying(1));
});

test('pad indices from callers: base 1 for controllers and the trigger action, never below 0', () => {
  const { svc } = page();
  const cases = [
    [1, { fromController: true }, 0], [1, { padIndexBase: 1 }, 0], [1, { padIndexBase: 0, fromController: true }, 1],
    [3, { action: 'sampler.trigger' }, 2], [0, { action: 'sampler.trigger' }, 0], [3, {}, 3], [0, { padIndexBase: 1 }, 0], ['x', {}, 0],
  ];
  for (const [i, params, want] of cases) assert.strictEqual(svc.normalizePadIndex(i, params), want, JSON.stringify([i, params]));
});

test('a file goes onto the pad with its name, is stored with its bytes, and comes back after a reload', async () => {
  const p = page();
  const r = await p.svc.loadFileToPad(2, file('Big Horn!.wav', 'abcd'));
  assert.strictEqual(r.ok, true);
  assert.match(r.key, /^smp_[0-9a-z]+_2_big_horn_wav$/);
  assert.strictEqual(p.studio.statusMsg, 'Sampler pad 3 loaded — Big Horn!.wav');
  assert.strictEqual(p.S.bank().pads[2].label, 'Big Horn!');
  const failures = [[null, 'No audio file selected'], [file('x.wav', ''), 'No audio data'], [file('x.wav', 'bad'), 'Unsupported or corrupt audio file']];
  for (const [f, text] of failures) assert.deepStrictEqual({ ...(await p.svc.loadFileToPad(0, f)) }, { ok: false, error: text });

  // A new page on the same store restores the bank and decodes the bytes again.
  const again = page({ store: p.store });
  assert.strictEqual(await again.svc.ensureReady(again.studio), true);
  const pad = again.S.bank().pads[2];
  assert.deepStrictEqual([pad.label, pad.sampleKey, pad.sourceType, again.S._buffers.has(r.key)], ['Big Horn!', r.key, 'local', true]);
});

test('server library answers: sign-in, escaped paths, 503 waits for Retry, sample errors', async () => {
  let tree = { status: 503, body: { message: 'Down for a minute.' } };
  const routes = {
    '/api/samples/library': () => tree,
    '/api/samples/library/file': (url) => ({ 'id=gone': { status: 404, body: {} }, 'id=vip': { status: 403, body: { error: 'Members only.' } },
      'id=out': { status: 401, body: {} } }[url.split('?')[1]] || { status: 200, body: 'wxyz' }),
  };
  const p = page({ routes });
  const treeCalls = () => p.requests.filter((u) => u === '/api/samples/library').length;
  const body = () => p.svc._internal.drawerBodyHtml();
  await p.svc._internal.fetchTree();
  assert.match(body(), /Down for a minute\.[\s\S]*Load Your Own still works\. Pads you already loaded stay available\.[\s\S]*sampler-library-retry/);
  p.svc.openLibraryBrowser();
  p.svc.closeLibraryBrowser();
  p.svc.openLibraryBrowser();
  await settle();
  assert.strictEqual(treeCalls(), 1, 'no new request until Retry');
  tree = { status: 200, body: { library: { name: 'Library', folders: [{ name: 'Drums', files: [{ id: 'k', name: 'kick.wav', title: 'Kick', extension: 'wav', size: 2150 }] }, { name: 'beats', files: [] }], files: [] } } };
  p.svc.handleUiAction('sampler-library-retry', {}, p.studio);
  await settle(); await settle();
  assert.strictEqual(treeCalls(), 2);
  assert.match(body(), /beats[\s\S]*Drums/, 'folders sorted without regard to case');
  p.svc._internal.state.folderPath = 'Drums';
  assert.match(body(), /Kick <small>WAV · 2\.1 KB<\/small>/);

  for (const [status, text] of [[401, 'Sign in to browse the sample library'], [500, 'Could not load sample library']]) {
    tree = { status, body: {} };
    p.svc._internal.state.tree = null;
    await p.svc._internal.fetchTree();
    assert.strictEqual(p.svc._internal.state.treeError, text);
  }
  tree = { status: 403, body: { code: 'SAMPLE_LIBRARY_PATH_ESCAPED' } };
  await p.svc._internal.fetchTree();
  assert.strictEqual(p.svc._internal.state.treeError, 'Unable to open that sample path.');

  const sampleErrors = [['gone', 'Server sample unavailable (removed or renamed)'], ['vip', 'Members only.'], ['out', 'Sign in to use the sample library'], ['', 'No server sample selected']];
  for (const [id, text] of sampleErrors) await assert.rejects(p.svc.ensureServerBuffer(id), { message: text });
  const ok = await p.svc.loadServerSampleToPad(1, { id: 'horn', name: 'air horn.wav', title: 'Air Horn', folder: 'FX' });
  assert.strictEqual(ok.ok, true);
  assert.deepStrictEqual([p.S.bank().pads[1].label, p.S.bank().pads[1].sampleKey, p.svc.serverBufferCacheSize], ['Air Horn', 'srv_horn', 1]);
});
