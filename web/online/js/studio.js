// The studio controller: owns the studio's DOM and state around the page's
// audio engine, which is the authority on transport and sound. One delegated
// listener per event kind on the root, dispatch by data-act; one status line;
// a frame loop per mount generation; a render never touches a focused control.
(function (root) {
  'use strict';

  const DECK_LABELS = { deck1: 'DECK 1', deck2: 'DECK 2', deck3: 'DECK 3', deck4: 'DECK 4' };
  const DECK_COLOURS = { deck1: '#c4a35a', deck2: '#7eb8da', deck3: '#d4785a', deck4: '#8bc49a' };
  const LOOP_LADDER = [0.125, 0.25, 0.5, 1, 2, 4, 8, 16, 32];
  const ROOT_EVENTS = ['click', 'dblclick', 'pointerdown', 'pointerup', 'change', 'input'];

  const storage = {
    get(key) { try { return root.localStorage.getItem(key); } catch (_) { return null; } },
    set(key, value) { try { root.localStorage.setItem(key, value); } catch (_) { /* storage full or off: keep going */ } },
  };
  function storedUiPrefs() {
    try { const v = JSON.parse(storage.get('vantz.uiPrefs') || 'null'); return v && typeof v === 'object' ? v : {}; } catch (_) { return {}; }
  }
  const esc = (s) => String(s == null ? '' : s).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c]));
  const pct = (v) => Math.round((Number(v) || 0) * 100) + '%';
  function loopLabel(beats) {
    const names = { 0.125: '⅛ BEAT', 0.25: '¼ BEAT', 0.5: '½ BEAT', 1: '1 BEAT' };
    return names[beats] || beats + ' BEATS';
  }
  function timeLabel(sec) {
    const s = Math.max(0, Math.floor(Number(sec) || 0));
    return Math.floor(s / 60) + ':' + String(s % 60).padStart(2, '0');
  }
  // Writes a value into a control unless the user is on it.
  function setControl(el, value) {
    if (!el || el === root.document.activeElement) return;
    const text = String(value);
    if (el.value !== text) el.value = text;
  }
  function setText(el, text) { if (el && el.textContent !== text) el.textContent = text; }

  class StudioController {
    constructor(rootEl, engine) {
      this.root = rootEl;
      this.engine = engine;
      this.poll = null;
      this.lastTs = 0;
      this.visible = ['deck1', 'deck2'];
      this.activeLoadDeck = 'deck1';
      this.vinylAngles = { deck1: 0, deck2: 0, deck3: 0, deck4: 0 };
      this.libraryTracks = [];
      this.prepareTracks = [];
      this.playlists = [];
      this.crates = [];
      this.favourites = new Set();
      this.selection = new Set();
      this.libraryView = storage.get('vantz.libraryView') || 'all';
      this.libraryQuery = '';
      this.librarySort = null;
      this.libraryFilters = { genre: '', key: '', bpm: '', rating: '' };
      this.activePlaylist = null;
      this.activeCrate = null;
      this.activeFolder = null;
      this.libraryStatus = { mode: 'session-import', connected: false, hasSavedFolder: false, folderName: null, permission: 'none',
        supportsDirectoryPicker: typeof root.showDirectoryPicker === 'function' };
      this.bpmCache = new Map();
      this.beatCache = new Map();
      this.stemsPrepQueue = [];
      this.stemsPrepStatus = new Map();
      this.activePanel = 'performance';
      this.waveOrientation = storage.get('vantz.waveOrientation') === 'vertical' ? 'vertical' : 'horizontal';
      this.rec = { state: 'idle', startedAt: 0, elapsedMs: 0 };
      this.scratchPrefs = {};
      this.drag = null;
      this.scratch = null;
      this.userKey = 'local';
      this.userLabel = '';
      this.statusMsg = 'Engine ready';
      this._saving = false;
      this._restoring = false;
      this._restoredOnce = false;
      this._sessionLoaded = false;
      this._pendingDeckRestore = null;
      this._mountGen = 0;
      this._listenersBound = false;
      this._shift = false;
      this._libLoadStatus = '';
      this._stemsDirty = false;
      this._stemsProbed = false;
      this._controllersStarted = false;
      this._disposeMount = null;
      this._settingsExtraGroups = [];
      this._cloudConnecting = false;
      this._cloudProvider = null;
      this._lcCrateFilter = null;
      this._applyStoredLook();
      if (engine) engine.autoSyncOnPlay = storage.get('vantz.autoSyncOnPlay') === '1';
    }

    _applyStoredLook() {
      const doc = root.document && root.document.documentElement;
      if (!doc) return;
      const prefs = storedUiPrefs();
      const theme = prefs.theme || storage.get('vantz.theme') || 'warmTolve';
      const scale = prefs.uiScale || storage.get('vantz.uiScale') || '1';
      const skin = prefs.skin || storage.get('vantz.skin');
      doc.setAttribute('data-theme', String(theme));
      doc.style.setProperty('--ui-scale', String(scale));
      if (skin) doc.setAttribute('data-skin', String(skin));
    }

    setUserKey(key) {
      this.userKey = key ? String(key) : 'local';
      const store = root.VantzControllerStore;
      if (store && typeof store.setUserKey === 'function') { try { store.setUserKey(this.userKey); } catch (_) { /* store optional */ } }
    }
    setUserLabel(label) {
      this.userLabel = label ? String(label) : '';
      const chip = this.root && this.root.querySelector('[data-el="user-chip"]');
      setText(chip, this.userLabel);
    }

    // ---- mount -----------------------------------------------------------------

    mount(deckCount, options) {
      const opts = options || {};
      const engine = this.engine;
      engine.setDeckCount(deckCount === 4 ? 4 : 2);
      this._shift = false;
      this.visible = deckCount === 4 ? ['deck1', 'deck2', 'deck3', 'deck4'] : ['deck1', 'deck2'];
      if (this._disposeMount) this._disposeMount();
      const bag = root.VantzDisposables.create();
      this._disposeMount = () => bag.dispose();
      if (!opts.skipShellResolve) this._resolveShell();
      if (opts.shellSwitch && root.VantzTrackReconnection && typeof root.VantzTrackReconnection.cancelAll === 'function') {
        try { root.VantzTrackReconnection.cancelAll(); } catch (_) { /* nothing in flight */ }
      }
      this.root.innerHTML = this._markup();
      if (!this.visible.includes(this.activeLoadDeck)) this.activeLoadDeck = this.visible[0];
      this._showPanel(this.activePanel);
      this.renderLibrary();
      if (!this._listenersBound) { this._bindRootListeners(); this._listenersBound = true; }
      if (root.VantzStateManager && !this._stateManagerAttached) { root.VantzStateManager.attach(this); this._stateManagerAttached = true; }
      const store = root.VantzStudioStore;
      if (store) {
        store.attach({ engine, studio: this });
        store.setState({ theme: root.document.documentElement.getAttribute('data-theme'), libraryView: this.libraryView, analyzingBpm: false });
      }
      this._attachSampler();
      bag.add(engine.onChange((snap) => {
        this.render(snap);
        if (!this._restoring) this.scheduleSave();
      }));
      engine.onDeckBpm = (info) => this._onDeckBpm(info);
      engine.onDeckKey = (info) => this._onDeckKey(info);
      engine.savedRhythmOf = (trackId) => (this.beatCache.has(trackId) ? this.beatCache.get(trackId) : null);
      this._subscribeLocalStems(bag);
      this.render(engine.snapshot());
      const gen = ++this._mountGen;
      const raf = root.requestAnimationFrame ? root.requestAnimationFrame.bind(root) : (fn) => setTimeout(() => fn(Date.now()), 16);
      const frame = (ts) => {
        if (gen !== this._mountGen) return;
        this.lastTs = ts;
        this._turnPlatters(ts);
        try { engine.maintainSync(); } catch (_) { /* sync trouble never stops the loop */ }
        try { this.render(engine.snapshot()); } catch (_) { /* next frame tries again */ }
        this.poll = raf(frame);
      };
      this.poll = raf(frame);
      this._installMeterDiagnostics();
      this._applyJogDiagnosticOverlay();
      if (!opts.skipRestore) {
        if (!this._restoredOnce) {
          this._restoredOnce = true;
          Promise.resolve()
            .then(() => this.restoreSession())
            .catch(() => false)
            .then(() => {
              this._deleteStaleRecording();
              this._showGuideOrWelcome();
              this._startControllers();
            });
        } else {
          this.scheduleSave();
          this._startControllers();
        }
      } else if (this._restoredOnce) {
        this._startControllers();
      }
      this._refreshDeckRecovery();
      this._releaseWorkspaceScrollLocks();
      return this;
    }

    // Frames of the current mount still running (for diagnostics).
    frameGeneration() { return this._mountGen; }

    _markup() {
      const decks = this.visible.map((id) => this._deckMarkup(id)).join('');
      const channels = this.visible.map((id) => this._channelMarkup(id)).join('');
      return `
<header class="studio-top">
  <span class="studio-brand">Vantz Tolve</span>
  <span class="studio-user" data-el="user-chip">${esc(this.userLabel)}</span>
  <span class="studio-ctrl-status" data-el="controller-status"></span>
  <button type="button" data-act="decks-${this.visible.length === 4 ? 2 : 4}">${this.visible.length === 4 ? '2 decks' : '4 decks'}</button>
  <button type="button" data-act="sign-out">Log Out</button>
</header>
<p class="studio-status" data-el="status" role="status" aria-live="polite"></p>
<main class="studio-decks studio-decks--${this.visible.length}">${decks}</main>
<section class="studio-mixer" data-el="mixer">
  ${channels}
  <div class="studio-master">
    <label>Crossfader <input type="range" min="0" max="1" step="0.01" data-act="crossfader" data-el="crossfader"></label>
    <span class="studio-xf-centre" data-el="crossfader-centre"></span>
    <label>Master <input type="range" min="0" max="1" step="0.001" data-act="master-volume" data-el="master-volume"></label>
    <span data-el="master-db"></span>
    <span data-el="master-peaks"></span>
    <span class="studio-clip" data-el="master-clip" hidden></span>
    <span data-el="master-analytics">—</span>
    <label>Phones <select data-act="hp-mode" data-el="hp-mode">
      <option value="off">Off</option><option value="device">Headphone Out</option>
      <option value="split">Split Cue</option><option value="multichannel">Controller 3-4</option></select></label>
    <label>Cue/Master <input type="range" min="0" max="1" step="0.01" data-act="hp-mix" data-el="hp-mix"></label>
    <span class="studio-rec" data-el="rec-view">${esc(this.rec.state)}</span>
  </div>
</section>
<section class="studio-library" data-el="lc-library" data-panel-view="library">
  <p data-el="lib-load-status"></p>
  <ul data-el="library-list"></ul>
</section>
<section class="studio-fx" data-el="fx-list"></section>`;
    }

    _deckMarkup(id) {
      const label = DECK_LABELS[id];
      return `
<section class="studio-deck" data-el="deck" data-deck="${id}" style="--deck-colour: var(--${id}, ${DECK_COLOURS[id]})">
  <h2>${label}</h2>
  <p class="studio-deck-title" data-el="title">No track</p>
  <p class="studio-deck-time" data-el="time">0:00 / 0:00</p>
  <div class="studio-deck-platter" data-el="platter" data-deck="${id}"></div>
  <div class="studio-deck-buttons">
    <button type="button" data-act="empty-load" data-deck="${id}">Load</button>
    <input type="file" accept="audio/*" hidden data-el="file" data-act="file-chosen" data-deck="${id}">
    <button type="button" data-act="toggle-play" data-deck="${id}" data-el="play">Play</button>
    <button type="button" data-act="cue" data-deck="${id}">Cue</button>
    <button type="button" data-act="keylock" data-deck="${id}" data-el="keylock">Key Lock</button>
    <button type="button" data-act="loop-half" data-deck="${id}">½</button>
    <button type="button" data-act="loop-len" data-deck="${id}" data-el="loop">4 BEATS</button>
    <button type="button" data-act="loop-double" data-deck="${id}">×2</button>
    <button type="button" data-act="hp-cue" data-deck="${id}" data-el="hp-cue">Cue 🎧</button>
    <button type="button" data-act="eject" data-deck="${id}">Eject</button>
  </div>
  <label>Pitch <input type="range" min="-50" max="50" step="0.1" data-act="pitch" data-deck="${id}" data-el="pitch"></label>
  <button type="button" data-act="pitch-reset" data-deck="${id}">Pitch 0</button>
</section>`;
    }

    _channelMarkup(id) {
      return `
<div class="studio-channel" data-el="channel" data-deck="${id}">
  <span>${DECK_LABELS[id]}</span>
  <label>Gain <input type="range" min="0" max="2" step="0.01" data-act="gain" data-deck="${id}" data-el="gain"></label>
  <label>High <input type="range" min="-1" max="1" step="0.01" data-act="eq-high" data-deck="${id}" data-el="eq-high"></label>
  <label>Mid <input type="range" min="-1" max="1" step="0.01" data-act="eq-mid" data-deck="${id}" data-el="eq-mid"></label>
  <label>Low <input type="range" min="-1" max="1" step="0.01" data-act="eq-low" data-deck="${id}" data-el="eq-low"></label>
  <label>Filter <input type="range" min="-1" max="1" step="0.01" data-act="filter" data-deck="${id}" data-el="filter"></label>
  <label>Volume <input type="range" min="0" max="1" step="0.01" data-act="volume" data-deck="${id}" data-el="volume"></label>
  <span data-el="volume-readout"></span>
  <select data-act="xf-assign" data-deck="${id}" data-el="xf-assign">
    <option value="left">A</option><option value="right">B</option><option value="bypass">THRU</option></select>
  <span class="studio-meter" data-el="meter"></span>
</div>`;
    }

    // ---- events ------------------------------------------------------------------

    _bindRootListeners() {
      for (const type of ROOT_EVENTS) this.root.addEventListener(type, (e) => this._onRootEvent(e));
    }

    _onRootEvent(e) {
      const el = e.target && e.target.closest ? e.target.closest('[data-act]') : null;
      if (!el || !this.root.contains(el)) return;
      const act = el.getAttribute('data-act');
      const deckEl = el.closest('[data-deck]');
      const deckId = el.getAttribute('data-deck') || (deckEl && deckEl.getAttribute('data-deck')) || null;
      const continuous = el.tagName === 'INPUT' && el.type === 'range';
      if (e.type === 'input' && continuous) return this.onControl(act, deckId, Number(el.value), el);
      if (e.type === 'change' && (el.tagName === 'SELECT' || el.type === 'file')) return this.onControl(act, deckId, el.value, el);
      if (e.type === 'click' && !continuous && el.tagName !== 'SELECT' && el.type !== 'file') return this.onAction(act, deckId, el, e);
      return undefined;
    }

    // Continuous controls and menus.
    onControl(act, deckId, value, el) {
      const d = deckId ? this.engine.deck(deckId) : null;
      switch (act) {
        case 'crossfader': this.engine.setCrossfader(value); break;
        // The master control is a knob position; 0 dB sits at its centre.
        case 'master-volume': this.engine.setMasterVolume(root.VantzMasterLevel ? root.VantzMasterLevel.positionToGain(value) : value); break;
        case 'hp-mode': this.engine.setHeadphoneMode(value); this.statusMsg = 'Phones: ' + this.engine.hpMode; break;
        case 'hp-mix': this.engine.setHeadphoneMix(value); break;
        case 'pitch': if (d) d.setPitch(value); break;
        case 'gain': if (d) d.setGain(value); break;
        case 'eq-high': case 'eq-mid': case 'eq-low': if (d) d.setEq(act.slice(3), value); break;
        case 'filter': if (d) d.setFilter(value); break;
        case 'volume': if (d) d.setVolume(value); break;
        case 'xf-assign': if (d) d.setCrossfaderAssign(value); break;
        case 'file-chosen': {
          const file = el.files && el.files[0];
          if (file && deckId) this.loadTrackToDeck(deckId, { file, name: file.name, id: null });
          el.value = '';
          break;
        }
        default: return false;
      }
      return true;
    }

    onAction(act, deckId, el) {
      const d = deckId ? this.engine.deck(deckId) : null;
      const label = deckId ? DECK_LABELS[deckId] : '';
      const needsSong = (text) => { if (!d || !d.loaded) { this.statusMsg = text; return true; } return false; };
      switch (act) {
        case 'toggle-play':
          if (!d || !d.loaded) return false;
          if (d.playing) d.pause(); else d.play();
          this.statusMsg = label + (d.playing ? ' playing' : ' paused');
          break;
        case 'cue': if (!d || !d.loaded) return false; d.cue(); this.statusMsg = label + ': cue'; break;
        case 'keylock':
          if (needsSong('Load a track to use Key Lock')) break;
          d.setKeyLock(!d.keyLock);
          this.statusMsg = d.keyLock ? 'Key Lock ON — ' + label + ': tempo changes keep the musical key'
            : 'Key Lock off — ' + label + ': pitch follows tempo (natural vinyl)';
          break;
        case 'loop-len':
          if (needsSong('Load a track to use loops')) break;
          if (d.loopActive) {
            d.releaseBeatLoop();
            this.statusMsg = 'Loop released — ' + label + (d.slip ? ' (snapped back in time)' : '');
          } else if (d.engageBeatLoop()) {
            this.statusMsg = 'Looping ' + loopLabel(d.loopBeats) + ' — ' + label + ' (click again to release)';
          }
          break;
        case 'loop-half': case 'loop-double': {
          if (!d) return false;
          const i = LOOP_LADDER.indexOf(d.loopBeats);
          const at = i < 0 ? LOOP_LADDER.indexOf(4) : i;
          const next = LOOP_LADDER[Math.min(LOOP_LADDER.length - 1, Math.max(0, at + (act === 'loop-half' ? -1 : 1)))];
          d.setBeatLoopLength(next);
          this.statusMsg = 'Loop length: ' + loopLabel(next) + (d.loopActive ? ' (live loop resized)' : '');
          break;
        }
        case 'pitch-reset': if (d) d.setPitch(0); this.statusMsg = label + ': pitch 0'; break;
        case 'hp-cue':
          if (!d) return false;
          d.setHeadphoneCue(!d.headphoneCue);
          this.statusMsg = d.headphoneCue && this.engine.hpMode === 'off'
            ? 'Deck cued — choose Headphone Out or Split Cue in the Mixer\'s Phones section to hear it'
            : label + (d.headphoneCue ? ' cued' : ' uncued');
          break;
        case 'eject':
          if (!d) return false;
          if (!d.loaded) { this.statusMsg = label + ' cleared'; this.scheduleSave(); break; }
          this.engine.unloadDeck(deckId);
          this.statusMsg = label + ' ejected';
          this.scheduleSave();
          this.renderLibrary();
          break;
        case 'empty-load': {
          const input = this.root.querySelector(`input[data-el="file"][data-deck="${deckId}"]`);
          if (input) input.click();
          break;
        }
        case 'set-load-target': if (deckId) { this.activeLoadDeck = deckId; this.statusMsg = 'Load target → ' + label; } break;
        case 'decks-4': this.mount(4, { skipRestore: true }); this.statusMsg = 'Four decks'; break;
        case 'decks-2': this.mount(2, { skipRestore: true }); this.statusMsg = 'Two decks'; break;
        case 'sign-out': this.signOut(); break;
        default: return false;
      }
      this.engine.emit();
      return true;
    }

    // ---- loading songs -----------------------------------------------------------

    // Resolves a library track to a File; the desktop library bridge wraps it.
    async _resolveLibraryFile(track) {
      if (!track) return null;
      if (track.file instanceof root.Blob) return track.file;
      if (track.handle && typeof track.handle.getFile === 'function') {
        try { return await track.handle.getFile(); } catch (_) { return null; }
      }
      return null;
    }

    async loadTrackToDeck(deckId, track) {
      const d = this.engine.deck(deckId);
      const label = DECK_LABELS[deckId] || deckId;
      if (!d || !track) return false;
      const file = await this._resolveLibraryFile(track);
      if (!file) { this.statusMsg = 'Could not open file'; this.engine.emit(); return false; }
      this.statusMsg = 'Loading ' + (track.name || file.name || 'track') + ' on ' + label + '…';
      this.engine.emit();
      try {
        const done = await d.loadFile(file, { trackId: track.id || null, key: track.key, bpm: track.bpm, firstBeatSeconds: track.firstBeatSeconds,
          desktopWaveform: track.desktopWaveform });
        if (!done) return false;
        this.statusMsg = label + ': ' + d.title;
      } catch (e) {
        this.statusMsg = 'Could not load ' + (file.name || 'track') + ': ' + ((e && e.message) || 'the file could not be decoded');
      }
      this.engine.emit();
      return true;
    }

    // Puts saved deck states back (session restore); the desktop bridges wrap it.
    async _applyDeckSessionState(deckState) {
      const entries = deckState && typeof deckState === 'object' ? Object.entries(deckState) : [];
      let restored = 0;
      let blocked = 0;
      for (const [deckId, st] of entries) {
        const d = this.engine.deck(deckId);
        if (!d || !st || typeof st !== 'object') continue;
        const track = st.trackId ? this.libraryTracks.find((t) => t.id === st.trackId) : null;
        if (!track) { if (st.trackId) blocked++; continue; }
        if (await this.loadTrackToDeck(deckId, track)) {
          restored++;
          if (Number.isFinite(st.positionSec)) d.seek(st.positionSec);
          if (Number.isFinite(st.pitchPercent)) d.setPitch(st.pitchPercent);
        } else blocked++;
      }
      return { restored, blocked };
    }
    _syncMusicRestoreBanner() {}

    _setLibLoadStatus(text) {
      this._libLoadStatus = text ? String(text) : '';
      setText(this.root && this.root.querySelector('[data-el="lib-load-status"]'), this._libLoadStatus);
    }
    _showLibraryForAddedMusic(show) {
      if (show) { this.libraryView = 'all'; this._showPanel('library'); this.renderLibrary(); }
    }
    _persistBpmAnalysis(row) {
      if (row && row.trackId) this.bpmCache.set(row.trackId, row);
    }
    // Settings panel hooks; the settings panel fills them in.
    _audioScratchSettingsHtml() { return ''; }
    _settingsExtraGroupsHtml() { return ''; }

    _showPanel(name) {
      this.activePanel = name || 'performance';
      if (this.root) this.root.setAttribute('data-active-panel', this.activePanel);
    }

    renderLibrary() {
      const list = this.root && this.root.querySelector('[data-el="library-list"]');
      if (!list) return;
      list.innerHTML = this.libraryTracks.map((t) => `<li data-track="${esc(t.id)}">${esc(t.name || t.title || t.id)}</li>`).join('');
    }

    _releaseWorkspaceScrollLocks() {
      const scroll = root.VantzIosNativeScroll;
      if (scroll && typeof scroll.releaseStaleLocks === 'function') { try { scroll.releaseStaleLocks(); } catch (_) { /* best effort */ } }
    }

    // ---- render ------------------------------------------------------------------

    render(snap) {
      if (!this.root || !snap) return;
      const q = (sel) => this.root.querySelector(sel);
      const status = this.statusMsg || (snap.ctxState === 'running' ? 'Engine ready' : 'Audio ' + snap.ctxState);
      setText(q('[data-el="status"]'), status);
      setText(q('[data-el="rec-view"]'), this.rec.state);
      setControl(q('[data-el="crossfader"]'), snap.crossfader);
      const centre = q('[data-el="crossfader-centre"]');
      const mixer = root.VantzMixerPanel;
      if (centre) centre.classList.toggle('is-centre', mixer ? mixer.crossfaderCentred(snap.crossfader) : Math.abs(snap.crossfader - 0.5) < 0.01);
      const level = root.VantzMasterLevel;
      setControl(q('[data-el="master-volume"]'), level ? level.gainToPosition(snap.masterVolume) : snap.masterVolume);
      if (level) setText(q('[data-el="master-db"]'), 'Master ' + level.formatDb(snap.masterVolume));
      setText(q('[data-el="master-peaks"]'), 'L ' + Math.round(snap.masterPeakL * 100) + '% R ' + Math.round(snap.masterPeakR * 100) + '%');
      const clip = q('[data-el="master-clip"]');
      if (clip) {
        const text = snap.masterClip ? 'CLIP' : snap.masterHot ? 'HOT' : '';
        setText(clip, text);
        clip.hidden = !text;
      }
      const a = snap.masterAnalytics;
      setText(q('[data-el="master-analytics"]'), a && Number.isFinite(a.loudness)
        ? 'Loud ' + a.loudness.toFixed(1) + ' · Bright ' + Math.round(a.brightness || 0) : '—');
      setControl(q('[data-el="hp-mode"]'), snap.headphone.mode);
      setControl(q('[data-el="hp-mix"]'), snap.headphone.mix);
      for (const id of this.visible) {
        const s = snap.decks[id];
        if (!s) continue;
        this._renderDeck(id, s);
        this._renderChannel(id, s);
      }
    }

    _renderDeck(id, s) {
      const el = this.root.querySelector(`[data-el="deck"][data-deck="${id}"]`);
      if (!el) return;
      const q = (sel) => el.querySelector(sel);
      setText(q('[data-el="title"]'), s.loaded ? s.title || 'Untitled' : 'No track');
      setText(q('[data-el="time"]'), timeLabel(s.positionSec) + ' / ' + timeLabel(s.durationSec));
      setText(q('[data-el="play"]'), s.playing ? 'Pause' : 'Play');
      const kl = q('[data-el="keylock"]'); if (kl) kl.classList.toggle('is-on', !!s.keyLock);
      const lp = q('[data-el="loop"]'); if (lp) { setText(lp, loopLabel(s.loopBeats)); lp.classList.toggle('is-on', !!s.loopEnabled); }
      const hp = q('[data-el="hp-cue"]'); if (hp) hp.classList.toggle('is-on', !!s.headphoneCue);
      setControl(q('[data-el="pitch"]'), s.pitchPercent);
      el.classList.toggle('is-playing', !!s.playing);
      el.classList.toggle('is-loaded', !!s.loaded);
    }

    _renderChannel(id, s) {
      const el = this.root.querySelector(`[data-el="channel"][data-deck="${id}"]`);
      if (!el) return;
      const q = (sel) => el.querySelector(sel);
      setControl(q('[data-el="gain"]'), s.gain);
      setControl(q('[data-el="eq-high"]'), s.eq.high);
      setControl(q('[data-el="eq-mid"]'), s.eq.mid);
      setControl(q('[data-el="eq-low"]'), s.eq.low);
      setControl(q('[data-el="filter"]'), s.filter);
      setControl(q('[data-el="volume"]'), s.volume);
      setText(q('[data-el="volume-readout"]'), pct(s.volume));
      setControl(q('[data-el="xf-assign"]'), s.crossfaderAssign === 'left' || s.crossfaderAssign === 'right' ? s.crossfaderAssign : 'bypass');
      const meter = q('[data-el="meter"]');
      if (meter) meter.style.setProperty('--level', String(Math.min(1, s.channelLevel || 0)));
    }

    // ---- neighbours not built yet: each a plain placeholder ----------------------

    // On-screen platters turn here once the platter module exists.
    _turnPlatters() {}
    _installMeterDiagnostics() {}
    _applyJogDiagnosticOverlay() {}
    _onDeckBpm(info) { if (info && info.trackId) this.bpmCache.set(info.trackId, info); }
    _onDeckKey(info) { if (info && info.trackId) this.bpmCache.set(info.trackId, { ...(this.bpmCache.get(info.trackId) || {}), key: info.key }); }
    _refreshDeckRecovery() {}
    _deleteStaleRecording() {}
    _resolveShell() {
      const shell = root.VantzShellSelection;
      if (shell && typeof shell.resolveShell === 'function') {
        try { this.shell = shell.resolveShell(); } catch (_) { this.shell = 'desktop'; }
      } else this.shell = 'desktop';
    }

    _attachSampler() {
      const sampler = root.VantzSamplerService;
      if (sampler && typeof sampler.attach === 'function') {
        try { if (sampler.attach(this.engine, this.engine.programGain)) this._setStore({ samplerReady: true }); } catch (_) { /* sampler optional */ }
      }
    }
    _subscribeLocalStems(bag) {
      const mgr = root.VantzLocalAiStemManager;
      if (!mgr) return;
      if (typeof mgr.subscribe === 'function') bag.add(mgr.subscribe(() => { this._stemsDirty = true; }));
      if (!this._stemsProbed && typeof mgr.probeCapability === 'function') {
        this._stemsProbed = true;
        Promise.resolve().then(() => mgr.probeCapability(this.engine.ctx ? this.engine.ctx.sampleRate : 44100)).catch(() => null);
      }
    }
    _setStore(patch) { if (root.VantzStudioStore) root.VantzStudioStore.setState(patch); }

    _showGuideOrWelcome() {
      const guide = root.VantzAnnouncements;
      if (guide && typeof guide.countVisitAndGreet === 'function') { try { guide.countVisitAndGreet(this); } catch (_) { /* optional */ } }
    }

    _startControllers() {
      root.__vantzStudio = this;
      const session = root.VantzControllerSession;
      if (this._controllersStarted) { this._writeControllerStatus(session && session.getStatus ? session.getStatus() : null); return; }
      this._controllersStarted = true;
      const store = root.VantzControllerStore;
      if (store) {
        try { if (store.setUserKey) store.setUserKey(this.userKey); if (store.load) store.load(); } catch (_) { /* store optional */ }
      }
      if (!session) return;
      try {
        if (session.subscribe) session.subscribe((st) => this._writeControllerStatus(st));
        if (session.start) session.start({ studio: this, engine: this.engine });
      } catch (_) { /* controllers never stop the studio */ }
    }

    _writeControllerStatus(st) {
      const words = { mapped: 'Mapped', partial: 'Partially Mapped', connected: 'Connected' };
      let text = '';
      if (st) {
        const plain = !st.deviceName || ['none', 'permission', 'error'].includes(st.code);
        text = plain ? String(st.label || '') : st.deviceName + ' — ' + (words[st.code] || st.label || '');
      }
      for (const chip of this.root.querySelectorAll('[data-el="controller-status"]')) setText(chip, text);
    }

    // ---- session and workspace: the persistence module replaces these ----------

    scheduleSave() {}
    persistUiSettingsNow() {}
    persistSession() {}
    async restoreSession() { this._sessionLoaded = true; return false; }

    signOut() {
      if (typeof root.__vantzSignOut === 'function') return root.__vantzSignOut();
      const done = () => { root.location.href = '/'; };
      return fetch('/api/auth/logout', { method: 'POST', credentials: 'same-origin' }).then(done, done);
    }

    // ---- hooks the desktop bridges wrap; the owning modules fill them in ----

    recPause() {}
    recSetState(state) { this.rec.state = state || 'idle'; }
    recUpdateUi() { setText(this.root && this.root.querySelector('[data-el="rec-view"]'), this.rec.state); }
    _recPingUsage() {}
    _recSyncFormatUi() {}
    _setAddMusicModalOpen() {}
    openControllerPanel() { this.statusMsg = 'Controller support is not available in this build'; }
    _renderCloudView() {}
    _onCloudConnected() {}
    _cloudLoadProviders() { return []; }
    // Controller browsing over the studio's own list.
    _ctrlLibIds() { return this.libraryTracks.map((t) => t.id); }
    _ctrlLibTrack(id) { return this.libraryTracks.find((t) => t.id === id) || null; }
    _ctrlLibPickId() { return null; }
    _ctrlLibApplyCursor() {}
    _ctrlDeckId(deck) {
      const id = typeof deck === 'number' ? 'deck' + deck : String(deck || '');
      return this.visible.includes(id) ? id : this.activeLoadDeck;
    }
    controllerLibrary() { return { ok: false, error: 'The library panel is not available in this build' }; }
  }

  StudioController.DECK_LABELS = DECK_LABELS;
  root.VantzStudioController = StudioController;
})(typeof window !== 'undefined' ? window : globalThis);
