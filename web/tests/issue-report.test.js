'use strict';
// The controller issue report in Node: the body holds only its listed
// facts, each checked; a description too short is never sent; the service's
// answers become the dialog's words.
const test = require('node:test');
const assert = require('node:assert');
const { loadPageScripts } = require('./support/page-script');

const R = loadPageScripts(['online/js/controller-tools/issue-report.js']).VantzIssueReport;
const plain = (v) => JSON.parse(JSON.stringify(v));

const ACTIVE = {
  packageId: 'pioneer-ddj-sb3', displayName: 'Pioneer DJ DDJ-SB3', versions: { mapping: '1.2.3', definition: '4.0.0' },
  selection: { kind: 'community', id: 'c-7', name: 'My friend\'s mapping' }, deviceKey: 'DDJ-SB3|Pioneer',
  device: { name: 'DDJ-SB3', manufacturer: 'Pioneer' }, cacheKey: 'k', profile: { mappings: [] },
};

test('the body: only the listed fields, each cleaned or null', () => {
  const body = plain(R.buildIssueReport({ category: 'jog_scratch', description: '  Jog\u0007 drifts\tleft\r\n', active: ACTIVE,
    appVersion: '2026.12', platform: 'windows', track: '/home/dj/Music/secret.mp3', library: ['a'] }));
  assert.deepStrictEqual(body, {
    packageId: 'pioneer-ddj-sb3', category: 'jog_scratch', description: 'Jog drifts\tleft',
    meta: { controllerModel: 'Pioneer DJ DDJ-SB3', mappingVersion: '1.2.3', selection: { kind: 'community' }, appVersion: '2026.12', platform: 'windows' },
  });

  const rows = [
    // [active, other options, what the body then says]
    [{ packageId: 'Pioneer-DDJ' }, {}, { packageId: null }],
    [{ packageId: '-ddj' }, {}, { packageId: null }],
    [{ packageId: 'a'.repeat(80) }, {}, { packageId: 'a'.repeat(80) }],
    [{ packageId: 'a'.repeat(81) }, {}, { packageId: null }],
    [{ versions: { mapping: '1.2.3-beta.1' } }, {}, { mappingVersion: '1.2.3-beta.1' }],
    [{ versions: { mapping: '12345.0.0' } }, {}, { mappingVersion: null }],
    [{ versions: { mapping: '1.2' } }, {}, { mappingVersion: null }],
    [{ versions: { mapping: '1.2.3-' + 'x'.repeat(33) } }, {}, { mappingVersion: null }],
    [{ selection: { kind: 'hacked' } }, {}, { kind: 'factory' }],
    [{ displayName: 'X'.repeat(200) }, {}, { controllerModel: 'X'.repeat(160) }],
    [null, { category: 'nonsense', platform: 'beos', appVersion: 'v'.repeat(50) }, { category: 'other', platform: 'web', appVersion: 'v'.repeat(40), controllerModel: null, kind: 'factory' }],
    [null, { description: 'x'.repeat(2500) }, { descriptionLength: 2000 }],
  ];
  for (const [active, opts, want] of rows) {
    const b = R.buildIssueReport({ active, ...opts });
    const got = { packageId: b.packageId, mappingVersion: b.meta.mappingVersion, kind: b.meta.selection.kind, controllerModel: b.meta.controllerModel,
      category: b.category, platform: b.meta.platform, appVersion: b.meta.appVersion, descriptionLength: b.description.length };
    for (const k of Object.keys(want)) assert.deepStrictEqual(got[k], want[k], JSON.stringify([active, opts, k]));
  }
  assert.deepStrictEqual(plain(R.CATEGORIES.map((c) => c.id)), ['not_detected', 'wrong_action', 'jog_scratch', 'pads', 'load_browser', 'mixer',
    'headphones', 'led_output', 'audio', 'other']);
});

test('sending: a description of 3 characters after cleaning is not sent; the answers become the dialog\'s words', async () => {
  const sent = [];
  const api = (answer) => ({ issueReport: async (body) => { sent.push(plain(body)); if (answer instanceof Error) throw answer; return answer; } });
  for (const description of ['abc', '  a\u0001b\u0002c  ', '']) {
    const r = await R.submit({ api: api({ ok: true }), description, category: 'pads', active: ACTIVE });
    assert.deepStrictEqual([r.ok, r.error], [false, 'Tell us a little about what happened.'], JSON.stringify(description));
  }
  assert.deepStrictEqual(sent, []);

  const rows = [
    [{ ok: true }, true, undefined],
    [{ ok: false, unauthorized: true, error: 'HTTP 401' }, false, 'Sign in to send a report.'],
    [{ ok: false, offline: true, error: 'offline' }, false, 'You\'re offline. Try again when you\'re back online.'],
    [{ ok: false, error: 'Too many reports today.' }, false, 'Too many reports today.'],
    [{ ok: false }, false, 'The report couldn\'t be sent.'],
    [new Error('boom'), false, 'The report couldn\'t be sent.'],
  ];
  for (const [answer, ok, error] of rows) {
    const r = await R.submit({ api: api(answer), description: 'abcd', category: 'pads', active: ACTIVE });
    assert.deepStrictEqual([r.ok, r.error], [ok, error], JSON.stringify(answer && answer.message || answer));
  }
  assert.strictEqual(sent.length, rows.length);
  assert.deepStrictEqual(Object.keys(sent[0]).sort(), ['category', 'description', 'meta', 'packageId']);
  assert.deepStrictEqual(sent[0].description, 'abcd');
});
