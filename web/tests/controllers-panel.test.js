'use strict';
// The DJ Controllers panel's logic: the session's first-use opening goes
// through the studio's own method (which the desktop bridges wrap), the
// status words, the jog timing trim's reading and the XML export's escaping.
const test = require('node:test');
const assert = require('node:assert');
const { controllerPath, plain } = require('./support/controller-path');

const FILES = ['online/js/controller-core/matcher.js', 'online/js/controllers/device-match.js', 'online/js/controllers/controller-session.js',
  'online/js/controllers/controller-ui.js'];

function rig() {
  const inputs = new Map();
  const access = { inputs, outputs: new Map(), sysexEnabled: false, onstatechange: null };
  const navigator = { userAgent: 'Mozilla/5.0 Chrome/120.0', requestMIDIAccess: async () => access };
  const fetch = async (url) => {
    const body = { '/api/controllers/profiles': { profiles: [] }, '/api/controllers/directory': { items: [] } }[url];
    return { ok: !!body, status: body ? 200 : 404, json: async () => body || { error: 'Not found' } };
  };
  const store = {
    deviceKey: (d) => (String(d.manufacturer || '') + '|' + String(d.name || '')).toLowerCase(),
    getAssignments: () => ({}), setAssignment() {}, getPrefs: () => ({}), savePrefs() {}, getJogTimingTrim: () => 0,
    listUserProfiles: async () => [], persistAllNow() {},
  };
  const r = controllerPath({ bind: false, files: FILES, globals: { navigator, isSecureContext: true, fetch, VantzControllerStore: store } });
  const plug = (name) => { inputs.set('in-1', { id: 'in-1', name, manufacturer: 'Acme', version: '1', state: 'connected', type: 'input', onmidimessage: null }); if (access.onstatechange) access.onstatechange({}); };
  return { ...r, plug };
}
const settle = async () => { for (let i = 0; i < 20; i++) await new Promise((res) => setImmediate(res)); };

test('the first-use opening for a controller nobody mapped runs the studio\'s own method', async () => {
  const { page, time, studio, engine, plug } = rig();
  const calls = [];
  studio.openControllerPanel = (opts) => { calls.push(plain(opts)); };
  page.__vantzStudio = studio;
  plug('Mystery Pad');
  await page.VantzControllerSession.start(studio, engine);
  await settle();
  time.advance(1000);
  assert.deepStrictEqual(calls.map((o) => [o.mode, o.device && o.device.name]), [['first-use', 'Mystery Pad']]);
  // Without a studio the global opens the panel itself (here: no document, nothing to show).
  delete page.__vantzStudio;
  assert.strictEqual(page.openControllerPanel({}), null);
});

test('status words, the trim reading and the XML export', () => {
  const P = controllerPath({ bind: false, files: FILES }).page.VantzControllersPanel;
  const dev = [{ name: 'X' }];
  const cases = [
    // [status code, devices, profile rows (null: no profile), word]
    ['error', dev, 3, 'Connection Error'],
    ['permission', [], null, 'Permission Required'],
    ['disconnected', [], 3, 'No Controller Connected'],
    ['mapped', dev, 3, 'Connected and Ready'],
    ['partial', dev, 3, 'Mapping Required'],
    ['connected', dev, 0, 'Mapping Required'],
    ['connected', dev, 3, 'Profile Matched'],
    ['choosing', dev, null, 'Controller Detected'],
  ];
  for (const [code, devices, n, word] of cases) {
    const profile = n === null ? null : { mappings: Array.from({ length: n }, () => ({})) };
    assert.strictEqual(P.controllerWord({ code }, devices, profile), word, code + ' ' + n);
  }
  const browser = [[null, 'Unsupported'], [{ secureContext: false, webMidiApi: true }, 'Secure Connection Required'],
    [{ capabilityLabel: 'Permission needed', webMidiApi: true }, 'Permission Required'], [{ webMidiApi: true }, 'Available'], [{ webMidiApi: false }, 'Unsupported']];
  for (const [probe, word] of browser) assert.strictEqual(P.browserWord(probe), word, JSON.stringify(probe));
  assert.deepStrictEqual([null, { displayName: 'Generic USB HID pad' }, { profileId: 'p1' }].map(P.profileWord), ['None', 'Desktop HID Controller (future)', 'p1']);
  assert.deepStrictEqual([null, { passCount: 3, failCount: 1, skipCount: 0 }, { passCount: 3, failCount: 0, skipCount: 2 }, { passCount: 3, failCount: 0, skipCount: 0 }].map(P.selfTestWord),
    ['Not Run', 'Failed', 'Passed with Skips', 'Passed']);
  assert.deepStrictEqual([30, 0, -12, 4.6].map(P.trimText), ['+30 ms', '0 ms', '-12 ms', '+5 ms']);

  const xml = P.profileXml({ profileId: 'p"1', manufacturer: 'A&B', model: '<M>', displayName: "DJ's", mappings: [
    { action: 'deck.play_toggle', type: 'note', channel: 0, number: 11, deck: 1 },
    { action: 'x" onload="y', type: 'cc', channel: 2, number: 7 },
  ] });
  assert.ok(xml.startsWith('<?xml version="1.0" encoding="UTF-8"?>\n<vantzControllerProfile schemaVersion="1" profileId="p&quot;1">'), xml);
  assert.ok(xml.includes('<manufacturer>A&amp;B</manufacturer>') && xml.includes('<model>&lt;M&gt;</model>') && xml.includes('<transport>midi</transport>'), xml);
  assert.ok(xml.includes('<mapping action="deck.play_toggle" type="note" channel="0" number="11" deck="1"/>'), xml);
  assert.ok(xml.includes('<mapping action="x&quot; onload=&quot;y" type="cc" channel="2" number="7" deck=""/>'), 'attributes are escaped, a missing deck is empty');
});

test('raw jog capture: frames keep their own time or take the page clock, and binding adds what the capture shows', () => {
  const P = controllerPath({ bind: false, files: FILES }).page.VantzControllersPanel;
  const frames = [
    P.captureFrame({ data: [0xb0, 33, 63], timeStamp: 100, portName: 'Pad' }, 999),
    P.captureFrame({ data: [0xb0, 33, 65], timeStamp: 102.5 }, 999),
    P.captureFrame({ data: [0xb0, 33, 66] }, 110),
    P.captureFrame({ data: [0x90, 54, 127] }, 111),
    P.captureFrame({ data: [0x80, 54, 0] }, 112),
    // A fader and a lone jog-like value are neither.
    P.captureFrame({ data: [0xb1, 7, 10] }, 113), P.captureFrame({ data: [0xb1, 7, 120] }, 114),
    P.captureFrame({ data: [0xb0, 40, 65] }, 115),
  ];
  assert.deepStrictEqual(plain(frames.slice(0, 4).map((f) => [f.t, f.dt, f.status, f.kind, f.ch, f.num, f.raw])),
    [[0, 0, '0xb0', 'cc', 1, 33, 63], [2.5, 2.5, '0xb0', 'cc', 1, 33, 65], [10, 7.5, '0xb0', 'cc', 1, 33, 66], [11, 1, '0x90', 'note-on', 1, 54, 127]]);
  const base = { profileId: 'p', mappings: [{ id: 'play', action: 'deck.play_toggle', type: 'note', channel: 0, number: 11, deck: 2 }] };
  const cases = [
    // [name, profile, deck, ticks, added ids, kept]
    ['an empty deck gets both rows', base, 2, '', ['d2-jog-cc33-captured', 'd2-jog-touch-note54-captured'], []],
    ['a CC mapped with a role stays', { ...base, mappings: base.mappings.concat([{ id: 'j', action: 'deck.jog', type: 'cc', number: 33, deck: 1, role: 'platterVinyl' }]) }, 1, '',
      ['d1-jog-touch-note54-captured'], ['cc 33 (role-defined)']],
  ];
  for (const [name, profile, deck, ticks, added, kept] of cases) {
    const r = plain(P.bindCapture(frames, profile, deck, ticks));
    assert.deepStrictEqual([r.jogCcs, r.touchNotes, r.added, r.kept], [[33], [54], added, kept], name);
  }
  const jog = plain(P.bindCapture(frames, base, 2, '720')).profile.mappings.find((m) => m.id === 'd2-jog-cc33-captured');
  assert.deepStrictEqual(jog, { id: 'd2-jog-cc33-captured', action: 'deck.jog', type: 'cc', channel: 0, number: 33, deck: 2, control: 'jog', relative: true, encoding: 'offset64', ticksPerRevolution: 720 });
  // Ticks go to the vinyl role only; a bend role loses its own.
  const roled = { profileId: 'r', mappings: [{ id: 'v', action: 'deck.jog', type: 'cc', number: 33, deck: 1, role: 'platterVinyl' }, { id: 'b', action: 'deck.jog', type: 'cc', number: 34, deck: 1, role: 'outerBend', ticksPerRevolution: 100 }] };
  const rows = plain(P.bindCapture(frames, roled, 1, 360)).profile.mappings;
  assert.deepStrictEqual([rows[0].ticksPerRevolution, rows[1].ticksPerRevolution], [360, undefined]);
});

test('the live jog binding: the runtime mode of each row and the mistakes that count a movement twice', () => {
  const P = controllerPath({ bind: false, files: FILES }).page.VantzControllersPanel;
  const jog = (number, more) => ({ action: 'deck.jog', type: 'cc', channel: 0, number, deck: 1, relative: true, ...more });
  const b = plain(P.jogBindings({ mappings: [
    jog(33, { role: 'platterVinyl', ticksPerRevolution: 720, encoding: 'offset64' }), jog(34, { role: 'outerBend' }), jog(35), jog(35),
    { action: 'deck.scratch', type: 'note', channel: 0, number: 54, deck: 1 },
  ] }));
  assert.deepStrictEqual(b.rows.map((r) => [r.number, r.encoding, r.ticks, r.mode]),
    [[33, 'offset64', 720, 'platterVinyl · POSITION_AUTH'], [34, 'relative', 'none', 'outerBend (bend)'], [35, 'relative', 'none', 'VELOCITY_ONLY'], [35, 'relative', 'none', 'VELOCITY_ONLY']]);
  assert.deepStrictEqual(b.conflicts, [
    'DUPLICATE jog mappings for CC 35 — each copy adds its own displacement, so one hand movement is counted twice.',
    '2 jog mapping(s) have NO role (CC 35) and therefore bypass the vinyl/bend split entirely.',
  ]);
  assert.deepStrictEqual(b.touch, ['deck 1 · note ch1 #54']);
  // The same CC on two decks is two wheels, and a profile without roles has no split to bypass.
  assert.deepStrictEqual(plain(P.jogBindings({ mappings: [jog(33), jog(33, { deck: 2 })] }).conflicts), []);

  // Applying a resolution: every jog row, relative, offset64 unless it had an encoding; a bad value or no jog row is refused.
  const applied = plain(P.applyTicks({ profileId: 'p', mappings: [jog(33, { encoding: 'twos' }), jog(34, { relative: false }), { action: 'deck.cue', type: 'note', number: 1 }] }, '360'));
  assert.deepStrictEqual([applied.count, applied.ccs, applied.profile.mappings.map((r) => [r.relative, r.encoding, r.ticksPerRevolution])],
    [2, [33, 34], [[true, 'twos', 360], [true, 'offset64', 360], [undefined, undefined, undefined]]]);
  for (const [profile, ticks, error] of [[{ mappings: [jog(33)] }, '0', 'Enter a positive ticks/rev value first.'], [{ mappings: [jog(33)] }, 'abc', 'Enter a positive ticks/rev value first.'],
    [{ mappings: [] }, 720, 'The live profile has no jog mappings.']]) assert.strictEqual(P.applyTicks(profile, ticks).error, error);
});

test('the older compatibility list in the table\'s words, and its filters', () => {
  const P = controllerPath({ bind: false, files: FILES }).page.VantzControllersPanel;
  const entry = (profileId, more) => ({ profileId, displayName: profileId, manufacturer: 'Acme', model: profileId.toUpperCase(), ...more });
  const rows = plain(P.compatRows({ controllers: [
    entry('full', { hasBuiltinProfile: true, passedTestMatrix: true, staffVerified: true, connectionMethod: 'web-midi', browserSupport: 'Chrome, Edge' }),
    entry('staff', { hasBuiltinProfile: true, staffVerified: true }),
    entry('mapped', { mappingStatus: 'mapped' }),
    entry('learn', { listTier: 'midi_learn', compatibility: 'midi_learn_required', connectionMethod: 'hid' }),
    entry('vantz-virtual-2deck', { hasBuiltinProfile: true }),
    entry('bare'),
  ] }));
  assert.deepStrictEqual(rows.map((r) => [r.id, r.verification, r.mapping]), [
    ['full', 'Fully Supported', 'Built-in Mapping'], ['staff', 'Staff Tested', 'Built-in Mapping'], ['mapped', 'Mapping Only', 'Built-in Mapping'],
    ['learn', 'Mapping Required', 'MIDI Learn Starter'], ['vantz-virtual-2deck', 'Software Path Verified', 'Built-in Virtual Profile'], ['bare', 'Unknown', 'No Mapping Available'],
  ]);
  const ids = (f) => plain(P.compatFilter(rows, f)).map((r) => r.id);
  assert.deepStrictEqual(ids({ q: 'STAFF' }), ['staff'], 'search ignores case');
  assert.deepStrictEqual(ids({ mapping: 'Built-in Mapping', browser: 'edge' }), ['full']);
  assert.deepStrictEqual(ids({}), rows.map((r) => r.id));
});

test('loading a built-in profile for the wheel: the best name match, and the calibrated copy', () => {
  const P = controllerPath({ bind: false, files: FILES }).page.VantzControllersPanel;
  const list = [{ id: 'acme-mix', model: 'Mix', displayName: 'Acme Mix' }, { id: 'pioneer-ddj-flx4', model: 'DDJ-FLX4', displayName: 'Pioneer DDJ-FLX4' },
    { id: 'pioneer-ddj-flx10', model: 'DDJ-FLX10', displayName: 'Pioneer DDJ-FLX10' }];
  const cases = [
    ['DDJ-FLX4', 'pioneer-ddj-flx4'],
    // Only a prefix is found: the longest one wins.
    ['DDJ-FLX10 MIDI 1', 'pioneer-ddj-flx10'],
    ['Acme', 'acme-mix'],
    ['XYZ', null],
    ['', null],
  ];
  for (const [name, want] of cases) { const hit = P.bestProfileMatch(name, list); assert.strictEqual(hit ? hit.id : null, want, name); }
  const copy = plain(P.calibratedCopy({ id: 'pioneer-ddj-flx4', displayName: 'DDJ-FLX4', listTier: 'official', mappings: [
    { id: 'v', action: 'deck.jog', type: 'cc', number: 33, deck: 1, role: 'platterVinyl' },
    { id: 'b', action: 'deck.jog', type: 'cc', number: 34, deck: 1, role: 'outerBend', ticksPerRevolution: 100 },
    { id: 't', action: 'deck.scratch', type: 'note', number: 54, deck: 1 },
  ] }, 720));
  const p = copy.profile;
  assert.deepStrictEqual([p.profileId, p.id, p.source, p.listTier, p.reviewStatus, p.displayName], ['pioneer-ddj-flx4-calibrated', undefined, 'user', 'midi_learn', 'draft', 'DDJ-FLX4 (calibrated)']);
  assert.deepStrictEqual(p.mappings.slice(0, 2).map((r) => [r.ticksPerRevolution, r.encoding]), [[720, 'offset64'], [undefined, undefined]]);
  assert.deepStrictEqual([copy.got, copy.jogCcs, copy.touch], [['v'], [33, 34], ['note 54']]);
});

test('the Community Beta form: its checks, and the browser and system it guesses', () => {
  const P = controllerPath({ bind: false, files: FILES }).page.VantzControllersPanel;
  const ok = { manufacturer: 'Acme', model: 'One', type: 'Mapping and Physical Test Report', tested: true, notes: 'Every pad works' };
  const cases = [
    [ok, 3, []],
    [{ ...ok, manufacturer: ' ', model: '' }, 3, ['Manufacturer is required.', 'Controller model is required.']],
    [{ ...ok, tested: false, notes: 'short' }, 3, ['Confirm physical hardware testing for this submission type.', 'Add meaningful test notes for Community Tested eligibility.']],
    [{ ...ok, type: 'Mapping Only', tested: false, notes: '' }, 0, ['A mapping/profile with at least one control is required.']],
    [{ ...ok, type: 'Physical Test Report' }, 0, []],
  ];
  for (const [form, rows, problems] of cases) assert.deepStrictEqual(plain(P.betaProblems(form, rows)), problems, JSON.stringify(form));
  const agents = [['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/120.0 Safari/537.36', 'Chrome'], ['Mozilla/5.0 Chrome/120.0 Safari/537.36 Edg/120.0', 'Edge'],
    ['Mozilla/5.0 Gecko/20100101 Firefox/121.0', 'Firefox'], ['Mozilla/5.0 (Macintosh) Version/17.0 Safari/605.1.15', 'Safari'], ['curl/8', 'Other']];
  for (const [ua, name] of agents) assert.strictEqual(P.guessBrowser(ua), name, ua);
  assert.deepStrictEqual(['Win32', 'MacIntel', 'Linux x86_64', 'FreeBSD'].map(P.guessSystem), ['Windows', 'macOS', 'Linux', 'FreeBSD']);
});

test('raw jog capture: the verdict columns come from the scratch move and the deck a jog frame reached, and stop puts the deck back', () => {
  const { page, engine } = controllerPath({ files: FILES, globals: { setInterval: () => 1, clearInterval: () => {} } });
  const deck = engine.deck('deck1');
  let pos = 10;
  deck.positionSec = () => pos;
  const studio = { engine, vinylAngles: { deck1: 350 } };
  page.__vantzStudio = studio;
  page.VantzMidiMapper.setProfile({ profileId: 'p', mappings: [
    { id: 'top', action: 'deck.jog', type: 'cc', channel: 0, number: 34, deck: 1, control: 'jog', relative: true, relativeEncoding: 'twos', ticksPerRevolution: 720 },
    { id: 'touch', action: 'deck.scratch', type: 'note', channel: 0, number: 54, deck: 1, control: 'scratch_touch' },
    { id: 'wheel', action: 'deck.jog', type: 'cc', channel: 0, number: 40, deck: 2, control: 'jog', relative: true, relativeEncoding: 'twos' },
  ] });
  const P = page.VantzControllersPanel;
  const invoke = page.VantzDeckActions.invoke;
  const send = (data, t) => page.VantzControllerBus.emit({ data, timeStamp: t, portName: 'Pad', source: 'midi' });
  P.startCapture();
  send([0x90, 54, 127], 1);
  send([0xb0, 34, 2], 2);
  pos = 10.005; studio.vinylAngles.deck1 = 5;
  send([0xb0, 34, 127], 3);
  send([0xb0, 40, 1], 4);
  send([0xb0, 40, 1], 5);
  P.stopCapture();
  const cols = plain(P.captureFrames()).map((f) => [f.act, f.deg, f.sd, f.mode, f.scratch, f.head, f.ang]);
  assert.deepStrictEqual(cols, [
    ['deck.scratch(touch ON)', undefined, undefined, undefined, undefined, undefined, undefined],
    // The first jog frame of a deck has nothing to compare with.
    ['deck.jog', 1, 240, 'POSITION_AUTH', 'active', '—', '—'],
    // 10 → 10.005 s is 240 samples at 48 kHz; 350° → 5° is a 15° turn across the wrap.
    ['deck.jog', -0.5, -120, 'POSITION_AUTH', 'active', 240, 15],
    // A wheel without a resolution that no hand holds nudges the record,
    // tick after tick: it hands over no move.
    ['deck.jog', undefined, undefined, 'VELOCITY_ONLY', 'active', '—', '—'],
    ['deck.jog', undefined, undefined, 'VELOCITY_ONLY', 'active', '—', '—'],
  ]);
  assert.ok(!Object.prototype.hasOwnProperty.call(deck, 'scratchMove'), 'the deck borrows its scratch move from its class again');
  assert.strictEqual(page.VantzDeckActions.invoke, invoke);
});
