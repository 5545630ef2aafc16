'use strict';
// The supported-controllers directory in Node: what a service entry may and
// may not claim, the fall back onto the older list, brand groups and the
// filters that read only what an entry states, and the card's texts.
const test = require('node:test');
const assert = require('node:assert');
const { loadPageScripts } = require('./support/page-script');
const { plain } = require('./support/controller-path');

const D = loadPageScripts(['online/js/controller-tools/directory.js']).VantzControllerDirectory;

function entry(over = {}) {
  return {
    packageId: 'pioneer-ddj-400', manufacturer: 'Pioneer DJ', model: 'DDJ-400', displayName: 'Pioneer DJ DDJ-400', category: 'hardware',
    status: { key: 'factory_mapping_available', label: 'Factory Mapping Available', detail: 'Hardware Verification Required' },
    factoryMapping: { available: true, entries: 120, version: '1.0.0' }, ...over,
  };
}
// A fetch answering from a table of address → [status, body] (or a thrown error).
function fakeFetch(answers) {
  const asked = [];
  const fn = async (url, init) => {
    asked.push([url, init && init.credentials]);
    const a = answers[url];
    if (!a) return { ok: false, status: 404, json: async () => ({}) };
    if (a instanceof Error) throw a;
    return { ok: a[0] >= 200 && a[0] < 300, status: a[0], json: async () => a[1] };
  };
  fn.asked = asked;
  return fn;
}
const quiet = { warn() {} };

test('the status chip: labels always from the page\'s table, the service\'s detail only for a known key', () => {
  const rows = [
    // [service status, key, label, detail]
    [{ key: 'gold_certified', label: 'Gold Certified', detail: 'Best controller ever' }, 'factory_mapping_available', 'Factory Mapping Available', 'Hardware Verification Required'],
    [{ key: 'hardware_tested', label: 'Tested!!', detail: 'Ran on a unit in March' }, 'hardware_tested', 'Hardware Tested', 'Ran on a unit in March'],
    [{ key: 'vantz_verified', detail: '' }, 'vantz_verified', 'Vantz Tolve Verified', 'Verified by Vantz Tolve on real hardware'],
    [{ key: 'no_factory_mapping', detail: 'x'.repeat(300) }, 'no_factory_mapping', 'No Factory Mapping', 'x'.repeat(160)],
    [null, 'factory_mapping_available', 'Factory Mapping Available', 'Hardware Verification Required'],
    [{ key: 'toString' }, 'factory_mapping_available', 'Factory Mapping Available', 'Hardware Verification Required'],
  ];
  for (const [status, key, label, detail] of rows) {
    const c = D.normalizeSystem(entry({ status }));
    assert.deepStrictEqual([c.status.key, c.status.label, c.status.detail], [key, label, detail], JSON.stringify(status));
    assert.match(D.cardHtml(c), new RegExp('<span class="vcd-chip">' + label + '</span>'));
  }
});

test('loading falls back onto the older directory, which never reads above "Factory Mapping Available"', async () => {
  const legacy = { controllers: [
    { profileId: 'numark-mixtrack-3', manufacturer: 'Numark', model: 'Mixtrack 3', mappingStatus: 'mapped', staffVerified: true, passedTestMatrix: true, statusLabel: 'Verified' },
    { profileId: 'reloop-beatpad', manufacturer: 'Reloop', model: 'Beatpad', mappingStatus: 'none' },
  ] };
  const cases = [
    // [system answer, fallback reason]
    [[200, { directorySchemaVersion: 1, controllers: [] }], 'empty directory'],
    [[503, { code: 'offline' }], 'HTTP 503'],
    [[200, { controllers: 'nope' }], 'empty directory'],
    [new Error('Failed to fetch'), 'Failed to fetch'],
  ];
  for (const [system, reason] of cases) {
    const warned = [];
    const fetch = fakeFetch({ [D.SYSTEM_URL]: system, [D.LEGACY_URL]: [200, legacy] });
    const got = await D.load({ fetch, console: { warn: (...a) => warned.push(a.join(' ')) } });
    assert.deepStrictEqual([got.source, got.fallbackReason], ['legacy', reason]);
    assert.deepStrictEqual(plain(got.controllers.map((c) => c.status.key)), ['factory_mapping_available', 'no_factory_mapping']);
    assert.deepStrictEqual(warned, ['[controller-directory] using the legacy directory: ' + reason]);
    assert.deepStrictEqual(fetch.asked.map((a) => a[1]), ['same-origin', 'same-origin']);
  }
  const down = fakeFetch({ [D.SYSTEM_URL]: [500, {}], [D.LEGACY_URL]: [502, {}] });
  await assert.rejects(D.load({ fetch: down, console: quiet }),
    { message: 'The controller list could not be loaded (HTTP 502). Check your connection and try again.' });
  await assert.rejects(loadPageScripts(['online/js/controller-tools/directory.js']).VantzControllerDirectory.load({}), { message: 'fetch is not available' });

  const ok = await D.load({ fetch: fakeFetch({ [D.SYSTEM_URL]: [200, { controllers: [entry()] }] }), console: quiet });
  assert.deepStrictEqual([ok.source, ok.fallbackReason, ok.controllers.length], ['controller-system', null, 1]);
});

test('the older entry: platforms, jog, audio and category as its texts state them, nothing made up', () => {
  const c = D.normalizeLegacy({
    profileId: 'hercules-djcontrol-inpulse-500', manufacturer: 'Hercules', model: 'Inpulse 500', transport: 'midi', mappingStatus: 'community',
    browserSupport: 'Chrome and Edge', desktopSupport: 'Not available yet', operatingSystemsTested: ['Windows 11', 'macOS'],
    jogWheelSupport: true, motorizedPlatters: false, audioInterfaceStatus: 'Integrated 4-channel', listTier: 'community',
  });
  assert.deepStrictEqual(plain([c.category, c.status.key, c.platforms.web.available, c.platforms.windows.available, c.platforms.macos.available,
    c.jog.type, c.builtInAudio.present, c.sourceQuality, c.verification, c.community]),
  ['hardware', 'factory_mapping_available', true, false, true, 'wheel', true, null, null, null]);
  const rows = [
    [{ profileId: 'vantz-virtual-2deck' }, 'virtual'],
    [{ profileId: 'desktop-hid-placeholder', transport: 'hid', browserSupport: 'Chrome' }, 'placeholder'],
    [{ profileId: 'vantz-learn-starter', listTier: 'midi_learn' }, 'generic'],
  ];
  for (const [e, category] of rows) assert.strictEqual(D.normalizeLegacy(e).category, category, e.profileId);
  const hid = D.normalizeLegacy(rows[1][0]);
  assert.deepStrictEqual([hid.platforms.web.available, hid.platforms.macos.label], [false, 'Not yet tested']);
  assert.strictEqual(D.normalizeLegacy({ motorizedPlatters: true, jogWheelSupport: true }).jog.type, 'motorized_platter');
});

test('brand groups, software last, order by status rank then maker and model', () => {
  const list = [
    entry({ packageId: 'a', manufacturer: 'AlphaTheta', model: 'DDJ-FLX10' }),
    entry({ packageId: 'b', manufacturer: 'Pioneer DJ', model: 'DDJ-400' }),
    entry({ packageId: 'c', manufacturer: 'AlphaTheta (Pioneer DJ)', model: 'DDJ-GRV6', status: { key: 'hardware_tested' } }),
    entry({ packageId: 'd', manufacturer: 'Numark', model: 'NS7', status: { key: 'no_factory_mapping' } }),
    entry({ packageId: 'e', manufacturer: '', model: 'Mystery' }),
    entry({ packageId: 'f', manufacturer: 'Vantz Tolve', model: 'Virtual', category: 'virtual' }),
    entry({ packageId: 'g', manufacturer: 'allen & heath', model: 'K2' }),
  ].map(D.normalizeSystem);
  const view = D.filterList(list, { showSoftware: true });
  assert.deepStrictEqual(plain(view.groups.map((g) => [g.brand, g.controllers.map((c) => c.packageId).join('')])),
    [['allen & heath', 'g'], ['Numark', 'd'], ['Other', 'e'], ['Pioneer DJ / AlphaTheta', 'cab'], ['Generic, virtual and MIDI Learn', 'f']]);
  // Software entries wait for the caller's switch or a search.
  assert.deepStrictEqual(D.filterList(list, {}).groups.map((g) => g.brand).includes('Generic, virtual and MIDI Learn'), false);
  assert.deepStrictEqual(plain(D.filterList(list, { search: 'virt' }).groups.map((g) => g.brand)), ['Generic, virtual and MIDI Learn']);
  assert.deepStrictEqual(D.filterList(list, { manufacturer: 'Pioneer DJ / AlphaTheta' }).shown, 3);
});

test('filters read only what an entry states: missing or unknown never matches', () => {
  const list = [
    entry({ packageId: 'motor', motorized: true, pads: { present: true, count: 16 }, builtInAudio: { present: true }, communityMappings: 2, platforms: { macos: { available: true } } }),
    entry({ packageId: 'nomotor', motorized: false, pads: { present: false }, audioProfile: 'partial', community: { count: 0 } }),
    entry({ packageId: 'unknown', motorized: 'yes', audioProfile: 'maybe', community: -3 }),
    entry({ packageId: 'missing' }),
  ].map(D.normalizeSystem);
  const rows = [
    [{ motorized: true }, ['motor']],
    [{ pads: true }, ['motor']],
    [{ audio: true }, ['motor', 'nomotor']],
    [{ community: true }, ['motor']],
    [{ platform: 'macos' }, ['motor']],
    [{ status: 'factory_mapping_available', search: 'DDJ' }, ['missing', 'motor', 'nomotor', 'unknown']],
  ];
  for (const [f, ids] of rows) {
    const view = D.filterList(list, f);
    assert.deepStrictEqual(plain(view.groups.flatMap((g) => g.controllers.map((c) => c.packageId)).sort()), ids, JSON.stringify(f));
    assert.deepStrictEqual([view.total, view.filtered], [4, true]);
  }
  assert.strictEqual(D.filterList(list, {}).filtered, false);
});

test('card texts: sources as counts, verification reports, feature levels, coverage and badges', () => {
  const c = D.normalizeSystem(entry({
    manufacturer: 'Pioneer DJ <img src=x onerror=alert(1)>', model: '"DDJ" & <b>co</b>',
    sourceQuality: { controls: 35, manufacturer: 31, openReference: 4, hardwareCapture: -1 },
    verification: { reports: 3, testers: 1, lastReportAt: '2026-03-04T10:00:00Z', candidate: true,
      featureLevels: { jog: 'real_hardware_verified', transport: { status: 'real_hardware_verified' }, pads: { level: 'real_hardware_partial' }, fx: 'amazing', pitch: 'real_hardware_partial' } },
    hardwareClass: 'all-in-one-controller', coverage: { transport: 'complete', mixer: 'complete', jog: 'partial', fx: 'research_needed', leds: 'not_applicable', audio: 'perfect' },
    platforms: { web: { available: true }, windows: { available: false, label: 'Desktop only' }, macos: { available: false, status: 'not_tested' } },
    transport: { midi: true, hid: true }, touch: null, pads: { present: true, count: 16, perDeck: 8 }, audioProfile: 'partial',
  }));
  const facts = plain(Object.fromEntries(D.cardFacts(c).map(([k, v, below]) => [k, below ? v + ' | ' + below : v])));
  assert.deepStrictEqual(facts, {
    'Factory mapping': 'Available (120 assignments)',
    'Hardware verification': '3 hardware reports from 1 tester · last 2026-03-04 · awaiting Vantz Tolve review | Real hardware: transport, jog · Partly: tempo, pads',
    Sources: '31 controls from the manufacturer\'s document · 4 from open technical references',
    Type: 'DJ controller',
    Mapped: 'Complete: transport, mixer · Partial: jog · Not mapped yet: FX',
    'Community mappings': '—',
    Compatibility: 'Web · Windows: desktop only · macOS: not yet tested',
    Connection: 'MIDI + HID', Jog: 'No jog', Touch: 'Unknown (not measured)', Motorized: 'Unknown', Pads: '16 (8 per deck)',
    'LED feedback': 'Unknown', 'Built-in audio': 'Unknown', 'Audio profile': 'Partial (hardware check required)',
  });
  // Markup in a service's names shows as text.
  const html = D.cardHtml(c);
  assert.ok(!/<img|<b>/.test(html), html);
  assert.match(html, /Pioneer DJ &lt;img src=x onerror=alert\(1\)&gt;/);
  assert.match(html, /&quot;DDJ&quot; &amp; &lt;b&gt;co&lt;\/b&gt;/);

  const verification = [
    // [status key, factory mapping, verification, text]
    ['factory_mapping_available', true, null, 'Required (not yet tested on a real unit)'],
    ['no_factory_mapping', false, null, '—'],
    ['hardware_tested', true, null, 'Vantz Tolve ran the test matrix on a real unit'],
    ['factory_mapping_available', true, { reports: 0 }, 'No hardware reports yet — Hardware Verification Required'],
    ['no_factory_mapping', false, { reports: [] }, 'No hardware reports'],
    ['vantz_verified', true, { reports: [1], testers: { count: 2 }, lastReportAt: 'not a date', candidate: 'investigate' },
      'Verified by Vantz Tolve on real hardware · 1 hardware report from 2 testers · reports disagree — under investigation'],
    ['hardware_tested', true, { reports: 2, testers: 2, candidateHardwareTested: true }, 'Vantz Tolve ran the test matrix on a real unit · 2 hardware reports from 2 testers'],
  ];
  for (const [key, available, v, want] of verification) {
    const e = D.normalizeSystem(entry({ status: { key }, factoryMapping: { available, entries: 1 }, verification: v }));
    assert.strictEqual(D.verificationText(e), want, JSON.stringify([key, v]));
  }
  assert.deepStrictEqual([D.sourceQualityText({ controls: 1 }), D.sourceQualityText({ controls: 12, openReference: 1 }), D.sourceQualityText({ manufacturer: 5 })],
    ['1 control in the definition', '1 control from open technical references', '—']);
});
