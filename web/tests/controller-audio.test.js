'use strict';
// The controller sound card in Node: same-model matching of controller and
// output names, choosing master and headphone outputs, the router's asking,
// switching, undo and unplug over a fake adapter, and the audio setup's
// plans for the browser and the desktop.
const test = require('node:test');
const assert = require('node:assert');
const { loadPageScripts, memoryStorage } = require('./support/page-script');

const page = loadPageScripts(['online/js/controllers/controller-audio.js', 'online/js/controller-tools/audio-setup.js']);
const CA = page.VantzControllerAudio;
const AS = page.VantzAudioSetup;
const plain = (v) => JSON.parse(JSON.stringify(v));

test('an output belongs to a controller only when the model number agrees', () => {
  const rows = [
    ['DJControl Inpulse T7', 'Speakers (DJControl Inpulse T7)', true],
    ['DJControl Inpulse T7', 'Speakers (DJControl Inpulse 500)', false],
    ['DJControl Inpulse 500', 'Speakers (DJControl Inpulse 500)', true],
    ['DJControl Inpulse 500', 'Speakers (DJControl Inpulse 300)', false],
    ['DDJ-400', 'Master (DDJ-400)', true],
    ['DDJ-400', 'Master (DDJ-FLX4)', false],
    ['Reloop Beatmix 2', 'Reloop Beatmix 2 Audio', true],
    ['Reloop Beatmix 2', 'Reloop Beatmix 4 Audio', false],
    ['DDJ-400 MIDI 1', 'Master (DDJ-400)', true],
    ['2- DDJ-400', 'Speakers (2- DDJ-400)', true],
    ['Hercules DJ', 'Speakers (Hercules DJ)', false],
    ['Pioneer DDJ', 'Pioneer DDJ-400 Speakers', false],
    ['Numark 4', 'Speakers (Numark Mixtrack 4)', false],
  ];
  for (const [name, label, want] of rows) assert.strictEqual(CA.sameModel(name, label), want, `${name} / ${label}`);
  assert.deepStrictEqual(plain(CA.modelTokens('DDJ-400 MIDI 1')), ['ddj', '400']);
  assert.deepStrictEqual(plain(CA.modelTokens('Hercules DJ')), []);
  assert.strictEqual(CA.matchOutputs('Hercules DJ', [{ id: 'a', label: 'Speakers (Hercules DJ)', kind: 'web', channels: null }]), null);
});

test('the master and headphone outputs of a controller', () => {
  const four = CA.matchOutputs('DDJ-FLX4', [
    { id: 'pc', label: 'Speakers (Realtek High Definition Audio)', channels: 2 },
    { id: 'flx', label: 'DDJ-FLX4', channels: 4 }]);
  assert.deepStrictEqual([four.master.id, four.cue.id, plain(four.cueChannels)], ['flx', 'flx', [2, 3]]);
  const pair = CA.matchOutputs('DDJ-FLX4', [
    { id: 'hp', label: 'Headphones (DDJ-FLX4)', channels: 2 }, { id: 'm', label: 'Master (DDJ-FLX4)', channels: 2 }]);
  assert.deepStrictEqual([pair.master.id, pair.cue.id, plain(pair.cueChannels)], ['m', 'hp', [0, 1]]);
  const asio = CA.matchOutputs('DDJ-FLX4', [
    { id: 'm', label: 'Master (DDJ-FLX4)', channels: 2 }, { id: 'hp', label: 'Headphones (DDJ-FLX4)', channels: 2 },
    { id: 'asio:x', label: 'Pioneer DDJ-FLX4 ASIO', kind: 'asio', channels: null }]);
  assert.deepStrictEqual([asio.master.id, asio.cue], ['asio:x', null], 'the ASIO driver carries every output');
  assert.strictEqual(CA.matchOutputs('DDJ-FLX4', [{ id: 'two', label: 'DDJ-FLX4', channels: 2 }]).cue, null);
});

// A router over a fake adapter and MIDI manager; notices are collected.
function rig() {
  const outputs = [{ id: 'pc', label: 'Speakers (Realtek)', kind: 'device', channels: 2 }, { id: 'flx', label: 'DDJ-FLX4', kind: 'device', channels: 4 }];
  const env = {
    inputs: [{ name: 'DDJ-FLX4', state: 'connected' }],
    setting: 'pc', playing: false, notices: [], calls: [],
  };
  const adapter = {
    canChoose: () => true,
    outputs: async () => outputs,
    current: () => ({ device: env.setting }),
    isRouted: (m) => env.setting === m.master.id,
    apply: async (m) => { env.calls.push('apply'); env.setting = m.master.id; return { cue: m.cue, cueChannels: m.cueChannels, note: '' }; },
    restore: async (prev) => { env.calls.push('restore'); env.setting = prev ? prev.device : 'default'; },
  };
  const storage = memoryStorage();
  const make = () => CA.createRouter({ adapter, storage, midi: { getDevices: () => ({ inputs: env.inputs }) },
    busy: () => env.playing, notify: (n) => env.notices.push(n), askMicrophone: async () => {} });
  return { env, storage, make, last: () => env.notices[env.notices.length - 1] };
}

test('the router switches when idle, asks while a deck plays, and undo makes it ask next time', async () => {
  const r = rig();
  const router = r.make();
  await router.evaluate();
  assert.strictEqual(r.env.setting, 'flx');
  assert.strictEqual(r.last().title, 'Controller sound card found');
  assert.strictEqual(r.last().text, 'Sound now plays through DDJ-FLX4: master on its outputs 1-2, headphones on outputs 3-4.');
  await r.last().buttons.find((b) => b.label === 'Undo').run();
  assert.strictEqual(r.env.setting, 'pc', 'the previous output is back');
  assert.match(r.last().text, /DDJ-FLX4 will ask before switching next time\./);

  // Unplug and plug in again, in a new session: asked, not switched.
  r.env.inputs = [];
  const next = r.make();
  await next.evaluate();
  r.env.inputs = [{ name: 'DDJ-FLX4', state: 'connected' }];
  await next.evaluate();
  assert.strictEqual(r.env.setting, 'pc');
  assert.strictEqual(r.last().text, 'DDJ-FLX4 has its own sound card. Play through it?');
  await r.last().buttons[0].run();
  assert.strictEqual(r.env.setting, 'flx');
  assert.strictEqual(r.last().title, 'Controller sound');
  assert.deepStrictEqual(plain(JSON.parse(r.storage.getItem('vantz.controllerAudio.v1')).declined), {}, 'choosing it forgets the decline');

  // Unplugged while routed: the sound goes back.
  r.env.inputs = [{ name: 'DDJ-FLX4', state: 'disconnected' }];
  await next.evaluate();
  assert.strictEqual(r.env.setting, 'pc');
  assert.strictEqual(r.last().text, "DDJ-FLX4 was unplugged: sound is back on your computer's output.");
});

test('with a deck playing a new controller is asked about, and playing through it waits for the set to stop', async () => {
  const r = rig();
  r.env.playing = true;
  await r.make().evaluate();
  assert.strictEqual(r.env.setting, 'pc');
  assert.match(r.last().text, /Play through it\? \(The output doesn't change while you play/);
  const ask = r.last();
  await ask.buttons[0].run();
  assert.strictEqual(r.env.setting, 'pc');
  assert.strictEqual(r.last().text, 'Stop the decks and the recording first: the output never changes during a set.');
  assert.deepStrictEqual(r.env.calls, []);
});

test('a device change during an evaluation is evaluated after it', async () => {
  const r = rig();
  const router = r.make();
  r.env.inputs = [];
  const first = router.evaluate();
  r.env.inputs = [{ name: 'DDJ-FLX4', state: 'connected' }];
  await Promise.all([first, router.evaluate()]);
  assert.strictEqual(r.env.setting, 'flx');
});

test('hidden output names are explained once; a failed switch says why', async () => {
  const r = rig();
  const router = CA.createRouter({
    adapter: { canChoose: () => true, outputs: async () => [{ id: 'x', label: '' }], current: () => ({}), isRouted: () => false },
    storage: r.storage, midi: { getDevices: () => ({ inputs: r.env.inputs }) }, busy: () => false, notify: (n) => r.env.notices.push(n),
  });
  await router.evaluate();
  await router.evaluate();
  assert.strictEqual(r.env.notices.length, 1);
  assert.match(r.env.notices[0].text, /^If DDJ-FLX4 has its own sound card/);
  assert.deepStrictEqual(plain(r.env.notices[0].buttons.map((b) => b.label)), ['Find its sound card', 'Not now']);

  const failing = CA.createRouter({
    adapter: { canChoose: () => true, outputs: async () => [{ id: 'flx', label: 'DDJ-FLX4', channels: 2 }], current: () => ({}), isRouted: () => false,
      apply: async () => { throw new Error('device busy'); } },
    storage: memoryStorage(), midi: { getDevices: () => ({ inputs: r.env.inputs }) }, busy: () => false, notify: (n) => r.env.notices.push(n),
  });
  await failing.evaluate();
  assert.strictEqual(r.env.notices[1].text, "Couldn't play through DDJ-FLX4: device busy. Choose it in the audio settings.");
});

const profile = (outputs, more = {}) => ({ audioSchemaVersion: 1, outputs, ...more });

test('in the browser, master 1-2 with headphones 3-4 enables the master only and says the desktop routes the rest', () => {
  const audio = profile({ master: [1, 2], headphones: [3, 4] }, { device: { names: ['DDJ-FLX4'] }, hardwareControlled: ['Headphones level'] });
  const view = AS.describeAudioSetup(audio, { platform: 'web', name: 'Pioneer DDJ-FLX4' });
  assert.strictEqual(view.recommended, true);
  assert.deepStrictEqual(plain(view.lines), [
    'Recommended for Pioneer DDJ-FLX4:',
    'Master (speakers) → controller outputs 1-2',
    'Headphones (cue) → controller outputs 3-4',
    'Set on the controller itself: Headphones level.',
    AS.WEB_ROUTING_MESSAGE,
    "Your controller's headphone section is fine — a web browser just can't reach outputs 3-4 of a sound card. The master (outputs 1-2) can still be set here.",
  ]);
  const plan = AS.planAudioSetup({ audio, platform: 'web', hasAudio: true, canChooseOutput: true, sameModel: CA.sameModel,
    outputs: [{ id: 'pc', label: 'Speakers (Realtek)' }, { id: 'flx', label: 'DDJ-FLX4' }] });
  assert.deepStrictEqual([plan.ok, plan.sinkId, plan.changes], [true, 'flx', undefined]);
  assert.strictEqual(plan.text, `Master now plays through DDJ-FLX4 (outputs 1-2). ${AS.WEB_ROUTING_MESSAGE}`);
  assert.strictEqual(AS.describeAudioSetup(profile({ master: [3, 4] }), { platform: 'web' }).recommended, false);
  assert.deepStrictEqual(plain(AS.describeAudioSetup(profile({ master: [0, 1] }), {}).lines), [AS.NO_PROFILE_MESSAGE, 'Choose your sound output in Settings → Audio.']);
});

test('the desktop plan routes each documented pair that fits the device, and refuses what it cannot tell apart', () => {
  const audio = profile({ master: [1, 2], headphones: [3, 4] }, { device: { names: ['DDJ-FLX4'] } });
  const desk = (outputs, more = {}) => AS.planAudioSetup({ audio, platform: 'desktop', outputs, canSetChannels: true, sameModel: CA.sameModel, ...more });
  const four = desk([{ id: 'hw:2', label: 'DDJ-FLX4', kind: 'device', channels: 4 }]);
  assert.deepStrictEqual(plain(four.changes), { master: { device: 'hw:2', channels: [0, 1], name: 'DDJ-FLX4' }, nativeDecks: true,
    cue: { device: 'hw:2', channels: [2, 3], name: 'DDJ-FLX4' } });
  assert.strictEqual(four.text, "Done: master → DDJ-FLX4 outputs 1-2, headphones → outputs 3-4. The decks play through Vantz Tolve's native audio engine.");
  const two = desk([{ id: 'hw:2', label: 'DDJ-FLX4', channels: 2 }]);
  assert.deepStrictEqual(Object.keys(two.changes), ['master', 'nativeDecks']);
  assert.match(two.text, /DDJ-FLX4 reports 2 output channel\(s\), so headphones on outputs 3-4 couldn't be set\./);
  // The ASIO driver scores lower than the plain output when both fit.
  assert.strictEqual(desk([{ id: 'asio:p', label: 'DDJ-FLX4 ASIO', kind: 'asio', channels: 4 }, { id: 'hw:2', label: 'DDJ-FLX4', channels: 4 }]).device.id, 'hw:2');
  assert.match(desk([{ id: 'a', label: 'DDJ-FLX4 A', channels: 4 }, { id: 'b', label: 'DDJ-FLX4 B', channels: 4 }]).text, /^More than one sound output looks like this controller \(DDJ-FLX4 A, DDJ-FLX4 B\)/);
  assert.match(desk([]).text, /^Vantz Tolve Desktop can't see the DDJ-FLX4 sound output\. Plug in/);
  assert.match(desk([{ id: 'hw:2', label: 'DDJ-FLX4', channels: 4 }], { canSetChannels: false }).text, /^Output channel selection isn't supported/);
  const byName = AS.planAudioSetup({ audio: profile({ master: [1, 2] }), platform: 'desktop', canSetChannels: true, sameModel: CA.sameModel,
    controllerNames: AS.controllerNamesOf({ manufacturer: 'Pioneer', model: 'DDJ-FLX4', displayName: 'Pioneer DDJ-FLX4' }),
    outputs: [{ id: 'hw:2', label: 'Master (DDJ-FLX4)', channels: 2 }] });
  assert.match(byName.text, /Matched the sound output “Master \(DDJ-FLX4\)” by the controller's name/);
});
