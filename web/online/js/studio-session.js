// What the studio remembers across page loads, windows and sign-outs: the
// UI preferences (written at once to local storage, then to the song
// store) and the workspace (songs, decks, mixer, library view), which goes
// to the song store's recovery row and, best effort, to the account. The
// rule throughout: a write never replaces stored state with an emptier
// state that was never read. The reading rules are plain functions; the
// studio's methods are installed on its controller.
(function (root) {
  'use strict';

  const PREFS_KEY = 'vantz.uiPrefs';
  const STATE_KEY = 'vantzTolve.uiState.v1';
  const WORKSPACES = ['performance', 'library', 'effects', 'settings'];
  const MOBILE_OK = ['deck1', 'deck2', 'deck3', 'deck4', 'music', 'library', 'mixer', 'more', 'queue', 'fx', 'effects', 'sampler', 'settings'];
  const VIEWS = ['all', 'quickload', 'crates', 'playlists', 'favorites', 'folders', 'cloud'];
  const DECK_IDS = ['deck1', 'deck2', 'deck3', 'deck4'];
  const DEFAULTS = { theme: 'warmTolve', uiScale: '1', waveOrient: 'horizontal', mixerDocked: true, deckCount: 2, libraryView: 'all' };
  const SAVE_DELAY_MS = 800;
  const PREFS_DELAY_MS = 120;
  const MIRROR_EVERY_MS = 12000;
  const ACCOUNT_STORES = ['playlists', 'playlistItems', 'crates', 'smartCrates', 'cuePoints', 'savedLoops', 'bpmAnalysis'];
  // Keys the page wrote under other names before; read once, then moved.
  const RENAMED_KEYS = [['vantz.hpVolume', 'vantz.hpVol'], ['vantz.waveOrientation', 'vantz.waveOrient']];

  const finite = (v) => typeof v === 'number' && Number.isFinite(v);
  const store = {
    get(k) { try { return root.localStorage.getItem(k); } catch (_) { return null; } },
    set(k, v) { try { root.localStorage.setItem(k, String(v)); } catch (_) { /* storage full or off: kept in memory */ } },
    remove(k) { try { root.localStorage.removeItem(k); } catch (_) { /* storage off */ } },
  };
  function readJson(get, key) {
    try { const v = JSON.parse(get(key) || 'null'); return v && typeof v === 'object' ? v : null; } catch (_) { return null; }
  }
  const nonEmpty = (v) => v !== null && v !== undefined && v !== '';
  const bool01 = (v) => (v === '1' || v === 'true' ? true : v === '0' || v === 'false' ? false : null);

  // ---- reading rules ---------------------------------------------------------------

  function migrateRenamedKeys(s) {
    for (const [from, to] of RENAMED_KEYS) {
      const old = s.get(from);
      if (old !== null && s.get(to) === null) s.set(to, old);
      if (old !== null) s.remove(from);
    }
  }

  // The user's preferences record, else the shared one.
  function prefsRecordOf(get, userKey) {
    return (userKey && readJson(get, PREFS_KEY + '.' + userKey)) || readJson(get, PREFS_KEY) || null;
  }

  // Each value from its own key when set, else the preferences record, else
  // the song store's row, else the default.
  function readUiPreferences(get, record, row) {
    const rec = record || {};
    const db = row || {};
    const pick = (key, field, parse) => {
      const single = get(key);
      if (nonEmpty(single)) { const v = parse ? parse(single) : single; if (v !== null && v !== undefined) return v; }
      for (const src of [rec, db]) if (nonEmpty(src[field])) return src[field];
      return undefined;
    };
    const docked = pick('vantz.mixerDocked', 'mixerDocked', bool01);
    const deckCount = pick('vantz.deckCount', 'deckCount');
    const view = pick('vantz.libraryView', 'libraryView');
    const orient = pick('vantz.waveOrient', 'waveOrient');
    const skin = pick('vantz.skin', 'skinId') || rec.skin || db.skin;
    return {
      theme: String(pick('vantz.theme', 'theme') || DEFAULTS.theme),
      uiScale: String(pick('vantz.uiScale', 'uiScale') || DEFAULTS.uiScale),
      waveOrient: orient === 'vertical' ? 'vertical' : 'horizontal',
      mixerDocked: docked === undefined ? DEFAULTS.mixerDocked : docked !== false,
      deckCount: Number(deckCount) === 4 ? 4 : 2,
      libraryView: VIEWS.includes(view) ? view : DEFAULTS.libraryView,
      skinId: skin || null,
      mixerCollapsed: pick('vantz.mixerCollapsed', 'mixerCollapsed', bool01) === true,
      tipsHidden: pick('vantz.tipsHidden', 'tipsHidden', bool01) === true,
      tempoMatchView: pick('vantz.tempoMatchView', 'tempoMatchView', bool01) !== false,
      beatMatchView: pick('vantz.beatMatchView', 'beatMatchView', bool01) !== false,
      recFormat: pick('vantz.recFormat', 'recFormat') === 'wav' ? 'wav' : 'mp3',
      recKbps: Number(pick('vantz.recKbps', 'recKbps')) || 256,
      mobileWorkspace: pick('vantz.mobileWs', 'mobileWorkspace') || 'deck1',
      activeDeck: pick('vantz.activeDeck', 'activeDeck') || 'deck1',
      navWorkspace: pick('vantz.navWorkspace', 'navWorkspace') || pick('vantz.activePanel', 'activePanel') || null,
      mixerPos: readJson(get, 'vantz.mixerFloatPos') || rec.mixerPos || db.mixerPos || null,
      findMusicCollapsed: rec.findMusicCollapsed === true || db.findMusicCollapsed === true,
      upNextCollapsed: pick('vantz.upNextCollapsed', 'upNextCollapsed', bool01) === true,
      scratchPrefs: rec.scratchPrefs || db.scratchPrefs || null,
    };
  }

  function validWorkspace(v) { return WORKSPACES.includes(v) ? v : 'performance'; }
  function validMobile(v) { return MOBILE_OK.includes(v) ? v : 'deck1'; }

  // The versioned UI state: rebuilt from the preferences record when it is
  // missing or of another version; its own keys win over its fields.
  function readUiState(get, record) {
    let st = readJson(get, STATE_KEY);
    if (!st || st.v !== 1) {
      const r = record || {};
      st = r.navWorkspace || r.activePanel ? { v: 1, skinId: r.skinId || r.skin || null, deckCount: r.deckCount, activeDeck: r.activeDeck,
        navWorkspace: r.navWorkspace || r.activePanel, shellPanel: r.shellPanel, mobileWorkspace: r.mobileWorkspace, shellView: r.shellView,
        shellPreference: r.shellPreference, studioShell: r.studioShell, lastDesktopWorkspace: r.lastDesktopWorkspace,
        lastMobileWorkspace: r.lastMobileWorkspace, mixerDocked: r.mixerDocked, mixerCollapsed: r.mixerCollapsed,
        lastNonModalWorkspace: r.lastNonModalWorkspace, updatedAt: r.updatedAt || 0 } : null;
    }
    if (!st) return null;
    const out = { ...st };
    const nav = get('vantz.navWorkspace') || get('vantz.activePanel');
    if (nonEmpty(nav)) out.navWorkspace = nav;
    if (nonEmpty(get('vantz.mobileWs'))) out.mobileWorkspace = get('vantz.mobileWs');
    if (nonEmpty(get('vantz.activeDeck'))) out.activeDeck = get('vantz.activeDeck');
    if (nonEmpty(get('vantz.deckCount'))) out.deckCount = get('vantz.deckCount');
    out.navWorkspace = validWorkspace(out.navWorkspace);
    out.mobileWorkspace = validMobile(out.mobileWorkspace);
    out.deckCount = Number(out.deckCount) === 4 ? 4 : 2;
    return out;
  }

  // Which values the restored workspace takes: the account copy's own, or
  // the device's keys over the session's.
  function sessionLook(source, state, device) {
    const s = state || {};
    const d = device || {};
    const fromSession = {
      theme: nonEmpty(s.theme) ? String(s.theme) : undefined,
      uiScale: nonEmpty(s.uiScale) ? String(s.uiScale) : undefined,
      waveOrient: s.waveOrient === 'vertical' || s.waveOrient === 'horizontal' ? s.waveOrient : undefined,
      mixerDocked: typeof s.mixerDocked === 'boolean' ? s.mixerDocked : undefined,
      libraryView: VIEWS.includes(s.libraryView) ? s.libraryView : undefined,
      deckCount: s.deckCount === 4 || s.deckCount === 2 ? s.deckCount : undefined,
    };
    const out = {};
    for (const k of Object.keys(fromSession)) {
      const dev = d[k];
      const ses = fromSession[k];
      const devKnown = dev !== undefined && dev !== null && (k !== 'libraryView' || VIEWS.includes(dev));
      out[k] = source === 'account' ? (ses !== undefined ? ses : dev) : (devKnown ? dev : ses);
      if (out[k] === undefined) out[k] = DEFAULTS[k];
    }
    return out;
  }

  // A saved position gives way to the pagehide one when that names the same
  // song and is not older than the session.
  function newerPositions(decks, record, sessionAt) {
    const out = {};
    const pr = record && record.decks && Number(record.at) >= Number(sessionAt || 0) ? record.decks : null;
    for (const [id, st] of Object.entries(decks || {})) {
      if (!st || typeof st !== 'object') continue;
      const p = pr && pr[id];
      out[id] = p && p.trackId && p.trackId === st.trackId && finite(p.positionSec) ? { ...st, positionSec: p.positionSec } : { ...st };
    }
    return out;
  }

  function restoreStatus({ saved, restored, blocked, folderGranted, folderWaiting, account }) {
    const done = (account ? 'Account workspace' : 'Session') + ' restored — press Start on a deck to play';
    if (saved > 0 && blocked === 0) return done;
    if (blocked > 0 && folderGranted) return 'Restoring ' + blocked + ' deck(s) from remembered locations…';
    if (blocked > 0 || folderWaiting) return 'Music folder remembered — click Restore Music Access, then Allow. Files stay on your computer.';
    if (restored > 0) return done;
    return 'Library metadata restored — files stay on your device';
  }

  // A workspace to show: the preferences' pending choice, else the versioned
  // state, else the session's, else performance.
  function chooseWorkspace(pending, versioned, session) {
    for (const v of [pending, versioned && versioned.navWorkspace, session && (session.navWorkspace || session.activePanel)]) {
      if (WORKSPACES.includes(v)) return v;
    }
    return 'performance';
  }

  // The first mix's demo songs come from the web service and are never stored.
  const isDemoSong = (t) => !!(root.VantzFirstMix && root.VantzFirstMix.isDemoSong(t));

  // Tracks kept with the workspace: every song but plain folder-scan songs.
  function savedTracks(tracks, pinIds, favourites) {
    const pins = new Set(pinIds || []);
    const out = [];
    for (const t of tracks || []) {
      if (!t || !t.id || isDemoSong(t)) continue;
      const folder = t.source === 'directory';
      const keep = !folder || pins.has(t.id) || (favourites && favourites.has(t.id)) || !!t.inAllMusic;
      if (!keep) continue;
      const file = root.Blob && t.file instanceof root.Blob ? t.file : null;
      out.push({ id: t.id, name: t.name, file, blob: null, type: t.type, source: t.source, availability: file ? 'ready' : t.availability,
        handle: t.handle, handleKind: t.handleKind, directoryHandleId: t.directoryHandleId, relativePath: t.relativePath, fileName: t.fileName,
        size: t.size, lastModified: t.lastModified, inAllMusic: !!t.inAllMusic, userDisconnected: !!t.userDisconnected, fingerprint: t.fingerprint,
        cloudProvider: t.cloudProvider, cloudFileId: t.cloudFileId, cloudResourceKey: t.cloudResourceKey, ...(folder ? { forcePersist: true } : {}) });
    }
    return out;
  }

  const LOCATION_FIELDS = ['source', 'fileName', 'relativePath', 'directoryHandleId', 'handleKind', 'cloudProvider', 'cloudFileId', 'cloudResourceKey'];

  // One deck's record from its public state and its song's library row.
  function deckRecord(s, d, track) {
    const rec = {
      trackId: (track && track.id) || s.trackId || null, loaded: !!s.loaded, title: s.title || '', positionSec: finite(s.positionSec) ? s.positionSec : 0,
      pitchPercent: finite(s.pitchPercent) ? s.pitchPercent : 0, gain: s.gain, eq: { ...(s.eq || {}) }, filter: s.filter, volume: s.volume,
      crossfaderAssign: s.crossfaderAssign, effectId: s.effectId || null, effectWet: s.effectWet, isMaster: !!s.isMaster, sync: !!s.sync,
      autoFaderEnabled: !!s.autoFaderEnabled, quantize: !!s.quantize, keyLock: !!s.keyLock, headphoneCue: !!s.headphoneCue, cuePointSec: finite(s.cuePointSec) ? s.cuePointSec : (d && finite(d.cuePointSec) ? d.cuePointSec : 0),
      hotCues: Array.from({ length: 8 }, (_, i) => (Array.isArray(s.hotCues) && finite(s.hotCues[i]) ? s.hotCues[i] : null)),
      bpm: finite(s.bpm) ? s.bpm : null, firstBeatSeconds: finite(s.firstBeatSeconds) ? s.firstBeatSeconds : 0,
      bpmConfidence: finite(s.bpmConfidence) ? s.bpmConfidence : 0, stemBackend: s.stemBackend || 'original', stemMode: s.stemMode || 'off',
      stemGains: { ...(s.stemGains || {}) },
    };
    for (const f of LOCATION_FIELDS) if (track && track[f] !== undefined && track[f] !== null) rec[f] = track[f];
    return rec;
  }

  // ---- the studio --------------------------------------------------------------------

  const methods = {
    _migrateLegacyKeys() { migrateRenamedKeys(store); },

    // The skin to open with: the address's, else the record's, else the stored one.
    _storedSkinId() {
      const reg = root.VantzSkinRegistry;
      if (!reg) return null;
      let q = null;
      try { q = new URLSearchParams(root.location.search).get('skin'); } catch (_) { q = null; }
      if (q && reg.get(reg.mapWithdrawn(q))) return reg.readStored();
      const rec = prefsRecordOf((k) => store.get(k), null) || {};
      const fromRecord = rec.skinId || rec.skin;
      if (fromRecord && reg.get(reg.mapWithdrawn(fromRecord))) {
        const id = reg.mapWithdrawn(fromRecord);
        if (id !== fromRecord || store.get(reg.STORAGE_KEY) !== id) reg.writeStored(id);
        return id;
      }
      return reg.readStored();
    },

    _buildUiPrefs() {
      const doc = root.document && root.document.documentElement;
      const reg = root.VantzSkinRegistry;
      const m = this.mixer || {};
      const sel = root.VantzShellSelection;
      const nav = this.navWorkspace || this.activePanel || 'performance';
      if (nav === 'performance' || nav === 'library') this._lastNonModal = nav;
      if (this.shell !== 'mobile') this._lastDesktopWorkspace = nav;
      else this._lastMobileWorkspace = this.mobileWorkspace;
      let scratch = this.scratchPrefs;
      if (!this._scratchPrefsLoaded) {
        const stored = prefsRecordOf((k) => store.get(k), this.userKey);
        scratch = stored && stored.scratchPrefs ? stored.scratchPrefs : null;
      }
      return {
        userKey: this.userKey || 'local',
        theme: (doc && doc.getAttribute('data-theme')) || 'warmTolve',
        skinId: reg ? reg.current() : null,
        uiScale: (doc && doc.style.getPropertyValue('--ui-scale').trim()) || '1',
        waveOrient: this.waveOrientation === 'vertical' ? 'vertical' : 'horizontal',
        mixerDocked: m.userDocked !== false,
        mixerPos: m.pos || null,
        mixerCollapsed: !!m.collapsed,
        mixerSlots: m.slots || {},
        deckCount: this.visible.length === 4 ? 4 : 2,
        libraryView: this.libraryView || 'all',
        activePanel: nav,
        navWorkspace: nav,
        shellPanel: this.activePanel || 'performance',
        activeDeck: this.activeLoadDeck || 'deck1',
        shellView: (doc && doc.getAttribute('data-shell-view')) || this.activePanel || 'performance',
        lastNonModalWorkspace: this._lastNonModal || 'performance',
        tempoMatchView: this.showTempoMatch !== false,
        beatMatchView: this.showBeatMatch !== false,
        tipsHidden: !!this.tipsHidden,
        findMusicCollapsed: !!this.findMusicCollapsed,
        upNextCollapsed: !!this.upNextCollapsed,
        recFormat: this.rec && this.rec.format === 'wav' ? 'wav' : 'mp3',
        recKbps: (this.rec && this.rec.mp3Kbps) || 256,
        mobileWorkspace: this.mobileWorkspace || 'deck1',
        lastMobileWorkspace: this._lastMobileWorkspace || this.mobileWorkspace || 'deck1',
        shellPreference: sel ? sel.readStoredPreference() : 'auto',
        studioShell: this.shell || 'desktop',
        lastDesktopWorkspace: this._lastDesktopWorkspace || 'performance',
        scratchPrefs: scratch || null,
        uiStateVersion: 1,
        controller: null,
        updatedAt: Date.now(),
      };
    },

    // Synchronous: local storage first, the song store after, never waited on.
    persistUiSettingsNow() {
      clearTimeout(this._prefsTimer);
      let rec;
      try { rec = this._buildUiPrefs(); } catch (_) { return null; }
      if (rec.skinId) store.set('vantz.skin', rec.skinId);
      const cs = root.VantzControllerStore;
      if (cs && typeof cs.persistAllNow === 'function') setTimeout(() => { try { cs.persistAllNow(); } catch (_) { /* its own storage */ } }, 0);
      const flag = (v) => (v ? '1' : '0');
      const singles = {
        'vantz.theme': rec.theme, 'vantz.uiScale': rec.uiScale, 'vantz.waveOrient': rec.waveOrient, 'vantz.mixerDocked': flag(rec.mixerDocked),
        'vantz.deckCount': rec.deckCount, 'vantz.libraryView': rec.libraryView, 'vantz.activePanel': rec.activePanel, 'vantz.navWorkspace': rec.navWorkspace,
        'vantz.activeDeck': rec.activeDeck, 'vantz.mixerCollapsed': flag(rec.mixerCollapsed), 'vantz.tempoMatchView': flag(rec.tempoMatchView),
        'vantz.beatMatchView': flag(rec.beatMatchView), 'vantz.tipsHidden': flag(rec.tipsHidden), 'vantz.recFormat': rec.recFormat,
        'vantz.recKbps': rec.recKbps, 'vantz.mobileWs': rec.mobileWorkspace, 'vantz.mixerSlotsV1': JSON.stringify(rec.mixerSlots || {}),
      };
      if (rec.mixerPos) singles['vantz.mixerFloatPos'] = JSON.stringify(rec.mixerPos);
      for (const [k, v] of Object.entries(singles)) store.set(k, v);
      const text = JSON.stringify(rec);
      store.set(PREFS_KEY, text);
      store.set(PREFS_KEY + '.' + rec.userKey, text);
      store.set(STATE_KEY, JSON.stringify({ v: 1, skinId: rec.skinId, deckCount: rec.deckCount, activeDeck: rec.activeDeck, navWorkspace: rec.navWorkspace,
        shellPanel: rec.shellPanel, mobileWorkspace: rec.mobileWorkspace, shellView: rec.shellView, shellPreference: rec.shellPreference,
        studioShell: rec.studioShell, lastDesktopWorkspace: rec.lastDesktopWorkspace, lastMobileWorkspace: rec.lastMobileWorkspace,
        mixerDocked: rec.mixerDocked, mixerCollapsed: rec.mixerCollapsed, lastNonModalWorkspace: rec.lastNonModalWorkspace, updatedAt: rec.updatedAt }));
      const db = root.VantzLocalDb;
      if (db && typeof db.saveUiSettings === 'function') {
        try { Promise.resolve(db.saveUiSettings(rec, rec.userKey === 'local' ? null : rec.userKey)).catch(() => null); } catch (_) { /* memory keeps it */ }
      }
      return rec;
    },
    persistUiSettingsSoon() {
      clearTimeout(this._prefsTimer);
      this._prefsTimer = setTimeout(() => this.persistUiSettingsNow(), PREFS_DELAY_MS);
    },
    _storeUiStateSoon() { this.persistUiSettingsSoon(); },
    _storeUiStateNow() { this.persistUiSettingsNow(); },

    scheduleSave() {
      this.persistUiSettingsNow();
      clearTimeout(this._saveTimer);
      this._saveTimer = setTimeout(() => { this.persistSession().catch(() => false); }, SAVE_DELAY_MS);
    },

    // The deck records: each visible deck's state, or the configuration
    // still waiting for its song.
    _collectDecks() {
      const snap = this.engine.snapshot();
      const decks = {};
      for (const id of DECK_IDS) {
        const s = snap.decks && snap.decks[id];
        const d = this.engine.deck(id);
        const pending = this._pendingDeckRestore && this._pendingDeckRestore[id];
        if (s && s.loaded) {
          const runtimeId = (this.deckTrackIds && this.deckTrackIds[id]) || s.trackId || (d && d.trackId);
          const track = (runtimeId && this._libTrack(runtimeId))
            || this.libraryTracks.find((t) => t.name === s.title || String(t.fileName || '').replace(/\.[^.]+$/, '') === s.title || t.fileName === s.title) || null;
          if (isDemoSong(track)) continue;
          decks[id] = deckRecord({ ...s, trackId: runtimeId || (track && track.id) || null }, d, track);
        } else if (pending) decks[id] = { ...pending };
      }
      return decks;
    },

    async _accountLibraryRows() {
      const db = root.VantzLocalDb;
      const out = { favoriteTrackIds: Array.from(this.favourites || []) };
      if (!db || typeof db.getAll !== 'function') return out;
      await Promise.all(ACCOUNT_STORES.map(async (name) => { try { out[name] = await db.getAll(name); } catch (_) { /* left out */ } }));
      return out;
    },

    _workspaceState(decks, accountLibrary) {
      const prefs = this._buildUiPrefs();
      const snap = this.engine.snapshot();
      return {
        deckCount: prefs.deckCount, activePanel: prefs.navWorkspace, navWorkspace: prefs.navWorkspace, waveOrient: prefs.waveOrient,
        mixerDocked: prefs.mixerDocked, mixerPos: prefs.mixerPos, mixerCollapsed: prefs.mixerCollapsed, theme: prefs.theme, uiScale: prefs.uiScale,
        crossfader: snap.crossfader, masterVolume: snap.masterVolume,
        prepareIds: (this.prepareTracks || []).map((t) => (t && typeof t === 'object' ? t.id : t)).filter(Boolean),
        libraryQuery: this.libraryQuery || '', libraryView: prefs.libraryView, activePlaylistId: this.activePlaylist || null,
        activeCrateId: this.activeCrate || null, recFormat: prefs.recFormat, recKbps: prefs.recKbps, tempoMatchView: prefs.tempoMatchView,
        beatMatchView: prefs.beatMatchView, tipsHidden: prefs.tipsHidden, mobileWorkspace: prefs.mobileWorkspace, activeDeck: prefs.activeDeck,
        accountLibrary, controllers: null, decks,
      };
    },

    // One save at a time; calls during a save fold into one more.
    // opts.leaving: the page is going away, so the write starts at once with
    // the account rows of the last save instead of reading them again first.
    async persistSession(opts) {
      const leaving = !!(opts && opts.leaving);
      this.persistUiSettingsNow();
      if (this._restoreStarted && !this._sessionLoaded) return false;
      if (this._saving) { this._saveAgain = true; return false; }
      this._saving = true;
      try {
        const pins = (this.prepareTracks || []).map((t) => (t && typeof t === 'object' ? t.id : t));
        const tracks = savedTracks(this.libraryTracks, pins, this.favourites);
        const decks = this._collectDecks();
        const accountLibrary = leaving && this._lastAccountRows
          ? { ...this._lastAccountRows, favoriteTrackIds: Array.from(this.favourites || []) }
          : await this._accountLibraryRows();
        this._lastAccountRows = accountLibrary;
        const cs = root.VantzControllerStore;
        if (cs && typeof cs.persistAllNow === 'function') { try { cs.persistAllNow(); } catch (_) { /* its own storage */ } }
        const state = this._workspaceState(decks, accountLibrary);
        if (cs && typeof cs.snapshot === 'function') { try { state.controllers = cs.snapshot(); } catch (_) { state.controllers = null; } }
        const ss = root.VantzSessionStore;
        if (ss && typeof ss.saveSession === 'function') await ss.saveSession(this.userKey || 'local', { tracks, state });
        this.persistUiSettingsNow();
        this._lastSavedDecks = decks;
        this._pushMachineState(state);
        return true;
      } catch (_) {
        return false;
      } finally {
        this._saving = false;
        if (this._saveAgain) { this._saveAgain = false; Promise.resolve().then(() => this.persistSession()).catch(() => false); }
      }
    },

    // Preferences from their keys, the records and the store's row; written back.
    async restoreUiSettings() {
      const get = (k) => store.get(k);
      const db = root.VantzLocalDb;
      let row = null;
      try { row = db && typeof db.loadUiSettings === 'function' ? await db.loadUiSettings(this.userKey === 'local' ? null : this.userKey) : null; } catch (_) { row = null; }
      const record = prefsRecordOf(get, this.userKey);
      const p = readUiPreferences(get, record, row);
      this._setDocumentLook(p.theme, p.uiScale);
      this.waveOrientation = p.waveOrient;
      this._layoutInit && this._layoutInit();
      if (this.mixer) { this.mixer.userDocked = p.mixerDocked; this.mixer.docked = p.mixerDocked; this.mixer.collapsed = p.mixerCollapsed; if (p.mixerPos) this.mixer.pos = p.mixerPos; }
      this.libraryView = p.libraryView;
      this.tipsHidden = p.tipsHidden;
      this.showTempoMatch = p.tempoMatchView;
      this.showBeatMatch = p.beatMatchView;
      this.findMusicCollapsed = p.findMusicCollapsed;
      this.upNextCollapsed = p.upNextCollapsed;
      if (this.rec && this.rec.state === 'idle') { this.rec.format = p.recFormat; if ([128, 192, 256, 320].includes(p.recKbps)) this.rec.mp3Kbps = p.recKbps; }
      this._pendingWorkspace = p.navWorkspace;
      this._pendingMobileWorkspace = p.mobileWorkspace;
      this._pendingActiveDeck = p.activeDeck;
      // Scratch preferences of an older defaults version are replaced once by
      // the current defaults and written back at once.
      const platters = root.VantzPlatters;
      if (platters) {
        const stored = p.scratchPrefs;
        this.scratchPrefs = platters.scratchPrefsFrom(stored);
        this._scratchPrefsLoaded = true;
        if (this._applyScratchPrefs) this._applyScratchPrefs();
      } else this._scratchPrefsLoaded = true;
      this.persistUiSettingsNow();
      return p;
    },

    // A song on a deck record: by id, else by title or file name or path; a
    // record that names a song no row holds becomes a row of its own.
    _trackForDeckRecord(deckId, st) {
      const find = (pred) => this.libraryTracks.find(pred) || null;
      let t = st.trackId ? find((x) => x.id === st.trackId) : null;
      if (!t && st.title) t = find((x) => x.name === st.title || x.fileName === st.title);
      if (!t && (st.fileName || st.relativePath)) t = find((x) => (st.fileName && x.fileName === st.fileName) || (st.relativePath && x.relativePath === st.relativePath));
      if (!t && (st.trackId || st.relativePath || st.cloudFileId || st.loaded)) {
        t = { id: st.trackId || 'deck-restore-' + deckId, name: st.title || st.fileName || 'Track', availability: 'needs-reconnect' };
        for (const f of LOCATION_FIELDS) if (st[f] !== undefined && st[f] !== null) t[f] = st[f];
        this.libraryTracks.push(t);
      } else if (t) {
        for (const f of LOCATION_FIELDS) if ((t[f] === undefined || t[f] === null || t[f] === '') && st[f] !== undefined && st[f] !== null) t[f] = st[f];
      }
      return t;
    },

    // A saved deck whose song can't be read yet goes to the studio's
    // reconnection manager, which shows its recovery view and tries again.
    _handDeckToReconnection(deckId, track) {
      const mgr = typeof this._reconnection === 'function' ? this._reconnection() : null;
      if (!mgr) return;
      try { mgr.reportDisconnect(deckId, null, { track, deck: this.engine.deck(deckId), reason: 'source-unavailable' }); } catch (_) { /* the deck stays waiting */ }
    },

    async _resolveForRestore(track, silent) {
      let file = track.file instanceof root.Blob ? track.file : null;
      if (!file) { try { file = await this._resolveLibraryFile(track, { silent }); } catch (_) { file = null; } }
      const db = root.VantzLocalDb;
      if (!file && db && typeof db.resolveTrackFile === 'function' && !String(track.id || '').startsWith('d_')) {
        try { file = await db.resolveTrackFile(track, { silent }); } catch (_) { file = null; }
      }
      return file instanceof root.Blob ? file : null;
    },

    // Puts saved decks back: at restore and again once a folder is allowed.
    async _applyDeckSessionState(deckState, opts) {
      const silent = !!(opts && opts.silent);
      let restored = 0;
      let blocked = 0;
      for (const [deckId, st] of Object.entries(deckState && typeof deckState === 'object' ? deckState : {})) {
        const d = this.engine.deck(deckId);
        if (!d || !st || typeof st !== 'object' || !this.visible.includes(deckId)) continue;
        if (!st.trackId && !st.loaded && !st.relativePath && !st.cloudFileId) continue;
        if (d.loaded && st.trackId && d.trackId === st.trackId) { this._applyDeckSettings(deckId, st); restored++; continue; }
        const track = this._trackForDeckRecord(deckId, st);
        if (!track) { blocked++; continue; }
        const file = await this._resolveForRestore(track, silent);
        if (!file) {
          blocked++;
          const status = this.libraryStatus || {};
          this._handDeckToReconnection(deckId, track, status.hasSavedFolder && status.permission !== 'granted');
          continue;
        }
        track.file = file;
        if (await this.loadTrackToDeck(track, deckId)) {
          this._applyDeckSettings(deckId, st);
          restored++;
        } else {
          blocked++;
          track.availability = 'needs-reconnect';
          if (!this._pendingDeckRestore) this._pendingDeckRestore = {};
          this._pendingDeckRestore[deckId] = { ...st };
          this._handDeckToReconnection(deckId, track, false);
        }
      }
      return { restored, blocked };
    },

    // Retrying the decks still waiting (after a folder is allowed or found).
    async retryPendingDecks(opts) {
      const pending = this._pendingDeckRestore;
      if (!pending || !Object.keys(pending).length) return { restored: 0, blocked: 0 };
      const r = await this._applyDeckSessionState({ ...pending }, { silent: !(opts && opts.ask) });
      if (r.restored) this._say('Restored ' + r.restored + ' deck(s) — press Start to play');
      if (!r.blocked) this._pendingDeckRestore = null;
      return r;
    },

    _applyDeckSettings(deckId, st) {
      const d = this.engine.deck(deckId);
      if (!d || !st) return;
      const engine = this.engine;
      const safe = (fn) => { try { return fn(); } catch (_) { return null; } };
      if (finite(st.bpm) && st.bpm > 1) {
        // The saved grid replaces any analysis still running for this deck.
        d._bpmAnalyzeGen = (d._bpmAnalyzeGen || 0) + 1;
        if (typeof d._setGrid === 'function') d._setGrid(st.bpm, finite(st.firstBeatSeconds) ? st.firstBeatSeconds : 0);
        else { d.bpm = st.bpm; d.firstBeatSeconds = st.firstBeatSeconds || 0; }
        d.bpmConfidence = finite(st.bpmConfidence) ? st.bpmConfidence : 0;
      }
      if (finite(st.gain)) safe(() => d.setGain(st.gain));
      if (st.eq && typeof st.eq === 'object') for (const band of ['high', 'mid', 'low']) if (finite(st.eq[band])) safe(() => d.setEq(band, st.eq[band]));
      if (finite(st.volume)) safe(() => d.setVolume(st.volume));
      if (st.crossfaderAssign) safe(() => d.setCrossfaderAssign(st.crossfaderAssign));
      if (finite(st.filter)) safe(() => d.setFilter(st.filter));
      if (finite(st.pitchPercent)) safe(() => d.setPitch(st.pitchPercent));
      if (st.effectId) safe(() => d.setEffect(st.effectId, finite(st.effectWet) ? st.effectWet : 0.35));
      if (finite(st.cuePointSec)) d.cuePointSec = Math.max(0, st.cuePointSec);
      if (Array.isArray(st.hotCues)) d.hotCues = Array.from({ length: 8 }, (_, i) => (finite(st.hotCues[i]) ? st.hotCues[i] : null));
      // A deck that plays on (the native engine kept it through a reload) stays where it is.
      if (finite(st.positionSec) && st.positionSec > 0 && !d.playing) safe(() => d.seek(Math.min(st.positionSec, Math.max(0, (d.durationSec || 0) - 0.001))));
      if (st.isMaster) safe(() => engine.setMasterDeck(deckId));
      if (st.sync && !d.sync) safe(() => engine.syncDeck(deckId));
      if (st.autoFaderEnabled) safe(() => d.setAutoFader(true));
      if (st.quantize) safe(() => d.setQuantize(true));
      if (st.keyLock && typeof d.setKeyLock === 'function') safe(() => d.setKeyLock(true));
      if (st.headphoneCue && !d.headphoneCue && typeof d.setHeadphoneCue === 'function') safe(() => d.setHeadphoneCue(true));
      if (st.stemBackend && st.stemBackend !== 'original' && typeof d.setStemBackend === 'function') {
        const prepare = st.stemMode && st.stemMode !== 'off';
        Promise.resolve().then(() => d.setStemBackend(st.stemBackend, { prepare }))
          .then(() => (prepare ? d.setStemMode(st.stemMode) : null))
          .catch(() => { d.stemBackend = st.stemBackend; d.stemMode = st.stemMode || 'off'; engine.emit(); });
      }
      if (st.stemGains && typeof st.stemGains === 'object' && typeof d.setStemGains === 'function') {
        safe(() => d.setStemGains({ ...(d.stemGains || {}), ...st.stemGains }));
      }
      engine.emit();
    },

    // Remembered folders, asked nothing: which are granted, which wait.
    async _restoreFoldersSilently() {
      const db = root.VantzLocalDb;
      const out = { granted: 0, waiting: 0 };
      if (!db || typeof db.loadRememberedDirectoryHandles !== 'function') return out;
      try {
        for (const r of await db.loadRememberedDirectoryHandles()) {
          const p = await db.queryHandlePermission(r.handle);
          if (p === 'granted') out.granted++; else out.waiting++;
        }
        this.libraryStatus = await db.getLibraryStatus();
      } catch (_) { /* counts as none */ }
      return out;
    },

    // The workspace to show now, adapted to this window; a workspace the DJ
    // picked by hand since the page loaded stays.
    _applyRestoredWorkspace(session) {
      const versioned = readUiState((k) => store.get(k), prefsRecordOf((k) => store.get(k), this.userKey));
      const ws = chooseWorkspace(this._pendingWorkspace, versioned, session);
      const mobile = this._pendingMobileWorkspace || (versioned && versioned.mobileWorkspace) || (session && session.mobileWorkspace) || 'deck1';
      const deck = this._pendingActiveDeck || (versioned && versioned.activeDeck) || (session && session.activeDeck) || 'deck1';
      const L = root.VantzStudioLayout;
      const adapted = L ? L.adaptWorkspace(ws, mobile, this.layout) : { workspace: ws, mobileWorkspace: mobile };
      if (this.visible.includes(deck)) this.activeLoadDeck = deck;
      if (this._workspacePickedByHand) return;
      this.mobileWorkspace = adapted.mobileWorkspace;
      if (typeof this.setPanel === 'function') {
        this.setPanel(adapted.workspace, { silent: true, force: adapted.workspace !== 'performance' || this.navWorkspace !== 'performance' });
        if (this.shell === 'mobile' || (this.layout && this.layout.sheetLayout)) this.setMobileWorkspace(adapted.mobileWorkspace, { silent: true });
      } else this._showPanel(adapted.workspace);
    },

    async restoreSession() {
      if (this._restoreStarted) return false;
      this._restoreStarted = true;
      this._restoring = true;
      try {
        const ss = root.VantzSessionStore;
        const [, loaded] = await Promise.all([
          this.restoreUiSettings().catch(() => null),
          ss && typeof ss.loadSession === 'function' ? Promise.resolve().then(() => ss.loadSession(this.userKey || 'local')).then((v) => ({ ok: true, v }), () => ({ ok: false })) : Promise.resolve({ ok: true, v: null }),
        ]);
        if (!loaded || !loaded.ok) return false;
        this._sessionLoaded = true;
        const session = loaded.v || { tracks: [], state: {} };
        const state = session.state && typeof session.state === 'object' ? session.state : {};
        const device = { theme: store.get('vantz.theme'), uiScale: store.get('vantz.uiScale'), waveOrient: store.get('vantz.waveOrient'),
          mixerDocked: bool01(store.get('vantz.mixerDocked')), libraryView: store.get('vantz.libraryView'),
          deckCount: store.get('vantz.deckCount') === '4' ? 4 : store.get('vantz.deckCount') === '2' ? 2 : undefined };
        const nothing = !(session.tracks && session.tracks.length) && !Object.keys(state).length;
        if (nothing) {
          const count = device.deckCount || (this.visible.length === 4 ? 4 : 2);
          if (count !== this.visible.length) this.mount(count, { skipRestore: true });
          this._applyRestoredWorkspace(null);
          const folders = await this._restoreFoldersSilently();
          if (folders.granted && typeof this._scheduleSilentRestore === 'function') this._scheduleSilentRestore();
          this.renderLibrary();
          this._readPendingMachineState();
          return true;
        }
        const account = session.source === 'account';
        const look = sessionLook(session.source, state, device);
        const lib = state.accountLibrary && typeof state.accountLibrary === 'object' ? state.accountLibrary : null;
        if (lib && Array.isArray(lib.favoriteTrackIds)) for (const id of lib.favoriteTrackIds) this.favourites.add(id);
        this._setDocumentLook(look.theme, look.uiScale);
        this.waveOrientation = look.waveOrient;
        this.libraryView = look.libraryView;
        if (this.mixer) {
          this.mixer.userDocked = look.mixerDocked;
          this.mixer.docked = look.mixerDocked;
          if (state.mixerPos && finite(state.mixerPos.x) && finite(state.mixerPos.y)) this.mixer.pos = { x: state.mixerPos.x, y: state.mixerPos.y };
          if (typeof state.mixerCollapsed === 'boolean') this.mixer.collapsed = state.mixerCollapsed;
        }
        this.libraryQuery = typeof state.libraryQuery === 'string' ? state.libraryQuery : '';
        if (this.rec && this.rec.state === 'idle') {
          if (state.recFormat === 'wav' || state.recFormat === 'mp3') this.rec.format = state.recFormat;
          if ([128, 192, 256, 320].includes(Number(state.recKbps))) this.rec.mp3Kbps = Number(state.recKbps);
        }
        // The songs in memory; a song without a file that cannot come back by itself needs reconnecting.
        const perm = this.libraryStatus && this.libraryStatus.permission;
        const songs = (session.tracks || []).map((t) => {
          const { blob, ...row } = t;
          const file = blob instanceof root.Blob ? blob : t.file instanceof root.Blob ? t.file : null;
          const song = { ...row, file };
          if (!file && song.source === 'directory' && (!song.relativePath || (song.handleKind === 'directory-child' && perm && perm !== 'granted'))) song.availability = 'needs-reconnect';
          if (!file && song.handleKind === 'input') song.availability = 'needs-reconnect';
          return song;
        });
        if (typeof this._mergeLibraryTracks === 'function') this._mergeLibraryTracks(songs);
        else this.libraryTracks = songs;
        const pins = Array.isArray(state.prepareIds) ? state.prepareIds : [];
        this.prepareTracks = pins.map((id) => this._libTrack(id)).filter(Boolean);
        for (const t of this.prepareTracks) if (t.source === 'directory') t.inAllMusic = true;
        this.mount(look.deckCount, { skipRestore: true });
        if (this.mixer) { this.mixer.userDocked = look.mixerDocked; this.mixer.docked = look.mixerDocked; }
        this.waveOrientation = look.waveOrient;
        this._updateViewport && this._updateViewport();
        this._applyMixerMode && this._applyMixerMode();
        if (finite(state.crossfader)) this.engine.setCrossfader(Math.min(1, Math.max(0, state.crossfader)));
        const level = root.VantzMasterLevel;
        this.engine.setMasterVolume(level ? level.restoreGain(state.masterVolume) : 1);
        const positions = readJson((k) => store.get(k), 'vantz.deckPositions.' + (this.userKey && this.userKey !== 'local' ? this.userKey : 'anon'));
        const decks = newerPositions(state.decks, positions, session.updatedAt);
        const saved = Object.values(decks).filter((d) => d && (d.trackId || d.loaded)).length;
        this._pendingDeckRestore = Object.keys(decks).length ? decks : null;
        const folders = await this._restoreFoldersSilently();
        const r = await this._applyDeckSessionState(decks, { silent: true });
        if (!r.blocked) this._pendingDeckRestore = null;
        if (folders.granted) {
          if (typeof this._retryDisconnectedDecks === 'function') { try { this._retryDisconnectedDecks(); } catch (_) { /* optional */ } }
          if (typeof this._scheduleSilentRestore === 'function') { try { this._scheduleSilentRestore(); } catch (_) { /* optional */ } }
        }
        this._applyRestoredWorkspace(state);
        if (state.activePlaylistId && (this.playlists || []).some((p) => p.id === state.activePlaylistId)) this.activePlaylist = state.activePlaylistId;
        if (state.activeCrateId && (this.crates || []).some((c) => c.id === state.activeCrateId)) this.activeCrate = state.activeCrateId;
        const query = this.root && this.root.querySelector('[data-el="lib-query"]');
        if (query && query !== root.document.activeElement) query.value = this.libraryQuery;
        this.renderLibrary();
        if (typeof this._restoreStemsPrep === 'function') { try { this._restoreStemsPrep(); } catch (_) { /* optional */ } }
        this.renderEffectsList();
        this._applyMixerMode && this._applyMixerMode();
        // A restore that waits on a question says nothing yet: the answer does.
        if (!r.asking) {
          this.statusMsg = restoreStatus({ saved, restored: r.restored, blocked: r.blocked, folderGranted: folders.granted > 0,
            folderWaiting: folders.waiting > 0 && !folders.granted, account });
        }
        this.engine.emit();
        this._readPendingMachineState();
        return true;
      } finally {
        this._restoring = false;
      }
    },

    // Where each deck's song stands, kept when the page is hidden or left.
    _writeDeckPositions() {
      const snap = this.engine && this.engine.snapshot();
      if (!snap) return;
      const decks = {};
      for (const id of this.visible) {
        const s = snap.decks[id];
        const trackId = (this.deckTrackIds && this.deckTrackIds[id]) || (s && s.trackId);
        if (s && s.loaded && trackId) decks[id] = { trackId, positionSec: s.positionSec };
      }
      store.set('vantz.deckPositions.' + (this.userKey && this.userKey !== 'local' ? this.userKey : 'anon'), JSON.stringify({ at: Date.now(), decks }));
    },
    _bindSessionListeners() {
      if (this._sessionBound || typeof root.addEventListener !== 'function') return;
      this._sessionBound = true;
      root.addEventListener('pagehide', () => this._writeDeckPositions());
      if (root.document) root.document.addEventListener('visibilitychange', () => { if (root.document.visibilityState === 'hidden') this._writeDeckPositions(); });
    },

    // ---- the machine-state mirror (administrators only) -----------------------------

    _isAdmin() {
      const st = root.__onlineStatus;
      return !!(st && st.user && st.user.isAdmin === true);
    },
    _knownNotAdmin() {
      const st = root.__onlineStatus;
      return !!(st && st.user && st.user.isAdmin === false);
    },

    _machineState(state) {
      const s = state || {};
      const decks = {};
      for (const [id, d] of Object.entries(s.decks || {})) {
        decks[id] = { trackId: d.trackId || null, title: d.title || '', fileName: d.fileName || null, relativePath: d.relativePath || null,
          positionSec: d.positionSec || 0, pitchPercent: d.pitchPercent || 0, gain: d.gain, eq: d.eq, filter: d.filter, volume: d.volume };
      }
      return {
        interface: { theme: s.theme, skinId: root.VantzSkinRegistry ? root.VantzSkinRegistry.current() : null, uiScale: s.uiScale, deckCount: s.deckCount,
          waveOrient: s.waveOrient, navWorkspace: s.navWorkspace },
        mixer: { crossfader: s.crossfader, masterVolume: s.masterVolume, docked: s.mixerDocked, collapsed: s.mixerCollapsed },
        decks, audio: { sampleRate: this.engine && this.engine.ctx ? this.engine.ctx.sampleRate : null },
      };
    },

    _pushMachineState(state) {
      if (this._mirrorOff || !this._isAdmin() || typeof root.fetch !== 'function') return;
      const now = Date.now();
      if (this._mirrorAt && now - this._mirrorAt < MIRROR_EVERY_MS) return;
      this._mirrorAt = now;
      const body = JSON.stringify({ state: this._machineState(state), machineLabel: (root.navigator && root.navigator.platform) || 'studio' });
      root.fetch('/api/admin/machine-state/live', { method: 'POST', credentials: 'same-origin', headers: { 'Content-Type': 'application/json' }, body })
        .then((res) => { if (res.status === 401 || res.status === 403) this._mirrorOff = true; })
        .catch(() => null);
    },

    async _readPendingMachineState() {
      if (this._knownNotAdmin() || this._mirrorOff || typeof root.fetch !== 'function') return null;
      let pending = null;
      try {
        const res = await root.fetch('/api/admin/machine-state/pending-restore', { credentials: 'same-origin' });
        if (res.status === 401 || res.status === 403) { this._mirrorOff = true; return null; }
        if (!res.ok) return null;
        const body = await res.json();
        pending = body && body.pending;
      } catch (_) { return null; }
      if (!pending || !pending.snapshotId || !pending.state) return null;
      return this._applyMachineState(pending);
    },

    async _applyMachineState(pending) {
      const st = pending.state || {};
      const warnings = [];
      const failed = [];
      const ui = st.interface && typeof st.interface === 'object' ? st.interface : {};
      const doc = root.document && root.document.documentElement;
      try {
        if ((ui.theme || ui.uiScale) && doc) {
          this._setDocumentLook(ui.theme || doc.getAttribute('data-theme') || 'warmTolve', ui.uiScale || doc.style.getPropertyValue('--ui-scale').trim() || '1');
        }
      } catch (_) { failed.push('theme'); }
      if (ui.waveOrient === 'vertical' || ui.waveOrient === 'horizontal') this.waveOrientation = ui.waveOrient;
      const mixer = st.mixer && typeof st.mixer === 'object' ? st.mixer : {};
      if (this.mixer) {
        if (typeof mixer.docked === 'boolean') { this.mixer.userDocked = mixer.docked; this.mixer.docked = mixer.docked; }
        if (typeof mixer.collapsed === 'boolean') this.mixer.collapsed = mixer.collapsed;
      }
      const count = Number(ui.deckCount) === 4 ? 4 : Number(ui.deckCount) === 2 ? 2 : this.visible.length;
      try {
        if (count !== this.visible.length) this.mount(count, { skipRestore: true });
        if (this._updateViewport) this._updateViewport();
        if (this._applyMixerMode) this._applyMixerMode();
      } catch (_) { failed.push('layout'); }
      try {
        if (finite(mixer.crossfader)) this.engine.setCrossfader(Math.min(1, Math.max(0, mixer.crossfader)));
        if (mixer.masterVolume !== undefined) this.engine.setMasterVolume(root.VantzMasterLevel ? root.VantzMasterLevel.restoreGain(mixer.masterVolume) : 1);
      } catch (_) { failed.push('mixer'); }
      const decks = st.decks && typeof st.decks === 'object' ? st.decks : {};
      const missing = [];
      for (const [id, d] of Object.entries(decks)) {
        if (!d || !(d.trackId || d.title)) continue;
        const r = await this._applyDeckSessionState({ [id]: { ...d, loaded: true } }, { silent: true }).catch(() => ({ restored: 0, blocked: 1 }));
        if (!r.restored) missing.push(d.title || d.fileName || d.trackId);
        const deck = this.engine.deck(id);
        if (deck && deck.playing) deck.pause();
      }
      if (missing.length) warnings.push(missing.length + ' track(s) not found locally');
      const log = { restoreMode: pending.restoreMode || 'full', success: !failed.length, warnings, missingFiles: missing, failedComponents: failed,
        appVersion: (root.VantzDesktopApp && root.VantzDesktopApp.version) || null };
      const json = { method: 'POST', credentials: 'same-origin', headers: { 'Content-Type': 'application/json' } };
      try { await root.fetch('/api/admin/machine-state/' + encodeURIComponent(pending.snapshotId) + '/restore-log', { ...json, body: JSON.stringify(log) }); } catch (_) { /* logged or not */ }
      try { await root.fetch('/api/admin/machine-state/pending-restore', { method: 'DELETE', credentials: 'same-origin' }); } catch (_) { /* asked again next start */ }
      const name = pending.name || pending.snapshotId;
      this._say(missing.length
        ? 'Machine state “' + name + '” restored — ' + missing.length + ' track(s) not found locally (see below). Reconnect the music folder to load them.'
        : 'Machine state “' + name + '” restored — decks are paused, press Start to play.');
      this.persistUiSettingsNow();
      return log;
    },
  };

  function install(Controller) {
    if (!Controller || Controller.prototype._sessionInstalled) return;
    for (const [name, fn] of Object.entries(methods)) Controller.prototype[name] = fn;
    Controller.prototype._sessionInstalled = true;
  }

  root.VantzStudioSession = Object.freeze({
    PREFS_KEY, STATE_KEY, DEFAULTS, RENAMED_KEYS, migrateRenamedKeys, prefsRecordOf, readUiPreferences, readUiState, sessionLook, newerPositions,
    restoreStatus, chooseWorkspace, savedTracks, deckRecord, install,
  });
})(typeof window !== 'undefined' ? window : globalThis);
