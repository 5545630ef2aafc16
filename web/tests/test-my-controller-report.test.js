'use strict';
// Test My Controller's report in Node: the limits a report never exceeds,
// the tester's notes cleaned of personal data, the five keys of the older
// form, the sending errors, the environment read from agents and client
// hints, and the summary's markup built from package labels.
const test = require('node:test');
const assert = require('node:assert');
const { loadPageScripts } = require('./support/page-script');

const page = loadPageScripts(['online/js/controller-tools/test-my-controller.js', 'online/js/controller-core/jog-trace.js']);
const T = page.VantzTestMyController;
const plain = (v) => JSON.parse(JSON.stringify(v));

const WEBKITGTK_UA = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15';
const CHROME_WIN_UA = 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/142.0.0.0 Safari/537.36';
const pass = (control, more = {}) => ({ control, status: 'PASS', input: 'PASS', functional: 'PASS', functionalSource: 'studio_state', performance: 'NOT_APPLICABLE', observed: { type: 'note', channel: 0, number: 11, value: 127, statusHex: '0x90' }, ...more });
const many = (n, fn) => Array.from({ length: n }, (_, i) => fn(i));

test('a report never carries more than its limits', () => {
  const padModes = {};
  for (let i = 0; i < 20; i++) padModes[`mode${i}`] = { status: 'PASS', padsTested: 8, padsPassed: 8, padsTotal: 8 };
  const jog = {};
  for (let d = 1; d <= 6; d++) jog[String(d)] = { direction: 'PASS' };
  const jogDiagnostics = {};
  for (let d = 1; d <= 6; d++) jogDiagnostics[`deck${d}`] = { sampleCount: 3 };
  const r = plain(T.buildReportV2({
    packageId: 'maker-model',
    results: many(2100, (i) => pass(`CONTROL_${i}`)),
    tempoTests: many(20, (i) => ({ control: `DECK${i}_TEMPO`, top: { raw: 0 }, center: { raw: 64 }, bottom: { raw: 127 }, result: 'matches_factory' })),
    audioLevelTests: many(20, (i) => ({ control: `MASTER_VOLUME_${i}`, kind: 'master', hardwareChanged: true, softwareMoved: false, result: 'hardware_only' })),
    performanceTests: { jog, pads: padModes },
    jogDiagnostics,
    testerInfo: { notes: 'x'.repeat(5000) },
  }));
  const limits = [
    ['results', r.results.length, 2048], ['tempo tests', r.tempoTests.length, 16], ['audio level tests', r.audioLevelTests.length, 16],
    ['pad modes', Object.keys(r.performanceTests.pads).length, 16], ['jog decks', Object.keys(r.performanceTests.jog).length, 4],
    ['jog diagnostics decks', Object.keys(r.jogDiagnostics).length, 4], ['note characters', r.testerNotes.length, 1000],
  ];
  for (const [what, got, max] of limits) assert.strictEqual(got, max, what);
  assert.deepStrictEqual(Object.keys(r.jogDiagnostics), ['deck1', 'deck2', 'deck3', 'deck4']);
  assert.ok(!('padsTotal' in r.performanceTests.pads.mode0), 'padsTotal stays on the page');
});

test('result rows: one per valid control, first wins, levels and observed fields whitelisted', () => {
  const r = plain(T.buildReportV2({
    results: [
      pass('DECK1_PLAY'),
      pass('DECK1_PLAY', { status: 'TIMEOUT', input: 'FAIL' }),
      pass('deck1_play'),
      { control: 'DECK1_CUE', status: 'TIMEOUT', observed: { type: 'note', channel: 16, number: 200, statusHex: '0x9g', secret: 'x', bytes: [1, 2] } },
      { control: 'DECK1_SYNC', status: 'SKIPPED', input: 'SKIPPED', functional: 'SKIPPED', performance: 'WHATEVER' },
      { control: 'DECK1_TEMPO', status: 'PASS', input: 'PASS', functional: 'UNTESTED', functionalReason: 'no_visible_change', functionalSource: 'studio_state',
        observed: { type: 'cc', values: { top: 0, center: 8192, bottom: 16383, left: 3 }, direction: 'sideways', candidates: ['twos', 'x', 'offset64', 'twos', 'signedbit', 'incdec', 'auto'],
          cwSample: [1, 2, 99999, 3, 4, 5, 6, 7, 8, 9, 10] } },
    ],
  }));
  assert.deepStrictEqual(r.results.map((x) => [x.control, x.result, x.input, x.functional, x.performance]), [
    ['DECK1_PLAY', 'pass', 'PASS', 'PASS', 'NOT_APPLICABLE'],
    ['DECK1_CUE', 'fail', 'FAIL', 'UNTESTED', 'NOT_APPLICABLE'],
    ['DECK1_SYNC', 'skip', 'SKIPPED', 'SKIPPED', 'NOT_APPLICABLE'],
    ['DECK1_TEMPO', 'pass', 'PASS', 'UNTESTED', 'NOT_APPLICABLE'],
  ]);
  assert.deepStrictEqual(r.results[0].observed, { type: 'note', channel: 0, number: 11, value: 127, statusHex: '0x90', functionalSource: 'studio_state' });
  assert.deepStrictEqual(r.results[1].observed, { type: 'note' });
  // The source of a functional level is sent only with a pass or a failure.
  assert.deepStrictEqual(r.results[3].observed, { type: 'cc', values: { top: 0, center: 8192, bottom: 16383 }, candidates: ['twos', 'offset64', 'signedbit', 'incdec'],
    cwSample: [1, 2, 3, 4, 5, 6, 7, 8], functionalReason: 'no_visible_change' });
});

test('tester notes lose personal data', () => {
  const cases = [
    ['write to dj.someone+x@mail.example.com please', 'write to [removed] please'],
    ['call +49 (30) 1234-5678 or 0301234567', 'call [removed] or [removed]'],
    ['see https://example.com/a?b=c and www.example.org/x now', 'see [link removed] and [link removed] now'],
    ['firmware 1.02, date 2026-12-16', 'firmware 1.02, date 2026-12-16'],
    ['a\u0000b\u0007c\td\r\n\n\n\n\ne', 'abc\td\n\ne'],
    ['   \u0001  ', undefined],
  ];
  for (const [input, want] of cases) assert.strictEqual(T.sanitizeNotes(input), want, input);
});

test('version 1 has exactly its five keys and nothing about the device or the person', () => {
  const r = plain(T.buildReport({
    packageId: 'maker-model', versions: { definition: '1.2.0', mapping: 'bad version!' },
    environment: { userAgent: CHROME_WIN_UA, desktop: false },
    results: [pass('DECK1_PLAY'), { control: 'DECK1_CUE', status: 'NOPE' }, { control: 'DECK1_SYNC', status: 'TIMEOUT' }],
    device: { inputName: 'DDJ-SB3' }, testerInfo: { notes: 'hello' }, testSessionId: 'cts-00000000-0000-4000-8000-000000000000',
  }));
  assert.deepStrictEqual(Object.keys(r).sort(), ['packageId', 'platform', 'results', 'userAgentFamily', 'versions']);
  assert.deepStrictEqual(r.versions, { definition: '1.2.0' });
  assert.strictEqual(r.platform, 'web-windows');
  assert.deepStrictEqual(r.results.map((x) => Object.keys(x)), [['control', 'status', 'observed'], ['control', 'status', 'observed']]);
  assert.deepStrictEqual(r.results.map((x) => x.status), ['PASS', 'TIMEOUT']);
});

test('sending: the service\'s answers become the DJ\'s sentences', async () => {
  const reply = (status, body) => async () => ({ status, ok: status >= 200 && status < 300, json: async () => (body instanceof Error ? Promise.reject(body) : body) });
  const cases = [
    ['signed out', reply(401, { error: 'Unauthorized' }), 'Sign in to send the report.'],
    ['refused with its text', reply(422, { error: 'The report has no results.' }), 'The report has no results.'],
    ['refused without a body', reply(503, new Error('not JSON')), 'Could not send the report (503).'],
    ['network failure', async () => { throw new TypeError('Failed to fetch'); }, 'Failed to fetch'],
    ['network failure without words', async () => { throw {}; }, 'Could not send the report.'],
  ];
  for (const [what, fetch, message] of cases) {
    await assert.rejects(T.submitReport({ reportVersion: 2, results: [] }, { fetch }), (e) => e.message === message, what);
  }
  const sent = [];
  const answer = await T.submitReport({ reportVersion: 2, results: [] }, {
    fetch: async (url, init) => { sent.push([url, init.method, init.credentials, JSON.parse(init.body)]); return { status: 200, ok: true, json: async () => ({ ok: true, id: 'r1' }) }; },
  });
  assert.deepStrictEqual(plain(answer), { ok: true, id: 'r1' });
  assert.deepStrictEqual(sent, [['/api/controllers/system/test-reports', 'POST', 'include', { reportVersion: 2, results: [] }]]);
});

test('environment from the user agent and the client hints', () => {
  const cases = [
    ['Linux desktop program (WebKitGTK)', { userAgent: WEBKITGTK_UA, desktop: true },
      { platform: 'desktop-linux', family: 'safari', env: { os: 'linux', browserFamily: 'safari', desktop: true, browserName: 'Safari', browserVersion: '17.0', operatingSystem: 'Linux', metadataSource: 'user-agent' } }],
    ['Chrome on Windows, frozen version', { userAgent: CHROME_WIN_UA },
      { platform: 'web-windows', family: 'chrome', env: { os: 'windows', browserFamily: 'chrome', desktop: false, osVersion: '10.0', browserName: 'Google Chrome', browserVersion: '142', operatingSystem: 'Windows 10 or 11', metadataSource: 'user-agent' } }],
    ['Chrome with client hints', { userAgent: CHROME_WIN_UA, clientHints: { platform: 'Windows', platformVersion: '15.0.0', fullVersionList: [{ brand: 'Not)A;Brand', version: '99.0.0.0' }, { brand: 'Chromium', version: '142.0.7444.60' }, { brand: 'Google Chrome', version: '142.0.7444.60' }] } },
      { platform: 'web-windows', family: 'chrome', env: { os: 'windows', browserFamily: 'chrome', desktop: false, osVersion: '10.0', browserName: 'Google Chrome', browserVersion: '142.0.7444.60', operatingSystem: 'Windows 11', metadataSource: 'client-hints' } }],
    ['the desktop program on Windows', { userAgent: `${CHROME_WIN_UA} Edg/142.0.0.0 VantzTolveDesktop/3.1.0`, desktop: true },
      { platform: 'desktop-windows', family: 'vantz-desktop' }],
    ['Edge', { userAgent: `${CHROME_WIN_UA} Edg/142.0.3595.53` }, { family: 'edge' }],
    ['Opera', { userAgent: `${CHROME_WIN_UA} OPR/120.0.0.0` }, { family: 'opera' }],
    ['Firefox on a Mac', { userAgent: 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10.15; rv:135.0) Gecko/20100101 Firefox/135.0' },
      { platform: 'web-macos', family: 'firefox', env: { os: 'macos', browserFamily: 'firefox', desktop: false, osVersion: '10.15', browserName: 'Firefox', browserVersion: '135.0', operatingSystem: 'macOS', metadataSource: 'user-agent' } }],
    ['Safari on an iPad', { userAgent: 'Mozilla/5.0 (iPad; CPU OS 17_1_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.1 Mobile/15E148 Safari/604.1' },
      { platform: 'web-ios', family: 'safari', env: { os: 'ios', browserFamily: 'safari', desktop: false, osVersion: '17.1.2', browserName: 'Safari', browserVersion: '17.1', operatingSystem: 'iOS 17.1.2', metadataSource: 'user-agent' } }],
    ['reduced Android agent', { userAgent: 'Mozilla/5.0 (Linux; Android 10; K) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/142.0.0.0 Mobile Safari/537.36' },
      { platform: 'web-android', family: 'chrome', env: { os: 'android', browserFamily: 'chrome', desktop: false, osVersion: '10', browserName: 'Google Chrome', browserVersion: '142', operatingSystem: 'Android', metadataSource: 'user-agent' } }],
    ['an Electron shell', { userAgent: 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) SomeApp/1.0 Chrome/130.0.0.0 Electron/33.0.0 Safari/537.36' }, { family: 'electron' }],
    ['nothing known', { userAgent: 'curl/8.0' }, { platform: 'web-other', family: 'other', env: { os: 'other', browserFamily: 'other', desktop: false } }],
  ];
  for (const [what, environment, want] of cases) {
    const r = plain(T.buildReportV2({ environment }));
    if (want.platform) assert.strictEqual(r.platform, want.platform, what);
    assert.strictEqual(r.userAgentFamily, want.family, what);
    if (want.env) assert.deepStrictEqual(r.environment, want.env, what);
  }
});

test('device, versions, tester fields and the session id are typed or dropped', () => {
  const r = plain(T.buildReportV2({
    versions: { definition: '1.0.0', mapping: '2.0.0+local', output: 'x'.repeat(33), audio: 'a b' },
    device: { inputName: '  DDJ-SB3\u0000 MIDI 1 ', outputName: 'y'.repeat(100), manufacturer: '\u0007', usbVid: 0x2b73, usbPid: '0X000A', sysexIdentity: 'f0 7e 00 06 02 f7' },
    testerInfo: { firmware: '  v1.02   (beta) ', midiMode: 'standard', driverMode: 'asio' },
    appVersion: '3.1.0-beta+7', testSessionId: 'cts-1b4e28ba-2fa1-41d2-883f-0016d3cca427', complete: 'yes',
    rawAudit: { available: true, events: 2000000 },
  }));
  assert.deepStrictEqual(r.versions, { definition: '1.0.0', mapping: '2.0.0+local' });
  assert.deepStrictEqual(r.device, { inputName: 'DDJ-SB3 MIDI 1', outputName: 'y'.repeat(80), manufacturer: null, usbVid: '0x2b73', usbPid: '0x000a', sysexIdentity: 'F0 7E 00 06 02 F7' });
  assert.strictEqual(r.firmware, 'v1.02 (beta)');
  assert.strictEqual(r.environment.midiMode, 'standard');
  assert.strictEqual(r.environment.driverMode, 'asio');
  assert.strictEqual(r.appVersion, '3.1.0-beta+7');
  assert.strictEqual(r.controllerTestSessionId, 'cts-1b4e28ba-2fa1-41d2-883f-0016d3cca427');
  assert.strictEqual(r.complete, false);
  assert.deepStrictEqual(r.rawAudit, { available: true, events: 0 });
  const bad = plain(T.buildReportV2({ testSessionId: 'cts-1b4e28ba-2fa1-11d2-883f-0016d3cca427', appVersion: 'a/b', testerInfo: { firmware: '-x' } }));
  for (const k of ['controllerTestSessionId', 'appVersion', 'firmware', 'calibration', 'jogDiagnostics', 'testerNotes']) assert.ok(!(k in bad), k);
});

test('calibration summary and jog diagnostics keep only ranged values', () => {
  const cal = plain(T.sanitizeCalibration({
    packageId: 'maker-model', deviceDefinitionVersion: '1.0.0', mappingVersion: 'bad version', calibrationVersion: 2,
    controls: {
      DECK1_JOG: { input: { type: 'cc', channel: 0, number: 34 }, ticksPerRevolution: 2048.456, encoding: 'twos', direction: 'normal', touch: { control: 'DECK1_JOG_TOUCH' },
        idleReleaseMs: 90000, confidence: 0.876, samples: 12, platform: 'windows', measuredAt: '2026-12-01T10:00:00.000Z', method: 'midi-learn-jog-calibration', firmware: 'x' },
      bad_name: { ticksPerRevolution: 5 },
    },
  }));
  assert.deepStrictEqual(cal, { deviceDefinitionVersion: '1.0.0', mappingVersion: null, calibrationVersion: 2, controls: { DECK1_JOG: {
    ticksPerRevolution: 2048.46, encoding: 'twos', direction: 'normal', touch: { control: 'DECK1_JOG_TOUCH' }, idleReleaseMs: null, eventRateHz: null, jitterPct: null,
    confidence: 0.88, samples: 12, platform: 'windows', measuredAt: '2026-12-01T10:00:00.000Z', method: 'midi-learn-jog-calibration' } } });
  assert.strictEqual(T.sanitizeCalibration({ controls: { bad_name: {} } }), null);

  const diag = plain(T.sanitizeJogDiagnostics({ deck1: {
    sampleCount: 40,
    midiEventToHandler: { count: 40, minMs: 0.1, medianMs: 0.23456, p95Ms: 0.9, maxMs: 1.2 },
    midiToDecoder: { count: 40, minMs: 2, medianMs: 1, p95Ms: 3, maxMs: 4 },
    totalMeasuredSoftwarePath: { count: 0, minMs: 1, medianMs: 2, p95Ms: 3, maxMs: 4 },
    backlogAfterStop: { movementHandoffs: 2, lastMovementAfterInputMs: 12.34567, handlerLagAfterLastEventMs: -1 },
    delayedEvents: 1, audioHandoff: ['message_port', 'telepathy'], missingStages: ['midiToDecoder', 'nope'],
    flags: ['missing_stage:midiToDecoder', 'missing_stage:nope', 'no_samples', 'event_backlog', 'track: my song'],
    messages: [[0x90, 1, 2]], t0: 12345,
  } }));
  assert.deepStrictEqual(diag.deck1, {
    sampleCount: 40,
    midiEventToHandler: { count: 40, minMs: 0.1, medianMs: 0.235, p95Ms: 0.9, maxMs: 1.2 },
    midiToDecoder: null, decoderToDispatch: null, dispatchToJogEngine: null, jogEngineToAudioEngine: null, totalMeasuredSoftwarePath: null,
    backlogAfterStop: { movementHandoffs: 2, lastMovementAfterInputMs: 12.346, handlerLagAfterLastEventMs: null },
    delayedEvents: 1, audioHandoff: ['message_port'], missingStages: ['midiToDecoder'], flags: ['missing_stage:midiToDecoder', 'no_samples', 'event_backlog'],
  });
});

test('a trace window without samples reaches the report with every required stage flagged', () => {
  const trace = page.VantzJogTrace;
  const r = plain(T.buildReportV2({ jogDiagnostics: { deck1: trace.diagnostics([{ deck: 1, events: [], outside: [] }]) } }));
  const d = r.jogDiagnostics.deck1;
  assert.strictEqual(d.sampleCount, 0);
  assert.deepStrictEqual(d.missingStages, [...trace.REQUIRED_STAGES]);
  assert.deepStrictEqual(d.flags, [...trace.REQUIRED_STAGES.map((s) => `missing_stage:${s}`), 'no_samples']);
  for (const s of T.JOG_STAGES) assert.strictEqual(d[s], null, s);
});

test('performance tests: fixed keys, gesture triples, pads per mode', () => {
  const p = plain(T.sanitizePerformanceTests({
    jog: { 1: { direction: 'PASS', slow: 'NOPE', touch: { input: 'PASS', functional: 'PASS', performance: 'UNSURE', extra: 1 }, stopHold: { stop: { input: 'FAIL' } }, bogus: 'PASS' } },
    load: { playingDeckSafety: 'PASS', other: 'PASS' },
    pads: { hotcue: { status: 'PASS', padsTested: 8, padsPassed: 7 }, sampler: { status: 'PASS', padsTested: 0, padsPassed: 0 }, loop: { status: 'PASS', padsTested: 4, padsPassed: 4 }, 'Bad Mode': { status: 'PASS' } },
  }));
  assert.strictEqual(p.jog['1'].direction, 'PASS');
  assert.strictEqual(p.jog['1'].slow, 'NOT_APPLICABLE');
  assert.deepStrictEqual(p.jog['1'].touch, { input: 'PASS', functional: 'PASS', performance: 'UNSURE' });
  assert.deepStrictEqual(p.jog['1'].stopHold, { stop: { input: 'FAIL', functional: 'UNTESTED', performance: 'UNTESTED' } });
  assert.ok(!('bogus' in p.jog['1']));
  assert.deepStrictEqual(p.load, { selectedTrack: 'NOT_APPLICABLE', destinationDeck: 'NOT_APPLICABLE', playingDeckSafety: 'PASS' });
  assert.deepStrictEqual(p.pads, { hotcue: { status: 'UNTESTED', padsTested: 8, padsPassed: 7 }, sampler: { status: 'UNTESTED', padsTested: 0, padsPassed: 0 },
    loop: { status: 'PASS', padsTested: 4, padsPassed: 4 } });
});

test('the summary shows package labels as text, never as markup', () => {
  const label = '<img src=x onerror="alert(1)">Deck & <b>1</b>';
  const perf = T.performanceHtml({ jog: { 1: { direction: 'PASS' } }, pads: { hotcue: { status: 'FAIL', padsTested: 1, padsPassed: 0 } } }, { direction: label });
  const crit = T.criticalHtml({ total: 1, completed: 0, checks: [{ key: 'jog.touch', label, status: 'INCOMPLETE' }] },
    { deck1: { totalMeasuredSoftwarePath: { count: 12, medianMs: 3.21, p95Ms: 7.9 } } });
  for (const html of [perf, crit]) {
    assert.ok(!/<img|<b>/.test(html), html);
    assert.ok(html.includes('&lt;img src=x onerror=&quot;alert(1)&quot;&gt;Deck &amp; &lt;b&gt;1&lt;/b&gt;'), html);
  }
  assert.ok(crit.includes('Critical verification: 0 / 1 completed'));
  assert.ok(crit.includes(': timing incomplete'));
  assert.ok(crit.includes('12 movements timed · software path median 3.2 ms, 95% within 7.9 ms'));
});

test('plain texts: results, first checks and audio levels', () => {
  const cases = [
    [{ status: 'PASS' }, 'Got it — your controller sent this control.'],
    [{ status: 'SKIPPED', observed: { reason: 'unsupported_input' } }, 'This control can\'t be checked in this window — it is reported as not tested.'],
    [{ status: 'SKIPPED' }, 'Skipped — reported as not tested.'],
    [{ status: 'TIMEOUT' }, 'Nothing was received from this control. Retry, Skip (not tested) or Next (recorded as failed).'],
    [{ status: 'WRONG_INPUT', observed: { reason: 'direction_inverted' } }, 'This control works the opposite way to what Vantz Tolve expects. Retry once to be sure.'],
    [{ status: 'WRONG_INPUT', observed: { reason: 'range_incomplete' } }, 'This control didn\'t reach both ends. Move it all the way, then press Retry.'],
    [{ status: 'WRONG_INPUT', observed: { type: 'cc' } }, 'Vantz Tolve received a different control. Make sure you used the one named above, then press Retry.'],
  ];
  for (const [result, text] of cases) assert.strictEqual(T.plainResultText(result), text);
  assert.strictEqual(T.firstChecksFor('hercules-djcontrol-inpulse-t7').checks.length > 0, true);
  for (const id of T.PRIORITY_PACKAGES.filter((p) => p !== 'hercules-djcontrol-inpulse-t7')) assert.strictEqual(T.firstChecksFor(id), null, id);
  assert.ok(T.firstChecksFor('hercules-djcontrol-inpulse-t7').checks.every(T.isPlain));
  const all = (v) => (typeof v === 'string' ? [v] : Object.values(v).flatMap(all));
  for (const text of all(T.DIALOG_TEXTS)) assert.ok(T.isPlain(text), text);
  assert.strictEqual(T.audioLevelText({ result: 'both' }).startsWith('Both your controller'), true);
  assert.strictEqual(T.audioLevelText({}), 'Not clear — that\'s fine, it is reported as not clear.');
});

test('a session reports in both versions, with the audit capture only as a count', async () => {
  const ctx = loadPageScripts(['online/js/controller-tools/raw-monitor.js', 'online/js/controller-core/jog-trace.js', 'online/js/controller-tools/test-my-controller.js']);
  const S = ctx.VantzTestMyController;
  const mon = ctx.VantzRawMonitor.createMonitor({ subscribe: () => () => {} });
  const definition = { id: 'acme-one', identification: { midiInputNames: ['Acme One'] },
    controls: { DECK1_PLAY: { kind: 'button', input: { type: 'note', channel: 0, number: 11 } } } };
  const session = S.createSession({ definition, monitor: mon, studio: { read: () => null, rows: () => [] }, appVersion: '3.1.0', versions: { definition: '1.0.0' } });
  const run = session.runStep(0, {});
  mon.ingest({ data: [0x90, 11, 127], portName: 'Acme One', portId: 'a' });
  await run;
  session.setTesterInfo({ notes: 'mail x@y.example', driverMode: 'class_compliant' });
  const env = { userAgent: WEBKITGTK_UA, desktop: true };
  const r = plain(session.report(env));
  assert.deepStrictEqual([r.reportVersion, r.packageId, r.platform, r.userAgentFamily, r.environment.os, r.environment.driverMode, r.appVersion],
    [2, 'acme-one', 'desktop-linux', 'safari', 'linux', 'class_compliant', '3.1.0']);
  assert.deepStrictEqual(r.results.map((x) => [x.control, x.result]), [['DECK1_PLAY', 'pass']]);
  assert.strictEqual(r.testerNotes, 'mail [removed]');
  assert.strictEqual(r.controllerTestSessionId, session.testSessionId);
  assert.deepStrictEqual(r.rawAudit, { available: false, events: 0 });
  ctx.VantzDDJSB3Audit = { state: () => ({ events: [{ bytes: [0x90, 1, 2] }, { bytes: [0x80, 1, 0] }] }) };
  const audited = plain(session.report(env));
  assert.deepStrictEqual(audited.rawAudit, { available: true, events: 2 });
  assert.ok(!JSON.stringify(audited).includes('bytes'));
  assert.deepStrictEqual(Object.keys(plain(session.reportV1(env))).sort(), ['packageId', 'platform', 'results', 'userAgentFamily', 'versions']);
});
