// The studio page over the loopback stub with the fixture package served as
// a signed catalogue: a made-up Web MIDI controller named like the package's
// port, the stub's catalogue routes and the live runtime checking this run's
// signing key.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const { GRANTED } = require('./studio-stub');
const L = require('./controller-live');

// One input and one output named like the package's port;
// window.__midiIn([[status, data1, data2], ...]) plays messages in.
const FAKE_MIDI = `(() => {
  const port = (id, type) => ({ id, name: 'Test Two-Deck MIDI 1', manufacturer: 'Vantz Tolve', version: '1', type, state: 'connected', connection: 'open',
    onmidimessage: null, send() {} });
  const inputs = new Map([['in-1', port('in-1', 'input')]]);
  const outputs = new Map([['out-1', port('out-1', 'output')]]);
  window.__midiIn = (list) => { for (const bytes of list) inputs.get('in-1').onmidimessage({ data: Uint8Array.from(bytes), timeStamp: performance.now() }); };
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

module.exports = { FAKE_MIDI, packagedCatalogue, routeLiveRuntime };
