'use strict';
// The analysis worker and its page client in Node: the worker script in a
// context of its own with importScripts, the client against a stand-in
// worker that answers like it.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const { Blob } = require('node:buffer');
const { loadPageScripts } = require('./support/page-script');
const { WEB_ROOT } = require('./support/stub-server');
const { clickSong } = require('./support/beat-fixtures');

const plain = (v) => JSON.parse(JSON.stringify(v));
const settle = async () => { for (let i = 0; i < 10; i++) await new Promise((r) => setImmediate(r)); };

// The worker script with its three imports; `refuse` names imports that fail.
function workerContext(refuse = []) {
  const posted = [];
  const ctx = { console, setTimeout, clearTimeout, Promise, Math, Date };
  ctx.self = ctx;
  ctx.globalThis = ctx;
  ctx.postMessage = (m) => posted.push(m);
  ctx.importScripts = (url) => {
    const rel = url.replace(/\?.*$/, '');
    if (refuse.some((r) => rel.endsWith(r))) throw new Error('refused ' + rel);
    vm.runInContext(fs.readFileSync(path.join(WEB_ROOT, rel), 'utf8'), ctx);
  };
  vm.createContext(ctx);
  vm.runInContext(fs.readFileSync(path.join(WEB_ROOT, 'online/js/bpm/bpm-worker.js'), 'utf8'), ctx);
  return {
    posted,
    async ask(msg) { const n = posted.length; ctx.onmessage({ data: msg }); for (let i = 0; i < 200 && posted.length === n; i++) await new Promise((r) => setTimeout(r, 5)); return plain(posted[n]); },
  };
}

test('the worker answers by id; without an audio context it cannot decode files, samples it analyses', async () => {
  const w = workerContext();
  const song = clickSong({ bpm: 128, seconds: 24 });
  assert.deepStrictEqual(await w.ask({ id: 1, type: 'ping' }), { id: 1, type: 'pong' });
  assert.deepStrictEqual(await w.ask({ type: 'shuffle' }), { id: 'unknown', type: 'error', message: 'Unknown BPM worker request' });
  assert.deepStrictEqual(await w.ask({ id: 2, type: 'analyze', trackId: 't' }), { id: 2, type: 'error', message: 'arrayBuffer required', trackId: 't' });
  assert.deepStrictEqual(await w.ask({ id: 3, type: 'analyze', arrayBuffer: new ArrayBuffer(8), trackId: 't' }),
    { id: 3, type: 'error', message: 'OfflineAudioContext is not supported in this browser', trackId: 't' });
  const full = await w.ask({ id: 4, type: 'analyzeDecoded', channels: [song.getChannelData(0)], length: song.length, sampleRate: 44100, guess: { ok: false } });
  assert.deepStrictEqual([full.id, full.type, full.result.bpm.toFixed(2), full.result.analysisVersion], [4, 'full', '128.00', 'bpm-v4-gridfit-1']);
  const rhythm = await w.ask({ id: 5, type: 'analyzeRhythm', channels: [song.getChannelData(0)], length: song.length, grid: { bpm: 128, firstBeatSeconds: 0.1 } });
  assert.deepStrictEqual([rhythm.id, rhythm.type, rhythm.result.version], [5, 'rhythm', 'rhythm-v1']);
  assert.strictEqual(w.posted.filter((m) => m.id === 'boot').length, 0);
});

test('a worker whose analyzer fails to load says so at boot; without the rhythm analyzer rhythm answers null', async () => {
  const broken = workerContext(['bpm/bpm-analyzer.js']);
  assert.match(broken.posted[0].message, /^BPM analyzer failed to load in worker: refused/);
  assert.deepStrictEqual(await broken.ask({ id: 1, type: 'analyzeDecoded', channels: [new Float32Array(10)] }), { id: 1, type: 'error', message: 'VantzBpm unavailable in worker' });
  const noRhythm = workerContext(['bpm/rhythm-analyzer.js', 'vendor/wabd.bundle.min.js']);
  assert.deepStrictEqual(await noRhythm.ask({ id: 2, type: 'analyzeRhythm', channels: [new Float32Array(10)], grid: { bpm: 120 } }), { id: 2, type: 'rhythm', result: null });
});

// The client against a stand-in worker; `answer(msg)` makes its reply.
function client(answer) {
  const workers = [];
  class FakeWorker {
    constructor(url) { this.url = url; this.sent = []; workers.push(this); }
    postMessage(msg) { this.sent.push(msg); setImmediate(() => { const a = answer(msg, this); if (a && this.onmessage) this.onmessage({ data: a }); }); }
    terminate() { this.terminated = true; }
  }
  const pageRuns = [];
  const page = loadPageScripts(['online/js/bpm/bpm-client.js'], {
    Worker: FakeWorker, Blob, Float32Array,
    VantzBpm: { decodeBytes: async () => clickSong({ bpm: 120, seconds: 1 }), legacyDetect: () => null },
    detectTrackBPM: async (file) => { pageRuns.push(file); return { bpm: 99, normalizedBpm: 99 }; },
  });
  return { c: page.VantzBpmClient, workers, pageRuns };
}
const full = (msg) => ({ id: msg.id, type: 'full', result: { bpm: 128, normalizedBpm: 128, rawDetectedBpm: 64, beatGridOffset: 0.1, confidence: 0.9, analysisVersion: 'bpm-v4-gridfit-1' } });
const song = () => new Blob([new Uint8Array(16)]);

test('client: one analysis per song per session, decoded on the page; a forced pass runs again', async () => {
  const { c, workers } = client(full);
  const [a, b] = await Promise.all([c.analyzeFile(song(), { trackId: 's1', fromAutoScan: true }), c.analyzeFile(song(), { trackId: 's1', fromAutoScan: true })]);
  const again = await c.analyzeFile(song(), { trackId: 's1', fromAutoScan: true });
  assert.deepStrictEqual(plain(a), { rawDetectedBpm: 64, normalizedBpm: 128, bpm: 128, beatGridOffset: 0.1, firstBeatSeconds: 0.1, confidence: 0.9, analysisVersion: 'bpm-v4-gridfit-1' });
  assert.ok(a === b && b === again);
  assert.strictEqual(workers.length, 1);
  assert.deepStrictEqual(workers[0].sent.map((m) => [m.type, /^bpm-req-\d+-[0-9a-z]+$/.test(m.id), m.trackId]), [['analyzeDecoded', true, 's1']]);
  await c.analyzeFile(song(), { trackId: 's1', force: true });
  assert.strictEqual(workers[0].sent.length, 2);
  assert.deepStrictEqual(plain(c.getCounters()), { actualAnalyses: 2, cacheHits: 0, cacheMisses: 2, duplicateSuppressed: 1, pollingChecksExcluded: 1, workerFailed: 0, workerCancelled: 0 });
  assert.strictEqual(c.usingWorker, true);
  assert.strictEqual(c.hasSessionResult('s1'), true);
});

test('client: a failed song is remembered as null; after a crash every call answers from the page, with no new worker', async () => {
  let crash = false;
  const { c, workers, pageRuns } = client((msg, w) => {
    if (crash) { setImmediate(() => w.onerror({})); return null; }
    return { id: msg.id, type: 'full', result: null };
  });
  assert.strictEqual(await c.analyzeFile(song(), { trackId: 'quiet' }), null);
  assert.strictEqual(await c.analyzeFile(song(), { trackId: 'quiet', fromAutoScan: true }), null, 'not retried');
  assert.strictEqual(c.getCounters().workerFailed, 1);
  crash = true;
  assert.strictEqual(await c.analyzeFile(song(), { trackId: 'crash' }), null);
  assert.strictEqual(workers[0].terminated, true);
  assert.strictEqual((await c.analyzeFile(song(), { trackId: 'later' })).bpm, 99);
  assert.strictEqual(await c.analyzeDecoded(clickSong({ bpm: 120, seconds: 1 })), null);
  assert.strictEqual(await c.analyzeRhythm(clickSong({ bpm: 120, seconds: 1 }), { bpm: 120 }), null);
  assert.deepStrictEqual([workers.length, pageRuns.length, c.usingWorker], [1, 1, false]);
  await settle();
});
