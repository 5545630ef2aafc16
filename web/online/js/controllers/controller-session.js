// The controller session: decides what a connected MIDI controller does. It
// starts the MIDI manager, loads the controller catalogue and, for each
// device, picks a profile: a saved assignment first, then a confident
// package match, then a scored match over every known profile, otherwise it
// asks the user. Packaged controllers run through the live runtime. It keeps
// the status every controller chip shows and remembers each device's
// assignment. An ambiguous match never loads by itself.
(function (root) {
  'use strict';

  const UI_STATUS = Object.freeze({
    none: 'No Controller',
    permission: 'Permission Required',
    connected: 'Controller Connected',
    mapped: 'Controller Mapped',
    partial: 'Controller Partially Mapped',
    unsupported: 'Controller Unsupported',
    disconnected: 'Controller Disconnected',
    error: 'MIDI Error',
  });
  const CHIP_WORDS = { mapped: 'Mapped', partial: 'Partially Mapped', connected: 'Connected' };
  const PLAIN_CODES = ['none', 'permission', 'error'];
  const SB3_PROFILE_ID = 'pioneer-ddj-sb3';
  const SB3_TICKS = 720;
  const FIRST_USE_DELAY_MS = 400;
  const VIRTUAL_DEVICE = Object.freeze({ manufacturer: 'Vantz Tolve', name: 'Vantz Virtual Controller', version: '', inputIds: ['vantz-virtual'],
    outputIds: [], inputCount: 1, outputCount: 0, state: 'connected', usbVid: null, usbPid: null });

  const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
  const safe = (fn) => { try { return fn(); } catch (_) { return null; } };
  const fn = (o, name) => (o && typeof o[name] === 'function' ? o[name].bind(o) : null);
  const idOf = (p) => (isObject(p) ? (typeof p.id === 'string' && p.id ? p.id : (typeof p.profileId === 'string' && p.profileId ? p.profileId : null)) : null);
  const nameOf = (p) => (isObject(p) ? p.displayName || p.name || p.model || idOf(p) : null);
  const match = () => root.VantzDeviceMatch;
  const norm = (s) => match().norm(s);
  const rowsOf = (p) => (isObject(p) && Array.isArray(p.mappings) ? p.mappings : []);

  const state = {
    status: null,
    listeners: new Set(),
    started: null,
    studio: null,
    engine: null,
    capability: null,
    catalog: { profiles: [], byId: new Map(), served: new Map(), directory: null },
    activeDevice: null,
    pending: null,
    applyGen: 0,
    firstUseShown: false,
    offDevices: null,
    offDeckState: null,
  };
  state.status = freshStatus('none', '');

  function freshStatus(code, detail, extra) {
    return { code, label: UI_STATUS[code] || UI_STATUS.none, detail: detail || '', deviceName: null, profileId: null, profileName: null,
      capabilityLabel: state.capability, needsChoice: false, needsConfirm: false,
      pendingProfileId: null, pendingProfileName: null, candidates: [], ...(extra || {}) };
  }

  function setStatus(code, detail, extra) {
    const device = state.activeDevice;
    state.status = freshStatus(code, detail, { deviceName: device ? device.name : null, ...(extra || {}) });
    emit();
    return state.status;
  }
  const getStatus = () => ({ ...state.status, candidates: state.status.candidates.slice() });
  function emit() {
    updateDomChip();
    const snapshot = getStatus();
    for (const listener of Array.from(state.listeners)) { try { listener(snapshot); } catch (_) { /* a listener's fault stays its own */ } }
  }
  function onChange(listener) {
    if (typeof listener !== 'function') return () => {};
    state.listeners.add(listener);
    return () => { state.listeners.delete(listener); };
  }

  // ---- status chips --------------------------------------------------------------------

  function statusChipText(status) {
    const s = isObject(status) ? status : state.status;
    const label = s.label || UI_STATUS[s.code] || UI_STATUS.none;
    if (!s.deviceName || PLAIN_CODES.includes(s.code)) return label;
    return s.deviceName + ' — ' + (CHIP_WORDS[s.code] || label.replace(/^Controller /, ''));
  }
  // Every controller chip (header and settings) in the scope, the whole
  // page by default, reads alike: the text, the code, and a tooltip.
  function updateDomChip(status, scope) {
    const s = isObject(status) ? status : state.status;
    const host = scope || root.document;
    if (!host || typeof host.querySelectorAll !== 'function') return 0;
    const text = statusChipText(s);
    const tip = s.detail || s.capabilityLabel || text;
    let n = 0;
    for (const chip of host.querySelectorAll('[data-el="controller-status"]')) {
      if (chip.textContent !== text) chip.textContent = text;
      chip.setAttribute('data-status', s.code || 'none');
      chip.setAttribute('title', tip);
      n++;
    }
    return n;
  }

  // ---- collaborators -----------------------------------------------------------------------

  const live = () => root.VantzControllerLive || null;
  const store = () => root.VantzControllerStore || null;
  const mapper = () => root.VantzMidiMapper || null;
  function deviceKey(device) {
    const byStore = fn(store(), 'deviceKey');
    if (byStore) { const k = safe(() => byStore(device)); if (typeof k === 'string') return k; }
    const d = isObject(device) ? device : {};
    return (String(d.manufacturer || '') + '|' + String(d.name || '')).toLowerCase();
  }
  const readPrefs = () => { const f = fn(store(), 'getPrefs'); const p = f ? safe(f) : null; return isObject(p) ? p : {}; };
  const readAssignments = () => { const f = fn(store(), 'getAssignments'); const a = f ? safe(f) : null; return isObject(a) ? a : {}; };
  function setAssignment(key, id) { const f = fn(store(), 'setAssignment'); if (f) safe(() => f(key, id)); }
  function persistNow() { const f = fn(store(), 'persistAllNow'); if (f) safe(() => Promise.resolve(f()).catch(() => null)); }
  function setMapperProfile(profile) { const f = fn(mapper(), 'setProfile'); if (f) safe(() => f(profile)); }
  function learnBase(rows) { const f = fn(root.VantzMidiLearn, 'setBaseMappings'); if (f) safe(() => f(rows)); }
  function setTrim(ms) { const f = fn(root.VantzDeckActions, 'setJogTimingTrimMs'); if (f) safe(() => f(ms)); }
  function deactivateLive() { const f = fn(live(), 'deactivate'); if (f) safe(() => Promise.resolve(f()).catch(() => null)); }

  async function requestJson(url, init) {
    const res = await root.fetch(url, { credentials: 'same-origin', ...(init || {}) });
    let body = null;
    try { body = await res.json(); } catch (_) { body = null; }
    return { ok: res.ok, status: res.status, body };
  }
  const postJson = (url, body) => requestJson(url, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });

  // ---- the catalogue ------------------------------------------------------------------------

  async function loadCatalog() {
    const cat = { profiles: [], byId: new Map(), served: new Map(), directory: null };
    let summaries = [];
    try {
      const r = await requestJson('/api/controllers/profiles');
      if (r.ok && r.body && Array.isArray(r.body.profiles)) summaries = r.body.profiles.filter((p) => idOf(p));
    } catch (_) { /* an empty catalogue: user profiles, community mappings and the package cache remain */ }
    try {
      const r = await requestJson('/api/controllers/directory');
      if (r.ok) cat.directory = r.body;
    } catch (_) { /* no directory */ }
    const full = await Promise.all(summaries.map(async (summary) => {
      try {
        const r = await requestJson('/api/controllers/profiles/' + encodeURIComponent(idOf(summary)));
        // The profile itself, or {profile} with its serving facts beside it.
        const body = r.ok && isObject(r.body) ? r.body : null;
        const own = body && isObject(body.profile) ? body.profile : body;
        if (!own || !idOf(own)) return { profile: summary, facts: summary };
        return { profile: own, facts: body };
      } catch (_) { return { profile: summary, facts: summary }; }
    }));
    for (const { profile: p, facts } of full) {
      const id = idOf(p);
      if (cat.byId.has(id)) continue;
      cat.byId.set(id, p);
      cat.profiles.push(p);
      const f = (k) => (facts[k] !== undefined ? facts[k] : (p[k] !== undefined ? p[k] : null));
      cat.served.set(id, { servedFrom: f('servedFrom'), packageId: f('packageId'), cacheKey: f('cacheKey'), packageVersions: f('packageVersions') });
    }
    state.catalog = cat;
    return cat.profiles.slice();
  }

  function installedCommunity() {
    const client = root.VantzCommunityData && root.VantzCommunityData.client;
    const f = fn(client, 'getInstalled');
    const list = f ? safe(f) : null;
    return (Array.isArray(list) ? list : []).map((e) => (isObject(e) && isObject(e.profile) ? e.profile : e)).filter((p) => idOf(p));
  }
  // The catalogue, then installed community mappings (never replacing a
  // catalogue id), then the user's own profiles (which do replace one).
  async function allProfiles() {
    const out = state.catalog.profiles.slice();
    const ids = new Set(out.map(idOf));
    for (const p of installedCommunity()) if (!ids.has(idOf(p))) { ids.add(idOf(p)); out.push(p); }
    const list = fn(store(), 'listUserProfiles');
    let own = [];
    if (list) { try { own = await list(); } catch (_) { own = []; } }
    for (const p of (Array.isArray(own) ? own : []).filter((x) => idOf(x))) {
      const i = out.findIndex((x) => idOf(x) === idOf(p));
      if (i >= 0) out[i] = p; else out.push(p);
    }
    return out;
  }
  const getDirectory = () => state.catalog.directory;

  // ---- packages -------------------------------------------------------------------------------

  // A profile runs as its package only when it is the official catalogue
  // profile itself (or carries no other source and the same rows); learned,
  // community and imported profiles keep the profile path.
  function packageIdFor(profile) {
    const rt = live();
    const id = idOf(profile);
    if (!rt || !id) return null;
    const served = state.catalog.served.get(id);
    const isPackage = !!safe(() => rt.isPackageId && rt.isPackageId(id)) || !!(served && served.servedFrom === 'package');
    const official = state.catalog.byId.get(id);
    if (!isPackage || !official || String(official.source || '').toLowerCase() !== 'official') return null;
    const same = profile === official
      || ((profile.source === undefined || profile.source === official.source) && JSON.stringify(rowsOf(profile)) === JSON.stringify(rowsOf(official)));
    return same ? (served && served.packageId) || id : null;
  }

  // ---- the DDJ-SB3 repair ------------------------------------------------------------------------

  const words = (s) => ' ' + norm(s) + ' ';
  const isSb3 = (device) => isObject(device) && words(device.name).includes(' ddj sb3 ');
  const role = (row) => { const m = mapper(); return m && m.canonicalJogRole ? m.canonicalJogRole(row.jogRole) : row.jogRole; };
  const rowType = (t) => (t === 'note_on' || t === 'note_off' ? 'note' : t || 'cc');
  function hasPlatterRows(profile) {
    const rows = rowsOf(profile).filter(isObject);
    const has = (ch, test) => rows.some((r) => (r.channel || 0) === ch && test(r));
    return [0, 1].every((ch) => has(ch, (r) => rowType(r.type) === 'cc' && r.number === 34 && r.action === 'deck.jog' && role(r) === 'platterVinyl')
      && has(ch, (r) => rowType(r.type) === 'cc' && r.number === 35 && r.action === 'deck.jog' && role(r) === 'platterNonVinyl')
      && has(ch, (r) => rowType(r.type) === 'note' && (r.number === 53 || r.number === 54) && r.action === 'deck.scratch' && role(r) === 'platterTouch'));
  }
  function repairSb3(profile, device) {
    if (!isSb3(device) || !hasPlatterRows(profile)) return profile;
    const rows = rowsOf(profile).map((r) => {
      if (!isObject(r)) return r;
      const rl = role(r);
      if (rowType(r.type) === 'cc' && r.number === 34 && rl === 'platterVinyl') {
        return { ...r, relative: true, relativeEncoding: 'offset64', ticksPerRevolution: SB3_TICKS, calibrationStatus: 'calibrated' };
      }
      if ((rl === 'platterNonVinyl' || rl === 'wheelSide') && r.ticksPerRevolution !== undefined) {
        const { ticksPerRevolution, ...rest } = r;
        return rest;
      }
      return r;
    });
    // The model's VINYL button, unless the user bound that note already.
    for (const ch of [0, 1]) {
      if (rows.some((r) => isObject(r) && rowType(r.type) === 'note' && (r.channel || 0) === ch && r.number === 23)) continue;
      rows.push({ id: 'd' + (ch + 1) + '-vinyl-mode', action: 'deck.vinyl_toggle', type: 'note', channel: ch, number: 23, deck: ch + 1, control: 'button' });
    }
    return { ...profile, mappings: rows };
  }

  // ---- applying a profile ---------------------------------------------------------------------

  function coerceRows(profile, device) {
    const coerce = fn(mapper(), 'coerceAbsoluteMapping');
    if (!coerce) return profile;
    const rows = rowsOf(profile).map((r) => (isObject(r) ? coerce(r, { profile, device }) : r));
    return { ...profile, mappings: rows };
  }

  // Steps that never wait: the mapper, lamps, learn base, jog trim, status
  // and assignment.
  function commitProfile(input, device, o) {
    const profile = coerceRows(repairSb3(input, device), device);
    setMapperProfile(profile);
    // The runtime knows the profile it built (`input`); the mapper runs its own copy.
    const running = fn(mapper(), 'getProfile');
    const inMapper = (running && safe(() => running())) || profile;
    const rt = live();
    if (rt && typeof rt.profileApplied === 'function') safe(() => rt.profileApplied(inMapper, input));
    learnBase(rowsOf(profile).slice());
    const trimFn = fn(store(), 'getJogTimingTrim');
    const trim = o.ephemeral || !device || !trimFn ? 0 : Number(safe(() => trimFn(device))) || 0;
    setTrim(trim);
    state.pending = null;
    const coverage = fn(mapper(), 'mappingCoverage');
    const n = coverage ? (safe(() => coverage(profile)) || {}).total || 0 : rowsOf(profile).length;
    const code = n >= 8 ? 'mapped' : (n >= 1 ? 'partial' : (String(profile.compatibility || '').toLowerCase() === 'not_supported' ? 'unsupported' : 'connected'));
    const id = idOf(profile);
    setStatus(code, nameOf(profile) + ' · ' + n + ' mappings', { profileId: id, profileName: nameOf(profile) });
    if (!o.ephemeral && o.remember !== false && device) {
      const key = deviceKey(device);
      setAssignment(key, id);
      const save = fn(store(), 'savePrefs');
      if (save) safe(() => save({ lastProfileId: id, lastDeviceKey: key, userSelectedProfileId: id, hideFirstUsePrompt: true, confirmedProfileId: id }));
      persistNow();
    }
    return { ok: true, status: getStatus() };
  }

  // options: {fromLive, ephemeral, packageId, matchedBy, remember}.
  async function applyProfile(profile, device, options) {
    const o = isObject(options) ? options : {};
    if (!isObject(profile)) return { ok: false, error: 'Invalid profile' };
    const gen = ++state.applyGen;
    let chosen = profile;
    if (!o.fromLive) {
      const rt = live();
      const pkg = o.ephemeral ? null : (o.packageId || packageIdFor(profile));
      if (pkg && device && rt && typeof rt.activate === 'function') {
        let answer = null;
        try {
          answer = await rt.activate(pkg, device, { legacyProfile: profile, served: state.catalog.served.get(idOf(profile)) || null, matchedBy: o.matchedBy || 'user' });
        } catch (_) { answer = null; }
        if (answer && answer.superseded) return { ok: false, superseded: true };
        if (answer && isObject(answer.profile) && idOf(answer.profile) === idOf(profile)) chosen = answer.profile;
      } else {
        deactivateLive();
      }
    }
    // A newer apply took over while the runtime answered.
    if (gen !== state.applyGen) return { ok: false, superseded: true };
    return commitProfile(chosen, device, o);
  }

  // ---- resolving a device ----------------------------------------------------------------------

  function firstUsePrompt(device, candidates) {
    if (state.firstUseShown) return;
    const prefs = readPrefs();
    let older = {};
    try { older = JSON.parse((root.localStorage && root.localStorage.getItem('vantz.controller-prefs')) || '{}') || {}; } catch (_) { older = {}; }
    if (prefs.hideFirstUsePrompt || older.hideFirstUsePrompt || prefs.confirmedProfileId || prefs.userSelectedProfileId) return;
    if (readAssignments()[deviceKey(device)]) return;
    // The first-use screen belongs to the Controllers panel; without it
    // the chip alone tells the user.
    if (typeof root.openControllerPanel !== 'function') return;
    state.firstUseShown = true;
    root.setTimeout(() => safe(() => root.openControllerPanel({ mode: 'first-use', device, candidates })), FIRST_USE_DELAY_MS);
  }
  const summary = (p) => ({ id: idOf(p), name: nameOf(p) });

  function askChoice(device, candidates) {
    state.pending = null;
    setStatus('connected', 'Choose how to map this controller', { needsChoice: true, candidates: candidates.map(summary) });
    firstUsePrompt(device, candidates);
  }

  async function resolveDevice(device) {
    const rt = live();
    const dm = match();
    let detection = null;
    if (rt && typeof rt.detect === 'function' && !dm.isVirtualDevice(device)) {
      try { detection = await rt.detect(device); } catch (_) { detection = null; }
    }
    const profiles = await allProfiles();
    const prefs = readPrefs();
    const assignments = readAssignments();
    const key = deviceKey(device);
    let assigned = typeof assignments[key] === 'string' ? assignments[key] : null;
    const virtualDevice = dm.isVirtualDevice(device);
    if (assigned === dm.VIRTUAL_ID && !virtualDevice) { setAssignment(key, null); persistNow(); assigned = null; }
    const byId = (id) => profiles.find((p) => idOf(p) === id) || null;

    if (assigned) {
      let profile = byId(assigned);
      if (profile && isSb3(device) && assigned !== SB3_PROFILE_ID && !hasPlatterRows(profile)) {
        const official = byId(SB3_PROFILE_ID);
        if (official && hasPlatterRows(official)) profile = official;
      }
      if (profile) return applyProfile(profile, device, { matchedBy: 'assignment' });
      const known = rt && typeof rt.isPackageId === 'function' && safe(() => rt.isPackageId(assigned));
      if (known && typeof rt.activate === 'function') {
        const answer = await Promise.resolve(rt.activate(assigned, device, { matchedBy: 'assignment' })).catch(() => null);
        if (answer && answer.superseded) return { ok: false, superseded: true };
        if (answer && isObject(answer.profile)) return applyProfile(answer.profile, device, { fromLive: true, packageId: assigned, matchedBy: 'assignment' });
      }
    }
    if (detection && detection.autoSelect && detection.packageId) {
      const own = byId(detection.packageId)
        || profiles.find((p) => (state.catalog.served.get(idOf(p)) || {}).packageId === detection.packageId) || null;
      if (own) return applyProfile(own, device, { packageId: detection.packageId, matchedBy: 'auto' });
      if (typeof rt.activate === 'function') {
        const answer = await Promise.resolve(rt.activate(detection.packageId, device, { matchedBy: 'auto' })).catch(() => null);
        if (answer && answer.superseded) return { ok: false, superseded: true };
        if (answer && isObject(answer.profile)) return applyProfile(answer.profile, device, { fromLive: true, packageId: detection.packageId, matchedBy: 'auto' });
      }
    }
    const selected = prefs.userSelectedProfileId === dm.VIRTUAL_ID && !virtualDevice ? null : prefs.userSelectedProfileId || null;
    const m = dm.matchDevice(device, profiles, { userSelectedProfileId: selected, assignedProfileId: assigned });
    if (m.match && m.needsConfirm) {
      state.pending = { profile: m.match, device };
      setMapperProfile(null);
      setStatus('connected', 'Detected ' + device.name + ' — confirm to load mapping',
        { needsConfirm: true, pendingProfileId: idOf(m.match), pendingProfileName: nameOf(m.match) });
      firstUsePrompt(device, [m.match]);
      return { ok: true, needsConfirm: true, status: getStatus() };
    }
    if (m.match) return applyProfile(m.match, device, { matchedBy: 'match' });
    const candidates = m.candidates.length ? m.candidates : (m.fallback ? [m.fallback] : []);
    askChoice(device, candidates);
    return { ok: true, needsChoice: true, status: getStatus() };
  }

  async function selectDevice(device) {
    if (!isObject(device)) return { ok: false, error: 'No controller selected' };
    state.activeDevice = device;
    return resolveDevice(device);
  }

  function devicesChanged(snapshot) {
    const devices = (snapshot && Array.isArray(snapshot.devices) ? snapshot.devices : []).filter(isObject);
    if (!devices.length) {
      const had = state.activeDevice;
      state.activeDevice = null;
      if (!PLAIN_CODES.includes(state.status.code)) {
        // The profile's name stays for display.
        const keep = { profileId: state.status.profileId, profileName: state.status.profileName, deviceName: had ? had.name : state.status.deviceName };
        setStatus('disconnected', 'Controller disconnected', keep);
      }
      const rt = live();
      if (rt && typeof rt.deviceDisconnected === 'function') safe(() => rt.deviceDisconnected(had));
      return Promise.resolve({ ok: true, devices: 0 });
    }
    const device = devices.find((d) => (d.inputCount || 0) > 0) || devices[0];
    if (state.activeDevice && deviceKey(state.activeDevice) === deviceKey(device) && state.status.code !== 'disconnected') {
      state.activeDevice = device;
      return Promise.resolve({ ok: true, devices: devices.length });
    }
    state.activeDevice = device;
    // The community mappings are offered once the device is resolved, off
    // the control path.
    const client = root.VantzCommunityData && root.VantzCommunityData.client;
    const offer = fn(client, 'discover');
    return resolveDevice(device).catch((e) => setStatus('error', (e && e.message) || String(e)))
      .finally(() => { if (offer) safe(() => Promise.resolve(offer(device)).catch(() => null)); });
  }

  // ---- start -------------------------------------------------------------------------------------

  function start(studio, engine) {
    if (state.started) return state.started;
    state.started = run(studio, engine);
    return state.started;
  }
  async function run(studio, engine) {
    state.studio = studio || null;
    state.engine = engine || null;
    const actions = root.VantzDeckActions;
    if (actions && typeof actions.bind === 'function' && engine) {
      safe(() => actions.bind({ engine, studio: studio || null }));
      if (typeof actions.subscribe === 'function') {
        state.offDeckState = actions.subscribe((st) => { const sync = fn(mapper(), 'syncFeedbackFromState'); if (sync) safe(() => sync(st)); });
      }
    }
    const cap = root.VantzMidiCapability;
    let unsupported = false;
    if (cap && typeof cap.probe === 'function') {
      const probe = await Promise.resolve(cap.probe()).catch(() => null);
      if (probe) {
        state.capability = probe.capabilityLabel || null;
        const notes = Array.isArray(probe.notes) ? probe.notes.join(' ') : '';
        if (probe.capabilityLabel === cap.STATUS.PERMISSION) setStatus('permission', notes);
        else if (probe.capabilityLabel === cap.STATUS.UNSUPPORTED) { unsupported = true; setStatus('unsupported', notes || 'Use Virtual Controller Test for software validation'); }
      }
    }
    await loadCatalog();
    const rt = live();
    if (rt) {
      if (typeof rt.attachStudio === 'function') safe(() => rt.attachStudio(studio));
      if (typeof rt.warmUp === 'function') safe(() => Promise.resolve(rt.warmUp()).catch(() => null));
    }
    const midi = root.VantzMidiManager;
    if (!midi || typeof midi.start !== 'function') {
      setStatus('none', 'Use Virtual Controller Test without physical MIDI');
      return getStatus();
    }
    try {
      const bus = root.VantzControllerBus;
      if (bus && typeof bus.attachMidiManager === 'function') bus.attachMidiManager(midi);
      const snapshot = await midi.start({ sysex: false });
      if (typeof midi.onDevicesChanged === 'function') state.offDevices = midi.onDevicesChanged((snap) => { devicesChanged(snap); });
      const current = snapshot && Array.isArray(snapshot.devices) ? snapshot : (typeof midi.getDevices === 'function' ? midi.getDevices() : null);
      if (current && current.devices && current.devices.length) await devicesChanged(current);
      else setStatus('none', 'Connect a MIDI controller, or open Virtual Controller Test');
    } catch (e) {
      const message = (e && e.message) || String(e);
      if (/permission|denied|NotAllowed|Security/i.test(message + ' ' + ((e && e.name) || ''))) setStatus('permission', message + ' — Virtual Controller Test still available');
      else if (unsupported) setStatus('unsupported', message + ' — use Virtual Controller on Chrome/Edge or desktop');
      else setStatus('error', message);
    }
    return getStatus();
  }

  // ---- the user's answers ---------------------------------------------------------------------------

  async function validateProfileRemote(profile) {
    try {
      const r = await postJson('/api/controllers/validate', { profile });
      if (r.ok) return { ok: true, profile: r.body && isObject(r.body.profile) ? r.body.profile : profile };
      return { ok: false, error: (r.body && r.body.error) || 'Validation failed' };
    } catch (_) {
      if (idOf(profile) && Array.isArray(profile.mappings)) return { ok: true, profile, warning: 'Validated locally (API unreachable)' };
      return { ok: false, error: 'Invalid profile' };
    }
  }

  async function confirmPendingProfile() {
    const p = state.pending;
    if (!p) return { ok: false, error: 'No pending profile to confirm' };
    const v = await validateProfileRemote(p.profile);
    if (!v.ok) return v;
    const r = await applyProfile(v.profile, p.device, { matchedBy: 'user', remember: true });
    if (r.ok) setStatus(state.status.code, nameOf(v.profile) + ' confirmed · test Play, Cue, and a fader', { profileId: idOf(v.profile), profileName: nameOf(v.profile) });
    return { ...r, warning: v.warning, status: getStatus() };
  }

  function declinePendingProfile() {
    state.pending = null;
    setMapperProfile(null);
    setStatus('connected', 'Choose MIDI Learn, another profile, or request support');
    return { ok: true };
  }

  async function chooseProfile(profileId) {
    const profiles = await allProfiles();
    const profile = profiles.find((p) => idOf(p) === profileId);
    if (!profile) return { ok: false, error: 'Profile not found' };
    const device = state.activeDevice;
    if (!device) return { ok: false, error: 'Select a MIDI device first' };
    if (match().isVirtualProfile(profile) && !match().isVirtualDevice(device)) {
      return { ok: false, error: 'Virtual Controller is for on-screen testing only. Use MIDI Learn or a hardware profile for your device.' };
    }
    const v = await validateProfileRemote(profile);
    if (!v.ok) return v;
    const r = await applyProfile(v.profile, device, { matchedBy: 'user', remember: true });
    return { ...r, warning: v.warning };
  }

  async function submitSupportRequest(payload) {
    const p = isObject(payload) ? payload : {};
    const body = { manufacturer: p.manufacturer, model: p.model, deviceName: p.deviceName, notes: p.notes, email: p.email, midiPorts: p.midiPorts };
    try {
      const r = await postJson('/api/controllers/support-request', body);
      return r.ok ? { ok: true, ...(isObject(r.body) ? r.body : {}) } : { ok: false, error: (r.body && r.body.error) || 'Support request failed' };
    } catch (_) { return { ok: false, error: 'Support request failed' }; }
  }

  // Software only: never changes the hardware's assignment.
  function activateVirtualProfile() {
    const vp = root.VantzVirtualProfile;
    const profile = vp && typeof vp.buildProfile === 'function' ? safe(() => vp.buildProfile()) : state.catalog.byId.get(match().VIRTUAL_ID);
    if (!isObject(profile)) return { ok: false, error: 'Virtual profile missing' };
    state.applyGen++;
    deactivateLive();
    state.activeDevice = { ...VIRTUAL_DEVICE, inputIds: VIRTUAL_DEVICE.inputIds.slice(), outputIds: [] };
    commitProfile(profile, state.activeDevice, { ephemeral: true });
    setStatus('mapped', 'Virtual simulator active — software only (does not change your hardware mapping)',
      { deviceName: 'Virtual 2-Deck', profileId: idOf(profile), profileName: nameOf(profile) });
    return { ok: true, profile };
  }

  // A controller stuck on a wrong mapping can be reset.
  function forgetDevice(device) {
    const d = isObject(device) ? device : state.activeDevice;
    const key = d ? deviceKey(d) : null;
    if (key) { setAssignment(key, null); persistNow(); }
    state.applyGen++;
    state.pending = null;
    setMapperProfile(null);
    learnBase([]);
    const clearLearned = fn(root.VantzMidiLearn, 'clearLearned');
    if (clearLearned) safe(clearLearned);
    setTrim(0);
    deactivateLive();
    setStatus('disconnected', 'Controller disconnected', { deviceName: d ? d.name : null });
    return { ok: true, clearedKey: key, deviceName: d ? d.name : null };
  }
  async function redetectDevice(device) {
    const d = isObject(device) ? device : state.activeDevice;
    if (!d) return { ok: false, error: 'No controller selected' };
    forgetDevice(d);
    state.activeDevice = d;
    try { return await resolveDevice(d); } catch (_) { return { ok: false, error: 'Detection failed' }; }
  }

  root.VantzControllerSession = {
    UI_STATUS,
    start,
    getStatus,
    statusChipText,
    onChange,
    selectDevice,
    chooseProfile,
    applyProfile,
    confirmPendingProfile,
    declinePendingProfile,
    validateProfileRemote,
    submitSupportRequest,
    loadCatalog,
    allProfiles,
    getDirectory,
    getActiveDevice: () => state.activeDevice,
    updateDomChip,
    activateVirtualProfile,
    forgetDevice,
    redetectDevice,
  };
})(typeof window !== 'undefined' ? window : globalThis);
