// Everything about controllers that must survive a reload, closing the
// window and signing out: the user's own profiles, which profile each device
// is assigned to, the controller preferences, the per-device jog timing
// trim and the live runtime's offline cache. Rows go to the song store's
// "controllerMappings" store; the small records are mirrored in local
// storage, which is written at once and so survives a page closed abruptly.
// Records are scoped by the signed-in user's key.
(function (root) {
  'use strict';

  const STORE = 'controllerMappings';
  const CACHE_KEY_RE = /^[A-Za-z0-9_.:@|-]{1,200}$/;
  const TRIM_MIN = -12;
  const TRIM_MAX = 30;
  const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
  const nonEmpty = (v) => (Array.isArray(v) ? v.length > 0 : isObject(v) && Object.keys(v).length > 0);

  let userKey = 'local';
  const pendingReads = new Set();
  let persistTimer = null;

  const db = () => {
    const d = root.VantzLocalDb;
    return d && typeof d.put === 'function' && typeof d.get === 'function' ? d : null;
  };
  const storage = () => { try { return root.localStorage || null; } catch (_) { return null; } };
  function readJson(name) {
    const st = storage();
    try { const text = st ? st.getItem(name) : null; return text == null ? undefined : JSON.parse(text); } catch (_) { return undefined; }
  }
  function writeJson(name, value) {
    const st = storage();
    if (!st) return false;
    try { st.setItem(name, JSON.stringify(value)); return true; } catch (_) { return false; }
  }

  const scopedName = (base) => (userKey === 'local' ? 'vantz.' + base : 'vantz.' + base + '.' + userKey);
  const legacyName = (base) => 'vantz.' + base;

  // Only the signed-out user writes the older unscoped name: written for
  // everyone, it would hand one user's records to the next one.
  function writeSmall(base, value) {
    writeJson(scopedName(base), value);
    if (userKey !== 'local') return;
    writeJson(legacyName(base), value);
  }

  // The row is made now: the user key may change before the write runs.
  function putMeta(kind, data) {
    const d = db();
    if (!d) return Promise.resolve(false);
    const row = { id: kind + ':' + userKey, kind, userKey, data, updatedAt: Date.now() };
    return Promise.resolve().then(() => d.put(STORE, row)).then(() => true, () => false);
  }

  // An empty "{}" must never hide older data: scoped value, else the older
  // unscoped one (copied over), else the database row (in the background).
  function readSmall(base, kind, empty) {
    const scoped = readJson(scopedName(base));
    if (nonEmpty(scoped)) return scoped;
    const older = scopedName(base) === legacyName(base) ? undefined : readJson(legacyName(base));
    if (nonEmpty(older)) { writeJson(scopedName(base), older); return older; }
    if (kind) loadMetaInBackground(base, kind);
    return empty();
  }

  function loadMetaInBackground(base, kind) {
    const d = db();
    if (!d) return;
    const key = userKey;
    const read = Promise.resolve()
      .then(() => d.get(STORE, kind + ':' + key))
      .then((row) => {
        if (key !== userKey || !row || !nonEmpty(row.data)) return;
        if (!nonEmpty(readJson(scopedName(base)))) writeJson(scopedName(base), row.data);
      })
      .catch(() => null);
    pendingReads.add(read);
    read.then(() => pendingReads.delete(read));
  }

  function migrateLegacyKeys() {
    if (userKey === 'local') return;
    for (const base of ['controller-assignments', 'controller-prefs', 'controllerProfiles']) {
      const st = storage();
      let scoped = null;
      try { scoped = st ? st.getItem(scopedName(base)) : null; } catch (_) { scoped = null; }
      if (scoped != null && !['{}', '[]', 'null'].includes(scoped.trim())) continue;
      const older = readJson(legacyName(base));
      if (older !== undefined && older !== null) writeJson(scopedName(base), older);
    }
  }

  function setUserKey(key) {
    userKey = key ? String(key) : 'local';
    migrateLegacyKeys();
    getAssignments();
    getPrefs();
  }

  // ---- assignments and preferences -----------------------------------------------------

  function getAssignments() {
    const v = readSmall('controller-assignments', 'assignments', () => ({}));
    return isObject(v) ? { ...v } : {};
  }
  function setAssignment(deviceKey, profileId) {
    if (!deviceKey) return getAssignments();
    const next = getAssignments();
    if (profileId) next[String(deviceKey)] = String(profileId);
    else delete next[String(deviceKey)];
    writeSmall('controller-assignments', next);
    putMeta('assignments', next);
    return next;
  }
  function getPrefs() {
    const v = readSmall('controller-prefs', 'prefs', () => ({}));
    return isObject(v) ? { ...v } : {};
  }
  function savePrefs(partial) {
    const next = { ...getPrefs(), ...(isObject(partial) ? partial : {}), updatedAt: Date.now() };
    writeSmall('controller-prefs', next);
    putMeta('prefs', next);
    return next;
  }

  function deviceKey(device) {
    if (!isObject(device)) return null;
    return String(device.manufacturer || '').toLowerCase() + '|' + String(device.name || '').toLowerCase();
  }

  // "Clear Controller Cache": assignments and preferences go from every place
  // a read would copy them back from (the scoped name, the older unscoped
  // one, the database rows), and the self-test record with them. User
  // profiles, the learn draft (a user profile) and the offline package cache
  // stay. ok only when every removal took.
  async function clearControllerCache() {
    const st = storage();
    let ok = !!st;
    const names = [];
    for (const base of ['controller-assignments', 'controller-prefs', 'controllerSelfTest']) names.push(scopedName(base), legacyName(base));
    for (const name of new Set(names)) {
      try { if (st) st.removeItem(name); } catch (_) { ok = false; }
    }
    const d = db();
    if (d) {
      if (typeof d.del !== 'function') ok = false;
      else {
        for (const kind of ['assignments', 'prefs', 'snapshot']) {
          try { await d.del(STORE, kind + ':' + userKey); } catch (_) { ok = false; }
        }
      }
    }
    // A background read that started before the clear must not restore them.
    await Promise.all(Array.from(pendingReads)).catch(() => null);
    for (const name of new Set(names)) {
      try { if (st && st.getItem(name) !== null) { st.removeItem(name); if (st.getItem(name) !== null) ok = false; } } catch (_) { ok = false; }
    }
    return { ok };
  }

  // ---- jog timing trim -------------------------------------------------------------------

  function cleanTrim(value) {
    const n = Math.round(Number(value));
    if (!Number.isFinite(n)) return 0;
    return Math.min(TRIM_MAX, Math.max(TRIM_MIN, n));
  }
  function getJogTimingTrim(device) {
    const prefs = getPrefs();
    const key = deviceKey(device) || prefs.lastDeviceKey;
    const table = isObject(prefs.jogTimingByDevice) ? prefs.jogTimingByDevice : {};
    const entry = key ? table[key] : undefined;
    if (typeof entry === 'number') return cleanTrim(entry);
    return isObject(entry) ? cleanTrim(entry.trimMs) : 0;
  }
  function saveJogTimingTrim(device, value) {
    const key = deviceKey(device);
    if (!key) return { ok: false, error: 'Select a controller before saving jog timing.' };
    const trimMs = cleanTrim(value);
    const prefs = getPrefs();
    const table = isObject(prefs.jogTimingByDevice) ? { ...prefs.jogTimingByDevice } : {};
    table[key] = { trimMs, savedAt: Date.now() };
    savePrefs({ jogTimingByDevice: table, lastDeviceKey: key });
    return { ok: true, trimMs };
  }

  // ---- user profiles ---------------------------------------------------------------------

  const profileIdOf = (p) => (isObject(p) ? String(p.id || p.profileId || '').trim() : '');
  function localProfiles() {
    const v = readSmall('controllerProfiles', null, () => []);
    return Array.isArray(v) ? v.filter(isObject) : [];
  }

  // A profile's row is keyed by its user and its id, so two users of one
  // computer can keep profiles of the same id. Older rows were keyed by the
  // id alone: they are still read, and move to their own key.
  const profileRowId = (id) => 'profile:' + userKey + ':' + id;
  const isProfileRow = (r) => isObject(r) && r.kind !== 'controllerSystemCache' && isObject(r.profile)
    && (r.kind === 'profile' || r.kind === undefined);
  const rowUser = (r) => r.userKey || 'local';

  // Database rows of this user only; a row without a user key is the
  // signed-out user's.
  async function listUserProfiles() {
    const d = db();
    if (d && typeof d.getAll === 'function') {
      try {
        const rows = await d.getAll(STORE);
        const mine = new Map();
        for (const r of (Array.isArray(rows) ? rows : []).filter((x) => isProfileRow(x) && rowUser(x) === userKey)) {
          const id = profileIdOf(r.profile) || String(r.id);
          const keyed = r.id === profileRowId(id);
          if (!keyed) moveProfileRow(d, r, id);
          if (keyed || !mine.has(id)) mine.set(id, r.profile);
        }
        if (mine.size) return Array.from(mine.values());
      } catch (_) { /* the local list answers */ }
    }
    return localProfiles();
  }

  function moveProfileRow(d, row, id) {
    const key = userKey;
    Promise.resolve()
      .then(() => d.get(STORE, 'profile:' + key + ':' + id))
      .then((kept) => (kept ? null : d.put(STORE, { ...row, id: 'profile:' + key + ':' + id, kind: 'profile', userKey: key })))
      .then(() => (typeof d.del === 'function' ? d.del(STORE, row.id) : null))
      .catch(() => null);
  }

  // The older row of this id, when it is this user's.
  async function dropOlderRow(d, id) {
    if (typeof d.del !== 'function') return;
    const row = await d.get(STORE, id);
    if (isProfileRow(row) && rowUser(row) === userKey) await d.del(STORE, id);
  }

  async function saveUserProfile(profile) {
    const id = profileIdOf(profile);
    if (!id) throw new Error('Invalid profile');
    const d = db();
    if (d) {
      try {
        await d.put(STORE, { id: profileRowId(id), kind: 'profile', profile, userKey, updatedAt: Date.now() });
        await dropOlderRow(d, id);
      } catch (_) { /* the local list keeps it */ }
    }
    const list = localProfiles().filter((p) => profileIdOf(p) !== id);
    list.push(profile);
    writeSmall('controllerProfiles', list);
    return profile;
  }

  async function deleteUserProfile(id) {
    const key = String(id || '');
    const d = db();
    if (d && typeof d.del === 'function') {
      try {
        await d.del(STORE, profileRowId(key));
        await dropOlderRow(d, key);
      } catch (_) { /* the local list below */ }
    }
    writeSmall('controllerProfiles', localProfiles().filter((p) => profileIdOf(p) !== key));
    return true;
  }

  // ---- snapshot and persisting -----------------------------------------------------------

  function learnCount() {
    const learn = root.VantzMidiLearn;
    const rows = learn && typeof learn.getLearnedMappings === 'function' ? learn.getLearnedMappings() : null;
    return Array.isArray(rows) ? rows.length : 0;
  }

  function snapshot() {
    const prefs = getPrefs();
    const mapper = root.VantzMidiMapper;
    let active = null;
    try { const p = mapper && typeof mapper.getProfile === 'function' ? mapper.getProfile() : null; active = p ? profileIdOf(p) || null : null; } catch (_) { active = null; }
    return {
      assignments: getAssignments(),
      prefs,
      profileIds: localProfiles().map(profileIdOf).filter(Boolean),
      activeProfileId: active || prefs.lastProfileId || null,
      learnMappingCount: learnCount(),
      updatedAt: Date.now(),
    };
  }

  // Only real learn work is saved: the unchanged base of an applied official
  // profile would become a "(Learned)" copy and stop getting its updates.
  function persistLearnDraftNow() {
    const learn = root.VantzMidiLearn;
    if (!learn || typeof learn.hasLearnedChanges !== 'function' || !learn.hasLearnedChanges()) return null;
    const rows = learn.getLearnedMappings();
    if (!Array.isArray(rows) || !rows.length) return null;
    const session = root.VantzControllerSession;
    const device = session && typeof session.getActiveDevice === 'function' ? session.getActiveDevice() : null;
    const prefs = getPrefs();
    const key = device ? deviceKey(device) : 'unknown';
    const id = prefs.learnDraftProfileId || ('user-draft-' + userKey + '-' + key.replace(/[^A-Za-z0-9]+/g, '-')).slice(0, 40);
    const port = device && device.name ? String(device.name) : '';
    const manufacturer = (device && device.manufacturer) || prefs.lastManufacturer || 'User';
    const profile = learn.buildProfile({
      profileId: id, manufacturer, model: port || prefs.lastModel || 'Custom MIDI',
      displayName: port ? port + ' (Learned)' : prefs.learnDraftName || 'User MIDI Profile (draft)',
      aliases: [port, device && device.manufacturer].filter(Boolean),
      notes: 'Auto-saved MIDI Learn draft — kept across refresh / close / logout',
    });
    const before = JSON.stringify(rows);
    return saveUserProfile(profile).then((saved) => {
      if (device) setAssignment(key, saved.profileId);
      savePrefs({ learnDraftProfileId: saved.profileId, learnDraftName: saved.displayName, lastProfileId: saved.profileId, userSelectedProfileId: saved.profileId,
        lastDeviceKey: device ? key : prefs.lastDeviceKey, lastManufacturer: manufacturer, lastModel: saved.model });
      // A control learned while this ran already runs and stays learned work
      // for the next save: this older copy must not replace either.
      if (JSON.stringify(learn.getLearnedMappings()) !== before) return saved;
      const mapper = root.VantzMidiMapper;
      if (mapper && typeof mapper.setProfile === 'function') mapper.setProfile(saved);
      learn.setBaseMappings(saved.mappings);
      return saved;
    });
  }

  function persistAllNow() {
    try { const p = persistLearnDraftNow(); if (p && typeof p.catch === 'function') p.catch(() => null); } catch (_) { /* the records below still go */ }
    const assignments = getAssignments();
    const prefs = getPrefs();
    // Never overwrite real records with empty ones.
    if (nonEmpty(assignments)) writeSmall('controller-assignments', assignments);
    if (nonEmpty(prefs)) writeSmall('controller-prefs', prefs);
    const snap = snapshot();
    if (nonEmpty(assignments)) putMeta('assignments', assignments);
    if (nonEmpty(prefs)) putMeta('prefs', prefs);
    putMeta('snapshot', snap);
    return snap;
  }

  function schedulePersist(delay) {
    if (persistTimer !== null) clearTimeout(persistTimer);
    persistTimer = setTimeout(() => { persistTimer = null; persistAllNow(); }, typeof delay === 'number' && delay >= 0 ? delay : 400);
  }

  // ---- the live runtime's offline cache ----------------------------------------------------

  const validCacheKey = (k) => typeof k === 'string' && CACHE_KEY_RE.test(k);
  async function getSystemCache(key) {
    if (!validCacheKey(key)) return null;
    const d = db();
    if (d) {
      try { const row = await d.get(STORE, 'ctrlsys:' + key); if (row) return row.data === undefined ? null : row.data; } catch (_) { /* local storage below */ }
    }
    const v = readJson('vantz.ctrlsys.' + key);
    return v === undefined ? null : v;
  }
  async function putSystemCache(key, data) {
    if (!validCacheKey(key)) return false;
    const d = db();
    if (d) {
      try { await d.put(STORE, { id: 'ctrlsys:' + key, kind: 'controllerSystemCache', data, updatedAt: Date.now() }); return true; } catch (_) { /* local storage below */ }
    }
    return writeJson('vantz.ctrlsys.' + key, data);
  }
  async function deleteSystemCache(key) {
    if (!validCacheKey(key)) return false;
    const d = db();
    if (d && typeof d.del === 'function') { try { await d.del(STORE, 'ctrlsys:' + key); } catch (_) { /* local storage below */ } }
    const st = storage();
    try { if (st) st.removeItem('vantz.ctrlsys.' + key); } catch (_) { /* nothing kept */ }
    return true;
  }

  // ---- files ---------------------------------------------------------------------------------

  function downloadText(text, fileName, type) {
    const doc = root.document;
    if (!doc || typeof root.Blob !== 'function' || !root.URL || typeof root.URL.createObjectURL !== 'function') return false;
    const url = root.URL.createObjectURL(new root.Blob([String(text)], { type: type || 'text/plain' }));
    const a = doc.createElement('a');
    a.href = url;
    a.download = fileName || 'export.txt';
    a.rel = 'noopener';
    (doc.body || doc.documentElement).appendChild(a);
    a.click();
    a.remove();
    setTimeout(() => root.URL.revokeObjectURL(url), 2000);
    return true;
  }
  function downloadJson(profile, fileName) {
    const id = profileIdOf(profile);
    return downloadText(JSON.stringify(profile, null, 2), fileName || (id ? id + '.json' : 'controller.json'), 'application/json');
  }

  async function importJsonFile(file) {
    const text = file && typeof file.text === 'function' ? await file.text() : String(file || '');
    let profile;
    try { profile = JSON.parse(text); } catch (_) { throw new Error('Invalid profile'); }
    const answer = await root.fetch('/api/controllers/validate', {
      method: 'POST', credentials: 'same-origin', headers: { 'Content-Type': 'application/json', Accept: 'application/json' },
      body: JSON.stringify({ profile }),
    });
    let body = null;
    try { body = await answer.json(); } catch (_) { body = null; }
    if (!answer.ok || !isObject(body) || !isObject(body.profile)) throw new Error(isObject(body) && body.error ? String(body.error) : 'Invalid profile');
    await saveUserProfile(body.profile);
    persistAllNow();
    return body.profile;
  }

  root.VantzControllerStore = {
    setUserKey,
    getUserKey: () => userKey,
    migrateLegacyKeys,
    listUserProfiles,
    saveUserProfile,
    deleteUserProfile,
    getAssignments,
    setAssignment,
    getPrefs,
    savePrefs,
    deviceKey,
    getJogTimingTrim,
    saveJogTimingTrim,
    clearControllerCache,
    persistLearnDraftNow,
    persistAllNow,
    schedulePersist,
    snapshot,
    downloadJson,
    downloadText,
    importJsonFile,
    getSystemCache,
    putSystemCache,
    deleteSystemCache,
    // Resolves once the background reads of database records have landed.
    whenLoaded: () => Promise.all(Array.from(pendingReads)),
  };
})(typeof window !== 'undefined' ? window : globalThis);
