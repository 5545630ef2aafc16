'use strict';
// The catalogue signing tool: what it signs, the live runtime trusts with
// the tool's public half; and the build embeds the public half of its key.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const L = require('./support/controller-live');

const TOOL = path.join(__dirname, '..', '..', 'tools', 'vt-sign-registry', 'vt-sign-registry.js');
const Sign = require(TOOL);

test('a catalogue signed by the tool verifies in the runtime; any change after signing does not', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vt-sign-'));
  try {
    execFileSync(process.execPath, [TOOL, 'make-key', '--dir', dir]);
    assert.strictEqual(fs.statSync(path.join(dir, 'registry-key.pk8')).mode & 0o077, 0, 'the private key is the owner\'s alone');
    const [spki, keyId] = execFileSync(process.execPath, [TOOL, 'public', '--key', path.join(dir, 'registry-key.pk8')], { encoding: 'utf8' }).trim().split('\n');
    assert.strictEqual(spki, fs.readFileSync(path.join(dir, 'registry-key.spki'), 'utf8').trim());
    assert.match(keyId, /^[0-9a-f]{16}$/);

    const pkg = await L.hashedPackage();
    const entry = L.registryEntry(pkg);
    fs.writeFileSync(path.join(dir, 'in.json'), JSON.stringify({ registrySchemaVersion: 1, generatedAt: '2026-12-01T00:00:00Z', packages: [entry, { ...entry, cacheKey: 'shadowed' }] }));
    const out = execFileSync(process.execPath, [TOOL, 'sign', '--key', path.join(dir, 'registry-key.pk8'), '--in', path.join(dir, 'in.json'), '--out', path.join(dir, 'out.json')], { encoding: 'utf8' });
    assert.strictEqual(out, '', 'nothing printed');
    const signed = JSON.parse(fs.readFileSync(path.join(dir, 'out.json'), 'utf8'));
    assert.match(signed.catalogVersion, /^[0-9a-f]{12}$/);
    assert.deepStrictEqual([signed.signature.alg, signed.signature.keyId], ['ES256', keyId]);

    for (const [registry, trust] of [[signed, 'signed'], [{ ...signed, packages: [{ ...entry, cacheKey: '0000000000000000' }] }, 'invalid']]) {
      const page = L.loadLivePage();
      const service = L.fakeService({ 'GET /api/controllers/system/registry': { status: 200, body: registry } });
      const live = page.VantzControllerLive.create({ fetch: service.fetch, registryKey: { alg: 'ES256', keyId, spki }, store: L.fakeStore(), log: () => {} });
      const info = await live.checkForUpdates();
      assert.strictEqual(info.signature || info.rejected.trust, trust);
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('the build embeds the public half of its registry key in the live runtime', { skip: !process.env.VT_BUILD && 'needs VT_BUILD' }, () => {
  const build = process.env.VT_BUILD;
  const script = fs.readFileSync(path.join(build, 'web', 'generated', 'online', 'js', 'controller-core', 'live-runtime.js'), 'utf8');
  const keyFile = path.join(build, 'registry-dev-key', 'registry-key.spki');
  if (fs.existsSync(keyFile)) {
    const spki = fs.readFileSync(keyFile, 'utf8').trim();
    assert.ok(script.includes("spki: '" + spki + "'"));
    assert.ok(script.includes("keyId: '" + Sign.publicHalf(Sign.readKey(path.join(build, 'registry-dev-key', 'registry-key.pk8'))).keyId + "'"));
  }
  assert.ok(!script.includes('@VT_REGISTRY_'), 'no placeholder left');
});
