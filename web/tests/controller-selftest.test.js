'use strict';
// The mapping self-test in Node: the matrix through the virtual controller,
// the bus, the mapper and the deck action API onto the recording stand-in;
// how a row fails or is skipped; the kept report, its markup and the
// community beta submission.
const test = require('node:test');
const assert = require('node:assert');
const { controllerPath, plain } = require('./support/controller-path');
const { loadPageScripts, memoryStorage } = require('./support/page-script');

const FILE = 'online/js/controllers/controller-selftest.js';
const now = () => Promise.resolve();
const path = (opts = {}) => controllerPath({ ...opts, files: [FILE] });
const statuses = (report) => Object.fromEntries(report.results.map((r) => [r.id, r.status + ': ' + r.detail]));

test('through the virtual profile every row passes with its action; the API and the bus are left as they were; the report is kept', async () => {
  const { page, deck, engine } = path();
  const api = page.VantzDeckActions;
  const invoke = api.invoke;
  const steps = [];
  const report = await page.VantzControllerSelfTest.run({ wait: now, onStep: (r, i) => { steps.push(i); throw new Error('a watcher fault'); } });
  const want = Object.fromEntries(page.VantzControllerSelfTest.MATRIX.map((r) => [r.id,
    r.id === 'shift_path' ? 'pass: Shift toggled on bus' : 'pass: OK ' + r.action]));
  assert.deepStrictEqual(statuses(report), want);
  assert.deepStrictEqual([report.passCount, report.failCount, report.skipCount, report.source], [18, 0, 0, 'virtual']);
  assert.strictEqual(steps.length, 18);
  assert.strictEqual(api.invoke, invoke, 'the wrapper is gone');
  assert.strictEqual(page.VantzControllerBus.isShift(), false);
  assert.strictEqual(deck(1).playing, true);
  assert.strictEqual(engine.crossfader, 64 / 127);
  assert.match(report.policy, /^Self-test validates the mapping path\. It does not grant Fully Supported\./);
  assert.deepStrictEqual(JSON.parse(page.localStorage.getItem('vantz.controllerSelfTest')), plain(report));

  // A later page reads it back from storage.
  const next = loadPageScripts([FILE], { localStorage: memoryStorage({ 'vantz.controllerSelfTest': JSON.stringify(report) }) });
  assert.deepStrictEqual(plain(next.VantzControllerSelfTest.getLastReport()), plain(report));
  const broken = loadPageScripts([FILE], { localStorage: memoryStorage({ 'vantz.controllerSelfTest': '{not json' }) });
  assert.strictEqual(broken.VantzControllerSelfTest.getLastReport(), null);
});

test('rows that cannot pass say why; a storage failure is ignored', async () => {
  const full = await (async () => {
    // Straight onto the bus with no profile in the mapper: nothing answers.
    const { page } = path();
    return statuses(await page.VantzControllerSelfTest.run({ source: 'bus', wait: now }));
  })();
  assert.strictEqual(full.d1_play, 'fail: No action result — is virtual profile active?');
  assert.strictEqual(full.shift_path, 'pass: Shift toggled on bus');

  // The deck action API without an engine answers an error.
  const unbound = path({ bind: false });
  const u = statuses(await unbound.page.VantzControllerSelfTest.run({ wait: now }));
  assert.strictEqual(u.d1_cue, 'fail: Engine not bound');

  // A studio without hot cue handling answers a deferred success.
  const deferred = path();
  delete deferred.studio.controllerHotcue;
  const d = statuses(await deferred.page.VantzControllerSelfTest.run({ wait: now }));
  assert.strictEqual(d.hotcue, 'pass: Accepted (deferred feature): Pad 1 (hotcue)');

  // No bus and no virtual controller: action rows are skipped, Shift fails.
  const bare = loadPageScripts([FILE], { Promise, localStorage: { getItem: () => null, setItem() { throw new Error('full'); } } });
  const report = await bare.VantzControllerSelfTest.run({ wait: now });
  const b = statuses(report);
  assert.deepStrictEqual([b.d1_play, b.browse, b.shift_path], ['skip: No virtual driver', 'skip: No virtual driver', 'fail: Bus missing']);
  assert.deepStrictEqual([report.passCount, report.failCount, report.skipCount], [0, 1, 17]);
  assert.strictEqual(bare.VantzControllerSelfTest.getLastReport(), report, 'kept in memory');

  // An action that throws inside the wrapper still has the wrapper removed.
  const throwing = path();
  const api = throwing.page.VantzDeckActions;
  const original = api.invoke;
  throwing.page.VantzVirtualController.fireById = () => { throw new Error('driver broke'); };
  const t = statuses(await throwing.page.VantzControllerSelfTest.run({ wait: now }));
  assert.strictEqual(t.d2_cue, 'fail: driver broke');
  assert.strictEqual(api.invoke, original);
});

test('the report as markup: counts, policy, the table, every text escaped', () => {
  const { page } = path();
  const S = page.VantzControllerSelfTest;
  assert.strictEqual(S.renderReportHtml(null), '<p>No self-test report yet.</p>');
  const html = S.renderReportHtml({ passCount: 1, failCount: 1, skipCount: 0, policy: S.POLICY, results: [
    { id: 'd1_play', label: 'Deck 1 Play/Pause', status: 'pass', detail: 'OK deck.play_toggle' },
    { id: 'x"><b', label: '<img src=x onerror=alert(1)>', status: 'fail', detail: 'Port "DDJ <SB3>" & co' },
  ] });
  assert.match(html, /^<p>1 pass · 1 fail · 0 skip<\/p>/);
  assert.match(html, /<th>Check<\/th><th>Result<\/th><th>Detail<\/th>/);
  assert.ok(html.includes('&lt;img src=x onerror=alert(1)&gt;'));
  assert.ok(html.includes('Port &quot;DDJ &lt;SB3&gt;&quot; &amp; co'));
  assert.ok(html.includes('data-selftest-row="x&quot;&gt;&lt;b"'));
  assert.ok(!/<img|<b/.test(html));
});

test('community beta: the body from the meta, the running profile and the last report; the service\'s refusal is thrown', async () => {
  const sent = [];
  let answer = { ok: true, status: 200, json: { submission: { id: 'beta-1', status: 'received', proposedCompatibility: 'community_tested' } } };
  const fetch = async (url, init) => { sent.push([url, init.method, JSON.parse(init.body)]); return { ok: answer.ok, status: answer.status, json: async () => answer.json }; };
  const { page } = path({ globals: { fetch, navigator: { userAgent: 'TestAgent/1', platform: 'Linux x86_64' } } });
  const S = page.VantzControllerSelfTest;
  page.VantzVirtualController.activate();
  await S.run({ wait: now });
  const r = await S.submitBeta({ manufacturer: 'Pioneer DJ', model: 'DDJ-SB3', physicalHardwareUsed: true, physicalTestDocumented: true,
    notes: 'Tested every pad', knownLimitations: 'No lamps' });
  assert.deepStrictEqual(plain(r), answer.json);
  const [url, method, body] = sent[0];
  assert.deepStrictEqual([url, method], ['/api/controllers/beta/submit', 'POST']);
  const { profile, testReport, ...rest } = body;
  assert.deepStrictEqual(rest, {
    manufacturer: 'Pioneer DJ', model: 'DDJ-SB3', displayName: 'Vantz Tolve Virtual 2-Deck Controller', connectionType: 'USB MIDI',
    platformsTested: ['web'], browsersTested: ['TestAgent/1'], operatingSystemsTested: ['Linux x86_64'], physicalHardwareUsed: true,
    physicalTestDocumented: true, virtualSimulatorUsed: false, selfTestPassed: true, knownLimitations: 'No lamps', notes: 'Tested every pad',
    proposedCompatibility: 'community_tested',
  });
  assert.strictEqual(profile.profileId, 'vantz-virtual-2deck');
  assert.strictEqual(testReport.passCount, 18);

  await S.submitBeta({});
  assert.deepStrictEqual([sent[1][2].proposedCompatibility, sent[1][2].virtualSimulatorUsed, sent[1][2].manufacturer], ['community_mapping', true, 'Vantz Tolve']);

  for (const [json, message] of [[{ error: 'Manufacturer is required.' }, 'Manufacturer is required.'], [null, 'Submit failed']]) {
    answer = { ok: false, status: 422, json };
    await assert.rejects(S.submitBeta({}), new RegExp('^Error: ' + message + '$'));
  }
  const offline = path({ globals: { fetch: async () => { throw new TypeError('Failed to fetch'); } } });
  await assert.rejects(offline.page.VantzControllerSelfTest.submitBeta({}), /^Error: Submit failed$/);

  // Without any profile there is nothing to submit; without a report the body says so.
  const bare = loadPageScripts([FILE], { Promise, fetch });
  await assert.rejects(bare.VantzControllerSelfTest.submitBeta({}), /^Error: No profile to submit$/);
  const learnOnly = loadPageScripts([FILE], { Promise, fetch: async (u, init) => { sent.push(JSON.parse(init.body)); return { ok: true, json: async () => ({}) }; },
    VantzMidiLearn: { buildProfile: () => ({ profileId: 'user-x', model: 'X1', mappings: [{ action: 'deck.cue' }] }) } });
  await learnOnly.VantzControllerSelfTest.submitBeta({});
  const last = sent[sent.length - 1];
  assert.deepStrictEqual([last.profile.profileId, last.model, last.selfTestPassed, last.testReport], ['user-x', 'X1', false, { results: [], source: 'none' }]);
});
