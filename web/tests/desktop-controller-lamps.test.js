'use strict';
// A hardware controller's package from the web service, end to end: the
// stand-in serves this device a catalogue signed with the key the build
// trusts, holding the fixture package; the package is activated for a
// simulated MIDI controller of the headless program, and the lamp messages
// that controller receives are its output profile's, and nothing else; its
// SysEx greeting is counted as not sent, and an activation again paints
// every lamp again.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { openStudio } = require('./support/studio-stub');
const { unavailable } = require('./support/served-program');
const { openDesktopProgram, dropFolder } = require('./support/desktop-studio');
const { sineWav } = require('./support/audio-fixtures');
const { desktopPackage, activatePackage, sessionActivates } = require('./support/packaged-studio');
const { until } = require('./support/until');

test('a package from the web service lights its controller\'s lamps', { skip: unavailable({ headless: true }), timeout: 180000 }, async (t) => {
  const { program, page, errors } = await openDesktopProgram(t);
  const { pkg, id, plugged } = await desktopPackage(t, program);
  await openStudio(page, program.origin);
  const { port, ...answer } = await activatePackage(page, pkg, pkg.definition.identification.midiInputNames[0]);
  assert.deepStrictEqual(answer, { signature: 'signed', source: 'package', packageId: id, output: true });
  assert.ok(port.id);

  // Every lamp of the output profile that the studio's state can tell,
  // unlit, with the profile's own values: the hot cue pad's off is 1, and the
  // loop lamp's command is its off value 81 with its number as the data byte.
  const want = [[0x90, 11, 0], [0x91, 11, 0], [0x90, 88, 0], [0x90, 84, 0], [0x90, 34, 0], [0x97, 0, 1], [0xb0, 81, 12]];
  // The session may activate the package for the plugged controller too: a
  // later activation says goodbye with the profile's onDisconnect message and
  // paints again. Nothing else reaches the controller.
  const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);
  const goodbye = pkg.output.init.onDisconnect[0];
  const written = async () => (await program.midi('written', { port: plugged.output })).messages;
  const lampsAfter = (messages, from) => want.every((w) => messages.slice(from).some((m) => same(m, w)));
  const first = await until('the profile\'s lamps at the controller', async () => {
    const messages = await written();
    if (!lampsAfter(messages, 0)) throw new Error('the controller has ' + JSON.stringify(messages));
    return messages;
  }, 20000);
  assert.deepStrictEqual(first.filter((m) => !same(m, goodbye) && !want.some((w) => same(m, w))), []);

  // Its SysEx greeting never leaves: the native output carries one short
  // message at a time, and the page counts it as not sent.
  const greeting = pkg.output.init.onConnect[0];
  assert.strictEqual(greeting[0], 0xf0);
  assert.ok(!first.some((m) => m[0] === 0xf0));
  const notSent = await page.evaluate(() => window.VantzDesktopMidi.collectDiagnostics().notSent);
  assert.ok(notSent.count >= 1);
  assert.strictEqual(notSent.last, greeting.map((b) => b.toString(16).toUpperCase().padStart(2, '0')).join(' '));

  // Activated again, it says goodbye and every lamp arrives anew: the
  // program's output forgets what it last wrote to the port, so a lamp the
  // goodbye may have put out is not skipped as a repeat.
  const seen = (await written()).length;
  const again = await activatePackage(page, pkg, pkg.definition.identification.midiInputNames[0]);
  assert.strictEqual(again.output, true);
  await until('every lamp again after the goodbye', async () => {
    const messages = await written();
    const bye = messages.findIndex((m, i) => i >= seen && same(m, goodbye));
    if (bye < 0 || !lampsAfter(messages, bye + 1)) throw new Error('after the goodbye the controller has ' + JSON.stringify(messages.slice(seen)));
    return true;
  }, 20000);
  assert.deepStrictEqual(errors, []);
});

// The session chooses the package for the plugged controller, as it does
// when the DJ plugs it in: the lamps then follow what the studio does,
// pressed from the controller itself, long after the first paint (CUE,
// which the package shares with the headphone cue, a pad setting hot cue 1
// and the sampler mode button).
test('a package\'s lamps follow the studio after the first paint', { skip: unavailable({ headless: true }), timeout: 180000 }, async (t) => {
  const { program, page, errors } = await openDesktopProgram(t);
  const folder = path.join(program.home, 'Music', 'Lamps');
  fs.mkdirSync(folder, { recursive: true });
  fs.writeFileSync(path.join(folder, 'Lamp Tone.wav'), sineWav({ seconds: 20 }));
  const { id, plugged } = await desktopPackage(t, program);
  await openStudio(page, program.origin);
  await sessionActivates(page, id);
  // A song on deck 1, for its hot cues.
  await dropFolder(program, page, folder, 1);
  const song = await page.evaluate(() => [...VantzDesktopLibrary.state.rows.values()][0].id);
  await page.click(`[data-desktop-load="deck1"][data-id="${song}"]`);
  await until('the song on deck 1', () => page.evaluate((want) => __vantzStudio.engine.deck('deck1').trackId === want, song), 30000);
  const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);
  const written = async () => (await program.midi('written', { port: plugged.output })).messages;
  const lampAfter = (want, from, what) => until(what, async () => {
    const messages = await written();
    if (!messages.slice(from).some((m) => same(m, want))) throw new Error('the controller has ' + JSON.stringify(messages.slice(from)));
    return messages.length;
  }, 20000);
  // The first paint: PFL, hot cue 1 and sampler mode unlit.
  let seen = 0;
  for (const lamp of [[0x90, 84, 0], [0x97, 0, 1], [0x90, 34, 0]]) seen = await lampAfter(lamp, 0, 'the first paint');
  const press = async (bytes) => {
    await program.midi('deliver', { port: plugged.input, bytes });
    await program.midi('deliver', { port: plugged.input, bytes: [bytes[0], bytes[1], 0] });
  };
  // CUE: the PFL lamp lights.
  const pfl = () => page.evaluate(() => !!window.VantzDeckActions.getState().decks[1].pfl);
  await press([0x90, 12, 127]);
  await until('the headphone cue on deck 1', pfl);
  seen = await lampAfter([0x90, 84, 127], seen, 'the PFL lamp lit');
  // Pad 1 sets hot cue 1: the pad lights.
  await press([0x97, 0, 127]);
  seen = await lampAfter([0x97, 0, 127], seen, 'the hot cue 1 pad lit');
  // The sampler mode button: its lamp lights.
  await press([0x96, 30, 127]);
  seen = await lampAfter([0x90, 34, 127], seen, 'the sampler mode lamp lit');
  assert.deepStrictEqual(errors, []);
});
