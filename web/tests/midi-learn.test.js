'use strict';
// MIDI learn and the mapping workflows over the fixture package: what a
// capture binds, jog safety, the overlay a draft writes, and the actions a
// control kind may run.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { loadPageScripts } = require('./support/page-script');

const plain = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
const PKG = JSON.parse(fs.readFileSync(path.join(__dirname, 'fixtures', 'controller-package.json'), 'utf8'));

function setup(extra = {}) {
  const page = loadPageScripts(['online/js/controllers/deck-action-api.js', 'online/js/controllers/midi-mapper.js',
    'online/js/controller-tools/mapping-workflows.js', 'online/js/controllers/midi-learn.js'], extra);
  return { page, learn: page.VantzMidiLearn, mapper: page.VantzMidiMapper, wf: page.VantzMappingWorkflows };
}
// Resolves with what learning reported: a capture or a jog hand-over.
function learnOnce(t, target, messages, portName) {
  return new Promise((resolve) => {
    const jogs = [];
    t.learn.setJogHandler((info) => jogs.push(info));
    t.learn.start(target, (row, msg, info) => resolve({ row, msg, info, jogs }));
    for (const data of messages) t.mapper.handleMessage({ data, portName, source: 'midi' });
  });
}

test('an absolute fader binds the MSB of a high-resolution pair; a lone CC 0x3F elsewhere stays', async () => {
  const crossfader = { action: 'mixer.crossfader', label: 'Crossfader', control: 'fader' };
  for (const [port, msgs, want] of [
    ['DDJ-400', [[0xb6, 0x1f, 10], [0xb6, 0x3f, 40], [0xb6, 0x1f, 11], [0xb6, 0x3f, 2]], 0x1f],
    ['DDJ-400', [[0xb6, 0x3f, 40], [0xb6, 0x1f, 10]], 0x1f],
    ['DJControl Inpulse 500', [[0xb0, 0x3f, 20], [0xb0, 0x3f, 24]], 0x3f],
  ]) {
    const t = setup();
    const got = await learnOnce(t, crossfader, msgs, port);
    assert.deepStrictEqual([got.row.type, got.row.number, got.row.control, got.row.action], ['cc', want, 'fader', 'mixer.crossfader'], port);
    assert.strictEqual(t.learn.hasLearnedChanges(), true);
    assert.strictEqual(t.learn.isActive(), false);
    assert.strictEqual(t.learn.getLearnedMappings().length, 1);
  }
});

test('a turning jog while learning Play hands over to jog setup and binds nothing', async () => {
  const t = setup();
  const got = await learnOnce(t, { action: 'deck.play_toggle', label: 'Play', deck: 1 }, [65, 65, 65, 63].map((v) => [0xb0, 0x21, v]), 'Any');
  assert.strictEqual(got.row, null);
  assert.deepStrictEqual(plain([got.info.jogLike, got.info.reason, got.info.channel, got.info.number, got.info.deck]), [true, 'relative-stream', 0, 0x21, 1]);
  assert.strictEqual(got.jogs.length, 1);
  assert.deepStrictEqual(plain(t.learn.getLearnedMappings()), []);
  // A knob sweeping through the same range never repeats and is no jog.
  assert.strictEqual(t.wf.detectJogLike([60, 61, 62, 63, 65, 66].map((value) => ({ type: 'cc', channel: 0, number: 7, value }))).jogLike, false);
  assert.strictEqual(t.wf.detectJogLike([{ type: 'note', channel: 2, number: 54, value: 127 }, ...[1, 1, 2].map((value) => ({ type: 'cc', channel: 2, number: 33, value }))]).reason, 'touch-rotate');
});

test('a note learned as Play replaces the earlier row of that action and asks before taking another action\'s control', async () => {
  const asked = [];
  const t = setup({ confirm: (q) => { asked.push(q); return true; } });
  t.learn.setBaseMappings([{ id: 'base-cue', action: 'deck.cue', type: 'note', channel: 0, number: 12, deck: 1 }]);
  assert.strictEqual(t.learn.hasLearnedChanges(), false);
  await learnOnce(t, { action: 'deck.play_toggle', deck: 1 }, [[0x90, 11, 127]], 'x');
  const got = await learnOnce(t, { action: 'deck.play_toggle', deck: 1 }, [[0x80, 11, 0], [0x90, 12, 0], [0x90, 12, 100]], 'x');
  assert.deepStrictEqual([got.row.number, got.row.control, !!got.info.conflict], [12, 'button', true]);
  assert.deepStrictEqual(asked, ['This control is already mapped to “Cue”. Replace that mapping?']);
  assert.deepStrictEqual(plain(t.learn.getLearnedMappings().map((r) => [r.action, r.number])), [['deck.play_toggle', 12]]);
  const profile = t.learn.buildProfile({ profileId: 'my pad/1' });
  assert.deepStrictEqual([profile.profileId, profile.listTier, profile.mappings.length], ['my-pad-1', 'midi_learn', 1]);
  t.learn.clearLearned();
  assert.deepStrictEqual([t.learn.getLearnedMappings().length, t.learn.hasLearnedChanges()], [0, false]);
});

test('learning on a package fills the draft, never the definition', async () => {
  const t = setup();
  const before = JSON.stringify(PKG.definition);
  t.learn.setPackageContext({ packageId: PKG.package.id, definition: PKG.definition, mapping: PKG.mapping });
  const unknown = await learnOnce(t, { action: 'deck.cue', label: 'Cue', deck: 2 }, [[0x90, 60, 127]], 'x');
  assert.strictEqual(unknown.info.control, 'USER_NOTE_1_60');
  const known = await learnOnce(t, { action: 'deck.sync_toggle', deck: 2 }, [[0x91, 11, 127]], 'x');
  assert.strictEqual(known.info.control, 'DECK2_PLAY');
  const jog = await learnOnce(t, { action: 'deck.jog', deck: 1 }, [[0xb0, 90, 65]], 'x');
  assert.match(jog.info.error, /Set up the jog wheel instead/);
  assert.strictEqual(JSON.stringify(PKG.definition), before);
  const overlay = plain(t.learn.getPackageOverlay({ label: 'Mine' }));
  assert.deepStrictEqual(overlay.controls.USER_NOTE_1_60.input, { type: 'note', channel: 0, number: 60 });
  assert.deepStrictEqual(overlay.controls.USER_NOTE_1_60.kind, 'button');
  assert.deepStrictEqual(overlay.add.map((e) => [e.control, e.action, e.params.deck]).sort(), [['DECK2_PLAY', 'deck.sync_toggle', 2], ['USER_NOTE_1_60', 'deck.cue', 2]]);
  assert.deepStrictEqual(overlay.remove, []);
  assert.deepStrictEqual(plain(t.learn.getPackageLearned().map((e) => e.control)), ['USER_NOTE_1_60', 'DECK2_PLAY']);
});

test('draft edits: the overlay a removal writes, the actions a control may run, jog controls kept', () => {
  const { wf } = setup();
  const draft = wf.createDraft({ packageId: PKG.package.id, definition: PKG.definition, mapping: PKG.mapping });
  assert.strictEqual(draft.isDirty(), false);
  assert.deepStrictEqual(plain(draft.clear('d1-sync')), { ok: true });
  const o = plain(draft.toOverlay({ label: 'x' }));
  assert.deepStrictEqual([o.add, o.remove, o.kind, o.basedOn], [[], ['d1-sync'], 'personal', { packageId: PKG.package.id, mappingVersion: '1.2.0' }]);
  assert.strictEqual(draft.isDirty(), true);

  assert.deepStrictEqual(plain(draft.assign('DECK1_CUE', { action: 'mixer.crossfader' })), { ok: false, error: '“Crossfader” can\'t run on this button.' });
  const loop = draft.assign('DECK1_CUE', { action: 'deck.loop_size', params: { deck: 1, delta: -1, bogus: 3 } });
  assert.deepStrictEqual(plain(loop.entry), { id: 'd1-cue', control: 'DECK1_CUE', action: 'deck.loop_size', params: { deck: 1, delta: -1 } });
  assert.match(draft.assign('DECK1_JOG', { action: 'deck.jog' }).error, /Use Calibrate Jog/);
  assert.match(draft.assign('NOPE', { action: 'deck.play' }).error, /^Unknown control NOPE$/);
  assert.deepStrictEqual(plain(draft.addConditional('DECK1_PAD_1', null, { action: 'pad.hotcue' })), { ok: false, error: 'Choose a pad mode' });

  const ids = (c, opts) => plain(wf.allowedActionsForControl(c, opts).map((a) => a.id));
  assert.ok(ids({ kind: 'fader' }).includes('mixer.crossfader'));
  assert.ok(!ids({ kind: 'fader' }).includes('deck.jog'));
  assert.deepStrictEqual(ids({ kind: 'jog' }), ['deck.jog']);
  assert.deepStrictEqual(ids({ kind: 'button', jogRole: 'platterTouch' }), ['deck.scratch']);
  assert.ok(ids({ kind: 'encoder' }).includes('library.scroll'));
  assert.ok(!ids({ kind: 'button' }).includes('deck.motor_state'));
  assert.ok(!ids({ kind: 'knob' }, { audio: { hardwareControls: ['master volume'] } }).includes('mixer.master_volume'));
  assert.ok(ids({ kind: 'knob' }, { audio: { hardwareControls: ['master volume'] } }).includes('mixer.headphone_volume'));
});

test('the learn draft is saved only for real learn work, and its rows become the new base', async () => {
  const { memoryStorage } = require('./support/page-script');
  const localStorage = memoryStorage({});
  const device = { manufacturer: 'Acme', name: 'Knobs 8 MIDI 1' };
  const t = setup({ localStorage, VantzControllerSession: { getActiveDevice: () => device } });
  require('node:vm').runInContext(fs.readFileSync(path.join(__dirname, '..', 'online/js/controllers/controller-store.js'), 'utf8'), t.page);
  const store = t.page.VantzControllerStore;
  t.learn.setBaseMappings([{ id: 'factory', action: 'deck.play', type: 'note', channel: 0, number: 1, deck: 1 }]);
  assert.strictEqual(store.persistLearnDraftNow(), null, 'an unchanged base is never saved as a learned copy');
  await learnOnce(t, { action: 'deck.cue', deck: 1 }, [[0x90, 5, 127]], device.name);
  const saved = await store.persistLearnDraftNow();
  assert.deepStrictEqual([saved.profileId, saved.displayName, saved.model, saved.mappings.length], ['user-draft-local-acme-knobs-8-midi-1', 'Knobs 8 MIDI 1 (Learned)', 'Knobs 8 MIDI 1', 2]);
  assert.strictEqual(t.learn.hasLearnedChanges(), false);
  assert.strictEqual(store.getAssignments()['acme|knobs 8 midi 1'], saved.profileId);
  assert.strictEqual(store.getPrefs().learnDraftProfileId, saved.profileId);
  assert.strictEqual(store.snapshot().learnMappingCount, 2);

  // A control learned while a save runs (the panel runs learned rows at
  // once) keeps running, and stays learned work for the next save.
  await learnOnce(t, { action: 'deck.play', deck: 1 }, [[0x90, 6, 127]], device.name);
  const running = store.persistLearnDraftNow();
  // A jog binds on its first message, before the save's answer comes back.
  const jog = learnOnce(t, { action: 'deck.jog', deck: 1 }, [[0xb0, 33, 65]], device.name);
  t.mapper.setProfile(t.learn.buildProfile({ profileId: 'user-learn-draft' }));
  await Promise.all([running, jog]);
  const jogRuns = () => t.mapper.getProfile().mappings.some((r) => r.action === 'deck.jog' && r.number === 33);
  assert.ok(jogRuns(), 'the older save does not replace the running rows');
  assert.strictEqual(t.learn.hasLearnedChanges(), true);
  const next = await store.persistLearnDraftNow();
  assert.deepStrictEqual([t.mapper.getProfile().profileId, jogRuns(), t.learn.hasLearnedChanges()], [next.profileId, true, false]);
});

test('a personal draft for an unknown controller: one control per message, jogs left to calibration', () => {
  const { wf } = setup();
  const rows = [
    { id: 'a', action: 'deck.play_toggle', type: 'note', channel: 0, number: 11, deck: 1, control: 'button' },
    { id: 'b', action: 'deck.cue', type: 'note', channel: 0, number: 11, deck: 1, control: 'button' },
    { id: 'c', action: 'mixer.crossfader', type: 'cc', channel: 6, number: 31, deck: null, control: 'fader' },
    { id: 'd', action: 'deck.jog', type: 'cc', channel: 2, number: 33, deck: 3, control: 'jog', relativeEncoding: 'offset64' },
    { id: 'd-twin', twin: true, action: 'deck.jog', type: 'cc', channel: 2, number: 34, deck: 3, control: 'jog' },
    { id: 'e', action: 'sampler.trigger', type: 'note', channel: 9, number: 1, padIndex: 4, control: 'pad' },
  ];
  const d = plain(wf.buildUserDraft({ device: { manufacturer: 'Acme', name: 'Knobs 8 MIDI 1' }, rows }));
  assert.strictEqual(d.packageId, 'user-draft:acme-knobs-8-midi-1');
  assert.deepStrictEqual(Object.keys(d.definition.controls), ['DECK1_PLAY_TOGGLE', 'MIXER_CROSSFADER', 'DECK3_JOG', 'SAMPLER_TRIGGER_4']);
  assert.deepStrictEqual(d.definition.controls.DECK3_JOG, { kind: 'jog', input: { type: 'cc', channel: 2, number: 33 }, label: 'Jog Wheel', deck: 3, relative: true, requiresCalibration: true, encoding: 'offset64' });
  assert.deepStrictEqual(d.definition.controls.MIXER_CROSSFADER.range, { min: 0, max: 127 });
  assert.deepStrictEqual(d.overlay.add.map((e) => [e.id, e.control]), [['u-1', 'DECK1_PLAY_TOGGLE'], ['u-2', 'DECK1_PLAY_TOGGLE'], ['u-3', 'MIXER_CROSSFADER'], ['u-4', 'DECK3_JOG'], ['u-5', 'SAMPLER_TRIGGER_4']]);
  assert.deepStrictEqual([d.definition.decks, d.definition.verification.status], [3, 'user_draft']);
  assert.strictEqual(wf.deviceKeyFor({ manufacturer: 'Pioneer DJ', name: 'Pioneer DJ DDJ-400' }), 'pioneer-dj-ddj-400');
  assert.strictEqual(wf.deviceKeyFor({}), 'controller');
});

test('labels, the platform the desktop reports, and outside text escaped', () => {
  const { wf } = setup();
  assert.deepStrictEqual([wf.controlLabel('DECK2_PFL_BUTTON'), wf.controlLabel('MIXER_EQ_HI'), wf.controlLabel('X', { label: 'Play' }, 'Shift')],
    ['Deck 2 PFL Button', 'Mixer EQ Hi', 'Play · Shift']);
  assert.strictEqual(wf.describeEntry({ action: 'pad.trigger', params: { deck: 1, padIndex: 3, padMode: 'roll' }, when: { shift: true } }), 'Performance Pad · Deck 1 · Pad 3 · roll (when shift true)');
  assert.strictEqual(wf.detectPlatform(), 'web');
  assert.strictEqual(setup({ VantzDesktopApp: { platform: 'linux', version: '1.4.0' } }).wf.detectPlatform(), 'linux');
  assert.strictEqual(setup({ VantzDesktopApp: { platform: 'linux', version: '1.4.0' } }).wf.appVersion(), '1.4.0');
  assert.strictEqual(wf.escapeHtml('<img src=x onerror="a(\'1\')">&'), '&lt;img src=x onerror=&quot;a(&#39;1&#39;)&quot;&gt;&amp;');
});
