'use strict';
// The controller core's optional latency probe in Node: switched by local
// storage, stage summaries by the percentile rule, the ring's bound, and the
// core recording through it once the flag is set.
const test = require('node:test');
const assert = require('node:assert');
const { loadPageScripts, memoryStorage } = require('./support/page-script');
const { webcrypto } = require('node:crypto');
const { fixturePackage, plain, CONTROLLER_CORE_FILES } = require('./support/controller-core');

const FILE = 'online/js/controller-core/latency.js';
const load = (globals = {}) => loadPageScripts([FILE], globals).VantzControllerLatency;

test('the probe is on only with the storage flag "1" or when forced; a storage that throws means off', () => {
  const throwing = { getItem() { throw new Error('denied'); } };
  const rows = [
    [{}, {}, false],
    [{ localStorage: memoryStorage({ 'vantz.controllerLatency': '1' }) }, {}, true],
    [{ localStorage: memoryStorage({ 'vantz.controllerLatency': 'true' }) }, {}, false],
    [{ localStorage: memoryStorage({ 'vantz.controllerLatency': '0' }) }, { force: true }, true],
    [{ localStorage: throwing }, {}, false],
    [{ localStorage: throwing }, { force: true }, true],
  ];
  for (const [globals, opts, on] of rows) {
    const L = load(globals);
    assert.strictEqual(L.isEnabled(), on && !opts.force, JSON.stringify(globals));
    assert.strictEqual(L.create(opts) !== null, on, JSON.stringify([globals, opts]));
  }
});

test('summary: each stage by the percentile rule (index ceil(p/100 × n) − 1), input lag only on the same clock', () => {
  const L = load();
  const p = L.create({ force: true, now: () => 0 });
  assert.deepStrictEqual(plain(p.summary()), { samples: 0, decode: null, resolve: null, invoke: null, total: null, inputLag: null });
  // decode 1..20 ms; resolve 0.5; invoke 2; the hardware stamp 3 ms before
  // the receive, except one stamp from the future, one a day old and one missing.
  for (let i = 1; i <= 20; i++) {
    const rx = i * 100;
    const hw = i === 5 ? rx + 1 : i === 6 ? rx - 86400000 : i === 7 ? undefined : rx - 3;
    p.record(rx, rx + i, rx + i + 0.5, rx + i + 2.5, hw);
  }
  const s = plain(p.summary());
  assert.strictEqual(s.samples, 20);
  assert.deepStrictEqual(s.decode, { count: 20, p50: 10, p95: 19 });
  assert.deepStrictEqual(s.resolve, { count: 20, p50: 0.5, p95: 0.5 });
  assert.deepStrictEqual(s.invoke, { count: 20, p50: 2, p95: 2 });
  assert.deepStrictEqual(s.total, { count: 20, p50: 12.5, p95: 21.5 });
  assert.deepStrictEqual(s.inputLag, { count: 17, p50: 3, p95: 3 });

  // One value: both percentiles are that value; three decimals.
  const one = L.create({ force: true });
  one.record(0, 1.23456, 1.3, 1.4, NaN);
  assert.deepStrictEqual(plain(one.summary().decode), { count: 1, p50: 1.235, p95: 1.235 });
  assert.strictEqual(one.summary().inputLag, null);
});

test('the ring keeps the newest messages up to its size; clear empties it', () => {
  const p = load().create({ force: true, size: 4 });
  for (let i = 1; i <= 6; i++) p.record(0, i, i, i, NaN);
  assert.strictEqual(p.size(), 4);
  assert.deepStrictEqual(plain(p.summary().decode), { count: 4, p50: 4, p95: 6 });
  p.clear();
  assert.strictEqual(p.summary().samples, 0);
  assert.strictEqual(load().create({ force: true }).size(), 0);
});

test('the controller core records through the probe when the flag is set, and not otherwise', () => {
  const files = CONTROLLER_CORE_FILES.slice();
  files.splice(files.indexOf('online/js/controller-core/core.js'), 0, FILE);
  const run = (flag) => {
    let t = 0;
    const page = loadPageScripts(files, { crypto: webcrypto, TextEncoder,
      localStorage: memoryStorage(flag ? { 'vantz.controllerLatency': '1' } : {}), performance: { now: () => (t += 0.25) } });
    const pkg = fixturePackage();
    const core = page.VantzControllerCore.attach({ definition: pkg.definition, mapping: pkg.mapping, invoke: () => {} });
    core.handleMidi([0x90, 0x0b, 0x7f], 0);
    core.handleMidi([0x80, 0x0b, 0x00], 1);
    return plain(core.latencySummary());
  };
  assert.strictEqual(run(false), null);
  const on = run(true);
  assert.strictEqual(on.samples, 2);
  assert.strictEqual(on.total.count, 2);
  assert.ok(on.total.p50 > 0);
});
