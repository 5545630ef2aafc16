'use strict';
// A hardware controller's package from the web service, end to end: the
// stand-in serves this device a catalogue signed with the key the build
// trusts, holding the fixture package; the package is activated for a
// simulated MIDI controller of the headless program, and the lamp messages
// that controller receives are its output profile's, and nothing else.
const test = require('node:test');
const assert = require('node:assert');
const { openStudio } = require('./support/studio-stub');
const { unavailable } = require('./support/served-program');
const { openDesktopProgram } = require('./support/desktop-studio');
const { desktopPackage, activatePackage } = require('./support/packaged-studio');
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
  // (Its SysEx greeting never reaches the controller: the native output
  // carries one short message at a time.)
  const want = [[0x90, 11, 0], [0x91, 11, 0], [0x90, 88, 0], [0x90, 84, 0], [0x90, 34, 0], [0x97, 0, 1], [0xb0, 81, 12]];
  // The session may activate the package for the plugged controller too. A
  // later activation says goodbye with the profile's onDisconnect message and
  // paints again, but the program's MIDI output skips a repeat of the value a
  // port last had, so every lamp arrives once.
  const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);
  const goodbye = pkg.output.init.onDisconnect[0];
  const written = await until('the profile\'s lamps at the controller', async () => {
    const { messages } = await program.midi('written', { port: plugged.output });
    if (!want.every((w) => messages.some((m) => same(m, w)))) throw new Error('the controller has ' + JSON.stringify(messages));
    return messages;
  }, 20000);
  assert.deepStrictEqual(written.filter((m) => !same(m, goodbye)), want);
  assert.deepStrictEqual(errors, []);
});
