// The studio page over the loopback stub with the fixture package served as
// a signed catalogue: a made-up Web MIDI controller named like the package's
// port, the stub's catalogue routes and the live runtime checking this run's
// signing key.
'use strict';
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { GRANTED, openStudio } = require('./studio-stub');
const { launch } = require('./browser');
const { startStub } = require('./stub-server');
const L = require('./controller-live');
const { webServiceOrigin, buildDir } = require('./served-program');
const { until } = require('./until');

// One input and one output named like the package's port;
// window.__midiIn([[status, data1, data2], ...], every) plays messages in;
// with `every` their time stamps are that many ms apart from now, as a
// platter turned at a steady speed sends them, whatever the page's timing.
const FAKE_MIDI = `(() => {
  const port = (id, type) => ({ id, name: 'Test Two-Deck MIDI 1', manufacturer: 'Vantz Tolve', version: '1', type, state: 'connected', connection: 'open',
    onmidimessage: null, send() {} });
  const inputs = new Map([['in-1', port('in-1', 'input')]]);
  const outputs = new Map([['out-1', port('out-1', 'output')]]);
  window.__midiIn = (list, every) => {
    const start = performance.now();
    list.forEach((bytes, i) => inputs.get('in-1').onmidimessage({ data: Uint8Array.from(bytes), timeStamp: every ? start + i * every : performance.now() }));
  };
  Object.defineProperty(navigator, 'requestMIDIAccess', { configurable: true, value: async () => ({ inputs, outputs, sysexEnabled: false, onstatechange: null }) });
})();`;

// The catalogue routes for the fixture package, signed with a key of this run.
async function packagedCatalogue() {
  const key = await L.makeKey();
  const pkg = await L.hashedPackage();
  const id = pkg.package.id;
  const registry = await L.signRegistry(key, 'cat-1', [L.registryEntry(pkg)]);
  const compiled = L.loadLivePage().VantzControllerCore.compilePackage(JSON.parse(JSON.stringify(pkg)), []);
  const routes = {
    'GET /api/online/status': () => GRANTED,
    'GET /api/controllers/system/registry': () => registry,
    ['GET /api/controllers/system/packages/' + id]: () => pkg,
    'GET /api/controllers/profiles': () => ({ profiles: [{ id, displayName: pkg.package.displayName }] }),
    ['GET /api/controllers/profiles/' + id]: () => ({ profile: compiled.profile, servedFrom: 'package', packageId: id, cacheKey: pkg.package.cacheKey, packageVersions: pkg.package.versions }),
    'GET /api/controllers/directory': () => ({ items: [] }),
  };
  return { key, pkg, id, routes };
}

// The page checks the catalogue against this run's key.
async function routeLiveRuntime(page, key) {
  const runtime = fs.readFileSync(path.join(__dirname, '..', '..', 'online', 'js', 'controller-core', 'live-runtime.js'), 'utf8')
    .replace('@VT_REGISTRY_KEY_ID@', key.registryKey.keyId).replace('@VT_REGISTRY_PUBLIC_KEY@', key.registryKey.spki);
  await page.route('**/controller-core/live-runtime.js*', (route) => route.fulfill({ status: 200, contentType: 'text/javascript', body: runtime }));
}

// The studio page (the plain test skin) over a stub serving the catalogue of
// packagedCatalogue() and `routes`, the made-up controller plugged in and the
// live runtime checking the catalogue's key; closed when the test ends. Init
// scripts run after the made-up controller's.
async function openPackagedStudio(t, catalogue, { routes = {}, initScripts = [], viewport } = {}) {
  const stub = await startStub({ ...catalogue.routes, ...routes });
  const browser = await launch();
  t.after(async () => { await browser.close(); await stub.close(); });
  const page = await browser.newPage();
  if (viewport) await page.setViewportSize(viewport);
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await routeLiveRuntime(page, catalogue.key);
  await page.addInitScript(FAKE_MIDI);
  for (const script of initScripts) await page.addInitScript(script);
  await openStudio(page, stub.origin, '/online/', { plain: true });
  return { page, errors };
}

// The secret half of the key the build embeds: the configured one, else the build's own pair.
function registrySigningKey() {
  const cache = fs.readFileSync(path.join(buildDir(), 'CMakeCache.txt'), 'utf8');
  const configured = /^VT_REGISTRY_SIGNING_KEY:[A-Z]+=(.+)$/m.exec(cache);
  return configured ? configured[1].trim() : path.join(buildDir(), 'registry-dev-key', 'registry-key.pk8');
}

// For the headless program: the web service's stand-in serves this device
// alone a catalogue signed with the key the build trusts, holding the
// fixture package, and a simulated MIDI controller named like the package's
// port is plugged in.
async function desktopPackage(t, program) {
  const { build: writeCatalogue } = require('../../../tools/vt-controller-data/vt-controller-data.js');
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'vt-catalogue-'));
  t.after(() => fs.rmSync(folder, { recursive: true, force: true }));
  const pkg = await L.hashedPackage();
  await writeCatalogue({ out: folder, key: registrySigningKey(), source: webServiceOrigin(), time: new Date().toISOString(), packages: [pkg] });
  const steer = (body) => fetch(webServiceOrigin() + '/test/controllers/catalogue', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
  const deviceId = program.deviceId();
  t.after(() => steer({ deviceId }));
  const steered = await steer({ deviceId, catalogue: folder });
  if (steered.status !== 200) throw new Error('the stand-in refused the test catalogue: ' + steered.status + ' ' + await steered.text());
  const name = pkg.definition.identification.midiInputNames[0];
  const plugged = await program.midi('plug', { name, input: true, output: true,
    usb: { vid: 0x1234, pid: 0x0042, serial: 'TTD0001', interface: 0, manufacturer: 'Vantz', product: 'Test Two-Deck' } });
  return { pkg, id: pkg.package.id, name, plugged };
}

// In the studio page: the package active for the plugged controller.
async function activatePackage(page, pkg, name) {
  const port = await until('the controller\'s output in the page', () => page.evaluate((n) => {
    const m = window.VantzMidiManager;
    const out = m && m.isStarted && m.isStarted() ? (m.getDevices().outputs || []).find((p) => p.name === n) : null;
    return out ? { id: out.id, name: out.name } : null;
  }, name), 30000);
  return page.evaluate(async ([pkgId, out]) => {
    const reg = await window.VantzControllerLive.checkForUpdates();
    // The session may be activating the package for the plugged controller
    // at the same moment: the later activation wins, so a superseded one is
    // asked again. Any other miss shows the runtime's own reason.
    let a = null;
    for (let i = 0; i < 3 && (i === 0 || (a && a.superseded)); i++) a = await window.VantzControllerLive.activate(pkgId, { name: out.name, manufacturer: 'Vantz', outputIds: [out.id] });
    if (!a || a.superseded) return { activation: a, fallbacks: window.VantzControllerLive.fallbacks(), port: out };
    return { signature: reg.signature, source: a.source, packageId: a.packageId, output: window.VantzControllerLive.getActive().output.running, port: out };
  }, [pkg.package.id, port]);
}

// In the studio page: the controller session detects the plugged
// controller again, once the signed catalogue is in, and runs its package
// (the path a controller plugged in takes), with its lamps driven.
async function sessionActivates(page, pkgId) {
  await until('the controller in the session', () => page.evaluate(() => !!(window.VantzControllerSession && window.VantzControllerSession.getActiveDevice())), 30000);
  await page.evaluate(async () => {
    await window.VantzControllerLive.checkForUpdates();
    await window.VantzControllerSession.selectDevice(window.VantzControllerSession.getActiveDevice());
  });
  return until('the package run by the session', () => page.evaluate((id) => {
    const a = window.VantzControllerLive.getActive();
    return a && a.packageId === id && a.output.running && window.VantzControllerSession.getStatus().profileId === id ? a : null;
  }, pkgId), 30000);
}

module.exports = { packagedCatalogue, openPackagedStudio, desktopPackage, activatePackage, sessionActivates };
