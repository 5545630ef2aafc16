#!/usr/bin/env node
// Signs the controller catalogue with the product's registry key.
//
//   vt-sign-registry.js make-key --dir DIR
//       a new ECDSA P-256 pair: DIR/registry-key.pk8 (PKCS#8 DER, owner-only),
//       DIR/registry-key.spki (the public half as base64 SPKI DER) and
//       DIR/registry-key.id (its key id)
//   vt-sign-registry.js public --key KEY.pk8
//       prints the public half and the key id, one a line
//   vt-sign-registry.js sign --key KEY.pk8 --in REGISTRY.json --out SIGNED.json
//       writes the registry with its signature {alg, keyId, value}
//
// The private key stays in its file: it is never printed, logged or copied.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const crypto = require('node:crypto');

const ALG = 'ES256';
// The signed text is the page's own, from the script that checks it.
const SIGNATURE_SCRIPT = path.join(__dirname, '..', '..', 'web', 'online', 'js', 'controller-core', 'registry-signature.js');
const page = vm.createContext({});
vm.runInContext(fs.readFileSync(SIGNATURE_SCRIPT, 'utf8'), page, { filename: SIGNATURE_SCRIPT });
const { signedText, signedPackages } = page.VantzRegistrySignature;

function publicHalf(privateKey) {
  const spki = crypto.createPublicKey(privateKey).export({ type: 'spki', format: 'der' });
  return { spki: spki.toString('base64'), keyId: crypto.createHash('sha256').update(spki).digest('hex').slice(0, 16) };
}

function readKey(file) {
  return crypto.createPrivateKey({ key: fs.readFileSync(file), format: 'der', type: 'pkcs8' });
}

// The version a catalogue without one gets: from its package ids and cache keys.
function computedVersion(registry) {
  const lines = signedPackages(registry.packages).map((p) => p.id + ':' + p.cacheKey);
  return crypto.createHash('sha256').update(lines.join('\n')).digest('hex').slice(0, 12);
}

function signRegistry(registry, privateKey) {
  const out = { ...registry };
  if (typeof out.catalogVersion !== 'string' || !out.catalogVersion) out.catalogVersion = computedVersion(out);
  const text = signedText(out.catalogVersion, out.packages);
  const value = crypto.sign('sha256', Buffer.from(text, 'utf8'), { key: privateKey, dsaEncoding: 'ieee-p1363' });
  out.signature = { alg: ALG, keyId: publicHalf(privateKey).keyId, value: value.toString('base64') };
  return out;
}

function makeKey(dir) {
  fs.mkdirSync(dir, { recursive: true });
  const { privateKey } = crypto.generateKeyPairSync('ec', { namedCurve: 'P-256' });
  const file = path.join(dir, 'registry-key.pk8');
  fs.writeFileSync(file, privateKey.export({ type: 'pkcs8', format: 'der' }), { mode: 0o600 });
  const pub = publicHalf(privateKey);
  fs.writeFileSync(path.join(dir, 'registry-key.spki'), pub.spki + '\n');
  fs.writeFileSync(path.join(dir, 'registry-key.id'), pub.keyId + '\n');
  return pub;
}

function args(argv) {
  const out = { _: [] };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i].startsWith('--')) out[argv[i].slice(2)] = argv[++i];
    else out._.push(argv[i]);
  }
  return out;
}

function main(argv) {
  const a = args(argv);
  const command = a._[0];
  if (command === 'make-key' && a.dir) { makeKey(a.dir); return 0; }
  if (command === 'public' && a.key) {
    const pub = publicHalf(readKey(a.key));
    process.stdout.write(pub.spki + '\n' + pub.keyId + '\n');
    return 0;
  }
  if (command === 'sign' && a.key && a.in && a.out) {
    const registry = JSON.parse(fs.readFileSync(a.in, 'utf8'));
    fs.writeFileSync(a.out, JSON.stringify(signRegistry(registry, readKey(a.key)), null, 2) + '\n');
    return 0;
  }
  process.stderr.write('usage: vt-sign-registry.js make-key --dir DIR | public --key KEY.pk8 | sign --key KEY.pk8 --in FILE --out FILE\n');
  return 2;
}

module.exports = { signRegistry, publicHalf, makeKey, readKey, signedText };

if (require.main === module) {
  try { process.exitCode = main(process.argv.slice(2)); } catch (e) {
    process.stderr.write('vt-sign-registry: ' + (e && e.message ? e.message : String(e)) + '\n');
    process.exitCode = 1;
  }
}
