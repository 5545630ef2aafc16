'use strict';
// A hardware controller's package from the web service, end to end: the
// stand-in serves this device a catalogue signed with the key the build
// trusts, holding the fixture package; the package is activated for a
// simulated MIDI controller of the headless program, and the lamp messages
// that controller receives are its output profile's, and nothing else.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { openStudio } = require('./support/studio-stub');
const { unavailable, webServiceOrigin, buildDir } = require('./support/served-program');
const { openDesktopProgram } = require('./support/desktop-studio');
const { hashedPackage } = require('./support/controller-live');
const { until } = require('./support/until');
const { build: writeCatalogue } = require('../../tools/vt-controller-data/vt-controller-data.js');

// The secret half of the key the build embeds: the configured one, else the build's own pair.
function registrySigningKey() {
  const cache = fs.readFileSync(path.join(buildDir(), 'CMakeCache.txt'), 'utf8');
  const configured = /^VT_REGISTRY_SIGNING_KEY:[A-Z]+=(.+)$/m.exec(cache);
  return configured ? configured[1].trim() : path.join(buildDir(), 'registry-dev-key', 'registry-key.pk8');
}

test('a package from the web service lights its controller\'s lamps', { skip: unavailable({ headless: true }) || false, timeout: 180000 }, async (t) => {
  const { program, page, errors } = await openDesktopProgram(t);
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'vt-catalogue-'));
  t.after(() => fs.rmSync(folder, { recursive: true, force: true }));
  const pkg = await hashedPackage();
  const id = pkg.package.id;
  await writeCatalogue({ out: folder, key: registrySigningKey(), source: webServiceOrigin(), time: new Date().toISOString(), packages: [pkg] });
  const steer = (body) => fetch(webServiceOrigin() + '/test/controllers/catalogue', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
  const deviceId = program.deviceId();
  t.after(() => steer({ deviceId }));
  assert.strictEqual((await steer({ deviceId, catalogue: folder })).status, 200);

  const name = pkg.definition.identification.midiInputNames[0];
  const plugged = await program.midi('plug', { name, input: true, output: true,
    usb: { vid: 0x1234, pid: 0x0042, serial: 'TTD0001', interface: 0, manufacturer: 'Vantz', product: 'Test Two-Deck' } });
  await openStudio(page, program.origin);
  const port = await until('the controller\'s output in the page', () => page.evaluate((n) => {
    const m = window.VantzMidiManager;
    const out = m && m.isStarted && m.isStarted() ? (m.getDevices().outputs || []).find((p) => p.name === n) : null;
    return out ? { id: out.id, name: out.name } : null;
  }, name), 30000);

  const answer = await page.evaluate(async ([pkgId, out]) => {
    const reg = await window.VantzControllerLive.checkForUpdates();
    // The session may be activating the package for the plugged controller
    // at the same moment: the later activation wins, so a superseded one is
    // asked again. Any other miss shows the runtime's own reason.
    let a = null;
    for (let i = 0; i < 3 && (i === 0 || (a && a.superseded)); i++) a = await window.VantzControllerLive.activate(pkgId, { name: out.name, manufacturer: 'Vantz', outputIds: [out.id] });
    if (!a || a.superseded) return { activation: a, fallbacks: window.VantzControllerLive.fallbacks() };
    return { signature: reg.signature, source: a.source, packageId: a.packageId, output: window.VantzControllerLive.getActive().output.running };
  }, [id, port]);
  assert.deepStrictEqual(answer, { signature: 'signed', source: 'package', packageId: id, output: true });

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
