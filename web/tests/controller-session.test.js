'use strict';
// Which profile a connected controller gets, and the session that applies
// it: scores and choices, the virtual profile kept off hardware, the DDJ-SB3
// platter repair, unplugging, the status chips, and one start per studio.
const test = require('node:test');
const assert = require('node:assert');
const { controllerPath, plain } = require('./support/controller-path');

const SESSION_FILES = ['online/js/controller-core/matcher.js', 'online/js/controllers/device-match.js', 'online/js/controllers/controller-session.js'];

const rows = (n, extra = {}) => Array.from({ length: n }, (_, i) => ({ id: 'r' + i, action: 'deck.play_toggle', type: 'note', channel: 0, number: i, deck: 1, ...extra }));
const profile = (id, fields = {}) => ({ id, displayName: id, manufacturer: 'Acme', model: id, listTier: 'official', source: 'official', reviewStatus: 'reviewed', mappings: rows(8), ...fields });

// A Web MIDI access whose ports the test plugs and unplugs.
function fakeMidi() {
  const inputs = new Map();
  const outputs = new Map();
  const access = { inputs, outputs, sysexEnabled: false, onstatechange: null };
  let requests = 0;
  const port = (id, name, type, manufacturer) => ({ id, name, manufacturer, version: '1', state: 'connected', type, onmidimessage: null, send() {} });
  return {
    get requests() { return requests; },
    plug(id, name, manufacturer = '') { inputs.set(id, port(id, name, 'input', manufacturer)); if (access.onstatechange) access.onstatechange({}); },
    unplug(id) { inputs.get(id).state = 'disconnected'; access.onstatechange({}); },
    navigator: { userAgent: 'Mozilla/5.0 Chrome/120.0', requestMIDIAccess: async () => { requests++; return access; } },
  };
}

// Just the store members the session reads and writes, in memory.
function memoryStore(assignments = {}, prefs = {}) {
  const s = { assignments: { ...assignments }, prefs: { ...prefs }, persisted: 0, trim: 0 };
  return {
    s,
    deviceKey: (d) => (String(d.manufacturer || '') + '|' + String(d.name || '')).toLowerCase(),
    getAssignments: () => ({ ...s.assignments }),
    setAssignment(key, id) { if (id) s.assignments[key] = id; else delete s.assignments[key]; },
    getPrefs: () => ({ ...s.prefs }),
    savePrefs(p) { Object.assign(s.prefs, p); },
    getJogTimingTrim: () => s.trim,
    listUserProfiles: async () => [],
    persistAllNow() { s.persisted++; },
  };
}

function catalogueFetch(profiles, extra = {}) {
  const answers = { '/api/controllers/profiles': { profiles: profiles.map((p) => ({ id: p.id, displayName: p.displayName })) }, '/api/controllers/directory': { items: [] }, ...extra };
  for (const p of profiles) answers['/api/controllers/profiles/' + p.id] = p;
  const calls = [];
  const fetch = async (url, init) => {
    calls.push([url, init && init.method]);
    const body = answers[url];
    if (typeof body === 'function') return body(init);
    return { ok: body !== undefined, status: body === undefined ? 404 : 200, json: async () => body || { error: 'Not found' } };
  };
  return { fetch, calls };
}

function sessionRig({ profiles = [], assignments, prefs, bind = false, extra } = {}) {
  const midi = fakeMidi();
  const store = memoryStore(assignments, prefs);
  const net = catalogueFetch(profiles, extra);
  const rig = controllerPath({ bind, files: SESSION_FILES, globals: { navigator: midi.navigator, isSecureContext: true, fetch: net.fetch, VantzControllerStore: store } });
  const S = rig.page.VantzControllerSession;
  const statuses = [];
  S.onChange((st) => statuses.push(plain(st)));
  return { ...rig, midi, store, net, S, statuses };
}
const settle = () => new Promise((r) => setImmediate(r));

test('matching scores: ties go to the user, seven rows never load by themselves, the virtual profile is for the virtual device only', (t) => {
  const { page } = controllerPath({ bind: false, files: SESSION_FILES });
  const D = page.VantzDeviceMatch;
  const device = { manufacturer: 'Acme', name: 'Mixer One', inputCount: 1 };
  const cases = [
    // profiles, expected {match id | null, needsChoice, needsConfirm, ambiguous}
    // The table's scores are whole steps: two equal names tie at 800, the
    // same decision as any two strong scores under 50 apart.
    ['two strong scores under 50 apart are ambiguous', [profile('a', { model: 'Mixer One' }), profile('b', { model: 'x', displayName: 'Mixer One' })], null, true, false, true],
    ['a single 800 with 8 rows is proposed for confirmation', [profile('a', { model: 'Mixer One' })], 'a', false, true, false],
    ['7 rows are never proposed', [profile('a', { model: 'Mixer One', mappings: rows(7) })], null, true, false, false],
    ['a draft is never proposed', [profile('a', { model: 'Mixer One', reviewStatus: 'draft' })], null, true, false, false],
    ['USB identity beats the name', [profile('a', { model: 'Mixer One' }), profile('u', { deviceMatch: { usbVid: '0x1234', usbPid: '0x0042' } })], 'u', false, true, false],
  ];
  for (const [name, list, want, choice, confirm, ambiguous] of cases) {
    const dev = name.startsWith('USB') ? { ...device, usbVid: 0x1234, usbPid: 0x42 } : device;
    const m = D.matchDevice(dev, list, {});
    assert.strictEqual(m.match ? D.idOf(m.match) : null, want, name);
    assert.deepStrictEqual([m.needsChoice, m.needsConfirm], [choice, confirm], name);
    assert.strictEqual(m.ambiguous, ambiguous, name);
    if (ambiguous) assert.deepStrictEqual(plain(m.candidates.map(D.idOf)), ['a', 'b'], name);
  }
  assert.strictEqual(D.scoreProfile(profile('b', { deviceMatch: { nameAliases: ['Mixer One X'] }, model: 'x' }), device).score, 600, 'an alias containing the name is an alias hit');
  // The assigned profile loads without asking again.
  assert.strictEqual(D.matchDevice(device, [profile('a', { model: 'Mixer One' })], { assignedProfileId: 'a' }).needsConfirm, false);
  const virtual = profile('vantz-virtual-2deck', { deviceMatch: { nameAliases: ['Vantz Virtual Controller'] } });
  assert.deepStrictEqual(plain(D.matchDevice({ manufacturer: 'Vantz Tolve', name: 'Vantz Virtual Controller' }, [virtual], {}).candidates.map(D.idOf)), ['vantz-virtual-2deck']);
  const onHardware = D.matchDevice(device, [virtual], { userSelectedProfileId: 'vantz-virtual-2deck', assignedProfileId: 'vantz-virtual-2deck' });
  assert.strictEqual(onHardware.match, null);
  assert.ok(!onHardware.scores.length, 'sticky preferences naming it are ignored on hardware');
  // The package matcher: an alias inside a Windows port wrapper is MEDIUM and loads when nothing ties.
  const pm = page.VantzControllerMatcher.createMatcher({ packages: [{ id: 'pioneer-ddj-flx4', identification: { names: { midiInput: 'Other Port' }, aliases: ['DDJ-FLX4'], usb: [] } }] });
  const hit = pm.match({ name: 'MIDIIN2 (DDJ-FLX4)', portId: 'p1' });
  assert.deepStrictEqual([hit.confidence, hit.autoSelect, hit.packageId], ['MEDIUM', true, 'pioneer-ddj-flx4']);
  t.diagnostic('checked ' + cases.length + ' profile sets');
});

test('start binds the deck actions and starts the manager once; a reviewed match waits for confirmation, then maps and is remembered', async () => {
  const rig = sessionRig({ profiles: [profile('acme-mixer', { model: 'Mixer One' })],
    extra: { '/api/controllers/validate': (init) => ({ ok: true, status: 200, json: async () => ({ profile: JSON.parse(init.body).profile }) }) } });
  rig.midi.plug('in-1', 'Mixer One', 'Acme');
  const manager = rig.page.VantzMidiManager;
  const realStart = manager.start;
  let starts = 0;
  manager.start = (o) => { starts++; assert.strictEqual(o.sysex, false); return realStart(o); };
  const first = rig.S.start(rig.studio, rig.engine);
  assert.strictEqual(rig.S.start(rig.studio, rig.engine), first, 'a second start is the same start');
  const st = plain(await first);
  assert.strictEqual(starts, 1, 'the manager starts once, without SysEx');
  assert.ok(rig.page.VantzDeckActions.isBound());
  assert.deepStrictEqual([st.code, st.needsConfirm, st.pendingProfileId, st.detail], ['connected', true, 'acme-mixer', 'Detected Mixer One — confirm to load mapping']);
  assert.strictEqual(rig.page.VantzMidiMapper.getProfile(), null, 'nothing runs before the user confirms');
  const ok = await rig.S.confirmPendingProfile();
  assert.ok(ok.ok, JSON.stringify(ok));
  const now = rig.S.getStatus();
  assert.deepStrictEqual([now.code, now.detail, rig.S.statusChipText(now)], ['mapped', 'acme-mixer confirmed · test Play, Cue, and a fader', 'Mixer One — Mapped']);
  assert.strictEqual(rig.store.s.assignments['acme|mixer one'], 'acme-mixer');
  assert.strictEqual(rig.store.s.prefs.hideFirstUsePrompt, true);
  assert.deepStrictEqual(plain(await rig.S.confirmPendingProfile()), { ok: false, error: 'No pending profile to confirm' });
  // Unplugging keeps the profile's name for display.
  rig.midi.unplug('in-1');
  await settle();
  const gone = rig.S.getStatus();
  assert.deepStrictEqual([gone.code, gone.label, gone.profileName, rig.S.getActiveDevice()], ['disconnected', 'Controller Disconnected', 'acme-mixer', null]);
});

test('a saved virtual assignment on hardware is cleared at connect; a known assignment maps at once; a tie asks the user', async () => {
  const virtual = profile('vantz-virtual-2deck');
  const cleared = sessionRig({ profiles: [virtual, profile('generic-midi-controller', { mappings: [] })], assignments: { 'acme|mixer one': 'vantz-virtual-2deck' } });
  cleared.midi.plug('in-1', 'Mixer One', 'Acme');
  const st = plain(await cleared.S.start(cleared.studio, cleared.engine));
  assert.strictEqual(cleared.store.s.assignments['acme|mixer one'], undefined);
  assert.deepStrictEqual([st.code, st.needsChoice, st.detail, st.candidates.map((c) => c.id)], ['connected', true, 'Choose how to map this controller', ['generic-midi-controller']]);

  const known = sessionRig({ profiles: [profile('acme-mixer', { mappings: rows(3) })], assignments: { 'acme|mixer one': 'acme-mixer' } });
  known.midi.plug('in-1', 'Mixer One', 'Acme');
  const mapped = plain(await known.S.start(known.studio, known.engine));
  assert.deepStrictEqual([mapped.code, mapped.detail], ['partial', 'acme-mixer · 3 mappings']);

  const tie = sessionRig({ profiles: [profile('a', { model: 'Mixer One' }), profile('b', { model: 'x', displayName: 'Mixer One' })],
    extra: { '/api/controllers/validate': () => { throw new Error('offline'); } } });
  tie.midi.plug('in-1', 'Mixer One', 'Acme');
  const asked = plain(await tie.S.start(tie.studio, tie.engine));
  assert.deepStrictEqual([asked.needsChoice, asked.candidates.map((c) => c.id)], [true, ['a', 'b']]);
  assert.deepStrictEqual(plain(await tie.S.chooseProfile('nope')), { ok: false, error: 'Profile not found' });
  const chosen = await tie.S.chooseProfile('b');
  assert.deepStrictEqual([chosen.ok, chosen.warning, tie.S.getStatus().profileId], [true, 'Validated locally (API unreachable)', 'b']);
  const forgot = plain(tie.S.forgetDevice());
  assert.deepStrictEqual([forgot.clearedKey, tie.store.s.assignments['acme|mixer one'], tie.S.getStatus().code], ['acme|mixer one', undefined, 'disconnected']);
});

test('the DDJ-SB3 platter rows are repaired without overwriting a user\'s note 23', async () => {
  const platter = (ch) => [
    { id: 'j' + ch, action: 'deck.jog', type: 'cc', channel: ch, number: 34, deck: ch + 1, jogRole: 'platterVinyl', relative: true, ticksPerRevolution: 2048 },
    { id: 'b' + ch, action: 'deck.jog', type: 'cc', channel: ch, number: 35, deck: ch + 1, jogRole: 'platterNonVinyl', relative: true, ticksPerRevolution: 2048 },
    { id: 't' + ch, action: 'deck.scratch', type: 'note', channel: ch, number: 54, deck: ch + 1, jogRole: 'platterTouch' },
  ];
  const mine = { id: 'mine', action: 'deck.cue', type: 'note', channel: 1, number: 23, deck: 2 };
  const sb3 = profile('pioneer-ddj-sb3', { mappings: platter(0).concat(platter(1), [mine]) });
  const rig = sessionRig({ profiles: [sb3], assignments: { 'pioneer dj|ddj-sb3': 'pioneer-ddj-sb3' } });
  rig.midi.plug('in-1', 'DDJ-SB3', 'Pioneer DJ');
  await rig.S.start(rig.studio, rig.engine);
  const got = plain(rig.page.VantzMidiMapper.getProfile().mappings);
  const byId = (id) => got.find((r) => r.id === id);
  assert.deepStrictEqual([byId('j0').relativeEncoding, byId('j0').ticksPerRevolution, byId('j0').calibrationStatus], ['offset64', 720, 'calibrated']);
  assert.strictEqual(byId('b1').ticksPerRevolution, undefined, 'the non-vinyl wheel bends, never positions');
  assert.deepStrictEqual(byId('d1-vinyl-mode'), { id: 'd1-vinyl-mode', action: 'deck.vinyl_toggle', type: 'note', channel: 0, number: 23, deck: 1, control: 'button' });
  assert.strictEqual(byId('d2-vinyl-mode'), undefined);
  assert.deepStrictEqual(byId('mine'), mine);
  // A DDJ-SB3 stuck on a profile without the platter rows gets the official one.
  const stuck = sessionRig({ profiles: [sb3, profile('old-sb3', { mappings: rows(9) })], assignments: { 'pioneer dj|ddj-sb3': 'old-sb3' } });
  stuck.midi.plug('in-1', 'DDJ-SB3', 'Pioneer DJ');
  assert.strictEqual((await stuck.S.start(stuck.studio, stuck.engine)).profileId, 'pioneer-ddj-sb3');
});

test('chip texts per status code, and the virtual controller never touches the hardware assignment', async () => {
  const rig = sessionRig();
  const S = rig.S;
  const cases = [
    ['none', null, 'No Controller'], ['permission', 'DDJ-400', 'Permission Required'], ['error', 'DDJ-400', 'MIDI Error'],
    ['mapped', 'DDJ-400', 'DDJ-400 — Mapped'], ['partial', 'DDJ-400', 'DDJ-400 — Partially Mapped'], ['connected', 'DDJ-400', 'DDJ-400 — Connected'],
    ['unsupported', 'DDJ-400', 'DDJ-400 — Unsupported'], ['disconnected', 'DDJ-400', 'DDJ-400 — Disconnected'], ['mapped', null, 'Controller Mapped'],
  ];
  for (const [code, deviceName, text] of cases) assert.strictEqual(S.statusChipText({ code, label: S.UI_STATUS[code], deviceName }), text, code);
  const st = plain(await S.start(rig.studio, rig.engine));
  assert.deepStrictEqual([st.code, st.detail], ['none', 'Connect a MIDI controller, or open Virtual Controller Test']);
  assert.ok(S.activateVirtualProfile().ok);
  const v = S.getStatus();
  assert.deepStrictEqual([v.code, v.deviceName, v.detail], ['mapped', 'Virtual 2-Deck', 'Virtual simulator active — software only (does not change your hardware mapping)']);
  assert.deepStrictEqual(plain(rig.store.s.assignments), {});
  assert.strictEqual(rig.page.VantzMidiMapper.getProfile().profileId, 'vantz-virtual-2deck');
});

test('remote validation and support requests report the service\'s error', async () => {
  const refuse = (error, status) => () => ({ ok: false, status, json: async () => (error ? { error } : {}) });
  const rig = sessionRig({ extra: { '/api/controllers/validate': refuse('mapping 3 has no action', 422), '/api/controllers/support-request': refuse(null, 500) } });
  assert.deepStrictEqual(plain(await rig.S.validateProfileRemote({ id: 'x', mappings: [] })), { ok: false, error: 'mapping 3 has no action' });
  assert.deepStrictEqual(plain(await rig.S.submitSupportRequest({ model: 'X' })), { ok: false, error: 'Support request failed' });
  const offline = sessionRig({ extra: { '/api/controllers/validate': () => { throw new Error('offline'); } } });
  assert.deepStrictEqual(plain(await offline.S.validateProfileRemote({ name: 'no id' })), { ok: false, error: 'Invalid profile' });
});
