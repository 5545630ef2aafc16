// The community mappings client: the older catalogue of whole profiles
// (installed into a local cache with a restore copy) and, for a controller
// with a package, community overlays chosen through the live runtime. Nothing
// leaves the device unless the DJ asks, and what does is cleaned first; the
// controller load path reads only the local cache, so the network never
// blocks a controller.
(function (root) {
  'use strict';

  const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
  const safe = (f) => { try { return f(); } catch (_) { return undefined; } };
  const clone = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
  const text = (v, max) => String(v === undefined || v === null ? '' : v).replace(/[\u0000-\u001f\u007f]/g, ' ').trim().slice(0, max || 2000);
  const num = (v) => (Number.isFinite(Number(v)) ? Number(v) : 0);

  const STATUS_LABELS = Object.freeze({ new: 'New Community Mapping', beta: 'Community Beta', verified: 'Community Verified', featured: 'Featured Community Mapping' });
  const SOURCE_LABELS = Object.freeze({
    midi_learn: 'Vantz Tolve MIDI Learn', manual: 'Manual Mapping', virtualdj_import: 'User-supplied VirtualDJ custom mapping',
    vantz_profile_customization: 'Vantz Tolve Mapping customization', community_fork: 'Community Mapping Fork',
    vantz_mapping_file: 'Imported Vantz Tolve mapping file', jog_calibration: 'Jog Calibration',
  });
  const REPORT_CATEGORIES = ['Jog incorrect', 'Play/Cue incorrect', 'Pitch incorrect', 'Pads incorrect', 'Mixer incorrect', 'LEDs incorrect', 'Device not detected', 'Other'];
  const TEST_CONTROLS = ['Play / Pause', 'Cue', 'Sync', 'Jog wheel', 'Jog touch', 'Pitch / tempo', 'Crossfader', 'EQ', 'Filter', 'Pads', 'Loops', 'Browser / load', 'FX', 'LEDs', 'Audio routing'];
  const MSG = {
    offlineList: 'You’re offline. The mapping you are using keeps working.',
    signIn: 'Sign in to install Community Mappings.',
    offlineInstall: 'You’re offline — can’t download new mappings right now.',
    noMapping: 'The server returned no mapping.',
    noRestore: 'There is no previous mapping to restore.',
    playing: 'A deck is playing. Update after your set.',
    explicit: 'Sharing needs an explicit choice.',
    tooLarge: 'This mapping is too large to share.',
    queued: "You're offline. Your share is queued and will be sent when you're back online.",
    connectExact: 'Connect this exact controller to install its mapping.',
  };

  // ---- cleaning what may leave the device --------------------------------------------------------

  const SECRET_KEYS = new Set(['script', 'scriptcode', 'code', 'js', 'eval', 'exec', 'shell', 'command', 'cmd', 'url', 'href', 'path', 'file', 'filepath',
    'token', 'accesstoken', 'refreshtoken', 'password', 'secret', 'apikey', 'authorization', 'cookie', 'email']);
  const BAD_TEXTS = [
    /<\s*\/?\s*script/i, /\b(?:javascript|data|vbscript)\s*:/i, /\bfile:/i, /^\s*https?:\/\//i,
    /(?:^|[\s"'(=])[a-z]:[\\/]/i, /\\\\[^\\\s]+\\/, /\.\.[\\/]/, /(?:^|[\s"'(=])\/(?:users|home|var|etc|opt|tmp)\//i,
    /bearer\s+[A-Za-z0-9._~+/=-]{12,}/i, /\bvtd_(?:at|rt)_[A-Za-z0-9]+/, /[0-9a-f]{40,}/i, /[A-Za-z0-9+/]{60,}={0,2}/,
  ];
  // Display-only source links may keep their address.
  const linkAllowed = (path) => /^metadata\.sourceRefs\.\d+\.url$/.test(path) || path === 'source.url';

  function sanitizeProfile(profile) {
    const removed = [];
    const walk = (v, path, depth) => {
      if (depth > 24) { removed.push(path); return undefined; }
      if (typeof v === 'string') {
        const t = v.replace(/[\u0000-\u0008\u000b\u000c\u000e-\u001f\u007f]/g, '').slice(0, 2000);
        if (linkAllowed(path) && /^https?:\/\/[^\s<>"]+$/i.test(t)) return t;
        if (BAD_TEXTS.some((re) => re.test(t))) { removed.push(path); return undefined; }
        return t;
      }
      if (Array.isArray(v)) {
        const out = [];
        v.forEach((x, i) => { const c = walk(x, path + '.' + i, depth + 1); if (c !== undefined) out.push(c); });
        return out;
      }
      if (isObject(v)) {
        const out = {};
        for (const k of Object.keys(v)) {
          const p = path ? path + '.' + k : k;
          if (k === '__proto__' || k === 'constructor' || k === 'prototype') { removed.push(p); continue; }
          if (SECRET_KEYS.has(k.toLowerCase()) && !linkAllowed(p)) { removed.push(p); continue; }
          const c = walk(v[k], p, depth + 1);
          if (c !== undefined) out[k] = c;
        }
        return out;
      }
      return typeof v === 'number' ? (Number.isFinite(v) ? v : undefined) : (typeof v === 'boolean' || v === null ? v : undefined);
    };
    const out = isObject(profile) ? walk(profile, '', 0) : {};
    if (Array.isArray(out.scripts) || (isObject(profile) && 'scripts' in profile)) out.scripts = [];
    return { profile: out, removed };
  }

  function hardwareIdentifiers(device) {
    const d = isObject(device) ? device : {};
    const usb = isObject(d.usb) ? d.usb : {};
    const ports = [].concat(d.inputNames || [], d.outputNames || [], d.ports || []).filter((p) => typeof p === 'string').slice(0, 8).map((p) => text(p, 120));
    return {
      midiDeviceName: text(d.name, 120), midiManufacturer: text(d.manufacturer, 120),
      usbVendorId: text(d.vid || usb.vid || usb.vendorId || '', 8), usbProductId: text(d.pid || usb.pid || usb.productId || '', 8), ports,
    };
  }

  function semverCmp(a, b) {
    const parts = (v) => String(v || '0').split('.').slice(0, 3).map((x) => parseInt(x, 10) || 0);
    const x = parts(a);
    const y = parts(b);
    for (let i = 0; i < 3; i++) { const d = (x[i] || 0) - (y[i] || 0); if (d) return d > 0 ? 1 : -1; }
    return 0;
  }

  const rand4 = () => Array.from({ length: 4 }, () => Math.floor(Math.random() * 36).toString(36)).join('');
  function buildPrivatePayload(input, now) {
    const i = isObject(input) ? input : {};
    const t = typeof now === 'number' ? now : Date.now();
    return {
      localId: typeof i.localId === 'string' && i.localId ? i.localId : 'p-' + t.toString(36) + '-' + rand4(),
      name: text(i.name, 120) || 'My Controller Layout', description: text(i.description, 1000),
      manufacturer: text(i.manufacturer, 120), model: text(i.model, 120), sourceType: text(i.sourceType || 'midi_learn', 40),
      platforms: (Array.isArray(i.platforms) ? i.platforms : []).slice(0, 4).map((p) => text(p, 20)),
      profile: sanitizeProfile(i.profile).profile, savedAt: t, sharedMappingId: i.sharedMappingId || null, synced: false, serverId: i.serverId || null,
    };
  }

  function buildSharePayload(input) {
    const i = isObject(input) ? input : {};
    if (i.shareConfirmed !== true) return { ok: false, error: MSG.explicit };
    const { profile, removed } = sanitizeProfile(i.profile);
    if (JSON.stringify(profile).length > 200 * 1024) return { ok: false, error: MSG.tooLarge };
    const body = {
      name: text(i.name, 120), description: text(i.description, 1000), manufacturer: text(i.manufacturer, 120), model: text(i.model, 120),
      hardwareIdentifiers: hardwareIdentifiers(i.device), platforms: (Array.isArray(i.platforms) ? i.platforms : []).slice(0, 4).map((p) => text(p, 20)),
      sourceType: text(i.sourceType || 'midi_learn', 40), displayName: i.displayName === 'username' ? 'username' : 'anonymous', profile,
      changelog: text(i.changelog, 1000), firmware: text(i.firmware, 500), notes: text(i.notes, 500),
    };
    if (i.baseMappingId) { body.baseMappingId = text(i.baseMappingId, 80); body.baseVersion = text(i.baseVersion, 48); }
    if (i.baseProfileId) body.baseProfileId = text(i.baseProfileId, 120);
    return { ok: true, body, removed };
  }

  // A Test This Mapping result: each control marked "works", "fails" or
  // "skip"; at least one real mark.
  function buildTestReport(input) {
    const i = isObject(input) ? input : {};
    const marks = isObject(i.marks) ? i.marks : {};
    const checklist = {};
    for (const c of TEST_CONTROLS) if (['works', 'fails', 'skip'].includes(marks[c])) checklist[c] = marks[c];
    const values = Object.values(checklist);
    const pass = values.filter((v) => v === 'works').length;
    const failed = values.filter((v) => v === 'fails').length;
    if (!pass && !failed) return { ok: false, error: 'Mark at least one control as Works or Doesn’t work.' };
    const outcome = !failed && !i.reporting ? 'worked' : pass ? 'partial' : 'broken';
    return { ok: true, body: { version: text(i.version, 48) || null, outcome, platform: text(i.platform || 'windows', 16), firmware: text(i.firmware, 120), checklist, notes: text(i.notes, 1000) } };
  }

  // ---- storage: the browser database, else local storage, else memory -----------------------------

  function createStorage(options) {
    const o = isObject(options) ? options : {};
    const memory = new Map();
    const ls = o.localStorage !== undefined ? o.localStorage : safe(() => root.localStorage) || null;
    const idb = o.indexedDB !== undefined ? o.indexedDB : safe(() => root.indexedDB) || null;
    let dbPromise = null;
    const openDb = () => {
      if (!idb) return Promise.resolve(null);
      if (!dbPromise) {
        dbPromise = new Promise((resolve) => {
          const timer = setTimeout(() => resolve(null), 1500);
          const done = (v) => { clearTimeout(timer); resolve(v); };
          try {
            const req = idb.open('vantz-community', 1);
            req.onupgradeneeded = () => safe(() => req.result.createObjectStore('kv'));
            req.onsuccess = () => done(req.result);
            req.onerror = () => done(null);
            req.onblocked = () => done(null);
          } catch (_) { done(null); }
        });
      }
      return dbPromise;
    };
    const tx = (db, mode, work) => new Promise((resolve) => {
      try {
        const t = db.transaction('kv', mode);
        const req = work(t.objectStore('kv'));
        req.onsuccess = () => resolve({ ok: true, value: req.result });
        req.onerror = () => resolve({ ok: false });
      } catch (_) { resolve({ ok: false }); }
    });
    const lsGet = (k) => { const raw = ls ? safe(() => ls.getItem('vantz.community.' + k)) : null; return raw ? safe(() => JSON.parse(raw)) : undefined; };
    return {
      async get(key) {
        const db = await openDb();
        if (db) { const r = await tx(db, 'readonly', (s) => s.get(key)); if (r.ok && r.value !== undefined) { memory.set(key, r.value); return clone(r.value); } }
        const v = lsGet(key);
        if (v !== undefined) { memory.set(key, v); return clone(v); }
        return memory.has(key) ? clone(memory.get(key)) : undefined;
      },
      async set(key, value) {
        memory.set(key, clone(value));
        const db = await openDb();
        const r = db ? await tx(db, 'readwrite', (s) => s.put(clone(value), key)) : { ok: false };
        if (!r.ok && ls) safe(() => ls.setItem('vantz.community.' + key, JSON.stringify(value)));
      },
      peek: (key) => (memory.has(key) ? clone(memory.get(key)) : undefined),
    };
  }

  // ---- package mode ------------------------------------------------------------------------------

  const SELECTION_ID = /^[A-Za-z0-9_.:-]{1,128}$/;
  function normalizeSystemItem(raw) {
    const r = isObject(raw) ? raw : {};
    const id = String(r.id || r.mappingId || '');
    const status = ['new', 'beta', 'verified', 'featured'].includes(r.status) ? r.status : 'new';
    const rating = isObject(r.rating) ? { avg: num(r.rating.avg || r.rating.average), count: num(r.rating.count) } : { avg: num(r.rating || r.ratingAvg), count: num(r.ratingCount) };
    const author = isObject(r.author) ? r.author.displayName || r.author.name : r.author || r.authorName || r.displayName;
    return {
      id, packageId: text(r.packageId, 80), name: text(r.name, 120) || 'Community mapping', description: text(r.description, 1000),
      version: text(r.version, 48) || '1.0.0', versions: (Array.isArray(r.versions) ? r.versions : []).slice(0, 50),
      author: text(author, 80) || 'Community DJ', rating, installs: num(r.installs || r.installCount), testsPassed: num(r.testsPassed),
      verified: r.verified === true || status === 'verified' || status === 'featured', status,
      createdAt: r.createdAt || null, updatedAt: r.updatedAt || null, isMine: r.isMine === true,
      overlay: isObject(r.overlay) ? r.overlay : isObject(r.data) && isObject(r.data.overlay) ? r.data.overlay : null, basedOn: isObject(r.basedOn) ? r.basedOn : null,
    };
  }
  const stamp = (v) => { const t = typeof v === 'number' ? v : Date.parse(v || ''); return Number.isFinite(t) ? t : 0; };
  function sortSystemItems(items, sort) {
    const list = (Array.isArray(items) ? items : []).slice();
    const by = {
      installs: (a, b) => b.installs - a.installs,
      newest: (a, b) => stamp(b.updatedAt || b.createdAt) - stamp(a.updatedAt || a.createdAt),
      verified: (a, b) => (b.verified - a.verified) || (b.testsPassed - a.testsPassed),
      rating: (a, b) => (b.rating.avg - a.rating.avg) || (b.rating.count - a.rating.count),
    }[sort] || ((a, b) => (b.rating.avg - a.rating.avg) || (b.rating.count - a.rating.count));
    return list.sort(by);
  }

  const prevKey = (pkg) => 'vantz.controller.previousSelection.' + pkg;
  function cleanPrevious(sel) {
    if (!isObject(sel) || !['factory', 'community', 'personal'].includes(sel.kind)) return null;
    if (sel.kind === 'factory') return { kind: 'factory' };
    const id = String(sel.id || '').slice(0, 80);
    if (!SELECTION_ID.test(id)) return null;
    const out = { kind: sel.kind, id };
    if (sel.version) out.version = String(sel.version).slice(0, 48);
    if (sel.name) out.name = text(sel.name, 120);
    return out;
  }
  function rememberPreviousSelection(pkg, sel, storage) {
    const c = cleanPrevious(sel);
    const ls = storage || safe(() => root.localStorage);
    if (c && ls) safe(() => ls.setItem(prevKey(pkg), JSON.stringify(c)));
    return c;
  }
  function readPreviousSelection(pkg, storage) {
    const ls = storage || safe(() => root.localStorage);
    const raw = ls ? safe(() => ls.getItem(prevKey(pkg))) : null;
    return raw ? cleanPrevious(safe(() => JSON.parse(raw))) : null;
  }
  function clearPreviousSelection(pkg, storage) {
    const ls = storage || safe(() => root.localStorage);
    if (ls) safe(() => ls.removeItem(prevKey(pkg)));
  }

  const live = (o) => (o && o.live) || (isObject(root.VantzControllerLive) ? root.VantzControllerLive : null);
  const systemApi = (o) => (o && o.api) || safe(() => root.VantzMappingWorkflows.defaultApi()) || null;

  // The live runtime selects the community overlay as the DJ's own choice:
  // during a set it switches on at once and says so.
  async function installSystemCommunity(args) {
    const a = isObject(args) ? args : {};
    const rt = live(a);
    const item = normalizeSystemItem(a.item);
    const pkg = String(a.packageId || item.packageId || '');
    const active = rt && typeof rt.getActive === 'function' ? safe(() => rt.getActive()) : null;
    if (!rt || !isObject(active) || active.source !== 'package' || active.packageId !== pkg) return { ok: false, message: MSG.connectExact };
    const current = typeof rt.getSelection === 'function' ? safe(() => rt.getSelection(pkg)) : null;
    const same = isObject(current) && current.kind === 'community' && current.id === item.id && (current.version || null) === (item.version || null);
    if (!same && current) rememberPreviousSelection(pkg, current, a.storage);
    const selection = { kind: 'community', id: item.id, version: item.version, name: item.name };
    const r = await Promise.resolve(rt.select(pkg, item.overlay ? { ...selection, overlay: item.overlay } : selection, { userInitiated: true, overlay: item.overlay || undefined, basedOn: item.basedOn || undefined }))
      .catch((e) => ({ ok: false, reason: String((e && e.message) || e) }));
    if (!r || !r.ok || (!r.applied && !r.deferred)) return { ok: false, result: r, message: 'Couldn’t switch to “' + item.name + '” (' + text((r && (r.reason || r.error)) || 'not available', 200) + ').' };
    const api = systemApi(a);
    if (api && typeof api.install === 'function') Promise.resolve(api.install(item.id)).catch(() => null);
    const message = r.deferred ? 'Installed “' + item.name + '”. It switches on when your decks stop.' : 'Installed “' + item.name + '”. It\'s in use now.';
    return { ok: true, applied: !!r.applied, deferred: !!r.deferred, warning: r.warning || null, result: r, message, actions: ['Restore previous', 'Test Controller'] };
  }

  async function restorePreviousSystemSelection(args) {
    const a = isObject(args) ? args : {};
    const rt = live(a);
    const pkg = String(a.packageId || '');
    const prev = readPreviousSelection(pkg, a.storage);
    if (!prev) return { ok: false, message: MSG.noRestore };
    if (!rt || typeof rt.select !== 'function') return { ok: false, message: MSG.connectExact };
    const r = await Promise.resolve(rt.select(pkg, prev, { userInitiated: true })).catch(() => null);
    if (!r || !r.ok) return { ok: false, result: r, message: 'The previous mapping couldn’t be switched on right now.' };
    clearPreviousSelection(pkg, a.storage);
    return { ok: true, result: r, message: 'Your previous mapping is back.' };
  }

  function communityForkBase(item) {
    const it = normalizeSystemItem(item);
    return { kind: 'community', overlay: it.overlay, community: { id: it.id, version: it.version, ownerIsMe: it.isMine, name: it.name } };
  }

  // ---- the client ---------------------------------------------------------------------------------

  function createClient(options) {
    const o = isObject(options) ? options : {};
    const storage = o.storage || createStorage();
    const now = typeof o.now === 'function' ? o.now : () => Date.now();
    const api = o.request ? { request: o.request } : safe(() => root.VantzMappingWorkflows.createSystemApi({ base: '/api/controllers/community', timeoutMs: 12000, fetch: o.fetch })) || null;
    // The older catalogue's error is the answer's own `error`, else "HTTP " + status.
    const request = async (method, path, body) => {
      if (!api) return { ok: false, status: 0, json: null, error: 'offline', errors: [], offline: true };
      const r = await api.request(method, path, body);
      if (!r.ok && !r.offline) r.error = isObject(r.json) && typeof r.json.error === 'string' && r.json.error ? r.json.error.slice(0, 300) : 'HTTP ' + r.status;
      return r;
    };
    const q = (v) => encodeURIComponent(String(v));
    const state = { installed: [], private: [], pending: [], termsAccepted: null, ready: null };
    const ready = () => state.ready || (state.ready = (async () => {
      for (const k of ['installed', 'private', 'pending']) { const v = await storage.get(k); if (Array.isArray(v)) state[k] = v; }
      state.termsAccepted = (await storage.get('termsAccepted')) || null;
    })().catch(() => null));
    const save = (k) => storage.set(k, state[k]);
    const session = () => (isObject(root.VantzControllerSession) ? root.VantzControllerSession : null);
    const deckActions = () => o.deckActions || (isObject(root.VantzDeckActions) ? root.VantzDeckActions : null);

    const endpoints = {
      list: (query) => request('GET', '/' + (query ? '?' + new URLSearchParams(query).toString() : '')),
      forController: (manufacturer, model) => request('GET', '/controller/' + q(manufacturer) + '/' + q(model)),
      get: (id) => request('GET', '/' + q(id)),
      getVersion: (id, version) => request('GET', '/' + q(id) + '/versions/' + q(version)),
      mine: () => request('GET', '/mine'),
      deletePrivate: (id) => request('DELETE', '/mine/private/' + q(id)),
      postPrivate: (body) => request('POST', '/mine/private', body),
      postInstall: (id, version, previousVersion) => request('POST', '/' + q(id) + '/install', { version, previousVersion: previousVersion || null }),
      updates: (id, installed) => request('GET', '/' + q(id) + '/updates?installed=' + q(installed || '')),
      test: (id, body) => request('POST', '/' + q(id) + '/test', body),
      rate: (id, stars) => request('POST', '/' + q(id) + '/rate', { stars }),
      report: (id, body) => request('POST', '/' + q(id) + '/report', body),
      withdraw: (id) => request('POST', '/' + q(id) + '/withdraw', {}),
      deprecate: (id) => request('POST', '/' + q(id) + '/deprecate', {}),
      fork: (id, body) => request('POST', '/' + q(id) + '/fork', body),
      versions: (id, body) => request('POST', '/' + q(id) + '/versions', body),
      submit: (body) => request('POST', '/submit', body),
      terms: () => request('GET', '/terms'),
      postTermsAccept: (termsVersion) => request('POST', '/terms/accept', { termsVersion }),
      match: (query) => request('GET', '/match?' + new URLSearchParams(query || {}).toString()),
    };

    function anyDeckPlaying() {
      const da = deckActions();
      const st = da && typeof da.getState === 'function' ? safe(() => da.getState()) : null;
      return !!(st && isObject(st.decks) && Object.values(st.decks).some((d) => isObject(d) && d.playing));
    }
    const activeProfile = () => {
      const s = session();
      const st = s && typeof s.getStatus === 'function' ? safe(() => s.getStatus()) : null;
      return isObject(st) && isObject(st.profile) ? st.profile : null;
    };
    async function applyToDevice(profile) {
      const s = session();
      const device = s && typeof s.getActiveDevice === 'function' ? safe(() => s.getActiveDevice()) : null;
      if (!s || typeof s.applyProfile !== 'function' || !profile) return false;
      const r = await Promise.resolve(s.applyProfile(profile, device, { ephemeral: true, remember: false })).catch(() => null);
      return !!(r && r.ok);
    }

    async function install(id, opts) {
      await ready();
      const op = isObject(opts) ? opts : {};
      const previous = state.installed.find((e) => e.mappingId === id) || null;
      const r = await endpoints.postInstall(id, op.version || null, previous ? previous.version : null);
      if (r.unauthorized) return { ok: false, message: MSG.signIn };
      if (r.offline) return { ok: false, message: MSG.offlineInstall };
      if (!r.ok) return { ok: false, message: text(r.error, 300) };
      const j = isObject(r.json) ? r.json : {};
      const m = isObject(j.mapping) ? j.mapping : j;
      const profile = isObject(m.profile) ? m.profile : null;
      if (!profile) return { ok: false, message: MSG.noMapping };
      const cleaned = sanitizeProfile(profile).profile;
      const restore = previous ? { kind: 'installed-version', version: previous.version, profile: previous.profile }
        : activeProfile() ? { kind: 'active-mapping', profile: clone(activeProfile()) } : null;
      const rec = {
        mappingId: String(id), name: text(m.name, 120) || 'Community mapping', manufacturer: text(m.manufacturer, 120), model: text(m.model, 120),
        status: ['new', 'beta', 'verified', 'featured'].includes(m.status) ? m.status : 'new', version: text(m.version || op.version, 48) || '1.0.0',
        profile: cleaned, installedAt: now(), restore, skippedVersion: null,
      };
      state.installed = state.installed.filter((e) => e.mappingId !== rec.mappingId).concat([rec]);
      await save('installed');
      await applyToDevice(rec.profile);
      return { ok: true, record: clone(rec), message: 'Installed “' + rec.name + '” v' + rec.version + '. Your previous mapping was saved and this one is active now.', actions: ['Restore Previous Mapping', 'Test This Mapping'] };
    }

    async function rollback(id) {
      await ready();
      const rec = state.installed.find((e) => e.mappingId === id);
      if (!rec || !rec.restore || !rec.restore.profile) return { ok: false, message: MSG.noRestore };
      const restore = rec.restore;
      if (restore.kind === 'installed-version') {
        const back = { ...rec, version: restore.version, profile: restore.profile, restore: null };
        state.installed = state.installed.map((e) => (e.mappingId === id ? back : e));
      } else state.installed = state.installed.filter((e) => e.mappingId !== id);
      await save('installed');
      await applyToDevice(restore.profile);
      Promise.resolve(endpoints.postInstall(id, restore.version || null, rec.version)).catch(() => null);
      return { ok: true, message: restore.kind === 'installed-version' ? 'Rolled back to v' + restore.version + '.' : 'Your previous mapping is back.' };
    }

    async function removeInstalled(id) {
      await ready();
      state.installed = state.installed.filter((e) => e.mappingId !== id);
      await save('installed');
      return { ok: true };
    }

    async function checkUpdates() {
      await ready();
      const offers = [];
      for (const rec of state.installed) {
        const r = await endpoints.updates(rec.mappingId, rec.version);
        if (r.offline) break;
        const j = r.ok && isObject(r.json) ? r.json : null;
        const latest = j ? text(j.latestVersion || j.version, 48) : '';
        if (j && j.updateAvailable !== false && latest && semverCmp(latest, rec.version) > 0 && latest !== rec.skippedVersion) {
          offers.push({ mappingId: rec.mappingId, name: rec.name, installedVersion: rec.version, latestVersion: latest, changelog: text(j.changelog, 1000) });
        }
      }
      return offers;
    }
    const canApplyUpdate = () => !anyDeckPlaying();
    async function applyUpdate(offer) {
      if (!canApplyUpdate()) return { ok: false, message: MSG.playing };
      return install(offer.mappingId, { version: offer.latestVersion });
    }
    async function keepCurrent(offer) {
      await ready();
      state.installed = state.installed.map((e) => (e.mappingId === offer.mappingId ? { ...e, skippedVersion: offer.latestVersion } : e));
      await save('installed');
      return { ok: true };
    }

    async function savePrivate(input) {
      await ready();
      const rec = buildPrivatePayload(input, now());
      state.private = state.private.filter((p) => p.localId !== rec.localId).concat([rec]);
      await save('private');
      // The local copy is the truth; the account copy is best effort.
      const r = await endpoints.postPrivate(rec).catch(() => null);
      if (r && r.ok) {
        const serverId = isObject(r.json) ? r.json.id || (isObject(r.json.mapping) && r.json.mapping.id) || null : null;
        state.private = state.private.map((p) => (p.localId === rec.localId ? { ...p, synced: true, serverId } : p));
        await save('private');
      }
      return { ok: true, record: clone(state.private.find((p) => p.localId === rec.localId)), unauthorized: !!(r && r.unauthorized) };
    }

    async function share(input) {
      await ready();
      const built = buildSharePayload(input);
      if (!built.ok) return { ok: false, message: built.error };
      const i = isObject(input) ? input : {};
      const path = i.ownerUpdate && i.mappingId ? '/' + q(i.mappingId) + '/versions' : i.forkOf ? '/' + q(i.forkOf) + '/fork' : '/submit';
      const body = i.ownerUpdate ? { profile: built.body.profile, changelog: built.body.changelog, bump: ['patch', 'minor', 'major'].includes(i.bump) ? i.bump : 'patch' } : built.body;
      const r = await request('POST', path, body);
      if (r.offline) {
        state.pending = state.pending.concat([{ kind: 'share', path, body, queuedAt: now() }]).slice(-20);
        await save('pending');
        return { ok: false, queued: true, message: MSG.queued, removed: built.removed };
      }
      if (r.status === 403 && /terms/i.test(String(r.error || ''))) return { ok: false, needsTerms: true, message: 'Please agree to the Community contribution terms to share.' };
      if (r.unauthorized) return { ok: false, unauthorized: true, message: 'Sign in to share with the Community. Your mapping is still saved for you.' };
      if (!r.ok) return { ok: false, refused: true, message: text(r.error, 300), errors: Array.isArray(r.errors) ? r.errors.slice(0, 8) : [] };
      return { ok: true, json: r.json, removed: built.removed };
    }
    async function flushPending() {
      await ready();
      const keep = [];
      for (const p of state.pending) {
        const r = await request('POST', p.path, p.body);
        if (r.offline) keep.push(p);
      }
      state.pending = keep;
      await save('pending');
      return { ok: true, left: keep.length };
    }

    async function getTerms() {
      const r = await endpoints.terms();
      const j = r.ok && isObject(r.json) ? r.json : {};
      return { version: text(j.version || j.termsVersion || '1', 20), text: text(j.text || j.terms, 8000) || null };
    }
    async function acceptTerms(version) {
      await ready();
      const v = text(version || '1', 20);
      const r = await endpoints.postTermsAccept(v);
      if (r.ok) { state.termsAccepted = v; await storage.set('termsAccepted', v); }
      return { ok: !!r.ok };
    }

    // Run once per device after the session resolved it; never on the control path.
    const discovered = new Set();
    const letters = (v) => String(v || '').toLowerCase().replace(/[^a-z0-9]/g, '');
    async function discover(device) {
      if (!isObject(device)) return null;
      const key = letters(device.manufacturer) + '|' + letters(device.name) + '|' + (device.vid || '') + ':' + (device.pid || '');
      if (discovered.has(key)) return null;
      discovered.add(key);
      await ready();
      const model = letters(device.model || device.name);
      const sameModel = (rec) => model && (letters(rec.model) === model || model.includes(letters(rec.model)) && letters(rec.model).length >= 4);
      const local = state.installed.filter(sameModel).map((r) => ({ id: r.mappingId, name: r.name, status: r.status, source: 'installed' }))
        .concat(state.private.filter(sameModel).map((p) => ({ id: p.localId, name: p.name, status: 'private', source: 'private' })));
      const r = await endpoints.match({ name: device.name || '', vid: device.vid || '', pid: device.pid || '', manufacturer: device.manufacturer || '', model: device.model || '' }).catch(() => null);
      const j = r && r.ok && isObject(r.json) ? r.json : {};
      const groups = isObject(j.groups) ? j.groups : j;
      const list = (k) => (Array.isArray(groups[k]) ? groups[k] : []).filter(isObject).map((x) => ({ id: String(x.id || x.profileId || ''), name: text(x.name || x.displayName, 120) || 'Community mapping', status: k === 'official' ? 'official' : x.status || k, source: k }));
      const official = list('official');
      const verified = list('verified');
      const beta = list('beta');
      const all = local.concat(verified, beta, official);
      const recommended = official[0] || verified[0] || null;
      const result = { device: text(device.name, 120), local, official, verified, beta, recommended, count: all.length };
      if (all.length && typeof o.onDiscovered === 'function') safe(() => o.onDiscovered(result));
      else if (all.length && isObject(root.VantzCommunity) && typeof root.VantzCommunity.onDeviceResolved === 'function') safe(() => root.VantzCommunity.onDeviceResolved(device, result));
      return result;
    }

    const installedFor = (manufacturer, model) => state.installed.filter((e) => letters(e.manufacturer) === letters(manufacturer) && letters(e.model) === letters(model)).map(clone);

    ready();
    return {
      ...endpoints, request, ready, install, rollback, removeInstalled, checkUpdates, keepCurrent, applyUpdate, canApplyUpdate, anyDeckPlaying,
      savePrivate, share, flushPending, termsAccepted: () => state.termsAccepted, getTerms, acceptTerms, discover,
      // The session reads this synchronously while it gathers profiles.
      getInstalled: () => state.installed.map(clone), getPrivate: () => state.private.map(clone), getPending: () => state.pending.map(clone), installedFor,
    };
  }

  const api = {
    STATUS_LABELS, SOURCE_LABELS, REPORT_CATEGORIES, TEST_CONTROLS, MSG,
    createClient, createStorage, sanitizeProfile, buildTestReport, buildPrivatePayload, buildSharePayload, hardwareIdentifiers, semverCmp,
    normalizeSystemItem, sortSystemItems, installSystemCommunity, restorePreviousSystemSelection, communityForkBase,
    rememberPreviousSelection, readPreviousSelection, clearPreviousSelection,
  };
  // The page's one client; tests build their own.
  let shared = null;
  Object.defineProperty(api, 'client', { enumerable: true, get: () => shared || (shared = createClient()) });
  root.VantzCommunityData = api;
  if (typeof module === 'object' && module && module.exports) module.exports = api;
})(typeof window !== 'undefined' ? window : globalThis);
