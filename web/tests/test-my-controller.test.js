'use strict';
// Test My Controller's checklist in Node, over small definitions: blocks per
// hardware layer with their instructions and mode buttons, plain words,
// unsupported controls, the performance plan (gestures, scratch keys, motors,
// loading, headphones, the controller's sound card and its level knobs), the
// requirement spec, and no message jargon in any guided text.
const test = require('node:test');
const assert = require('node:assert');
const { loadPageScripts } = require('./support/page-script');
const { plain } = require('./support/controller-path');

const FILES = ['online/js/controller-tools/test-my-controller.js', 'online/js/controller-tools/audio-setup.js'];
const page = loadPageScripts(FILES);
const T = page.VantzTestMyController;

const note = (channel, number) => ({ type: 'note', channel, number });
const cc = (channel, number) => ({ type: 'cc', channel, number });
const ctl = (kind, input, more = {}) => ({ kind, input, ...more });
const build = (controls, extras = {}, more = {}) => plain(T.buildChecklist({ id: extras.packageId || 'maker-model', controls, ...more },
  { env: { desktop: false }, ...extras }));
const ids = (steps) => steps.map((s) => s.id);
const step = (steps, id) => steps.find((s) => s.id === id);

// A DDJ-SB3-like two-deck controller: platters with touch, pads with modes, a
// mixer with hardware-set levels, and its sound card.
function sb3() {
  const controls = {
    DECK1_PLAY: ctl('button', note(0, 11)),
    DECK2_PLAY: ctl('button', note(1, 11)),
    DECK1_TEMPO: ctl('fader', cc(0, 0), { bits: 14, lsb: cc(0, 32), tempo: { bits: 14, lowEnd: 'minus', center: 8192, status: 'source_confirmed' } }),
    DECK1_JOG: ctl('jog', cc(0, 34), { jogRole: 'platterVinyl', encoding: 'twos' }),
    DECK1_JOG_TOUCH: ctl('touch', note(0, 54)),
    DECK2_JOG: ctl('jog', cc(1, 34), { jogRole: 'platterVinyl' }),
    DECK2_JOG_TOUCH: ctl('touch', note(1, 54)),
    DECK1_SHIFT: ctl('button', note(0, 63), { role: 'shift' }),
    MIXER_CROSSFADER: ctl('fader', cc(6, 31)),
    MIXER_CH1_EQ_HIGH: ctl('knob', cc(0, 7)),
    MIXER_CH1_PFL: ctl('button', note(0, 84)),
    MASTER_VOLUME: ctl('knob', cc(6, 8)),
    HEADPHONE_MIX: ctl('knob', cc(6, 12)),
    BROWSE: ctl('encoder', cc(6, 64)),
    DECK1_LOAD: ctl('button', note(6, 70)),
    DECK2_LOAD: ctl('button', note(6, 71)),
    DECK2_PAD_MODE_HOTCUE: ctl('button', note(1, 27)),
    'DECK2_PAD_1.HOTCUE': ctl('pad', note(8, 0)),
    'DECK2_PAD_2.HOTCUE': ctl('pad', note(8, 1)),
  };
  for (let i = 1; i <= 8; i++) controls[`DECK1_PAD_${i}.HOTCUE_SHIFT`] = ctl('pad', note(7, 8 + i));
  controls['DECK1_PAD_1.SHIFT'] = ctl('pad', note(7, 100));
  controls['DECK1_PAD_1.SAMPLER'] = ctl('pad', note(7, 48));
  const output = {
    outputs: {
      DECK1_PLAY_LED: { control: 'DECK1_PLAY', message: note(0, 11), bind: { state: 'deck.playing', deck: 1 } },
      FX1_LED: { control: 'FX1', message: note(4, 71), bind: { state: 'fx.enabled:1' } },
      DECK2_PAD_1_LED: { control: 'DECK2_PAD_1', message: note(8, 0), bind: { state: 'deck.hotcueSet:1', deck: 2 } },
      DECK2_KEYLOCK_LED: { control: 'DECK2_KEYLOCK', message: note(1, 26), bind: { state: 'deck.keylock', deck: 2 } },
    },
  };
  const audio = { audioSchemaVersion: 1, outputs: { master: [1, 2], headphones: [3, 4] }, hardwareControlled: ['Master level', 'Headphone level'] };
  return { definition: { id: 'pioneer-ddj-sb3', controls }, extras: { output, audio, packageId: 'pioneer-ddj-sb3', env: { desktop: false } } };
}
const sb3Steps = () => { const p = sb3(); return plain(T.buildChecklist(p.definition, p.extras)); };

test('pads in a mode form one block led by its instruction; the mode button completes it; SHIFT blocks come last in their deck', () => {
  const steps = sb3Steps();
  const at = (id) => ids(steps).indexOf(id);
  const hot = step(steps, 'mode:pads:2:hotcue');
  assert.deepStrictEqual([hot.prompt, hot.hint, hot.selectControl, plain(hot.selectInput), hot.controls],
    ['Press HOT CUE mode on Deck 2', 'Then press Done (or just press the mode button).', 'DECK2_PAD_MODE_HOTCUE', note(1, 27),
      ['DECK2_PAD_1.HOTCUE', 'DECK2_PAD_2.HOTCUE']]);
  assert.deepStrictEqual(ids(steps).slice(at('mode:pads:2:hotcue'), at('mode:pads:2:hotcue') + 3),
    ['mode:pads:2:hotcue', 'control:DECK2_PAD_1.HOTCUE', 'control:DECK2_PAD_2.HOTCUE']);
  const pad = step(steps, 'control:DECK2_PAD_1.HOTCUE');
  assert.deepStrictEqual([pad.blockId, pad.prompt, pad.feature, pad.question, pad.askIfUnobserved],
    ['pads:2:hotcue', 'Press Pad 1 in Hot Cue mode on Deck 2', 'pads', 'Did Deck 2 jump to that hot cue (or set a new one)?', true]);

  const combo = step(steps, 'mode:pads:1:hotcueshift');
  assert.deepStrictEqual([combo.prompt, combo.hint, combo.selectControl],
    ['Press HOT CUE mode on Deck 1, then hold SHIFT while you press each of the next 8 pads', 'Keep holding SHIFT for the whole block.', null]);
  assert.strictEqual(step(steps, 'control:DECK1_PAD_3.HOTCUE_SHIFT').prompt, 'Hold SHIFT and press Pad 3 in Hot Cue mode on Deck 1');
  const shift = step(steps, 'mode:pads:1:shift');
  assert.strictEqual(shift.prompt, 'Hold SHIFT on Deck 1 while you use each of the next 1 control');
  assert.strictEqual(step(steps, 'control:DECK1_PAD_1.SHIFT').prompt, 'Hold SHIFT and press Pad 1 on Deck 1');
  // Deck 1's blocks in mode order with SHIFT last, then deck 2's.
  const blocks = steps.filter((s) => s.type === 'instruction').map((s) => s.blockId);
  assert.deepStrictEqual(blocks, ['pads:1:hotcueshift', 'pads:1:sampler', 'pads:1:shift', 'pads:2:hotcue']);
  assert.strictEqual(step(steps, 'control:DECK1_PAD_1.SAMPLER').question, 'Did you hear the sample?');
  assert.strictEqual(step(steps, 'control:DECK1_PAD_1.SAMPLER').feature, 'sampler');
});

test('the checklist runs group by group, numbered in order, each group ending with its questions', () => {
  const steps = sb3Steps();
  assert.deepStrictEqual(steps.map((s) => s.index), steps.map((_, i) => i));
  const groups = [...new Set(steps.map((s) => s.group))];
  assert.deepStrictEqual(groups, ['transport', 'mixer', 'jog', 'pads', 'browser', 'headphones', 'leds', 'audio']);
  const mixer = steps.filter((s) => s.group === 'mixer').map((s) => s.id);
  // Deck controls first (a mixer channel has its deck), then the rest in definition order.
  assert.deepStrictEqual(mixer, ['control:MIXER_CH1_EQ_HIGH', 'control:MIXER_CROSSFADER', 'control:MASTER_VOLUME', 'audiolevel:MASTER_VOLUME']);
  const lamps = steps.filter((s) => s.group === 'leds');
  assert.deepStrictEqual(lamps.map((s) => [s.id, s.prompt, s.question]), [
    ['confirm:led:DECK1_PLAY_LED', 'Load a track on Deck 1 and press PLAY', 'Does the PLAY lamp on Deck 1 light while it plays, and go out when you pause?'],
    ['confirm:led:DECK2_PAD_1_LED', 'Set hot cue 1 on Deck 2', 'Does that pad light up once the hot cue is set?'],
    ['confirm:led:DECK2_KEYLOCK_LED', 'Turn key lock on and off for Deck 2', 'Does the KEYLOCK lamp follow key lock (on, then off)?'],
    ['confirm:led:FX1_LED', 'Turn effect unit 1 on and off', 'Does its lamp follow the effect?'],
  ]);
  assert.deepStrictEqual(plain(T.coverageOf(steps)).leds, lamps.map((s) => s.id));
  const transport = steps.filter((s) => s.group === 'transport').map((s) => s.id);
  assert.deepStrictEqual(transport, ['control:DECK1_PLAY', 'control:DECK1_TEMPO', 'control:DECK1_SHIFT', 'control:DECK2_PLAY']);
});

test('control steps: actions, words, phases, bits and what cannot be checked here', () => {
  const controls = {
    DECK1_PITCH_BEND_FADER: ctl('fader', { type: 'pitchbend', channel: 0 }),
    DECK1_TEMPO: ctl('fader', cc(0, 0), { bits: 14 }),
    DECK1_FILTER: ctl('knob', cc(0, 23)),
    MIXER_CH2_CHANNEL_FADER: ctl('fader', cc(1, 19)),
    MIXER_CROSSFADER: ctl('fader', cc(6, 31)),
    DECK1_JOG: ctl('jog', cc(0, 33), { motorized: true, encoding: 'weird' }),
    BROWSE: ctl('encoder', cc(6, 64)),
    DECK1_VINYL: ctl('switch', note(0, 23)),
    DECK1_HID_PLAY: ctl('button', { type: 'hid', reportId: 1, byteOffset: 2, bitOffset: 0 }),
    DECK1_SYSEX_BUTTON: ctl('button', { type: 'sysex', bytes: [] }),
    DECK1_NO_INPUT: ctl('button', null),
    DECK1_LOAD: ctl('button', note(6, 70)),
    deck1_play: ctl('button', note(0, 11)),
    'DECK1_PAD_1.hotcue': ctl('pad', note(7, 0)),
    'A.B.C': ctl('button', note(0, 1)),
    ['X'.repeat(65)]: ctl('button', note(0, 2)),
  };
  const steps = build(controls);
  const s = (name) => step(steps, `control:${name}`);
  const rows = [
    ['DECK1_PITCH_BEND_FADER', 'range', 14, 'Move PITCH BEND FADER on Deck 1 through its range'],
    ['DECK1_TEMPO', 'range', 14, 'Tempo test: the tempo fader on Deck 1'],
    ['DECK1_FILTER', 'range', 7, 'Turn the FILTER knob on Deck 1 through its range'],
    ['MIXER_CH2_CHANNEL_FADER', 'range', 7, 'Move the volume fader for Deck 2 through its range'],
    ['MIXER_CROSSFADER', 'range', 7, 'Move the crossfader through its range'],
    ['DECK1_JOG', 'jog', undefined, 'Turn the jog wheel on Deck 1'],
    ['BROWSE', 'encoder', undefined, 'Turn the browse knob both ways'],
    ['DECK1_VINYL', 'switch', undefined, 'Flip VINYL on Deck 1'],
    ['DECK1_HID_PLAY', 'unsupported', undefined, 'PLAY on Deck 1 can\'t be checked here'],
    ['DECK1_SYSEX_BUTTON', 'unsupported', undefined, 'BUTTON on Deck 1 can\'t be checked here'],
    ['DECK1_NO_INPUT', 'unsupported', undefined, 'NO INPUT on Deck 1 can\'t be checked here'],
    ['DECK1_LOAD', 'press', undefined, 'Select a track in the library, then press LOAD on Deck 1'],
  ];
  for (const [name, action, bits, prompt] of rows) assert.deepStrictEqual([s(name).action, s(name).bits, s(name).prompt], [action, bits, prompt], name);
  assert.deepStrictEqual(steps.filter((x) => x.type === 'control').length, rows.length, 'bad names give no step');
  for (const name of ['DECK1_HID_PLAY', 'DECK1_SYSEX_BUTTON']) assert.deepStrictEqual([s(name).question, s(name).phases], [null, []]);
  assert.deepStrictEqual([s('DECK1_TEMPO').tempoTest, s('DECK1_TEMPO').question, s('DECK1_TEMPO').phases.map((p) => p.id)],
    [true, 'Which end of this fader is marked − (minus, slower)?', ['top', 'center', 'bottom']]);
  assert.deepStrictEqual(s('MIXER_CROSSFADER').phases.map((p) => p.prompt),
    ['Move the crossfader all the way left', 'Move the crossfader to the middle', 'Move the crossfader all the way right']);
  assert.deepStrictEqual(s('DECK1_FILTER').phases[0].prompt, 'Turn the FILTER knob on Deck 1 fully left (counterclockwise)');
  assert.deepStrictEqual([s('DECK1_JOG').encoding, s('DECK1_JOG').motorized, s('DECK1_JOG').phases[1].prompt, s('DECK1_JOG').question],
    ['auto', true, 'Turn the jog wheel on Deck 1 slowly counterclockwise (about a quarter turn)', 'Does scratching Deck 1 feel immediate — no lag and no jumps?']);
  assert.deepStrictEqual(plain(s('DECK1_PITCH_BEND_FADER').range), { min: 0, max: 16383 });
});

test('plain words and classification', () => {
  const rows = [
    // name, control kind, friendly name, group, feature
    ['MIXER_CH1_EQ_MID_HIGH', 'knob', 'EQ Mid High', 'mixer', 'mixer'],
    ['DECK1_GAIN', 'knob', 'the GAIN knob', 'mixer', 'mixer'],
    ['HEADPHONES_VOLUME', 'fader', 'the headphone volume fader', 'headphones', 'headphones'],
    ['HEADPHONE_CUE_MIX', 'button', 'the headphone mix button', 'headphones', 'headphones'],
    ['DECK2_PFL', 'button', 'the headphone cue (PFL) button', 'headphones', 'headphones'],
    ['DECK1_PITCH_BEND_MINUS', 'button', 'the pitch bend − button', 'transport', 'pitch'],
    ['DECK1_TEMPO_RANGE', 'button', 'the tempo range button', 'transport', 'pitch'],
    ['LIBRARY_BROWSE_PUSH', 'button', 'the browse knob (press it)', 'browser', 'browser'],
    ['DECK1_JOG_TOUCH', 'touch', 'the top of the jog wheel', 'jog', 'touch'],
    ['DECK1_JOG_RING', 'jog', 'the outer edge of the jog wheel', 'jog', 'jog'],
    ['FX_DRY_WET', 'knob', 'the FX dry / wet knob', 'fx', 'fx'],
    ['FX2_ON', 'button', 'FX2 ON', 'fx', 'fx'],
    ['DECK1_PAD_MODE_BEAT_JUMP', 'button', 'the BEAT JUMP mode button', 'pads', 'pads'],
    ['DECK1_PADMODE_STEMS', 'button', 'the STEMS mode button', 'pads', 'stems'],
    ['DECK3_PADS7', 'pad', 'Pad 7', 'pads', 'pads'],
    ['DECK1_LOOP_HALVE', 'button', 'LOOP HALVE', 'transport', 'loops'],
    ['MIXER_CH2_FX_CH2', 'button', 'FX 2', 'fx', 'fx'],
    ['DECK1_CUE', 'button', 'CUE', 'transport', 'transport'],
    ['SAMPLER_VOLUME', 'knob', 'the sampler volume knob', 'pads', 'sampler'],
    ['MIC_LEVEL', 'knob', 'the microphone level knob', 'other', null],
  ];
  for (const [name, kind, word, group, feature] of rows) {
    assert.deepStrictEqual([T.friendlyName(name, { kind }), T.groupOf(name, { kind }), T.featureOf(name, { kind }, null)], [word, group, feature], name);
  }
  assert.deepStrictEqual(plain(T.layerInfo('hotcue_shift', 'hotcueshift')), { layer: 'hotcueshift', shift: true, shiftOnly: false, combination: true,
    modeKey: 'hotcue', mode: 'HOT CUE', title: 'Hot Cue' });
  assert.strictEqual(T.layerInfo('mode_a', null).title, 'Mode A');
  assert.ok(T.isTempoControl('DECK2_PITCH_SLIDER', { kind: 'fader' }) && !T.isTempoControl('DECK2_PITCH_BEND', { kind: 'fader' }));
  const fq = (st, actions, feature) => T.functionalQuestionFor(st, actions, feature);
  assert.strictEqual(fq({ deck: 2 }, ['deck.play_toggle']), 'Did Deck 2 start or stop playing?');
  assert.strictEqual(fq({ deck: 1, control: 'DECK1_FILTER', kind: 'knob', action: 'range' }, []), 'Did Vantz Tolve\'s own FILTER knob on Deck 1 move along with it?');
  assert.strictEqual(fq({ deck: 1 }, ['deck.loop_halve']), 'Did a loop start, stop or change on Deck 1?');
  assert.strictEqual(T.performanceQuestionFor({ deck: 1, question: 'x' }, ['fx.wet']), 'Did the effect get stronger and weaker as you turned it?');
});

test('nothing to check gives an empty checklist', () => {
  assert.deepStrictEqual(build({}), []);
  assert.deepStrictEqual(plain(T.buildChecklist(null, null)), []);
  assert.deepStrictEqual(build({}, { output: { outputs: {} }, audio: { audioSchemaVersion: 1, outputs: { master: [0, 1] } } }), []);
  const lampsOnly = build({}, { output: { outputs: { PLAY_LED: { message: note(0, 1), bind: { state: 'deck.playing', deck: 1 } } } } });
  assert.deepStrictEqual(ids(lampsOnly), ['confirm:led:PLAY_LED']);
});

test('the DDJ-SB3 gets all five measured gestures on decks 1 and 2, its delay question always asked', () => {
  const steps = sb3Steps();
  for (const d of [1, 2]) {
    const gestures = steps.filter((s) => s.type === 'perf' && s.deck === d && s.gesture).map((s) => s.id);
    assert.deepStrictEqual(gestures, ['touchHoldRelease', 'forwardScratch', 'immediateReversal', 'stopHold', 'visualPlatterSync'].map((g) => `perf:jog:${d}:${g}`));
    const noLag = step(steps, `perf:jog:${d}:noLag`);
    assert.deepStrictEqual([noLag.prompt, noLag.unsure, noLag.derive], [`Scratch Deck ${d} back and forth`, true, null]);
  }
  const touch = step(steps, 'perf:jog:1:touchHoldRelease');
  assert.deepStrictEqual([touch.feature, touch.unsure, touch.blockId, touch.questions.map((q) => q.id), plain(touch.keys)],
    ['touch', true, 'perf:jog:1', ['touch', 'release'], ['touch', 'release']]);
  const spec = plain(T.requirementsOf(sb3().definition, sb3().extras));
  assert.deepStrictEqual(spec.decks, [1, 2]);
  assert.strictEqual(spec.checks['jog.slowReverse'].requiredForHardwareTest, true, 'the package\'s own flags win over the scratch checks');
  assert.strictEqual(spec.checks['jog.directionChange'].requiredForHardwareTest, false);
  const jogKeys = steps.filter((s) => s.type === 'perf' && s.deck === 1 && !s.gesture).map((s) => s.key);
  assert.deepStrictEqual(jogKeys, ['direction', 'slow', 'fast', 'backward', 'directionChange', 'slowForward', 'slowReverse', 'fastForward', 'fastReverse',
    'touchRelease', 'pitchBend', 'noLag', 'noSnapback', 'reverseScratch']);
  assert.strictEqual(step(steps, 'perf:jog:1:slowForward').prompt, 'Touch and hold the top of the jog wheel on Deck 1 and move it slowly forward (clockwise)');
  assert.strictEqual(step(steps, 'perf:jog:1:pitchBend').prompt, 'Play Deck 1 and turn the outer edge of the jog wheel (don\'t touch the top)');
});

test('a bend-only wheel gets no scratch checks unless the definition calls it scratch-capable; a motor platter answers from its confirm questions', () => {
  const bend = { DECK1_JOG: ctl('jog', cc(0, 33), { jogRole: 'wheelSide' }) };
  const plan = plain(T.perfPlan({ id: 'maker-bend', controls: bend }, {}, new Set()));
  const keys = plan.items.map((i) => i.key);
  assert.deepStrictEqual(keys, ['direction', 'slow', 'fast', 'backward', 'directionChange', 'pitchBend', 'noLag', 'noSnapback']);
  assert.strictEqual(plan.groups.jog.find((s) => s.key === 'noLag').prompt, 'Turn the jog wheel on Deck 1 quickly back and forth');
  assert.strictEqual(plan.groups.jog.find((s) => s.key === 'noLag').derive, 'jogPerformance');
  assert.deepStrictEqual(plain(T.scratchDecksOf({ controls: bend }, {})), []);
  const capable = plain(T.perfPlan({ id: 'maker-bend', controls: bend, capabilities: { scratchCapable: true } }, {}, new Set()));
  assert.deepStrictEqual(capable.items.map((i) => i.key).filter((k) => /^(slow|fast)(Forward|Reverse)$/.test(k)), ['slowForward', 'slowReverse', 'fastForward', 'fastReverse']);
  assert.ok(!capable.items.some((i) => i.gesture || i.key === 'reverseScratch' || i.key === 'motor'));
  const never = plain(T.perfPlan({ controls: { DECK1_PLATTER: ctl('jog', cc(0, 33)) }, capabilities: { scratchCapable: false } }, {}, new Set()));
  assert.ok(!never.items.some((i) => i.key === 'slowForward'));

  const motor = { DECK1_PLATTER: ctl('jog', cc(0, 33), { motorized: true, jogRole: 'platterVinyl' }) };
  const steps = build(motor);
  assert.deepStrictEqual(ids(steps.filter((s) => s.type === 'confirm')), ['confirm:motor:1', 'confirm:touch:1']);
  assert.ok(!step(steps, 'perf:jog:1:touchRelease') && !step(steps, 'perf:jog:1:motor'));
  const items = plain(T.perfPlan({ controls: motor }, {}, new Set(['confirm:motor:1', 'confirm:touch:1']))).items;
  assert.deepStrictEqual(items.filter((i) => i.from).map((i) => [i.key, i.feature, i.from, i.stepId]),
    [['touchRelease', 'touch', 'confirm:touch:1', null], ['motor', 'motor', 'confirm:motor:1', null]]);
  assert.strictEqual(step(steps, 'perf:jog:1:slowForward').prompt, 'Hold the record on Deck 1 with your hand and move it slowly forward (clockwise)');
  // Without the confirm question in the checklist the item gets its own step.
  const alone = plain(T.perfPlan({ controls: motor }, {}, new Set())).groups.jog.map((s) => s.key);
  assert.ok(alone.includes('touchRelease') && alone.includes('motor'));
});

test('the controller\'s sound card: output questions, the desktop hint for outputs 3-4 in the browser, level checks for audio-conflict packages', () => {
  const audio = (headphones) => ({ audioSchemaVersion: 1, outputs: { master: [1, 2], headphones } });
  const hint = (headphones, desktop) => step(build({}, { audio: audio(headphones), env: { desktop } }), 'confirm:audio-headphones').hint;
  assert.strictEqual(hint([3, 4], false), 'Advanced controller headphone routing requires Vantz Tolve Desktop.');
  assert.strictEqual(hint([3, 4], true), 'Your controller\'s headphones use its outputs 3-4.');
  assert.strictEqual(hint([1, 2], false), 'Your controller\'s headphones use its outputs 1-2.');
  const steps = build({}, { audio: audio([3, 4]) });
  assert.deepStrictEqual(ids(steps), ['perf:headphones:hpVolume', 'perf:headphones:audible', 'confirm:audio-master', 'confirm:audio-clean',
    'confirm:audio-headphones', 'perf:audio:routing', 'perf:audio:noDoubleGain']);
  assert.strictEqual(step(steps, 'confirm:audio-master').hint, 'Your controller\'s speakers use its outputs 1-2.');

  const levels = { MASTER_VOLUME: ctl('knob', cc(6, 8)), HEADPHONES_LEVEL: ctl('fader', cc(6, 13)), BOOTH_LEVEL: ctl('knob', cc(6, 9)),
    'MASTER_VOLUME.SHIFT': ctl('knob', cc(6, 10)) };
  const conflict = build(levels, { packageId: 'hercules-djcontrol-inpulse-300' });
  assert.deepStrictEqual(conflict.filter((s) => s.type === 'audiolevel').map((s) => [s.id, s.kind, s.group, s.prompt]), [
    ['audiolevel:MASTER_VOLUME', 'master', 'mixer',
      'Play a track so you hear it through your speakers. Then turn the master volume knob on your controller down a little and back up'],
    ['audiolevel:HEADPHONES_LEVEL', 'headphone', 'headphones',
      'Play a track and cue it in your headphones. Then move the headphone volume fader on your controller down a little and back up'],
  ]);
  assert.ok(conflict.some((s) => s.id === 'perf:audio:noDoubleGain'), 'an audio-conflict package has its own sound card');
  assert.ok(!build(levels, { packageId: 'maker-model' }).some((s) => s.type === 'audiolevel'));

  const hardware = build({}, { audio: { audioSchemaVersion: 1, outputs: { master: [1, 2] }, hardwareControlled: ['Headphones volume'] } });
  assert.ok(step(hardware, 'confirm:hp-volume'));
  assert.ok(!step(hardware, 'perf:headphones:hpVolume'), 'its answer comes from the confirm question');
  const read = page.VantzAudioSetup.readAudioProfile;
  assert.deepStrictEqual([read({ audioSchemaVersion: 1, outputs: { master: [0, 1] } }), read({ audioSchemaVersion: 1, outputs: { master: [1, 2, 3] } }),
    read({ audioSchemaVersion: 2, outputs: { master: [1, 2] } })], [null, null, null]);
  assert.deepStrictEqual(plain(read({ audioSchemaVersion: 1, outputs: { master: [1, 2], headphones: [3, 65] } })).headphones, null);
});

test('loading checks name the LOAD button of the lowest deck', () => {
  const steps = sb3Steps();
  assert.deepStrictEqual(steps.filter((s) => s.area === 'load').map((s) => [s.key, s.prompt, s.question]), [
    ['selectedTrack', 'Select a track in the library, then press LOAD on Deck 1', 'Did the track you selected load — not a different one?'],
    ['destinationDeck', 'Press LOAD for Deck 1 and Deck 2, one after the other', 'Did each LOAD button load onto its own deck (and not another one)?'],
    ['playingDeckSafety', 'Play Deck 1. Then select a different track and press LOAD on Deck 1',
      'Did Vantz Tolve keep the playing track (or ask you first) instead of replacing it straight away?'],
  ]);
  assert.ok(step(steps, 'perf:load:playingDeckSafety').observe);
});

test('no guided text carries message jargon', () => {
  const texts = (steps) => steps.flatMap((s) => [s.prompt, s.hint, s.question, ...(s.phases || []).map((p) => p.prompt),
    ...(s.questions || []).map((q) => q.text)]).filter(Boolean);
  const motor = build({ DECK1_PLATTER: ctl('jog', cc(0, 33), { motorized: true }), DECK1_PAD_1: ctl('pad', note(0, 1), { hardwareLayer: 'roll' }),
    MIXER_CH1_FX_CH1: ctl('button', note(0, 5)) }, { audio: { audioSchemaVersion: 1, outputs: { headphones: [3, 4] }, hardwareControlled: ['Cue mix'] } });
  const all = [sb3Steps(), motor, build({ DECK1_HID: ctl('button', { type: 'hid' }), BROWSE: ctl('encoder', cc(6, 64)) })];
  for (const steps of all) for (const t of texts(steps)) assert.ok(!T.hasJargon(t), t);
  for (const bad of ['MIDI ch 1', 'CC #7', 'Note 36', 'note #36', 'channel 2', 'status byte 0x90', 'velocity', 'SysEx', 'sys ex', 'ch3', 'HID report'])
    assert.ok(T.hasJargon(bad), bad);
});
