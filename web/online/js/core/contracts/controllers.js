// Controller profiles handed in from outside the catalogue, and the two
// digests of a controller package: the hash of one content file and the
// cache key that binds the package's versions to all of its file hashes.
(function (root) {
  'use strict';
  const SCHEMA_VERSION = 1;

  const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
  const text = (v) => (typeof v === 'string' ? v.trim() : '');

  function validateControllerProfile(raw) {
    if (!isObject(raw)) return { ok: false, error: 'Profile must be an object' };
    const id = text(raw.id) || text(raw.profileId);
    if (!id) return { ok: false, error: 'Profile id required' };
    const name = text(raw.name) || text(raw.displayName);
    if (!name) return { ok: false, error: 'Profile name required' };
    if (raw.mappings !== undefined && !Array.isArray(raw.mappings)) return { ok: false, error: 'Profile mappings must be an array' };
    const mappings = raw.mappings || [];
    for (let i = 0; i < mappings.length; i++) {
      const m = mappings[i];
      if (!isObject(m) || typeof m.action !== 'string' || !m.action) return { ok: false, error: 'Mapping[' + i + '] missing action' };
    }
    return {
      ok: true,
      value: {
        id,
        name,
        manufacturer: typeof raw.manufacturer === 'string' ? raw.manufacturer : '',
        model: typeof raw.model === 'string' ? raw.model : '',
        catalogTier: raw.catalogTier !== undefined ? raw.catalogTier : (raw.listTier !== undefined ? raw.listTier : null),
        connectionMethod: raw.transport === 'hid' ? 'hid' : 'web-midi',
        passedTestMatrix: raw.passedTestMatrix === true,
        staffVerified: raw.staffVerified === true,
        mappings,
        match: raw.match !== undefined ? raw.match : (raw.deviceMatch !== undefined ? raw.deviceMatch : null),
        schemaVersion: raw.schemaVersion !== undefined ? raw.schemaVersion : SCHEMA_VERSION,
      },
    };
  }

  function isFullySupported(profile) {
    return isObject(profile) && profile.passedTestMatrix === true && profile.staffVerified === true;
  }

  // Every producer hashes this text of the parsed document, so the key order
  // is the JavaScript object's own (integer-like keys first).
  function controllerFileText(doc) {
    return JSON.stringify(doc, null, 2) + '\n';
  }

  async function sha256Hex(str) {
    const subtle = root.crypto && root.crypto.subtle;
    if (!subtle || typeof root.TextEncoder !== 'function') throw new Error('SHA-256 needs WebCrypto');
    const digest = new Uint8Array(await subtle.digest('SHA-256', new root.TextEncoder().encode(str)));
    let hex = '';
    for (let i = 0; i < digest.length; i++) hex += (digest[i] < 16 ? '0' : '') + digest[i].toString(16);
    return hex;
  }

  function controllerFileHash(doc) {
    return sha256Hex(controllerFileText(doc));
  }

  // versions: {definition, mapping, output, audio}; an absent output or audio
  // profile counts as "-". hashes: file name to hex digest, "package.core"
  // and "sources.json" included like every other entry.
  async function controllerCacheKey(versions, hashes) {
    const v = isObject(versions) ? versions : {};
    const part = (x) => (x === null || x === undefined ? '-' : String(x));
    const head = [part(v.definition), part(v.mapping), part(v.output), part(v.audio)].join('|');
    const names = Object.keys(isObject(hashes) ? hashes : {}).sort();
    const body = names.map((n) => n + '=' + hashes[n]).join('\n');
    return (await sha256Hex(head + '\n' + body)).slice(0, 16);
  }

  const contracts = root.VantzContracts || (root.VantzContracts = {});
  contracts.CONTROLLER_PROFILE_SCHEMA_VERSION = SCHEMA_VERSION;
  contracts.validateControllerProfile = validateControllerProfile;
  contracts.isFullySupported = isFullySupported;
  contracts.controllerFileText = controllerFileText;
  contracts.controllerFileHash = controllerFileHash;
  contracts.controllerCacheKey = controllerCacheKey;
})(typeof window !== 'undefined' ? window : globalThis);
