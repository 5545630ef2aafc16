// A live controller runtime over fakes: a web service answering from a
// route table, a signing key made per test run, timers fired by hand, an
// offline cache in memory, a MIDI manager that records what it sends and a
// deck action state the test sets.
'use strict';
const { webcrypto } = require('node:crypto');
const { loadPageScripts, memoryStorage } = require('./page-script');
const { CONTROLLER_CORE_FILES, fixturePackage } = require('./controller-core');
const { signedText } = require('../../../tools/vt-sign-registry/vt-sign-registry.js');

const LIVE_FILES = CONTROLLER_CORE_FILES.concat([
  'online/js/controller-core/matcher.js',
  'online/js/controllers/jog-calibration.js',
  'online/js/controller-core/registry-signature.js',
  'online/js/controller-core/live-runtime.js',
]);

function loadLivePage(globals = {}) {
  return loadPageScripts(LIVE_FILES, { crypto: webcrypto, TextEncoder, ...globals });
}

const hex = (bytes) => Buffer.from(bytes).toString('hex');
async function sha256(text) { return hex(await webcrypto.subtle.digest('SHA-256', new TextEncoder().encode(text))); }
const fileText = (doc) => JSON.stringify(doc, null, 2) + '\n';

async function makeKey() {
  const pair = await webcrypto.subtle.generateKey({ name: 'ECDSA', namedCurve: 'P-256' }, true, ['sign', 'verify']);
  const spki = new Uint8Array(await webcrypto.subtle.exportKey('spki', pair.publicKey));
  const keyId = hex(await webcrypto.subtle.digest('SHA-256', spki)).slice(0, 16);
  return { pair, registryKey: { alg: 'ES256', keyId, spki: Buffer.from(spki).toString('base64') } };
}

async function cacheKeyOf(versions, hashes) {
  const part = (x) => (x === null || x === undefined ? '-' : String(x));
  const head = [versions.definition, versions.mapping, versions.output, versions.audio].map(part).join('|');
  const body = Object.keys(hashes).sort().map((n) => n + '=' + hashes[n]).join('\n');
  return (await sha256(head + '\n' + body)).slice(0, 16);
}

// The fixture package with true file hashes and cache key; edit(pkg) runs first.
async function hashedPackage(edit) {
  const pkg = fixturePackage();
  if (edit) edit(pkg);
  const hashes = {};
  const names = { definition: 'definition.json', mapping: 'mapping.factory.json', output: 'output.json', audio: 'audio.json', sources: 'sources.json' };
  for (const doc of Object.keys(names)) if (pkg[doc] != null) hashes[names[doc]] = await sha256(fileText(pkg[doc]));
  const { fileHashes, cacheKey, ...core } = pkg.package;
  hashes['package.core'] = await sha256(fileText(core));
  pkg.package.fileHashes = hashes;
  pkg.package.cacheKey = await cacheKeyOf(pkg.package.versions, hashes);
  return pkg;
}

function registryEntry(pkg, extra = {}) {
  const h = pkg.package;
  const ident = pkg.definition.identification;
  return {
    id: h.id, manufacturer: h.manufacturer, model: h.model, displayName: h.displayName,
    names: { midiInput: ident.midiInputNames[0], midiOutput: ident.midiOutputNames[0] },
    aliases: ident.aliases, manufacturerAliases: ident.manufacturerAliases, usb: ident.usb, sysexIdentity: ident.sysexIdentity,
    versions: h.versions, factoryStatus: h.factoryStatus, listTier: h.listTier, compatibility: h.compatibility,
    reviewStatus: h.reviewStatus, migrationGate: 'pass', cacheKey: h.cacheKey, matchable: true, ...extra,
  };
}

// `text` makes the signed text from (catalogVersion, packages); the tool's by default.
async function signRegistry(key, catalogVersion, packages, signWith = {}, text = signedText) {
  const signed = text(catalogVersion, packages);
  const sig = new Uint8Array(await webcrypto.subtle.sign({ name: 'ECDSA', hash: 'SHA-256' }, key.pair.privateKey, new TextEncoder().encode(signed)));
  return {
    registrySchemaVersion: 1, catalogVersion, generatedAt: '2026-12-01T00:00:00Z',
    signature: { alg: 'ES256', keyId: key.registryKey.keyId, value: Buffer.from(sig).toString('base64'), ...signWith },
    packages,
  };
}

function fakeTimers() {
  let next = 1;
  const pending = new Map();
  return {
    setTimer: (fn, ms) => { const id = next++; pending.set(id, { fn, ms }); return id; },
    clearTimer: (id) => { pending.delete(id); },
    fire(ms) {
      for (const [id, t] of Array.from(pending)) if (t.ms === ms) { pending.delete(id); t.fn(); }
    },
  };
}

// routes: "METHOD path" (query included) -> answer {status, body, headers}
// or a function (init) -> answer or a promise of one.
function fakeService(routes) {
  const calls = [];
  const fetch = async (url, init) => {
    const method = (init && init.method) || 'GET';
    calls.push({ method, url, init });
    const route = routes[method + ' ' + url];
    let a = typeof route === 'function' ? await route(init) : route;
    if (!a) a = { status: 404, body: { error: 'Not found' } };
    const headers = new Map(Object.entries(a.headers || {}).map(([k, v]) => [k.toLowerCase(), v]));
    return { status: a.status, headers: { get: (n) => (headers.has(n.toLowerCase()) ? headers.get(n.toLowerCase()) : null) }, json: async () => JSON.parse(JSON.stringify(a.body)) };
  };
  return { fetch, calls, routes };
}

function fakeStore() {
  const rows = new Map();
  return {
    rows,
    getUserKey: () => 'local',
    async getSystemCache(k) { return rows.has(k) ? JSON.parse(rows.get(k)) : null; },
    async putSystemCache(k, v) { rows.set(k, JSON.stringify(v)); return true; },
    async deleteSystemCache(k) { rows.delete(k); return true; },
  };
}

function fakeMidi(outputs) {
  const sent = [];
  return {
    sent,
    getDevices: () => ({ started: true, inputs: [], outputs, devices: [] }),
    send: (id, bytes) => { sent.push({ id, bytes: Array.from(bytes) }); return true; },
  };
}

function fakeDeckActions(initial) {
  let state = initial;
  const listeners = new Set();
  return {
    getState: () => state,
    subscribe: (fn) => { listeners.add(fn); return () => listeners.delete(fn); },
    listActions: () => [],
    set(next) { state = next; for (const fn of listeners) fn(state); },
  };
}

module.exports = {
  loadLivePage, makeKey, hashedPackage, registryEntry, signRegistry, fakeTimers, fakeService, fakeStore, fakeMidi, fakeDeckActions,
  memoryStorage, sha256, fileText,
};
