'use strict';
// The native sampler bridge over the studio's real sampler engine: which
// hits sound natively and how loud, uploads and evictions, the lights of the
// engine's playing set and of deadlines, and library files kept on this PC.
const test = require('node:test');
const assert = require('node:assert');
const { desktopPage, settle } = require('./support/desktop-page');
const { fakeContext, fakeBuffer } = require('./support/fake-audio');

const FILES = ['online/js/contracts/validate.js', 'online/js/sampler/sampler-engine.js', 'online/desktop/platform.js', 'online/desktop/native-sampler.js'];

function setup({ nativeOn = true, held = null, routes = {} } = {}) {
  const engineHolds = new Set();
  const page = desktopPage(FILES, {
    globals: { VantzDesktopDecks: { enabled: () => nativeOn }, BigInt, WeakMap, Map, Set, Float32Array },
    routes: {
      'POST /__desktop/audio/sampler/pcm': (body, url) => { engineHolds.add(new URL(url, 'http://x').searchParams.get('key')); return { ok: true }; },
      'GET /__desktop/audio/sampler': () => ({ samples: [...(held || engineHolds)].map((key) => ({ key })) }),
      ...routes,
    },
  });
  const S = page.ctx.VantzSampler;
  S.attach(fakeContext(), {});
  page.timers.run(300);
  const sent = () => page.messages().filter((m) => m.vantzSampler).map((m) => m.vantzSampler);
  return { page, S, sent, D: page.ctx.VantzDesktopSampler, engineHolds };
}
function pad(S, abs, key, extra) {
  S.assignPad(abs, key, 'P' + abs);
  Object.assign(S.bank().pads[abs], extra || {});
}

test('the first hit of a fresh sample sounds in the page and uploads it; the next goes native at pad gain × velocity', async () => {
  const { page, S, sent, D } = setup();
  pad(S, 0, 'k0', { gain: 1.6 });
  S._buffers.set('k0', fakeBuffer(4410, { channels: 1 }));
  const first = S.trigger(0, { velocity: 0.5 });
  assert.strictEqual(first.native, undefined);
  await settle(); await settle();
  const upload = page.requests.find((r) => r.url.startsWith('/__desktop/audio/sampler/pcm'));
  assert.match(upload.url, /key=k0&rate=44100&channels=1$/);
  assert.ok(D.ready('k0'));
  const cases = [[{ velocity: 0.5 }, 1.6, 0.8], [{}, 3, 2], [{ normalized: 2 }, 1, 1]];
  for (const [params, gain, want] of cases) {
    S.bank().pads[0].gain = gain;
    assert.deepStrictEqual({ ...S.trigger(0, params) }, { ok: true, detail: 'P0', native: true });
    assert.deepStrictEqual(sent().at(-1), { c: 'trigger', key: 'k0', pad: 0, gain: want, oneShot: true });
  }
  assert.deepStrictEqual([D.stats().nativeHits, D.stats().webHits, D.stats().samples], [3, 1, 1]);
});

test('a one-shot pad still sounding in the page stops there before its native hit', async () => {
  const { S, D } = setup();
  pad(S, 1, 'k1');
  S._buffers.set('k1', fakeBuffer(100));
  S.trigger(1);
  await settle(); await settle();
  assert.ok(D.ready('k1') && S._activeByPad.get(1).size === 1);
  S.trigger(1);
  assert.strictEqual(S._activeByPad.get(1), undefined);
});

test('a key the engine evicted is ready no more: its next hit sounds in the page and uploads again', async () => {
  const held = new Set();
  const { page, S, D } = setup({ held });
  for (const k of ['a', 'b']) { pad(S, k === 'a' ? 0 : 1, k); S._buffers.set(k, fakeBuffer(100)); }
  held.add('a');
  S.setBuffer('a', S._buffers.get('a'));
  await settle(); await settle(); await settle();
  held.clear(); held.add('b');
  S.setBuffer('b', S._buffers.get('b'));
  await settle(); await settle(); await settle();
  assert.deepStrictEqual([D.ready('a'), D.ready('b')], [false, true]);
  const uploads = () => page.requests.filter((r) => r.url.includes('key=a&')).length;
  assert.strictEqual(uploads(), 1);
  assert.strictEqual(S.trigger(0).native, undefined, 'sounds in the page');
  await settle();
  assert.strictEqual(uploads(), 2, 'and is sent again');
});

test('lights: the engine\'s 64-bit playing set, and pad 70 from its deadline alone', async () => {
  const { page, S } = setup();
  page.deliver({ vantzAudio: { type: 'sampler', playing: String((1n << 63n) | 4n) } });
  assert.deepStrictEqual([S._padPlaying(2), S._padPlaying(63), S._padPlaying(3)], [true, true, false]);
  page.deliver({ vantzAudio: { type: 'sampler', playing: 'not a number' } });
  assert.strictEqual(S._padPlaying(63), false);
  // Stored banks hold at most 64 pads; a bank made in the page may hold more.
  for (let i = S.bank().pads.length; i < 72; i++) S.bank().pads.push({ index: i, label: String(i + 1), gain: 1, oneShot: true });
  S.page = 8;
  pad(S, 70, 'k70');
  S._buffers.set('k70', fakeBuffer(44100));
  S.trigger(6);
  await settle(); await settle();
  page.deliver({ vantzAudio: { type: 'sampler', playing: String(1n << 6n) } });
  assert.strictEqual(S.trigger(6).native, true);
  assert.strictEqual(S._padPlaying(70), true, 'lit from the deadline');
  S.stopPad(70);
  assert.strictEqual(S._padPlaying(70), false);
});

test('an engine restart clears what it held and sends every decoded sample again', async () => {
  const { page, S, D } = setup();
  pad(S, 0, 'k');
  S.setBuffer('k', fakeBuffer(100));
  await settle(); await settle();
  const count = () => page.requests.filter((r) => r.url.startsWith('/__desktop/audio/sampler/pcm')).length;
  assert.strictEqual(count(), 1);
  S.setBuffer('k', S._buffers.get('k'));
  await settle();
  assert.strictEqual(count(), 1, 'a buffer is sent once per key');
  page.deliver({ vantzAudio: { type: 'status', status: { state: 'running' } } });
  assert.strictEqual(D.ready('k'), false);
  await settle(); await settle();
  assert.deepStrictEqual([count(), D.ready('k')], [2, true]);
});

test('sample library files: a fetched file is kept on this PC and serves offline; a refusal passes as it came', async () => {
  let service = { status: 200, bytes: 'RIFFdata' };
  const kept = new Map();
  const fetch = async (url, init = {}) => {
    const u = String(url);
    const answer = (status, bytes) => ({ status, ok: status >= 200 && status < 300, headers: { get: () => 'audio/wav' },
      arrayBuffer: async () => new Uint8Array(Buffer.from(bytes || '')).buffer, text: async () => bytes });
    if (u.startsWith('/api/samples/library/file')) {
      if (service.throws) throw new TypeError('Failed to fetch');
      return answer(service.status, service.bytes);
    }
    if (u.startsWith('/__desktop/audio/sampler/cache')) {
      const id = new URL(u, 'http://x').searchParams.get('id');
      if ((init.method || 'GET') === 'POST') { kept.set(id, Buffer.from(init.body).toString()); return answer(200, '{}'); }
      return kept.has(id) ? answer(200, kept.get(id)) : answer(404, '');
    }
    return answer(404, '');
  };
  const page = desktopPage(FILES, { globals: { fetch, Response: class { constructor(b, o) { this.body = b; this.status = o.status; } }, BigInt, WeakMap } });
  const get = (id) => page.ctx.fetch('/api/samples/library/file?id=' + id);
  const online = await get('horn');
  assert.strictEqual(online.status, 200);
  await settle();
  assert.strictEqual(kept.get('horn'), 'RIFFdata');
  for (const s of [{ throws: true }, { status: 503 }]) {
    service = s;
    const offline = await get('horn');
    assert.strictEqual(await offline.text(), 'RIFFdata', JSON.stringify(s));
  }
  service = { status: 403, bytes: '{"error":"Members only."}' };
  const refused = await get('horn');
  assert.deepStrictEqual([refused.status, await refused.text()], [403, '{"error":"Members only."}']);
  const st = page.ctx.VantzDesktopSampler.stats();
  assert.deepStrictEqual([st.cacheStores, st.cacheHits], [1, 2]);
});
