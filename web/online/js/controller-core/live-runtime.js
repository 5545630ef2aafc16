// The live controller runtime. Loading half: the controller catalogue (the
// registry of every package), trusted only when it carries the product's
// signature; the packages, each version checked before use and kept offline;
// which package fits a device. Activation half: a packaged controller's
// factory mapping, the user's selected overlays and jog calibration compiled
// into the rows the profile mapper runs, and its lamps driven from studio
// state. Every failure ends in the legacy profile the catalogue served.
// Nothing here runs on the MIDI input path.
(function (root) {
  'use strict';

  // The build writes the product's registry key here (SPKI DER as base64 and
  // its key id); an unconfigured copy trusts no signature.
  const REGISTRY_KEY = { alg: 'ES256', keyId: '@VT_REGISTRY_KEY_ID@', spki: '@VT_REGISTRY_PUBLIC_KEY@' };

  const API = '/api/controllers/';
  const BUNDLED_REGISTRY = '/online/desktop/controller-profiles/_api_controllers_system_registry.json';
  const POLL_MS = 30 * 60 * 1000;
  const ACTIVATION_MS = 6000;
  const CALIBRATION_WAIT_MS = 300;
  const MAX_RECORDS = 50;
  const PACKAGE_ID_RE = /^[a-z0-9][a-z0-9-]{0,79}$/;
  const CATALOG_VERSION_RE = /^[A-Za-z0-9._:+-]{1,64}$/;
  const CACHE_KEY_RE = /^[0-9a-f]{16}$/;
  const FILES = { definition: 'definition.json', mapping: 'mapping.factory.json', output: 'output.json', audio: 'audio.json' };
  const SCHEMA_FIELDS = { definition: 'deviceDefinitionSchemaVersion', mapping: 'mappingSchemaVersion', output: 'outputSchemaVersion', audio: 'audioSchemaVersion' };
  const ALLOWED_FILES = ['definition.json', 'mapping.factory.json', 'output.json', 'audio.json', 'sources.json'];
  const FORBIDDEN_KEYS = ['__proto__', 'constructor', 'prototype'];
  const SYNTH_RE = /wavetable|\bdls synth\b|fluid ?synth|timidity/i;
  const RECORDER_RUNNING = ['recording', 'paused', 'finalizing'];

  const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
  const cut = (s, n) => String(s == null ? '' : s).slice(0, n);
  const copy = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
  const isPackageId = (id) => typeof id === 'string' && PACKAGE_ID_RE.test(id);
  const keep = (list, item) => { list.push(item); if (list.length > MAX_RECORDS) list.splice(0, list.length - MAX_RECORDS); };
  const iso = (ms) => (typeof ms === 'number' && Number.isFinite(ms) ? new Date(ms).toISOString() : null);

  const B64 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
  function base64Bytes(text) {
    const s = String(text).replace(/\s+/g, '').replace(/=+$/, '');
    if (!/^[A-Za-z0-9+/]*$/.test(s) || s.length % 4 === 1) return null;
    const out = new Uint8Array(Math.floor(s.length * 3 / 4));
    let bits = 0; let acc = 0; let o = 0;
    for (let i = 0; i < s.length; i++) {
      acc = (acc << 6) | B64.indexOf(s[i]);
      bits += 6;
      if (bits >= 8) { bits -= 8; out[o++] = (acc >> bits) & 0xff; }
    }
    return out;
  }

  function sysexHex(value) {
    if (Array.isArray(value) || (value && typeof value.length === 'number' && typeof value !== 'string')) {
      return Array.from(value).map((b) => (Number(b) & 0xff).toString(16).padStart(2, '0')).join('');
    }
    return typeof value === 'string' ? value.toLowerCase().replace(/[^0-9a-f]/g, '') : '';
  }
  // Stored identities hold the fixed leading bytes of the identity reply;
  // the universal reply's device id (third byte) is the user's to change.
  function sysexIdentityMatches(stored, reply) {
    const s = sysexHex(stored);
    const r = sysexHex(reply);
    if (!s || !r) return false;
    if (s === r) return true;
    if (s.length < 10) return false;
    if (s.startsWith('f07e') && r.startsWith('f07e')) return r.length >= s.length && r.slice(0, 4) === s.slice(0, 4) && r.slice(6, s.length) === s.slice(6);
    return r.startsWith(s);
  }

  function baseName(name) {
    let s = String(name == null ? '' : name).trim().toLowerCase().replace(/^\d+-\s*/, '');
    const wrapped = /^midi(?:in|out)\d*\s*\((.*)\)$/.exec(s);
    if (wrapped) s = wrapped[1].trim();
    return s;
  }

  function createLiveRuntime(options) {
    const o = options || {};
    const env = {
      fetch: () => o.fetch || (typeof root.fetch === 'function' ? root.fetch.bind(root) : null),
      subtle: () => { const c = 'crypto' in o ? o.crypto : root.crypto; return c && c.subtle ? c.subtle : null; },
      key: o.registryKey || REGISTRY_KEY,
      now: o.now || (() => Date.now()),
      setTimer: o.setTimer || ((fn, ms) => setTimeout(fn, ms)),
      clearTimer: o.clearTimer || ((t) => clearTimeout(t)),
      storage: () => ('storage' in o ? o.storage : (() => { try { return root.localStorage; } catch (_) { return null; } })()),
      store: () => o.store || root.VantzControllerStore || null,
      midi: () => o.midi || root.VantzMidiManager || null,
      mapper: () => o.mapper || root.VantzMidiMapper || null,
      actions: () => o.deckActions || root.VantzDeckActions || null,
      core: () => o.core || root.VantzControllerCore || null,
      output: () => o.outputEngine || root.VantzControllerOutputEngine || null,
      matcher: () => o.matcher || root.VantzControllerMatcher || null,
      jog: () => o.jog || root.VantzJogCalibration || null,
      session: () => o.session || root.VantzControllerSession || null,
      isDesktop: () => (o.isDesktop ? o.isDesktop() : !!root.VantzDesktopApp),
      log: o.log || ((...a) => { try { root.console.warn(...a); } catch (_) { /* no console */ } }),
    };

    const s = {
      registry: null,
      registryLoad: null,
      lastAttempt: null,
      matcher: null,
      matcherFor: null,
      refusal: null,
      loggedRefusals: new Set(),
      rejections: [],
      fallbacks: [],
      detections: new Map(),
      records: new Map(),
      verifiedCached: new Set(),
      lastLive: new Map(),
      shells: new Map(),
      overlays: new Map(),
      memoryCache: new Map(),
      cacheWrites: new Set(),
      pendingUpdate: null,
      pendingSelection: null,
      updateCheck: null,
      pollTimer: null,
      seq: 0,
      active: null,
      listeners: new Set(),
      studio: null,
      live: null,
    };

    // ---- requests ------------------------------------------------------------------------

    function withTimeout(promise, ms) {
      return new Promise((resolve, reject) => {
        const timer = env.setTimer(() => reject(new Error('timeout')), ms);
        promise.then((v) => { env.clearTimer(timer); resolve(v); }, (e) => { env.clearTimer(timer); reject(e); });
      });
    }

    async function request(url, opts) {
      const f = env.fetch();
      if (!f) throw new Error('offline');
      const r = opts || {};
      const headers = { Accept: 'application/json' };
      if (r.etag) headers['If-None-Match'] = '"' + r.etag + '"';
      if (r.body !== undefined) headers['Content-Type'] = 'application/json';
      const init = { method: r.method || 'GET', headers, credentials: 'same-origin' };
      if (r.body !== undefined) init.body = JSON.stringify(r.body);
      const answer = await withTimeout(Promise.resolve(f(url, init)), r.timeoutMs || 4000);
      const header = (name) => (answer.headers && typeof answer.headers.get === 'function' ? answer.headers.get(name) : null);
      let body = null;
      if (answer.status !== 304 && answer.status !== 204) {
        try { body = await withTimeout(Promise.resolve(answer.json()), r.timeoutMs || 4000); } catch (_) { body = null; }
      }
      const etag = header('etag');
      return {
        status: answer.status,
        ok: answer.status >= 200 && answer.status < 300,
        body,
        etag: etag ? String(etag).replace(/^W\//, '').replace(/"/g, '') : null,
        localCopy: header('x-vantz-desktop-cache'),
      };
    }

    // ---- offline cache --------------------------------------------------------------------

    async function cacheGet(key) {
      if (s.memoryCache.has(key)) return s.memoryCache.get(key);
      const store = env.store();
      if (!store || typeof store.getSystemCache !== 'function') return null;
      try {
        const v = await store.getSystemCache(key);
        if (v != null) s.memoryCache.set(key, v);
        return v == null ? null : v;
      } catch (_) { return null; }
    }
    function cachePut(key, data) {
      s.memoryCache.set(key, data);
      const store = env.store();
      if (!store || typeof store.putSystemCache !== 'function') return;
      const w = Promise.resolve().then(() => store.putSystemCache(key, data)).catch(() => false);
      s.cacheWrites.add(w);
      w.then(() => s.cacheWrites.delete(w));
    }
    function cacheDel(key) {
      s.memoryCache.delete(key);
      const store = env.store();
      if (store && typeof store.deleteSystemCache === 'function') Promise.resolve().then(() => store.deleteSystemCache(key)).catch(() => false);
    }

    // ---- the registry ---------------------------------------------------------------------

    function indexRegistry(raw, source) {
      const packages = [];
      const byId = new Map();
      for (const entry of Array.isArray(raw.packages) ? raw.packages : []) {
        if (!isObject(entry) || !isPackageId(entry.id) || byId.has(entry.id)) continue;
        packages.push(entry);
        byId.set(entry.id, entry);
      }
      const version = typeof raw.catalogVersion === 'string' && CATALOG_VERSION_RE.test(raw.catalogVersion) ? raw.catalogVersion : null;
      const sig = isObject(raw.signature) ? {
        alg: cut(raw.signature.alg, 16), keyId: cut(raw.signature.keyId, 64), value: cut(raw.signature.value, 200),
      } : null;
      return {
        packages, byId, etag: raw.etag || null, fetchedAt: raw.fetchedAt || null, checkedAt: raw.checkedAt || null,
        catalogVersion: version, computed: false, generatedAt: typeof raw.generatedAt === 'string' ? cut(raw.generatedAt, 64) : null,
        signature: sig, source, trust: null,
      };
    }

    const lines = (reg) => reg.packages.map((p) => p.id + ':' + p.cacheKey);

    async function sha256Hex(text) {
      const digest = new Uint8Array(await env.subtle().digest('SHA-256', new TextEncoder().encode(text)));
      return Array.from(digest).map((b) => b.toString(16).padStart(2, '0')).join('');
    }

    async function computeVersion(reg) {
      if (reg.catalogVersion || !env.subtle()) return;
      try { reg.catalogVersion = (await sha256Hex(lines(reg).join('\n'))).slice(0, 12); reg.computed = true; } catch (_) { /* stays unversioned */ }
    }

    async function trustOf(reg) {
      if (reg.trust) return reg.trust;
      const sig = reg.signature;
      let trust;
      if (!sig || !sig.value || !reg.catalogVersion || reg.computed) trust = 'missing';
      else if (sig.alg !== env.key.alg || sig.keyId !== env.key.keyId) trust = 'invalid';
      else if (!env.subtle() || typeof TextEncoder !== 'function') trust = 'unverifiable';
      else {
        try {
          const keyBytes = base64Bytes(env.key.spki);
          const sigBytes = base64Bytes(sig.value);
          if (!keyBytes || !sigBytes || sigBytes.length !== 64) trust = 'invalid';
          else {
            const subtle = env.subtle();
            const key = await subtle.importKey('spki', keyBytes, { name: 'ECDSA', namedCurve: 'P-256' }, false, ['verify']);
            const text = root.VantzRegistrySignature.signedText(reg.catalogVersion, reg.packages);
            const ok = await subtle.verify({ name: 'ECDSA', hash: 'SHA-256' }, key, sigBytes, new TextEncoder().encode(text));
            trust = ok ? 'signed' : 'invalid';
          }
        } catch (_) { trust = 'invalid'; }
      }
      reg.trust = trust;
      return trust;
    }

    // Without WebCrypto nothing can be verified; the catalogue still works
    // there, but updates of packages need "signed".
    async function acceptable(reg) {
      const trust = await trustOf(reg);
      return trust === 'signed' || !env.subtle();
    }

    function rejectRegistry(reg, from) {
      const reason = 'catalog not used: registry signature ' + reg.trust;
      const id = from + '|' + reg.catalogVersion + '|' + reg.trust;
      if (!s.loggedRefusals.has(id)) { s.loggedRefusals.add(id); env.log('[controller-live] controller catalog rejected', { from, trust: reg.trust, catalogVersion: reg.catalogVersion }); }
      keep(s.rejections, { packageId: null, cacheKey: null, version: reg.catalogVersion, reason, where: 'registry', from });
      s.refusal = { at: env.now(), trust: reg.trust, catalogVersion: reg.catalogVersion, from };
    }

    function cacheRegistry(reg) {
      cachePut('registry', {
        packages: reg.packages, etag: reg.etag, fetchedAt: reg.fetchedAt, checkedAt: reg.checkedAt,
        catalogVersion: reg.computed ? null : reg.catalogVersion, generatedAt: reg.generatedAt, signature: reg.signature, bundled: reg.source === 'bundled',
      });
    }

    async function useRegistry(reg) {
      s.registry = reg;
      await computeVersion(reg);
      cacheRegistry(reg);
    }

    async function fetchRegistryOnce() {
      s.lastAttempt = env.now();
      let answer;
      try { answer = await request(API + 'system/registry', { etag: s.registry ? s.registry.etag : null, timeoutMs: 4000 }); } catch (_) { return; }
      // A desktop's kept or carried copy answers for an unreachable service:
      // it is used like a cached copy and never counts as the server's word.
      const local = answer.localCopy ? (String(answer.localCopy).toLowerCase() === 'bundled' ? 'bundled' : 'cache') : null;
      if (answer.status === 304 && s.registry) {
        if (local) return;
        s.registry.fetchedAt = env.now();
        s.registry.checkedAt = env.now();
        s.refusal = null;
        cacheRegistry(s.registry);
        return;
      }
      if (answer.status !== 200 || !isObject(answer.body) || !Array.isArray(answer.body.packages)) return;
      const reg = indexRegistry(answer.body, local || 'network');
      reg.etag = answer.etag;
      reg.fetchedAt = env.now();
      if (!local) reg.checkedAt = env.now();
      else if (s.registry) reg.checkedAt = s.registry.checkedAt;
      if (await acceptable(reg)) {
        if (!local) s.refusal = null;
        await useRegistry(reg);
      } else rejectRegistry(reg, local || 'network');
    }

    async function loadRegistryNow(force) {
      if (!s.registry) {
        const cached = await cacheGet('registry');
        if (isObject(cached) && Array.isArray(cached.packages)) {
          const reg = indexRegistry(cached, cached.bundled ? 'bundled' : 'cache');
          if (await acceptable(reg)) { s.registry = reg; await computeVersion(reg); } else rejectRegistry(reg, 'cache');
        }
      }
      if (force || s.lastAttempt === null || env.now() - s.lastAttempt >= POLL_MS) await fetchRegistryOnce();
      if (!s.registry && env.isDesktop()) {
        try {
          const answer = await request(BUNDLED_REGISTRY, { timeoutMs: 4000 });
          if (answer.status === 200 && isObject(answer.body) && Array.isArray(answer.body.packages)) {
            const reg = indexRegistry(answer.body, 'bundled');
            reg.fetchedAt = env.now();
            if (await acceptable(reg)) await useRegistry(reg); else rejectRegistry(reg, 'bundled');
          }
        } catch (_) { /* nothing carried */ }
      }
      return s.registry;
    }

    function loadRegistry(force) {
      if (s.registryLoad) return force ? s.registryLoad.then(() => loadRegistry(true)) : s.registryLoad;
      s.registryLoad = loadRegistryNow(!!force).catch(() => s.registry).finally(() => { s.registryLoad = null; });
      return s.registryLoad;
    }

    // ---- detection ------------------------------------------------------------------------

    function ownOutputs(device) {
      const midi = env.midi();
      let outputs = [];
      try { outputs = midi && typeof midi.getDevices === 'function' ? (midi.getDevices().outputs || []) : []; } catch (_) { outputs = []; }
      const d = isObject(device) ? device : {};
      const ids = new Set((d.outputIds || []).map(String));
      const base = baseName(d.name);
      return outputs.filter((p) => isObject(p) && !SYNTH_RE.test(String(p.name || ''))
        && (ids.has(String(p.id)) || (base !== '' && baseName(p.name) === base)));
    }

    const deviceKey = (d) => String((d && d.manufacturer) || '').toLowerCase() + '|' + String((d && d.name) || '').toLowerCase();

    function matcherFor(reg) {
      if (s.matcherFor === reg && s.matcher) return s.matcher;
      const M = env.matcher();
      if (!M) return null;
      s.matcher = M.createMatcher({ packages: reg.packages.filter((p) => p.matchable !== false) });
      s.matcherFor = reg;
      return s.matcher;
    }

    async function detect(device) {
      const reg = await loadRegistry();
      if (!reg || !isObject(device)) return null;
      const matcher = matcherFor(reg);
      if (!matcher) return null;
      const outs = ownOutputs(device);
      const name = device.name || device.displayName || '';
      const facts = {
        name,
        inputName: device.inputName || name,
        outputName: device.outputName || (outs[0] && outs[0].name) || '',
        manufacturer: device.manufacturer || '',
        usbVid: device.usbVid,
        usbPid: device.usbPid,
        portId: (Array.isArray(device.inputIds) && device.inputIds[0]) || device.portId || null,
      };
      const m = matcher.match(facts);
      const result = {
        confidence: m.confidence, ambiguous: m.ambiguous, autoSelect: m.autoSelect, packageId: m.autoSelect ? m.packageId : null,
        instanceId: m.instanceId, candidates: m.candidates.slice(0, 10).map((c) => ({ packageId: c.packageId, confidence: c.confidence, reason: c.reason })),
      };
      const reply = device.sysexIdentity || device.sysexIdentityReply;
      if (reply && (result.confidence === 'UNKNOWN' || result.confidence === 'LOW')) {
        const hits = reg.packages.filter((p) => p.matchable !== false && p.sysexIdentity && sysexIdentityMatches(p.sysexIdentity, reply));
        if (hits.length === 1) {
          Object.assign(result, { confidence: 'MEDIUM', ambiguous: false, autoSelect: true, packageId: hits[0].id });
          result.instanceId = facts.portId ? matcher.instanceId(hits[0].id, facts.portId) : null;
        } else if (hits.length > 1) result.ambiguous = true;
      }
      s.detections.set(deviceKey(device), result);
      return result;
    }

    // ---- package checks -------------------------------------------------------------------

    function hasForbidden(value, depth) {
      if (depth > 32 || value === null || typeof value !== 'object') return false;
      if (Array.isArray(value)) return value.some((v) => hasForbidden(v, depth + 1));
      for (const k of Object.keys(value)) {
        if (FORBIDDEN_KEYS.includes(k)) return true;
        const lower = k.toLowerCase();
        if (lower === 'script' || lower === 'scripts') {
          const v = value[k];
          const empty = v == null || v === '' || (Array.isArray(v) && v.length === 0) || (isObject(v) && Object.keys(v).length === 0);
          if (!empty) return true;
        }
        if (hasForbidden(value[k], depth + 1)) return true;
      }
      return false;
    }

    function packageChecks(pkg, id) {
      if (!isObject(pkg) || !isObject(pkg.package)) return 'package.json missing';
      if (pkg.package.id !== id) return 'package id mismatch';
      if (pkg.package.migrationGate !== 'pass') return 'migration gate not passed';
      if (!isObject(pkg.definition) || !isObject(pkg.definition.controls)) return 'definition has no controls';
      if (!isObject(pkg.mapping) || !Array.isArray(pkg.mapping.entries)) return 'mapping has no entries';
      if (pkg.mapping.entries.length > 4096) return 'too many mapping entries';
      if (pkg.output != null && !isObject(pkg.output)) return 'output profile invalid';
      return null;
    }

    function structureChecks(pkg, id) {
      const first = packageChecks(pkg, id);
      if (first) return first;
      const header = pkg.package;
      if (header.packageSchemaVersion !== 1) return 'unsupported packageSchemaVersion';
      const v = isObject(header.versions) ? header.versions : {};
      if (typeof v.definition !== 'string' || typeof v.mapping !== 'string') return 'package versions missing';
      if (typeof header.cacheKey !== 'string' || !CACHE_KEY_RE.test(header.cacheKey)) return 'cacheKey missing';
      const files = Array.isArray(header.files) ? header.files : [];
      if (!files.every((f) => ALLOWED_FILES.includes(f))) return 'unexpected package file list';
      for (const doc of Object.keys(FILES)) {
        const name = FILES[doc];
        const present = pkg[doc] != null;
        if (present && !files.includes(name)) return name + ' not listed in package.json';
        if (!present && files.includes(name)) return name + ' missing';
        if (present && (!isObject(pkg[doc]) || pkg[doc][SCHEMA_FIELDS[doc]] !== 1)) return 'unsupported ' + name + ' schema';
      }
      if (pkg.mapping.packageId != null && pkg.mapping.packageId !== id) return 'mapping is for another package';
      for (const doc of ['package', 'definition', 'mapping', 'output', 'audio']) {
        if (hasForbidden(pkg[doc], 0)) return doc + ' contains scripts (or a forbidden key)';
      }
      return null;
    }

    // Answers {error} or {integrity}. registryKey: the cache key the registry
    // in use lists for the package (none: no comparison).
    async function integrityOf(pkg, registryKey) {
      if (!env.subtle()) return { integrity: 'unchecked' };
      const contracts = root.VantzContracts || {};
      try {
        const header = pkg.package;
        const hashes = isObject(header.fileHashes) ? header.fileHashes : {};
        const docs = { ...FILES, sources: 'sources.json' };
        for (const doc of Object.keys(docs)) {
          if (pkg[doc] == null) continue;
          const name = docs[doc];
          if (typeof hashes[name] !== 'string') return { error: name + ' has no hash' };
          if ((await sha256Hex(contracts.controllerFileText(pkg[doc]))) !== hashes[name]) return { error: name + ' hash mismatch' };
        }
        const key = await contracts.controllerCacheKey(header.versions, hashes);
        if (key !== header.cacheKey) return { error: 'cacheKey does not match the file hashes' };
        if (registryKey && registryKey !== header.cacheKey) return { error: 'cacheKey differs from the registry' };
        return { integrity: 'verified' };
      } catch (e) {
        return { error: 'integrity check failed: ' + (e && e.message ? e.message : String(e)) };
      }
    }

    async function preActivation(pkg, id, compareRegistry) {
      const bad = structureChecks(pkg, id);
      if (bad) return { error: bad };
      if (!compareRegistry) return integrityOf(pkg, null);
      const entry = s.registry && s.registry.byId.get(id);
      let answer = await integrityOf(pkg, entry ? entry.cacheKey : null);
      if (answer.error === 'cacheKey differs from the registry') {
        // The package may be newer than the catalogue held here: ask again now.
        await loadRegistry(true);
        const fresh = s.registry && s.registry.byId.get(id);
        answer = await integrityOf(pkg, fresh ? fresh.cacheKey : null);
      }
      return answer;
    }

    function rejectPackage(id, cacheKey, version, reason, where) {
      const record = { packageId: id, cacheKey: cacheKey || null, version: version || null, reason: cut(reason, 200), where };
      keep(s.rejections, record);
      env.log('[controller-live] package version rejected', record);
    }

    const kept = (pkg) => ({ package: pkg.package, definition: pkg.definition, mapping: pkg.mapping, output: pkg.output || null, audio: pkg.audio || null });
    const mappingVersion = (pkg) => (pkg && pkg.package && pkg.package.versions ? pkg.package.versions.mapping : null);

    async function loadRecord(id, wanted, force) {
      let rec = s.records.get(id) || null;
      if (!rec) {
        const cached = await cacheGet('pkg:' + id);
        if (isObject(cached) && isObject(cached.pkg)) {
          if (!s.verifiedCached.has(id)) {
            const check = await preActivation(cached.pkg, id, false);
            if (check.error) {
              rejectPackage(id, cached.cacheKey, mappingVersion(cached.pkg), check.error, 'cache');
              cacheDel('pkg:' + id);
            } else {
              rec = { ...cached, integrity: check.integrity };
              s.verifiedCached.add(id);
              cachePut('pkg:' + id, rec);
            }
          } else rec = cached;
          if (rec) s.records.set(id, rec);
        }
      }
      if (rec && wanted && rec.cacheKey === wanted && !force) return rec;
      let answer;
      try { answer = await request(API + 'system/packages/' + encodeURIComponent(id), { etag: rec ? rec.cacheKey : null, timeoutMs: 8000 }); } catch (e) {
        if (rec) return rec;
        throw new Error('package fetch failed: ' + (e && e.message ? e.message : 'offline'));
      }
      if (answer.status === 304 && rec) return rec;
      if (answer.status !== 200 || !isObject(answer.body) || !isObject(answer.body.package)) {
        if (rec) return rec;
        throw new Error('package fetch failed: HTTP ' + answer.status);
      }
      const pkg = answer.body;
      const key = pkg.package.cacheKey;
      let refusal = null;
      let where = 'download';
      const check = await preActivation(pkg, id, true);
      if (check.error) refusal = check.error;
      else if (env.subtle()) {
        const entry = s.registry && s.registry.byId.get(id);
        if (!entry || entry.cacheKey !== key) refusal = 'not listed in a verified controller catalog';
      }
      if (!refusal && rec && rec.cacheKey !== key) {
        const trust = s.registry ? await trustOf(s.registry) : 'missing';
        if (trust !== 'signed') { refusal = 'update not applied: registry signature ' + trust; where = 'update'; }
      }
      if (refusal) {
        rejectPackage(id, key, mappingVersion(pkg), refusal, where);
        if (rec) return rec;
        throw new Error(refusal);
      }
      const next = { packageId: id, cacheKey: key, pkg: kept(pkg), fetchedAt: env.now(), integrity: check.integrity };
      s.records.set(id, next);
      s.verifiedCached.add(id);
      cachePut('pkg:' + id, next);
      return next;
    }

    async function getPackage(id) {
      if (!isPackageId(id)) throw new Error('invalid package id');
      const reg = await loadRegistry();
      const entry = reg && reg.byId.get(id);
      const rec = await loadRecord(id, entry ? entry.cacheKey : null, false);
      return copy(rec.pkg);
    }

    // ---- shells ---------------------------------------------------------------------------

    function shellOf(profile, served) {
      const f = isObject(served) ? served : {};
      return { profile, servedFrom: f.servedFrom || null, cacheKey: f.cacheKey || null, packageVersions: f.packageVersions || null };
    }

    async function getShell(id, given, force) {
      let shell = s.shells.get(id) || null;
      if (!shell) {
        const cached = await cacheGet('shell:' + id);
        if (isObject(cached) && isObject(cached.profile)) { shell = cached; s.shells.set(id, shell); }
      }
      if (!force && given && isObject(given.profile) && isObject(given.served)) {
        const next = shellOf(given.profile, given.served);
        if (!shell || JSON.stringify(shell) !== JSON.stringify(next)) { s.shells.set(id, next); cachePut('shell:' + id, next); }
        return next;
      }
      try {
        const etag = shell && shell.servedFrom === 'package' && !force ? shell.cacheKey : null;
        const answer = await request(API + 'profiles/' + encodeURIComponent(id), { etag, timeoutMs: 4000 });
        if (answer.status === 200 && isObject(answer.body)) {
          const profile = isObject(answer.body.profile) ? answer.body.profile : answer.body;
          if (profile.profileId === id) {
            const next = shellOf(profile, answer.body);
            s.shells.set(id, next);
            cachePut('shell:' + id, next);
            return next;
          }
        }
      } catch (_) { /* the cached shell answers */ }
      return shell;
    }

    // ---- selections and overlays ------------------------------------------------------------

    const SEL_ID_RE = /^[A-Za-z0-9_.:-]{1,128}$/;
    const SEL_VERSION_RE = /^[A-Za-z0-9_.:+-]{1,48}$/;
    function cleanSelection(raw) {
      if (!isObject(raw)) return null;
      if (raw.kind === 'factory') return { kind: 'factory' };
      if (raw.kind !== 'community' && raw.kind !== 'personal') return null;
      if (typeof raw.id !== 'string' || !SEL_ID_RE.test(raw.id)) return null;
      const out = { kind: raw.kind, id: raw.id };
      if (typeof raw.version === 'string' && SEL_VERSION_RE.test(raw.version)) out.version = raw.version;
      if (typeof raw.name === 'string' && raw.name.trim()) out.name = raw.name.trim().slice(0, 128);
      if (raw.kind === 'personal' && isObject(raw.community) && typeof raw.community.id === 'string' && SEL_ID_RE.test(raw.community.id)) {
        out.community = { id: raw.community.id };
        if (typeof raw.community.version === 'string' && SEL_VERSION_RE.test(raw.community.version)) out.community.version = raw.community.version;
      }
      return out;
    }
    const sameSelection = (a, b) => JSON.stringify(cleanSelection(a)) === JSON.stringify(cleanSelection(b));

    const selectionKey = (id) => 'vantz.controller.selection.' + id;
    function readLocalSelection(id) {
      const st = env.storage();
      try {
        const raw = st ? JSON.parse(st.getItem(selectionKey(id)) || 'null') : null;
        const sel = cleanSelection(raw);
        return sel ? { selection: sel, synced: !!raw.synced } : null;
      } catch (_) { return null; }
    }
    function writeLocalSelection(id, sel, synced) {
      const st = env.storage();
      try { if (st) st.setItem(selectionKey(id), JSON.stringify({ ...sel, updatedAt: env.now(), synced: !!synced })); } catch (_) { /* storage off */ }
    }

    async function persistSelection(id, sel) {
      writeLocalSelection(id, sel, false);
      try {
        const answer = await request(API + 'system/me/selection/' + encodeURIComponent(id), { method: 'PUT', body: { selection: sel }, timeoutMs: 4000 });
        const local = readLocalSelection(id);
        if (answer.ok && local && sameSelection(local.selection, sel)) writeLocalSelection(id, sel, true);
      } catch (_) { /* stays local and unsynced */ }
    }

    async function restoreSelection(id) {
      const local = readLocalSelection(id);
      let account;
      try { account = await request(API + 'system/me/selection/' + encodeURIComponent(id), { timeoutMs: 1500 }); } catch (_) { account = null; }
      if (account && account.ok && isObject(account.body)) {
        if (local && !local.synced) { persistSelection(id, local.selection); return local.selection; }
        const sel = cleanSelection(isObject(account.body.selection) ? account.body.selection : account.body);
        if (sel) { writeLocalSelection(id, sel, true); return sel; }
      }
      return local ? local.selection : { kind: 'factory' };
    }

    function listOf(body) {
      if (Array.isArray(body)) return body;
      if (!isObject(body)) return [];
      for (const k of ['items', 'mappings', 'community', 'results']) if (Array.isArray(body[k])) return body[k];
      return [];
    }
    const overlayKey = (kind, pkgId, id) => (kind === 'community' ? 'overlay:community:' + pkgId + ':' + id
      : 'overlay:personal:' + userKey() + ':' + pkgId + ':' + id);
    function userKey() {
      const store = env.store();
      let k = 'local';
      try { k = store && typeof store.getUserKey === 'function' ? store.getUserKey() : (store && typeof store.userKey === 'function' ? store.userKey() : 'local'); } catch (_) { k = 'local'; }
      const clean = String(k || 'local').replace(/[^A-Za-z0-9_.@-]/g, '_').slice(0, 64);
      return clean || 'local';
    }

    async function getOverlay(kind, pkgId, id) {
      const key = overlayKey(kind, pkgId, id);
      let rec = s.overlays.get(key) || null;
      if (!rec) { const cached = await cacheGet(key); if (isObject(cached) && isObject(cached.overlay)) rec = cached; }
      const url = kind === 'personal' ? API + 'system/me/mappings?packageId=' + encodeURIComponent(pkgId)
        : API + 'system/community?packageId=' + encodeURIComponent(pkgId);
      let answer;
      try { answer = await request(url, { timeoutMs: 4000 }); } catch (_) { answer = null; }
      if (!answer || !answer.ok) return rec;
      const item = listOf(answer.body).find((it) => isObject(it) && String(it.id) === id);
      if (!item) {
        if (kind === 'personal' && rec && !rec.inline) { s.overlays.delete(key); cacheDel(key); return null; }
        return rec;
      }
      const overlay = isObject(item.overlay) ? item.overlay
        : (item.format === 'overlay' && isObject(item.mapping) ? item.mapping : (isObject(item.data) && isObject(item.data.overlay) ? item.data.overlay : null));
      if (!overlay) return rec;
      const next = { id, version: item.version || null, name: cut(item.name || '', 128), basedOn: item.basedOn || overlay.basedOn || null, overlay };
      s.overlays.set(key, next);
      cachePut(key, next);
      return next;
    }

    // ---- overlay validation -----------------------------------------------------------------

    const PARAM_KEYS = ['deck', 'padIndex', 'padMode', 'beats', 'stem', 'fxId', 'paramIndex', 'delta', 'scale', 'rangeMin', 'rangeMax',
      'rangeSteps', 'sensitivity', 'momentary', 'triggerOnRelease', 'invert'];
    const CONDITION_KEYS = ['padMode', 'shift', 'deckLayer', 'vinylMode', 'fxMode', 'samplerBank'];
    const OVERLAY_LEGACY_KEYS = ['fieldOrder', 'note', 'confidence', 'feedback', 'layer', 'deckPage', 'sensitivityUntuned'];
    const ENTRY_KEYS = ['id', 'control', 'action', 'params', 'when', 'legacy'];
    const ENTRY_ID_RE = /^[A-Za-z0-9_.:-]{1,64}$/;
    const CONTROL_NAME_RE = /^[A-Z0-9_]+(\.[A-Z0-9_]+)?$/;
    const ACTION_RE = /^[a-z0-9_]{1,32}\.[a-z0-9_]{1,48}$/;
    const KINDS = ['button', 'pad', 'knob', 'fader', 'encoder', 'jog', 'touch', 'switch'];

    function structureOk(v, depth) {
      if (depth > 6) return false;
      if (v === null || typeof v === 'boolean') return true;
      if (typeof v === 'string') return v.length <= 2048;
      if (typeof v === 'number') return Number.isFinite(v);
      if (Array.isArray(v)) return v.length <= 4096 && v.every((x) => structureOk(x, depth + 1));
      if (!isObject(v)) return false;
      return Object.keys(v).every((k) => !FORBIDDEN_KEYS.includes(k) && structureOk(v[k], depth + 1));
    }

    function controlWellFormed(c) {
      if (!isObject(c) || !isObject(c.input)) return false;
      const i = c.input;
      if (!['note', 'cc', 'pitchbend'].includes(i.type)) return false;
      if (!Number.isInteger(i.channel) || i.channel < 0 || i.channel > 15) return false;
      if (i.type !== 'pitchbend' || i.number !== undefined) if (!Number.isInteger(i.number) || i.number < 0 || i.number > 127) return false;
      if (c.kind !== undefined && !KINDS.includes(c.kind)) return false;
      if (c.range !== undefined) {
        if (!isObject(c.range)) return false;
        for (const k of ['min', 'max']) if (c.range[k] !== undefined && !(Number.isFinite(c.range[k]) && c.range[k] >= 0 && c.range[k] <= 16383)) return false;
      }
      return true;
    }

    function knownActions(factoryEntries) {
      const actions = new Set(factoryEntries.filter(isObject).map((e) => e.action));
      const api = env.actions();
      try { if (api && typeof api.listActions === 'function') for (const a of api.listActions()) actions.add(a.id); } catch (_) { /* factory actions only */ }
      return actions;
    }

    function paramOk(key, v) {
      if (key === 'deck') return v === null || (Number.isInteger(v) && v >= 1 && v <= 8);
      if (key === 'rangeSteps') return Array.isArray(v) && v.length <= 16 && v.every(Number.isFinite);
      if (['momentary', 'triggerOnRelease', 'invert'].includes(key)) return typeof v === 'boolean';
      if (['padMode', 'stem', 'fxId'].includes(key)) return typeof v === 'string' && v.length <= 32;
      return Number.isFinite(v) && Math.abs(v) <= 16384;
    }
    const conditionOk = (v) => typeof v === 'boolean' || (Number.isInteger(v) && v >= 0 && v <= 64) || (typeof v === 'string' && /^[a-z0-9_]{1,32}$/.test(v));

    // Untrusted overlays (community, personal, imported): answers the errors,
    // each "path: message", at most 50.
    function validateOverlay(overlay, context) {
      const errors = [];
      const add = (path, msg) => { if (errors.length < 50) errors.push(path + ': ' + msg); };
      if (!isObject(overlay)) { add('$', 'overlay must be an object'); return errors; }
      let text;
      try { text = JSON.stringify(overlay); } catch (_) { add('$', 'overlay is not JSON'); return errors; }
      if (text.length > 262144) { add('$', 'overlay larger than 256 KB'); return errors; }
      if (!structureOk(overlay, 0)) { add('$', 'invalid structure (depth, forbidden key, long string or non-JSON value)'); return errors; }
      const ctx = context || {};
      const factory = isObject(ctx.controls) ? ctx.controls : {};
      const extra = isObject(ctx.extraControls) ? ctx.extraControls : {};
      if (overlay.kind !== 'personal' && overlay.kind !== 'community') add('$.kind', 'must be "personal" or "community"');
      if (overlay.basedOn !== undefined) {
        if (!isObject(overlay.basedOn)) add('$.basedOn', 'must be an object');
        else if (overlay.basedOn.packageId != null && overlay.basedOn.packageId !== ctx.packageId) add('$.basedOn.packageId', 'overlay is for ' + overlay.basedOn.packageId);
      }
      const own = {};
      if (overlay.controls !== undefined) {
        if (!isObject(overlay.controls) || Object.keys(overlay.controls).length > 256) add('$.controls', 'must be an object of at most 256 controls');
        else {
          for (const name of Object.keys(overlay.controls)) {
            const path = '$.controls.' + name;
            if (!CONTROL_NAME_RE.test(name) || name.length > 64) add(path, 'invalid control name');
            else if (Object.prototype.hasOwnProperty.call(factory, name)) add(path, 'overlays add controls, they never redefine hardware');
            else if (!controlWellFormed(overlay.controls[name])) add(path, 'invalid control (input type / channel 0-15 / number 0-127)');
            else own[name] = true;
          }
        }
      }
      const actions = knownActions(Array.isArray(ctx.entries) ? ctx.entries : []);
      if (overlay.add !== undefined) {
        if (!Array.isArray(overlay.add) || overlay.add.length > 4096) add('$.add', 'must be a list of at most 4096 entries');
        else {
          const ids = new Set();
          overlay.add.forEach((e, i) => {
            const path = '$.add[' + i + ']';
            if (!isObject(e)) { add(path, 'must be an object'); return; }
            for (const k of Object.keys(e)) if (!ENTRY_KEYS.includes(k)) add(path + '.' + k, 'unknown field');
            if (typeof e.id !== 'string' || !ENTRY_ID_RE.test(e.id)) add(path + '.id', 'invalid id');
            else if (ids.has(e.id)) add(path + '.id', 'duplicate id');
            else ids.add(e.id);
            const known = typeof e.control === 'string' && (Object.prototype.hasOwnProperty.call(factory, e.control)
              || Object.prototype.hasOwnProperty.call(extra, e.control) || own[e.control]);
            if (typeof e.control !== 'string' || !CONTROL_NAME_RE.test(e.control) || !known) add(path + '.control', 'unknown control ' + e.control);
            if (typeof e.action !== 'string' || !ACTION_RE.test(e.action)) add(path + '.action', 'invalid action id');
            else if (!actions.has(e.action)) add(path + '.action', 'unknown action ' + e.action);
            if (e.params !== undefined) {
              if (!isObject(e.params)) add(path + '.params', 'invalid value');
              else for (const k of Object.keys(e.params)) {
                if (!PARAM_KEYS.includes(k)) add(path + '.params.' + k, 'unknown parameter');
                else if (!paramOk(k, e.params[k])) add(path + '.params.' + k, 'invalid value');
              }
            }
            if (e.when !== undefined) {
              if (!isObject(e.when)) add(path + '.when', 'invalid value');
              else for (const k of Object.keys(e.when)) {
                if (!CONDITION_KEYS.includes(k)) add(path + '.when.' + k, 'unknown condition');
                else if (!conditionOk(e.when[k])) add(path + '.when.' + k, 'invalid value');
              }
            }
            if (e.legacy !== undefined) {
              if (!isObject(e.legacy)) add(path + '.legacy', 'field not allowed in an overlay entry');
              else for (const k of Object.keys(e.legacy)) {
                const v = e.legacy[k];
                if (!OVERLAY_LEGACY_KEYS.includes(k)) add(path + '.legacy.' + k, 'field not allowed in an overlay entry');
                else if (k === 'fieldOrder' && !(Array.isArray(v) && v.length <= 64 && v.every((f) => typeof f === 'string' && /^[A-Za-z][A-Za-z0-9_]{0,63}$/.test(f)))) add(path + '.legacy.fieldOrder', 'invalid field names');
                else if (k === 'feedback' && !(isObject(v) && (v.type === 'note' || v.type === 'cc')
                  && [v.channel, v.number, v.on, v.off].every((x, j) => x === undefined && j > 1 || (Number.isInteger(x) && x >= 0 && x <= (j === 0 ? 15 : 127))))) add(path + '.legacy.feedback', 'invalid feedback message');
              }
            }
          });
        }
      }
      if (overlay.remove !== undefined) {
        if (!Array.isArray(overlay.remove) || overlay.remove.length > 4096) add('$.remove', 'must be a list of at most 4096 ids');
        else {
          const ids = new Set();
          overlay.remove.forEach((id, i) => {
            if (typeof id !== 'string' || !ENTRY_ID_RE.test(id)) add('$.remove[' + i + ']', 'invalid id');
            else if (ids.has(id)) add('$.remove[' + i + ']', 'duplicate id');
            else ids.add(id);
          });
        }
      }
      return errors;
    }

    // Answers {status: "ok" | "unavailable" | "invalid", overlays, errors}.
    async function resolveOverlays(pkgId, sel, pkg) {
      if (!sel || sel.kind === 'factory') return { status: 'ok', overlays: [], errors: [] };
      const recs = [];
      if (sel.kind === 'community') recs.push(await getOverlay('community', pkgId, sel.id));
      else {
        const personal = await getOverlay('personal', pkgId, sel.id);
        const base = sel.community && sel.community.id;
        const forkOf = personal && isObject(personal.basedOn) && isObject(personal.basedOn.community) ? personal.basedOn.community.id : null;
        // A personal fork replaces its community base; it never lies on top of it.
        if (base && forkOf !== base) recs.push(await getOverlay('community', pkgId, base));
        recs.push(personal);
      }
      if (recs.some((r) => !r)) return { status: 'unavailable', overlays: [], errors: [] };
      const extraControls = {};
      const errors = [];
      for (const r of recs) {
        const errs = validateOverlay(r.overlay, { packageId: pkgId, controls: pkg.definition.controls, extraControls, entries: pkg.mapping.entries });
        errors.push(...errs);
        if (isObject(r.overlay.controls)) Object.assign(extraControls, r.overlay.controls);
      }
      if (errors.length) return { status: 'invalid', overlays: [], errors: errors.slice(0, 10) };
      return { status: 'ok', overlays: recs.map((r) => r.overlay), errors: [] };
    }

    // ---- calibration ----------------------------------------------------------------------

    const calibrationKey = (id) => 'vantz.controller.calibration.' + id;
    function usableOverride(body, id) {
      const o2 = isObject(body) && isObject(body.calibration) ? body.calibration : (isObject(body) && isObject(body.override) ? body.override : body);
      if (!isObject(o2) || !isObject(o2.controls) || Object.keys(o2.controls).length === 0) return null;
      if (o2.packageId != null && o2.packageId !== id) return null;
      let text;
      try { text = JSON.stringify(o2); } catch (_) { return null; }
      if (text.length > 65536 || !structureOk(o2, 0)) return null;
      return o2;
    }
    function localOverride(id) {
      const st = env.storage();
      try {
        const text = st ? st.getItem(calibrationKey(id)) : null;
        if (!text || text.length > 131072) return null;
        return usableOverride(JSON.parse(text), id);
      } catch (_) { return null; }
    }
    const canCalibrate = () => { const j = env.jog(); return !!(j && typeof j.applyOverrideToRows === 'function'); };

    // Starts at once; never holds activation up.
    function startCalibration(id) {
      if (!canCalibrate()) return null;
      const account = request(API + 'system/me/calibrations/' + encodeURIComponent(id), { timeoutMs: 1500 })
        .then((a) => {
          const ov = a.ok ? usableOverride(a.body, id) : null;
          return ov ? { source: 'account', override: ov } : null;
        })
        .catch(() => null);
      return account;
    }
    async function settleCalibration(id, pending) {
      if (!pending) return null;
      let timer;
      const late = new Promise((resolve) => { timer = env.setTimer(() => resolve('late'), CALIBRATION_WAIT_MS); });
      const got = await Promise.race([pending, late]);
      env.clearTimer(timer);
      if (got && got !== 'late') return got;
      // No usable account copy (none, signed out, unreachable or late): the local one.
      const local = localOverride(id);
      return local ? { source: 'local', override: local } : null;
    }

    function calibrate(rows, cal, pkg) {
      if (!cal || !cal.override) return { rows, info: cal ? { source: cal.source, applied: [], skipped: [] } : null };
      const names = Object.keys(cal.override.controls || {});
      const info = { source: cal.source, applied: [], skipped: [] };
      let result;
      try {
        result = env.jog().applyOverrideToRows(copy(rows), copy(cal.override), { versions: copy(pkg.package.versions), definition: copy(pkg.definition), packageId: pkg.package.id });
      } catch (e) {
        info.skipped = names.map((c) => ({ control: cut(c, 64), reason: 'calibration_error' })).slice(0, 64);
        info.error = cut(e && e.message ? e.message : e, 200);
        return { rows, info };
      }
      if (!isObject(result) || !Array.isArray(result.rows) || result.rows.length !== rows.length || !result.rows.every(isObject)) {
        info.skipped = names.map((c) => ({ control: cut(c, 64), reason: 'invalid_result' })).slice(0, 64);
        return { rows, info };
      }
      info.applied = (Array.isArray(result.applied) ? result.applied : []).slice(0, 64).map((c) => cut(c, 64));
      info.skipped = (Array.isArray(result.skipped) ? result.skipped : []).slice(0, 64)
        .map((x) => ({ control: cut(x && x.control, 64), reason: cut(x && x.reason, 64) }));
      if (info.skipped.length) env.log('[controller-live] calibration skipped', info.skipped);
      return { rows: info.applied.length ? result.rows : rows, info };
    }

    // ---- performing -----------------------------------------------------------------------

    function isPerforming() {
      try {
        const api = env.actions();
        const st = api && typeof api.getState === 'function' ? api.getState() : null;
        if (st && isObject(st.decks) && Object.values(st.decks).some((d) => isObject(d) && d.playing)) return true;
      } catch (_) { /* no deck state */ }
      const studio = s.studio;
      if (studio) {
        if (studio.rec && RECORDER_RUNNING.includes(studio.rec.state)) return true;
        for (const flag of ['isRecording', 'recording', 'isLiveStreaming', 'liveStreaming']) if (studio[flag] === true) return true;
      }
      return false;
    }

    // ---- the live output ------------------------------------------------------------------

    function stopOutput() {
      const live = s.live;
      if (!live) return;
      s.live = null;
      if (live.off) try { live.off(); } catch (_) { /* gone */ }
      try { live.engine.cancel(); } catch (_) { /* gone */ }
      try { live.engine.runInit('onDisconnect'); } catch (_) { /* a failing port never stops the runtime */ }
    }

    function lampState() {
      const O = env.output();
      const api = env.actions();
      try { return O.lampStateFromDeckState(api && typeof api.getState === 'function' ? api.getState() : {}); } catch (_) { return {}; }
    }

    function startOutput(device, pkg, profile) {
      stopOutput();
      const O = env.output();
      const midi = env.midi();
      if (!O || !midi || !pkg.output) return;
      const plan = O.planLamps(pkg.output, profile, lampState());
      if (!plan.start) return;
      if (ownOutputs(device).length === 0) return;
      const outputs = {};
      for (const name of plan.drive) outputs[name] = pkg.output.outputs[name];
      const send = (bytes) => {
        let took = false;
        for (const port of ownOutputs(device)) { try { if (midi.send(port.id, bytes)) took = true; } catch (_) { /* next port */ } }
        if (!took) throw new Error('no output port took the message');
      };
      const engine = O.createOutputEngine({ output: { ...pkg.output, outputs }, send, minIntervalMs: 16 });
      // `profile` becomes the mapper's own copy once the session hands it
      // over; `given` stays the one built here.
      const live = { engine, plan, output: pkg.output, packageId: pkg.package.id, profile, given: profile, device, failed: false, suspended: false, off: null };
      s.live = live;
      // A new engine knows no lamp, and the device's may have changed since
      // (a goodbye sequence, its own reset): an output that skips repeats
      // must forget what it last wrote, or the repaint leaves lamps dark.
      if (typeof midi.forgetRepeats === 'function') {
        for (const port of ownOutputs(device)) { try { midi.forgetRepeats(port.id); } catch (_) { /* next port */ } }
      }
      engine.runInit('onConnect');
      if (plan.drive.length === 0) return;
      const push = (state, first) => {
        if (live.failed || s.live !== live) return;
        const mapper = env.mapper();
        const running = mapper && typeof mapper.getProfile === 'function' ? mapper.getProfile() : null;
        // Another profile in the mapper (a MIDI learn draft, say) owns the lamps for now.
        if (!first && running && running !== live.profile) { live.suspended = true; return; }
        try { engine.update(O.lampStateFromDeckState(state)); } catch (e) {
          live.failed = true;
          env.log('[controller-live] output engine stopped; legacy LED feedback resumes', e && e.message ? e.message : e);
        }
      };
      const api = env.actions();
      if (api && typeof api.subscribe === 'function') live.off = api.subscribe((st) => push(st, false));
      push(api && typeof api.getState === 'function' ? api.getState() : {}, true);
    }

    function outputOwnsFeedback(profile) {
      const live = s.live;
      const a = s.active;
      if (!live || live.failed || !live.plan.ownsFeedback || !a || a.source !== 'package' || a.packageId !== live.packageId) return false;
      if (profile !== live.profile) return false;
      return live.plan.covered;
    }

    // The session handed a profile to the mapper: lamps its rows light go back
    // to row feedback unless the engine owns that profile's feedback.
    // `profile` is the object the mapper runs, `from` the one the session was
    // given: the session and the mapper each work on a copy, so the output
    // follows the mapper's object from now on, and the plan's coverage is
    // worked out for that object.
    function profileApplied(profile, from) {
      const live = s.live;
      if (!live || live.failed || !isObject(profile)) return;
      const mine = (p) => p !== undefined && (p === live.profile || p === live.given);
      if (!mine(profile) && !mine(from)) return;
      if (profile !== live.profile) {
        live.profile = profile;
        // Only ever narrowed: the engine drives no lamp the plan left to row feedback.
        try {
          const covered = live.plan.covered && env.output().planLamps(live.output, profile, lampState()).covered;
          live.plan = { ...live.plan, covered, ownsFeedback: covered && live.plan.drive.length > 0 };
        } catch (_) { /* the plan stays */ }
      }
      if (!live.plan.ownsFeedback) {
        const written = new Set((Array.isArray(profile.mappings) ? profile.mappings : [])
          .filter((r) => isObject(r) && isObject(r.feedback)).map((r) => feedbackKey(r.feedback)));
        const mine = s.records.get(live.packageId);
        const outputs = mine && mine.pkg.output ? mine.pkg.output.outputs || {} : {};
        const drop = live.plan.drive.filter((n) => outputs[n] && outputs[n].message && written.has(feedbackKey(outputs[n].message)));
        if (drop.length) try { live.engine.drop(drop); } catch (_) { /* nothing to drop */ }
      }
      if (live.suspended) { live.suspended = false; try { live.engine.invalidate(); } catch (_) { /* repaint below */ } }
      try { live.engine.update(lampState()); } catch (_) { live.failed = true; }
    }
    const feedbackKey = (m) => String(m.type || 'note') + ':' + (Number(m.channel) || 0) + ':' + (Number(m.number) || 0);

    // ---- activation -----------------------------------------------------------------------

    function snapshot() {
      const a = s.active;
      if (!a) return null;
      const live = s.live && s.live.packageId === a.packageId ? s.live : null;
      return copy({
        deviceKey: a.deviceKey, packageId: a.packageId, displayName: a.displayName, versions: a.versions, factoryStatus: a.factoryStatus,
        listTier: a.listTier, source: a.source, matchConfidence: a.matchConfidence, matchedBy: a.matchedBy, selection: a.selection,
        selectionStatus: a.selectionStatus, cacheKey: a.cacheKey,
        pendingUpdate: s.pendingUpdate && s.pendingUpdate.packageId === a.packageId ? s.pendingUpdate : null,
        pendingSelection: s.pendingSelection && s.pendingSelection.packageId === a.packageId ? s.pendingSelection.selection : null,
        output: { running: !!live && !live.failed, ownsFeedback: !!live && !live.failed && live.plan.ownsFeedback,
          leds: live ? live.plan.drive.length : 0, legacyLamps: live ? live.plan.legacyLamps.length : 0, unreadable: live ? live.plan.unreadable.length : 0 },
        calibration: a.calibration || null,
      });
    }
    function notify() {
      const snap = snapshot();
      for (const fn of Array.from(s.listeners)) { try { fn(snap); } catch (_) { /* a listener's fault stays its own */ } }
    }

    function fallback(pkgId, legacy, reason, error, seq, pkgVersion) {
      const record = {
        controller: pkgId, packageVersion: pkgVersion || null,
        legacyVersion: legacy && isObject(legacy.metadata) ? legacy.metadata.mappingVersion || null : null, reason, error: error ? cut(error, 300) : null,
      };
      keep(s.fallbacks, record);
      env.log('[controller-live] fallback', record);
      if (seq !== s.seq) return { superseded: true, profile: null };
      stopOutput();
      s.active = legacy ? { packageId: pkgId, source: 'legacy-fallback', selection: { kind: 'factory' }, selectionStatus: 'ok', profile: legacy,
        profileId: legacy.profileId || legacy.id || null, displayName: legacy.displayName || legacy.name || null } : null;
      notify();
      return legacy ? { profile: legacy, source: 'legacy-fallback', fallback: record } : null;
    }

    // Compiles the package with the selection's overlays and the calibration.
    async function build(pkgId, rec, base, sel, pendingCal) {
      const core = env.core();
      const resolved = await resolveOverlays(pkgId, sel, rec.pkg);
      let rows;
      let status = resolved.status;
      let compiled;
      try { compiled = core.compilePackage(rec.pkg, resolved.overlays); rows = compiled.rows; } catch (e) {
        compiled = core.compilePackage(rec.pkg, []);
        rows = compiled.rows;
        status = 'invalid';
      }
      const cal = await settleCalibration(pkgId, pendingCal);
      const calibrated = calibrate(rows, cal, rec.pkg);
      const profile = base ? { ...base, mappings: calibrated.rows } : { ...compiled.profile, mappings: calibrated.rows };
      return { profile, status, errors: resolved.errors, calibration: calibrated.info };
    }

    function factoryCheck(rec, served, servedRows) {
      const core = env.core();
      let factory;
      try { factory = core.compilePackage(rec.pkg, []); } catch (e) { return { reason: 'compile_error', error: e && e.message }; }
      if (served && served.cacheKey === rec.cacheKey && Array.isArray(servedRows) && JSON.stringify(factory.rows) !== JSON.stringify(servedRows)) {
        return { reason: 'compile_mismatch', error: 'compiled rows differ from the served profile' };
      }
      return null;
    }

    function commit(device, entry, rec, built, sel, opts) {
      stopOutput();
      s.lastLive.set(rec.packageId, rec);
      const header = rec.pkg.package;
      s.active = {
        deviceKey: device ? deviceKey(device) : null, device, packageId: rec.packageId, displayName: header.displayName,
        versions: header.versions, factoryStatus: header.factoryStatus, listTier: header.listTier, source: 'package',
        matchConfidence: opts.matchConfidence || null, matchedBy: opts.matchedBy || 'user', selection: sel, selectionStatus: built.status,
        cacheKey: rec.cacheKey, record: rec, legacyProfile: opts.legacyProfile || null, served: opts.served || null,
        profileId: built.profile.profileId || rec.packageId, calibration: built.calibration, profile: built.profile,
      };
      if (s.pendingUpdate && s.pendingUpdate.cacheKey === rec.cacheKey) s.pendingUpdate = null;
      if (s.pendingSelection && s.pendingSelection.packageId === rec.packageId) s.pendingSelection = null;
      if (device) startOutput(device, rec.pkg, built.profile);
      startPolling();
      notify();
    }

    async function activateNow(pkgId, device, opts, seq) {
      const pendingCal = startCalibration(pkgId);
      const superseded = () => seq !== s.seq;
      const reg = await loadRegistry();
      const entry = reg ? reg.byId.get(pkgId) || null : null;
      const given = opts.legacyProfile && opts.served ? { profile: opts.legacyProfile, served: opts.served } : null;
      const shell = await getShell(pkgId, given, false);
      const base = opts.legacyProfile || (shell ? shell.profile : null);
      const served = opts.served || (shell && shell.servedFrom ? shell : null);
      if (superseded()) return { superseded: true, profile: null };
      if (!served) return fallback(pkgId, base, 'package_unknown', null, seq);
      if (served.servedFrom !== 'package') return fallback(pkgId, base, 'server_served_legacy', null, seq);
      if (entry && entry.migrationGate !== 'pass') return fallback(pkgId, base, 'migration_gate_failed', null, seq);
      let rec;
      try {
        rec = isPerforming() && s.lastLive.has(pkgId) ? s.lastLive.get(pkgId)
          : await loadRecord(pkgId, (entry && entry.cacheKey) || served.cacheKey, false);
      } catch (e) { return fallback(pkgId, base, 'package_unavailable', e && e.message, seq); }
      if (superseded()) return { superseded: true, profile: null };
      const version = mappingVersion(rec.pkg);
      const bad = packageChecks(rec.pkg, pkgId);
      if (bad) return fallback(pkgId, base, 'package_invalid', bad, seq, version);
      const check = factoryCheck(rec, served, base && base.mappings);
      if (check) return fallback(pkgId, base, check.reason, check.error, seq, version);
      const sel = await restoreSelection(pkgId);
      if (superseded()) return { superseded: true, profile: null };
      const built = await build(pkgId, rec, base, sel, pendingCal);
      if (superseded()) return { superseded: true, profile: null };
      commit(device, entry, rec, built, sel, opts);
      return { profile: built.profile, source: 'package', packageId: pkgId, selection: sel, selectionStatus: built.status };
    }

    async function activate(pkgId, device, options) {
      const opts = options || {};
      const seq = ++s.seq;
      if (!isPackageId(pkgId)) return fallback(pkgId, opts.legacyProfile || null, 'package_unknown', 'invalid package id', seq);
      let timer;
      const budget = new Promise((resolve) => { timer = env.setTimer(() => resolve('timeout'), opts.timeoutMs || ACTIVATION_MS); });
      let answer;
      try {
        answer = await Promise.race([activateNow(pkgId, device, opts, seq), budget]);
      } catch (e) {
        answer = { error: e };
      }
      env.clearTimer(timer);
      if (answer === 'timeout' || (answer && answer.error)) {
        const reason = answer === 'timeout' ? 'timeout' : 'error';
        const mine = seq === s.seq;
        if (mine) s.seq += 1; // the slow attempt can never commit later
        const shell = s.shells.get(pkgId);
        const legacy = opts.legacyProfile || (shell ? shell.profile : null);
        return fallback(pkgId, legacy, reason, answer.error && answer.error.message, mine ? s.seq : -1);
      }
      return answer;
    }

    function deactivate() {
      s.seq += 1;
      stopOutput();
      if (s.active) { s.active = null; notify(); }
    }

    // Rebuilds the package controller with a selection and/or the newest version.
    async function rebuild(sel, latest) {
      const a = s.active;
      if (!a || a.source !== 'package') return { ok: false, applied: false, reason: 'not_active' };
      const seq = s.seq;
      const pkgId = a.packageId;
      let rec = a.record;
      let served = a.served;
      let base = a.legacyProfile;
      if (latest) {
        const newest = s.records.get(pkgId);
        if (newest && newest.cacheKey !== rec.cacheKey && !structureChecks(newest.pkg, pkgId) && !packageChecks(newest.pkg, pkgId)) {
          rec = newest;
          const shell = await getShell(pkgId, null, true);
          if (shell && shell.servedFrom === 'package' && shell.cacheKey === rec.cacheKey) { served = shell; base = shell.profile; }
        }
      }
      const check = factoryCheck(rec, served, base && base.mappings);
      if (check) return { ok: false, applied: false, reason: check.reason, errors: [check.error] };
      const built = await build(pkgId, rec, base, sel, startCalibration(pkgId));
      if (sel.kind !== 'factory' && built.status !== 'ok') {
        return { ok: false, applied: false, reason: 'overlay_' + built.status, errors: built.errors };
      }
      if (seq !== s.seq || s.active !== a) return { ok: false, applied: false, reason: 'superseded' };
      commit(a.device, null, rec, built, sel, { matchConfidence: a.matchConfidence, matchedBy: a.matchedBy, legacyProfile: base, served });
      const session = env.session();
      const mapper = env.mapper();
      if (session && !session.placeholder && typeof session.applyProfile === 'function') {
        try { session.applyProfile(built.profile, a.device, { fromLive: true, packageId: pkgId, remember: false }); } catch (_) { /* the mapper below */ }
      } else if (mapper && typeof mapper.setProfile === 'function') {
        mapper.setProfile(built.profile);
        profileApplied(typeof mapper.getProfile === 'function' ? mapper.getProfile() : built.profile, built.profile);
      }
      return { ok: true, applied: true, profile: built.profile, calibration: built.calibration };
    }

    async function select(pkgId, selection, options) {
      const opts = options || {};
      if (!isPackageId(pkgId)) return { ok: false, applied: false, reason: 'invalid_package' };
      const sel = cleanSelection(selection);
      if (!sel) return { ok: false, applied: false, reason: 'invalid_selection' };
      const inline = opts.overlay || (isObject(selection.overlay) ? selection.overlay : null);
      if (inline && sel.kind !== 'factory') {
        const key = overlayKey(sel.kind, pkgId, sel.id);
        const rec = { id: sel.id, version: sel.version || null, name: sel.name || '', basedOn: opts.basedOn || inline.basedOn || null, overlay: inline, inline: true };
        s.overlays.set(key, rec);
        cachePut(key, rec);
      }
      s.seq += 1; // a loading activation must not commit over the new choice
      const a = s.active;
      if (!a || a.source !== 'package' || a.packageId !== pkgId) { await persistSelection(pkgId, sel); return { ok: true, applied: false }; }
      const performing = isPerforming();
      if (performing && !opts.userInitiated) {
        await persistSelection(pkgId, sel);
        s.pendingSelection = { packageId: pkgId, selection: sel };
        notify();
        return { ok: true, applied: false, deferred: true, reason: 'performing' };
      }
      const answer = await rebuild(sel, false);
      if (!answer.ok) return answer;
      await persistSelection(pkgId, sel);
      return performing ? { ...answer, warning: 'performing' } : answer;
    }

    async function updateNow() {
      const a = s.active;
      if (!a || a.source !== 'package') return { ok: false, applied: false, reason: 'not_active' };
      const update = s.pendingUpdate && s.pendingUpdate.packageId === a.packageId;
      const pendingSel = s.pendingSelection && s.pendingSelection.packageId === a.packageId ? s.pendingSelection.selection : null;
      if (!update && !pendingSel) return { ok: false, applied: false, reason: 'no_update' };
      if (isPerforming()) return { ok: false, applied: false, deferred: true, reason: 'performing' };
      return rebuild(pendingSel || a.selection, !!update);
    }

    async function reloadCalibration(pkgId, options) {
      const a = s.active;
      if (!a || a.source !== 'package' || a.packageId !== pkgId) return { ok: false, applied: false };
      if (!canCalibrate()) return { ok: false, applied: false, reason: 'calibration_unavailable' };
      if (isPerforming() && !(options && options.userInitiated)) return { ok: true, applied: false, deferred: true, reason: 'performing' };
      return rebuild(a.selection, false);
    }

    // ---- update polling -------------------------------------------------------------------

    async function pollUpdates() {
      const reg = await loadRegistry();
      const a = s.active;
      if (!reg || !a || a.source !== 'package') return;
      const entry = reg.byId.get(a.packageId);
      if (!entry || entry.cacheKey === a.cacheKey || entry.migrationGate !== 'pass') return;
      if (s.pendingUpdate && s.pendingUpdate.cacheKey === entry.cacheKey) return;
      let rec;
      try { rec = await loadRecord(a.packageId, entry.cacheKey, false); } catch (_) { return; }
      if (rec.cacheKey !== entry.cacheKey || packageChecks(rec.pkg, a.packageId)) return;
      try { env.core().compilePackage(rec.pkg, []); } catch (_) { return; }
      s.pendingUpdate = { packageId: a.packageId, cacheKey: rec.cacheKey, versions: rec.pkg.package.versions,
        from: a.versions ? a.versions.mapping : null, to: rec.pkg.package.versions.mapping, fromCacheKey: a.cacheKey, toCacheKey: rec.cacheKey };
      notify();
    }

    function startPolling() {
      if (s.pollTimer !== null) return;
      const tick = () => { s.pollTimer = env.setTimer(tick, POLL_MS); pollUpdates().catch(() => null); };
      s.pollTimer = env.setTimer(tick, POLL_MS);
    }

    function catalogInfo() {
      const reg = s.registry;
      const pending = s.pendingUpdate ? [{ packageId: s.pendingUpdate.packageId, from: s.pendingUpdate.from, to: s.pendingUpdate.to,
        fromCacheKey: s.pendingUpdate.fromCacheKey, toCacheKey: s.pendingUpdate.toCacheKey }] : [];
      return {
        catalogVersion: reg ? reg.catalogVersion : null,
        generatedAt: reg ? reg.generatedAt : null,
        packages: reg ? reg.packages.length : 0,
        lastCheckedAt: reg ? iso(reg.checkedAt) : null,
        signature: reg ? reg.trust : null,
        source: reg ? reg.source : null,
        rejected: s.refusal ? { ...s.refusal, at: iso(s.refusal.at) } : null,
        pending,
      };
    }

    function checkForUpdates() {
      if (s.updateCheck) return s.updateCheck;
      s.updateCheck = (async () => {
        await loadRegistry(true);
        s.lastAttempt = env.now();
        await pollUpdates().catch(() => null);
        if (s.registry) { await computeVersion(s.registry); await trustOf(s.registry); }
        return catalogInfo();
      })().finally(() => { s.updateCheck = null; });
      return s.updateCheck;
    }

    return {
      detect,
      isPackageId: (id) => isPackageId(id) && !!(s.registry && s.registry.byId.has(id)),
      getPackage,
      catalogInfo,
      checkForUpdates,
      warmUp() { loadRegistry().catch(() => null); },
      rejections: () => copy(s.rejections),
      activate,
      deactivate,
      deviceDisconnected(device) {
        if (!s.active || (device && s.active.deviceKey && deviceKey(device) !== s.active.deviceKey)) return;
        deactivate();
      },
      getActive: snapshot,
      getSelection: (id) => { const l = readLocalSelection(id); return l ? l.selection : { kind: 'factory' }; },
      select,
      restoreFactory: (id) => select(id, { kind: 'factory' }, { userInitiated: true }),
      updateNow,
      reloadCalibration,
      onChange(fn) { if (typeof fn !== 'function') return () => {}; s.listeners.add(fn); return () => { s.listeners.delete(fn); }; },
      isPerforming,
      attachStudio(studio) { s.studio = studio || null; },
      fallbacks: () => copy(s.fallbacks),
      outputOwnsFeedback,
      profileApplied,
      validateOverlay,
      sysexIdentityMatches,
      whenCached: () => Promise.all(Array.from(s.cacheWrites)),
    };
  }

  root.VantzControllerLive = { ...createLiveRuntime(), create: createLiveRuntime };
})(typeof window !== 'undefined' ? window : globalThis);
