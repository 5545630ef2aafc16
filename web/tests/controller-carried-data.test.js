'use strict';
// The controller catalogue the desktop program carries: each package's
// compiled rows as the page compiles them, the manifest's hashes, a signed
// registry the live runtime trusts and loads packages from, and the build's
// copy served among the program's own files.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const crypto = require('node:crypto');
const { execFileSync } = require('node:child_process');
const L = require('./support/controller-live');
const { loadControllerCore, plain } = require('./support/controller-core');
const { loadPageScripts } = require('./support/page-script');
const { startServedProgram, unavailable, buildDir } = require('./support/served-program');

const TOOLS = path.join(__dirname, '..', '..', 'tools');
const DATA_TOOL = path.join(TOOLS, 'vt-controller-data', 'vt-controller-data.js');
const SIGN_TOOL = path.join(TOOLS, 'vt-sign-registry', 'vt-sign-registry.js');
const PACKAGES = ['vantz-virtual-2deck', 'vantz-learn-starter', 'generic-midi-controller', 'desktop-hid-placeholder'];
const sha256 = (text) => crypto.createHash('sha256').update(text).digest('hex');

function readDir(dir) {
  const files = {};
  for (const name of fs.readdirSync(dir)) files[name] = fs.readFileSync(path.join(dir, name), 'utf8');
  return files;
}

// The catalogue written with a key of the test's own.
function writeCatalogue() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vt-controller-data-'));
  execFileSync(process.execPath, [SIGN_TOOL, 'make-key', '--dir', path.join(dir, 'key')]);
  const out = path.join(dir, 'out');
  execFileSync(process.execPath, [DATA_TOOL, '--out', out, '--key', path.join(dir, 'key', 'registry-key.pk8'), '--source', 'http://127.0.0.1:1', '--time', '2026-12-01T00:00:00.000Z']);
  const [spki, keyId] = ['registry-key.spki', 'registry-key.id'].map((f) => fs.readFileSync(path.join(dir, 'key', f), 'utf8').trim());
  return { dir, files: readDir(out), registryKey: { alg: 'ES256', keyId, spki } };
}

function checkManifest(files) {
  const manifest = JSON.parse(files['MANIFEST.json']);
  assert.deepStrictEqual(Object.keys(files).filter((n) => n !== 'MANIFEST.json').sort(), Object.keys(manifest.files).sort());
  for (const [name, entry] of Object.entries(manifest.files)) {
    assert.strictEqual(entry.sha256, sha256(files[name]), name);
    assert.strictEqual(name, entry.apiPath.replace(/[^A-Za-z0-9-]/g, '_') + '.json');
  }
  return manifest;
}

test('carried data: every package compiles to its carried rows, the manifest hashes every file, the live runtime trusts and loads it', async () => {
  const { dir, files, registryKey } = writeCatalogue();
  try {
    const manifest = checkManifest(files);
    assert.strictEqual(manifest.source, 'http://127.0.0.1:1');
    const body = (apiPath) => JSON.parse(files[apiPath.replace(/[^A-Za-z0-9-]/g, '_') + '.json']);

    const core = loadControllerCore();
    for (const id of PACKAGES) {
      const pkg = body('/api/controllers/system/packages/' + id);
      const compiled = body('/api/controllers/system/packages/' + id + '/compiled');
      const { rows, warnings } = core.VantzControllerCore.compilePackage(pkg, []);
      assert.deepStrictEqual(plain(warnings), [], id);
      assert.deepStrictEqual(plain(rows).map((r) => JSON.stringify(r)), compiled.profile.mappings.map((r) => JSON.stringify(r)), id);
      assert.strictEqual(compiled.cacheKey, pkg.package.cacheKey);
      assert.deepStrictEqual(body('/api/controllers/profiles/' + id).profile, compiled.profile);
      // "package.core" binds the header itself.
      const { fileHashes, cacheKey, ...header } = pkg.package;
      assert.strictEqual(fileHashes['package.core'], sha256(JSON.stringify(header, null, 2) + '\n'), id);
      assert.ok(cacheKey);
    }

    // The on-screen controller's package is its built-in profile, key order included.
    const virtual = loadPageScripts(['online/js/controllers/virtual-profile.js']).VantzVirtualProfile;
    assert.strictEqual(JSON.stringify(body('/api/controllers/profiles/vantz-virtual-2deck').profile), JSON.stringify(plain(virtual.buildProfile())));
    assert.deepStrictEqual(body('/api/controllers/profiles').profiles.map((p) => [p.profileId, p.listTier]), PACKAGES.map((id) => [id, 'official']));

    const routes = {};
    for (const entry of Object.values(manifest.files)) routes['GET ' + entry.apiPath] = { status: 200, body: body(entry.apiPath) };
    const service = L.fakeService(routes);
    const page = L.loadLivePage();
    const live = page.VantzControllerLive.create({ fetch: service.fetch, registryKey, store: L.fakeStore(), log: () => {} });
    const info = await live.checkForUpdates();
    assert.strictEqual(info.signature, 'signed');
    for (const id of PACKAGES) {
      const pkg = await live.getPackage(id);
      assert.strictEqual(pkg.package.id, id);
    }
    assert.deepStrictEqual(plain(live.rejections()), []);

    // Another key's runtime refuses the same catalogue.
    const other = (await L.makeKey()).registryKey;
    const refused = await L.loadLivePage().VantzControllerLive.create({ fetch: L.fakeService(routes).fetch, registryKey: other, store: L.fakeStore(), log: () => {} }).checkForUpdates();
    assert.notStrictEqual(refused.signature, 'signed');
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

const CARRIED = path.join(buildDir(), 'web', 'generated', 'online', 'desktop', 'controller-profiles');
const servedSkip = unavailable() || (!fs.existsSync(CARRIED) && 'the carried catalogue is not built');

test('the build carries a catalogue signed with its own key, served among the program\'s files', { skip: servedSkip }, async () => {
  const files = readDir(CARRIED);
  checkManifest(files);
  const script = fs.readFileSync(path.join(buildDir(), 'web', 'generated', 'online', 'js', 'controller-core', 'live-runtime.js'), 'utf8');
  const keyId = /keyId: '([0-9a-f]{16})'/.exec(script)[1];
  const registry = JSON.parse(files['_api_controllers_system_registry.json']);
  assert.strictEqual(registry.signature.keyId, keyId);

  const program = await startServedProgram();
  try {
    const res = await program.call('/online/desktop/controller-profiles/_api_controllers_system_registry.json');
    assert.strictEqual(res.status, 200);
    assert.deepStrictEqual(await res.json(), registry);
  } finally {
    await program.stop();
  }
});
