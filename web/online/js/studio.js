// The studio controller: owns the studio's DOM and state around the page's
// audio engine, which is the authority on transport and sound. One delegated
// listener per event kind on the root, dispatch by data-act; one status line;
// a frame loop per mount generation; a render never touches a focused control.
(function (root) {
  'use strict';

  const DECK_LABELS = root.VantzDeckView.DECK_LABELS;
  const ROOT_EVENTS = ['click', 'dblclick', 'pointerdown', 'pointerup', 'change', 'input',
    'pointermove', 'pointerrawupdate', 'pointercancel', 'lostpointercapture'];

  const storage = {
    get(key) { try { return root.localStorage.getItem(key); } catch (_) { return null; } },
    set(key, value) { try { root.localStorage.setItem(key, value); } catch (_) { /* storage full or off: keep going */ } },
  };
  function storedUiPrefs() {
    try { const v = JSON.parse(storage.get('vantz.uiPrefs') || 'null'); return v && typeof v === 'object' ? v : {}; } catch (_) { return {}; }
  }
  // Hooks of the installed modules, tried in order until one takes the action.
  const ACTION_HOOKS = ['_onSkinAction', '_onScreenAction', '_onLayoutAction', '_onSettingsAction', '_onShortcutAction', '_onGuideAction'];
  const CONTROL_HOOKS = ['_onScreenControl', '_onSettingsControl'];
  const esc = VantzHtml.escape;
  const setText = (el, text) => root.VantzDeckView.setText(el, text);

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
      // Per song (track id): BPM, beat grid and rhythm, key; the deck's
      // analysis keeps them current (song-analysis.js).
      this.bpmCache = new Map();
      this.beatCache = new Map();
      this.keyCache = new Map();
      this.stemsPrepQueue = [];
      this.stemsPrepStatus = new Map();
      this.activePanel = 'performance';
      this.navWorkspace = 'performance';
      if (this._migrateLegacyKeys) this._migrateLegacyKeys();
      this.waveOrientation = storage.get('vantz.waveOrient') === 'vertical' ? 'vertical' : 'horizontal';
      this.tipsHidden = storage.get('vantz.tipsHidden') === '1';
      this.rec = root.VantzMixRecording.newRecord();
      this.scratchPrefs = {};
      this.showTempoMatch = true;
      this.showBeatMatch = true;
      this.waveBeatZoom = storage.get('vantz.waveBeatZoom') === '1';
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
      this._lcCrateFilter = null;
      this._applyStoredLook();
      if (engine) engine.autoSyncOnPlay = storage.get('vantz.autoSyncOnPlay') !== '0';
    }

    // The theme and UI scale on the document, normalised by the skin registry when it is there.
    _setDocumentLook(theme, scale) {
      const doc = root.document && root.document.documentElement;
      if (!doc) return;
      const reg = root.VantzSkinRegistry;
      doc.setAttribute('data-theme', reg ? reg.normaliseTheme(String(theme)) : String(theme));
      doc.style.setProperty('--ui-scale', reg ? reg.normaliseScale(scale) : String(scale));
    }

    _applyStoredLook() {
      const doc = root.document && root.document.documentElement;
      if (!doc) return;
      const prefs = storedUiPrefs();
      const reg = root.VantzSkinRegistry;
      const theme = prefs.theme || storage.get('vantz.theme') || 'warmTolve';
      const scale = prefs.uiScale || storage.get('vantz.uiScale') || '1';
      this._setDocumentLook(theme, scale);
      const skin = this._storedSkinId ? this._storedSkinId() : prefs.skinId || storage.get('vantz.skin');
      if (reg) this.skinId = reg.applyDocument(skin).id;
      else if (skin) doc.setAttribute('data-skin', String(skin));
    }

    setUserKey(key) {
      this.userKey = key ? String(key) : 'local';
      const store = root.VantzControllerStore;
      if (store && typeof store.setUserKey === 'function') { try { store.setUserKey(this.userKey); } catch (_) { /* store optional */ } }
    }
    setUserLabel(label) {
      this.userLabel = label ? String(label) : '';
      if (!this.root) return;
      const parts = root.VantzScreenParts;
      for (const chip of this.root.querySelectorAll('[data-el="user-chip"]')) setText(chip, parts ? parts.userText(this) : this.userLabel);
      for (const badge of this.root.querySelectorAll('[data-el="user-badge"]')) setText(badge, parts ? parts.userBadge(parts.userText(this)) : '');
    }

    // ---- mount -----------------------------------------------------------------

    mount(deckCount, options) {
      const opts = options || {};
      const engine = this.engine;
      engine.setDeckCount(deckCount === 4 ? 4 : 2);
      this._shift = false;
      root.VantzDeckControls.clearShift(this);
      this.visible = deckCount === 4 ? ['deck1', 'deck2', 'deck3', 'deck4'] : ['deck1', 'deck2'];
      if (this._disposeMount) this._disposeMount();
      const bag = root.VantzDisposables.create();
      this._disposeMount = () => bag.dispose();
      if (!opts.skipShellResolve) this._resolveShell();
      if (opts.shellSwitch && this._reconnection && this._reconnection()) this._reconnection().invalidateInflightAttempts();
      if (!this._mixerStored) { this._mixerStored = true; root.VantzMixerView.applyStored(this); }
      const screens = root.VantzStudioScreens;
      if (screens) this.screen = screens.chooseScreen(this.shell, root.VantzSkinRegistry ? root.VantzSkinRegistry.current() : null);
      if (this._updateViewport) this._updateViewport();
      this.root.innerHTML = this._markup();
      if (this._afterScreenMount) this._afterScreenMount();
      if (this._applyMixerMode) this._applyMixerMode();
      if (!this.visible.includes(this.activeLoadDeck)) this.activeLoadDeck = this.visible[0];
      if (this._applyPanelClasses) this._applyPanelClasses();
      this._showPanel(this.activePanel);
      this.renderLibrary();
      if (this.renderSkinChooser) this.renderSkinChooser();
      if (this.navWorkspace === 'settings' && this.renderSettingsPanel) this.renderSettingsPanel();
      if (this.shell === 'mobile' && this.setMobileWorkspace) this.setMobileWorkspace(this.mobileWorkspace, { silent: true });
      this.renderEffectsList();
      if (!this._listenersBound) { this._bindRootListeners(); this._listenersBound = true; }
      for (const bind of ['_bindLayoutListeners', '_bindSessionListeners', '_bindShortcuts']) if (this[bind]) this[bind]();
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
      if (this._applyScratchPrefs) this._applyScratchPrefs();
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
        if (this._renderRhythmPanel) { try { this._renderRhythmPanel(ts); } catch (_) { /* diagnostics only */ } }
        this.poll = raf(frame);
      };
      this.poll = raf(frame);
      this._installMeterDiagnostics();
      this._applyJogDiagnosticOverlay();
      if (!opts.skipRestore) {
        if (!this._restoredOnce) {
          this._restoredOnce = true;
          // Kept so what is said at mount (a cloud sign-in's outcome) can wait
          // for the restore, whose own status line would otherwise replace it.
          this._restoreEnded = Promise.resolve()
            .then(() => this.restoreSession())
            .catch(() => false);
          this._restoreEnded
            .then(() => {
              // Remembered folders and songs come back without asking, once the saved session is placed.
              if (typeof this._musicAccessAtStart === 'function') Promise.resolve().then(() => this._musicAccessAtStart()).catch(() => null);
              this._deleteStaleRecording();
              if (this._showGuideOrWelcome) { try { this._showGuideOrWelcome(); } catch (_) { /* the guide never stops the studio */ } }
              this._startControllers();
            });
        } else {
          this.scheduleSave();
          this._startControllers();
        }
      } else if (this._restoredOnce) {
        this._startControllers();
      }
      if (this._cloudFinishReturn) this._cloudFinishReturn();
      if (this._refreshDeckRecovery) this._refreshDeckRecovery();
      if (this._syncMusicRestoreBanner) this._syncMusicRestoreBanner();
      this._releaseWorkspaceScrollLocks();
      return this;
    }

    // Frames of the current mount still running (for diagnostics).
    frameGeneration() { return this._mountGen; }

    // The whole studio from the screen of the current skin and shell.
    _markup() { return root.VantzStudioScreens.markup(this); }

    // The deck effect menu: the registry's deck effects in order.
    _deckEffects() {
      const fx = root.VantzFx;
      return fx && typeof fx.deckEffects === 'function' ? fx.deckEffects() : [];
    }

    // The effects panel: built when the set of visible decks changes, then
    // kept current in place, so a focused control is never replaced.
    renderEffectsList(snap) {
      const hosts = this.root ? this.root.querySelectorAll('[data-el="fx-list"]') : [];
      const state = snap || this.engine.snapshot();
      if (!hosts.length || !state) return;
      const effects = this._deckEffects();
      const key = this.visible.join(',');
      for (const host of hosts) {
        if (host.__vantzKey !== key) {
          host.__vantzKey = key;
          host.innerHTML = root.VantzDeckView.effectsPanelMarkup(this.visible, effects);
        }
        root.VantzDeckView.renderEffectsPanel(host, this.visible, state.decks, effects);
      }
    }

    // ---- events ------------------------------------------------------------------

    _bindRootListeners() {
      for (const type of ROOT_EVENTS) this.root.addEventListener(type, (e) => this._onRootEvent(e));
      // Releases end held buttons wherever the pointer is let go.
      root.VantzDeckControls.bindWindow(this);
      root.VantzMixerView.bindWindow(this);
      for (const type of ['dragstart', 'dragover', 'drop']) {
        this.root.addEventListener(type, (e) => { if (this._onLibraryDrag) this._onLibraryDrag(e); });
      }
    }

    _onRootEvent(e) {
      const el = e.target && e.target.closest ? e.target.closest('[data-act]') : null;
      if (!el || !this.root.contains(el)) return;
      const act = el.getAttribute('data-act');
      const deckEl = el.closest('[data-deck]');
      const deckId = el.getAttribute('data-deck') || (deckEl && deckEl.getAttribute('data-deck')) || null;
      const continuous = el.tagName === 'INPUT' && el.type === 'range';
      if (act === 'platter') {
        if (e.type === 'pointerdown' && this.markQuickStartStep) this.markQuickStartStep('scratch');
        return this._platterEvent ? this._platterEvent(e, deckId, el) : undefined;
      }
      if (e.type === 'pointerdown' && act === 'mixer-drag' && this._mixerDragStart) return this._mixerDragStart(e, el);
      if (e.type === 'pointerdown') {
        if (!root.VantzMixerView.pointerDown(this, act, el, e)) root.VantzDeckControls.pointerDown(this, act, deckId, el, e);
        this.engine.emit();
        return undefined;
      }
      if (e.type === 'dblclick') {
        if (act === 'pitch' && deckId && this.engine.deck(deckId)) { this.engine.deck(deckId).setPitch(0); this.statusMsg = DECK_LABELS[deckId] + ': pitch 0'; }
        else root.VantzMixerView.doubleClick(this, act);
        this.engine.emit();
        return undefined;
      }
      if (e.type === 'input' && continuous) return this.onControl(act, deckId, Number(el.value), el);
      if (e.type === 'input' && el.tagName === 'INPUT' && (el.type === 'search' || el.type === 'text')) return this.onControl(act, deckId, el.value, el);
      if (e.type === 'change' && (el.tagName === 'SELECT' || el.type === 'file')) return this.onControl(act, deckId, el.value, el);
      if (e.type === 'change' && el.tagName === 'INPUT' && el.type === 'range') return undefined;
      if (e.type === 'click' && !continuous && el.tagName !== 'SELECT' && el.type !== 'file') {
        // A chosen item closes its top-bar menu, which would stay open under the card it opens.
        if (el.getAttribute('role') === 'menuitem' && el.closest('[data-el="top-more-menu"]') && this._closeTopMore) this._closeTopMore();
        return this.onAction(act, deckId, el, e);
      }
      return undefined;
    }

    // Continuous controls and menus.
    onControl(act, deckId, value, el) {
      for (const hook of CONTROL_HOOKS) if (this[hook] && this[hook](act, deckId, value, el)) { this.engine.emit(); return true; }
      if (root.VantzMixerView.control(this, act, deckId, value, el)) { if (act === 'xf' && this._markGuideStepFor) this._markGuideStepFor(act); return true; }
      if (this._onPlatterControl && this._onPlatterControl(act, deckId, value, el)) { this.engine.emit(); return true; }
      if (root.VantzDeckControls.control(this, act, deckId, value, el)) return true;
      if (this._onStemsControl && this._onStemsControl(act, deckId, value, el)) { this.engine.emit(); return true; }
      switch (act) {
        case 'file-chosen': {
          const file = el.files && el.files[0];
          el.value = '';
          if (file && deckId) this.loadChosenFile(file, deckId);
          break;
        }
        case 'deck-song': {
          const track = this._quickOrLibraryTrack(String(value));
          if (track && deckId) this.loadTrackToDeck(track, deckId);
          break;
        }
        default:
          if (this._onRecControl && this._onRecControl(act, value)) break;
          if (this._onSamplerAction(act, el)) break;
          if (this._onCloudControl && this._onCloudControl(act, value, el)) break;
          return this._onLibraryControl ? this._onLibraryControl(act, value, el) : false;
      }
      return true;
    }

    onAction(act, deckId, el, e) {
      const done = this._runAction(act, deckId, el, e);
      if (done && this._markGuideStepFor) this._markGuideStepFor(act);
      return done;
    }

    _runAction(act, deckId, el, e) {
      if (root.VantzMixerView.run(this, act)) { this.engine.emit(); return true; }
      if (root.VantzDeckControls.run(this, act, deckId, el, e)) { this.engine.emit(); return true; }
      if (this._onPlatterControl && this._onPlatterControl(act, deckId, null, el)) { this.engine.emit(); return true; }
      if (root.VantzMatchDisplays && root.VantzMatchDisplays.run(this, act)) { this.engine.emit(); return true; }
      switch (act) {
        case 'decks-4': case 'decks-2':
          this.mount(act === 'decks-4' ? 4 : 2, { skipRestore: true });
          this.persistUiSettingsNow();
          this.scheduleSave();
          this.statusMsg = act === 'decks-4' ? 'Four decks' : 'Two decks';
          break;
        case 'sign-out': case 'logout': this.signOut(); break;
        default:
          if (ACTION_HOOKS.some((hook) => this[hook] && this[hook](act, deckId, el, e))) break;
          if (this._onRecAction && this._onRecAction(act)) break;
          if (this._onSamplerAction(act, el)) break;
          if (this._onStemsAction && this._onStemsAction(act, deckId, el)) break;
          if (this._onSongAnalysisAction && this._onSongAnalysisAction(act, deckId, el)) break;
          if (this._onMusicAction && this._onMusicAction(act, deckId, el)) break;
          if (this._onCloudAction && this._onCloudAction(act, el)) break;
          if (!this._onLibraryAction || !this._onLibraryAction(act, deckId, el)) return false;
          break;
      }
      this.engine.emit();
      return true;
    }

    // Controller entry points: hardware reaches the deck controls' behaviour.
    controllerHotcue(deck, pad, params) { return root.VantzDeckControls.controllerHotcue(this, deck, pad, params); }
    controllerLoop(action, params) { return root.VantzDeckControls.controllerLoop(this, action, params); }
    controllerPfl(deck) { return root.VantzDeckControls.controllerPfl(this, deck); }
    controllerSampler(pad, params) { return root.VantzDeckControls.controllerSampler(this, pad, params); }
    controllerEject(deck) { return root.VantzDeckControls.controllerEject(this, deck); }
    controllerNextEffect(deck) { return root.VantzDeckControls.controllerNextEffect(this, deck); }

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

    // Puts a song on a deck; answers whether it loaded. Failures end in a
    // status sentence, never in a throw.
    async loadTrackToDeck(track, deckId) {
      // The earlier (deckId, track) order still arrives from older callers.
      if (typeof track === 'string' && deckId && typeof deckId === 'object') [track, deckId] = [deckId, track];
      if (!track) { this._say('Track not found in library'); return false; }
      const d = this.engine.deck(deckId);
      if (!d || !this.visible.includes(deckId)) { this._say('Deck ' + deckId + ' is not available'); return false; }
      const label = DECK_LABELS[deckId];
      const name = track.name || track.title || (track.file && track.file.name) || 'track';
      // A load of the DJ's wins over a recovery running on this deck.
      const reconnect = this._reconnection ? this._reconnection() : null;
      if (reconnect) reconnect.clearDeck(deckId);
      // Asked before any wait, so the browser ties the request to the click.
      const folder = track.folderHandle || this._primaryFolderHandle || null;
      if (folder && typeof folder.requestPermission === 'function') {
        try { folder.requestPermission({ mode: 'read' }).catch(() => null); } catch (_) { /* not granted */ }
      }
      this._say('Loading ' + name + ' → ' + label + '…');
      // Stems playing on the deck carry over to the song that replaces them.
      const stemsLive = !!(d.loaded && (d.stemsEnabled || d.stemsPreparing));
      let file = track.file instanceof root.Blob ? track.file : null;
      if (!file) { try { file = await this._resolveLibraryFile(track); } catch (_) { file = null; } }
      if (!file) {
        // The library panel and the song store read availability: the row
        // now shows its Reconnect button.
        track.availability = 'needs-reconnect';
        this.renderLibrary();
        const folderNotGranted = this.libraryStatus.hasSavedFolder && this.libraryStatus.permission !== 'granted';
        this._say(folderNotGranted ? 'Could not open file — click Reconnect Music Folder, then try again'
          : 'Could not open file — use Connect Music Folder or Reconnect Files to reselect this track');
        return false;
      }
      try {
        await this.engine.resume();
        // What the studio remembers of the song; the deck decides from it
        // whether the song needs analysing.
        const known = (typeof this.knownGridOf === 'function' ? this.knownGridOf(track) : null) || {};
        const done = await d.loadFile(file, { ...known, trackId: track.id || null, key: track.key || known.key || null,
          desktopWaveform: known.desktopWaveform || track.desktopWaveform });
        if (!done) return false;
      } catch (e) {
        if (reconnect) reconnect.reportDisconnect(deckId, e, { track: { ...track, file }, deck: d });
        this._say('Failed to load ' + name + ' — ' + ((e && e.message) || 'the file could not be decoded'));
        return false;
      }
      if (!this.deckTrackIds) this.deckTrackIds = {};
      this.deckTrackIds[deckId] = track.id || null;
      d.trackId = track.id || null;
      if (this._pendingDeckRestore && typeof this._pendingDeckRestore === 'object') delete this._pendingDeckRestore[deckId];
      this._registerDeckConnection(deckId, track, file);
      this._say('Loaded ' + name + ' on ' + label);
      if (this.markQuickStartStep) { this.markQuickStartStep('music'); this.markQuickStartStep('load'); }
      this.scheduleSave();
      this.renderLibrary();
      this._flashLoadButton(deckId);
      if (typeof this._stemsPrepOnLoad === 'function') this._stemsPrepOnLoad(track, stemsLive);
      return true;
    }

    // A file from the deck's own file button: loaded directly, then kept as
    // a song of this session.
    async loadChosenFile(file, deckId) {
      const track = { id: Date.now() + '-' + Math.random().toString(36).slice(2, 8).padEnd(6, '0'), name: file.name,
        title: String(file.name || '').replace(/\.[^.]+$/, ''), file, source: 'session-import', availability: 'ready' };
      const ok = await this.loadTrackToDeck(track, deckId);
      if (ok && !this.libraryTracks.some((t) => t.id === track.id)) {
        this.libraryTracks.push(track);
        this.renderLibrary();
      }
      return ok;
    }

    _say(text) { this.statusMsg = text; if (this.engine) this.engine.emit(); }
    _registerDeckConnection(deckId, track, file) {
      const reconnect = this._reconnection ? this._reconnection() : null;
      if (reconnect) reconnect.registerConnected({ deckId, track, file, handle: track.handle || null, deck: this.engine.deck(deckId) });
    }
    _flashLoadButton(deckId) {
      const btn = this.root && this.root.querySelector(`[data-el="deck"][data-deck="${deckId}"] [data-el="load"]`);
      if (!btn) return;
      btn.classList.add('is-flash');
      setTimeout(() => btn.classList.remove('is-flash'), 750);
    }
    _quickOrLibraryTrack(id) {
      return this.prepareTracks.find((t) => t.id === id) || this.libraryTracks.find((t) => t.id === id) || null;
    }


    _setLibLoadStatus(text) {
      this._libLoadStatus = text ? String(text) : '';
      setText(this.root && this.root.querySelector('[data-el="lib-load-status"]'), this._libLoadStatus);
    }
    // Through the workspaces where they are installed: a screen whose library
    // is docked under the decks keeps the decks in view.
    _showLibraryForAddedMusic(show) {
      if (!show) return;
      this.libraryView = 'all';
      if (typeof this.setPanel === 'function') this.setPanel('library', { silent: true });
      else this._showPanel('library');
      this.renderLibrary();
    }
    // Settings panel hook; the settings panel fills it in.
    _settingsExtraGroupsHtml() { return ''; }

    _showPanel(name) {
      this.activePanel = name || 'performance';
      if (this.root) this.root.setAttribute('data-active-panel', this.activePanel);
    }

    // Whoever changes songs in place calls this (every library render does);
    // the deck song menus rebuild their list on it.
    _libraryChanged() {
      this._libraryRev = (this._libraryRev || 0) + 1;
      if (this.scheduleBackgroundBpm) this.scheduleBackgroundBpm();
    }

    renderLibrary() {
      this._libraryChanged();
      const list = this.root && this.root.querySelector('[data-el="library-list"]');
      if (!list) return;
      list.innerHTML = this.libraryTracks.map((t) => `<li data-track="${esc(t.id)}">${esc(t.name || t.title || t.id)}</li>`).join('');
      this.renderLibraryConsoleBrowser();
    }
    // The docked library browser; the desktop library bridge draws its table here.
    isLibraryConsoleLayoutSkin() { return !!(this.root && this.root.querySelector('[data-el="lc-track-table"]')); }
    renderLibraryConsoleBrowser() {}

    _releaseWorkspaceScrollLocks() {
      const scroll = root.VantzIosNativeScroll;
      if (scroll && typeof scroll.releaseStaleLocks === 'function') { try { scroll.releaseStaleLocks(); } catch (_) { /* best effort */ } }
    }

    // ---- render ------------------------------------------------------------------

    // An element of the studio by selector, for what every frame renders:
    // looked up once and kept until an element is added to or taken out of
    // the studio's tree (a mount, a panel's own render), which a watcher of
    // the tree says, this very task's changes included. Renders that only
    // set texts leave the kept ones standing.
    _el(sel) {
      const rootEl = this.root;
      if (!rootEl) return null;
      let kept = this._elKept;
      if (!kept || kept.root !== rootEl) {
        kept = this._elKept = { root: rootEl, map: new Map(), watch: null };
        if (typeof root.MutationObserver === 'function') {
          const map = kept.map;
          kept.watch = new root.MutationObserver((records) => { if (VantzHtml.elementsChanged(records)) map.clear(); });
          kept.watch.observe(rootEl, { childList: true, subtree: true });
        }
      }
      if (!kept.watch) return rootEl.querySelector(sel);
      if (VantzHtml.elementsChanged(kept.watch.takeRecords())) kept.map.clear();
      let el = kept.map.get(sel);
      if (el === undefined) { el = rootEl.querySelector(sel); kept.map.set(sel, el); }
      return el;
    }

    render(snap) {
      if (!this.root || !snap) return;
      let status = this.statusMsg || (snap.ctxState === 'running' ? 'Engine ready' : 'Audio ' + snap.ctxState);
      // Until the first message a screen may name its skin instead.
      if (this._screenIdle) { if (this.statusMsg === this._statusAtMount) status = this._screenIdle; else this._screenIdle = null; }
      for (const line of this.root.querySelectorAll('[data-el="status"]')) setText(line, status);
      this.recUpdateUi();
      root.VantzMixerView.render(this, snap);
      if (root.VantzMatchDisplays) root.VantzMatchDisplays.render(this, snap);
      const t = root.performance && root.performance.now ? root.performance.now() : Date.now();
      for (const id of this.visible) {
        const s = snap.decks[id];
        const el = s && this._el(`[data-el="deck"][data-deck="${id}"]`);
        if (el) root.VantzDeckView.renderDeck(el, s, root.VantzDeckControls.viewState(this, id, s, t));
        if (el && this._renderStemsPanel) this._renderStemsPanel(el, id, s);
        this._renderSongMenu(id, s);
      }
      this.renderEffectsList(snap);
      if (this._renderScreen) this._renderScreen(snap);
    }

    // The Quick Load list for the deck song menus. The frame loop asks for it
    // per deck, so it is rebuilt (and sorted) only when the library, the pins
    // or the favourites changed: a new or resized array, or _libraryChanged,
    // which follows every change of a song. Its key keeps one string object
    // while the ids and names stay the same, so menus compare it cheaply.
    _songMenuList() {
      const c = this._songMenuCache;
      const lib = this.libraryTracks;
      const favs = this.favourites;
      const rev = this._libraryRev || 0;
      if (c && c.lib === lib && c.libLength === lib.length && c.pins === this.prepareTracks && c.pinLength === this.prepareTracks.length
        && c.favs === favs && c.favSize === favs.size && c.rev === rev) return c;
      // songsForQuickLoad rebinds the pins, so they are read after it.
      const songs = typeof this.songsForQuickLoad === 'function' ? this.songsForQuickLoad() : this.prepareTracks.filter(Boolean);
      const pins = this.prepareTracks;
      const fresh = songs.map((t) => t.id + '\u0000' + (t.name || t.title || t.id)).join('\u0001');
      const key = c && c.key === fresh ? c.key : fresh;
      this._songMenuCache = { lib, libLength: lib.length, pins, pinLength: pins.length, favs, favSize: favs.size, rev, songs, key };
      return this._songMenuCache;
    }

    // The deck's song menu: the Quick Load list, rebuilt only when that list
    // or the deck's song changed and it is not open.
    _renderSongMenu(id, s) {
      const menu = this._el(`[data-el="song-menu"][data-deck="${id}"]`);
      if (!menu || menu === root.document.activeElement) return;
      const { songs, key } = this._songMenuList();
      const trackId = (s && s.trackId) || null;
      if (menu.__vantzList === key && menu.__vantzTrack === trackId) return;
      menu.__vantzList = key;
      menu.__vantzTrack = trackId;
      const head = songs.length ? '<option value="">Choose song…</option>' : '<option value="" disabled>Connect music in Library…</option>';
      menu.innerHTML = head + songs.map((t) => `<option value="${esc(t.id)}">${esc(t.name || t.title || t.id)}</option>`).join('');
      menu.value = trackId && songs.some((t) => t.id === trackId) ? trackId : '';
    }

    // ---- neighbours not built yet: each a plain placeholder ----------------------

    _installMeterDiagnostics() { root.VantzMixerView.installDiagnostics(this); }
    _resolveShell() {
      const sel = root.VantzShellSelection;
      this.shell = 'desktop';
      if (!sel || typeof sel.resolveShell !== 'function') return;
      try {
        const r = sel.resolveShell();
        sel.applyDocumentShell(r);
        sel.syncHistoryForShell(r);
        this.shell = r && typeof r === 'object' ? r.shell : r === 'mobile' ? 'mobile' : 'desktop';
      } catch (_) { this.shell = 'desktop'; }
    }

    // The one sampler plays on the program bus, so talkback ducks it too.
    _attachSampler() {
      const sampler = root.VantzSampler;
      const service = root.VantzSamplerService;
      const e = this.engine;
      if (!sampler || !e || !e.ctx || !e.programGain) return;
      try {
        if (!sampler.attach(e.ctx, e.programGain)) return;
        if (service && typeof service.ensureReady === 'function') service.ensureReady(this);
        this._setStore({ samplerReady: true });
      } catch (_) { /* the studio runs without its sampler */ }
    }
    _samplerPanelHtml() {
      const service = root.VantzSamplerService;
      try { return service && typeof service.renderPanelHtml === 'function' ? service.renderPanelHtml() : ''; } catch (_) { return ''; }
    }
    _onSamplerAction(act, el) {
      const service = root.VantzSamplerService;
      if (typeof act !== 'string' || !act.startsWith('sampler-') || !service || typeof service.handleUiAction !== 'function') return false;
      return !!service.handleUiAction(act, el, this);
    }
    _subscribeLocalStems(bag) {
      if (this._stemsConfigNow) this._stemsConfigNow();
      const mgr = root.vantzLocalAiStems;
      if (!mgr) return;
      if (typeof mgr.onChange === 'function') bag.add(mgr.onChange(() => { this._stemsDirty = true; }));
      if (!this._stemsProbed && typeof mgr.refreshCapability === 'function') {
        this._stemsProbed = true;
        Promise.resolve().then(() => mgr.refreshCapability(this.engine.ctx ? this.engine.ctx.sampleRate : 44100)).catch(() => null);
      }
    }
    _setStore(patch) { if (root.VantzStudioStore) root.VantzStudioStore.setState(patch); }

    _startControllers() {
      root.__vantzStudio = this;
      const session = root.VantzControllerSession;
      if (this._controllersStarted) { this._writeControllerStatus(session && session.getStatus ? session.getStatus() : null); return; }
      this._controllersStarted = true;
      const store = root.VantzControllerStore;
      if (store) {
        try {
          if (store.setUserKey) store.setUserKey(this.userKey);
          // The first reads copy older records over and fetch the database's.
          if (store.getAssignments) store.getAssignments();
          if (store.getPrefs) store.getPrefs();
        } catch (_) { /* store optional */ }
      }
      if (!session) return;
      try {
        if (session.onChange) session.onChange((st) => this._writeControllerStatus(st));
        if (session.start) Promise.resolve(session.start(this, this.engine)).catch(() => null);
      } catch (_) { /* controllers never stop the studio */ }
      this._writeControllerStatus(session.getStatus ? session.getStatus() : null);
    }

    // The session's own chip rule, so header and settings chips read alike.
    _writeControllerStatus(st) {
      if (st) this._lastControllerStatus = st;
      const s = st || this._lastControllerStatus || null;
      const session = root.VantzControllerSession;
      if (session && typeof session.updateDomChip === 'function') { session.updateDomChip(s || session.getStatus(), this.root); return; }
      for (const chip of this.root.querySelectorAll('[data-el="controller-status"]')) setText(chip, (s && s.label) || 'No Controller');
    }

    signOut() {
      if (typeof root.__vantzSignOut === 'function') return root.__vantzSignOut();
      const done = () => { root.location.href = '/'; };
      return fetch('/api/auth/logout', { method: 'POST', credentials: 'same-origin' }).then(done, done);
    }

    // ---- hooks the desktop bridges wrap; the owning modules fill them in ----

    _setAddMusicModalOpen() {}
    // The DJ Controllers panel; the desktop MIDI bridge wraps this method.
    openControllerPanel(opts) {
      const panel = root.VantzControllersPanel;
      return panel && typeof panel.open === 'function' ? panel.open(opts, this) : null;
    }
    // Controller browsing: a cursor (`_ctrlCursorId`, which the desktop
    // library's table shares) over the visible library list, else every song.
    _ctrlLibIds() {
      const visible = this._libVisibleIds;
      return Array.isArray(visible) && visible.length ? visible.slice() : this.libraryTracks.map((t) => t.id);
    }
    _ctrlLibTrack(id) { return this.libraryTracks.find((t) => t.id === id) || null; }
    // The cursor's row, else the focused row, else the row ticked last.
    _ctrlLibPickId() {
      const ids = this._ctrlLibIds();
      if (this._ctrlCursorId && ids.includes(this._ctrlCursorId)) return this._ctrlCursorId;
      const active = root.document && root.document.activeElement;
      const row = active && typeof active.closest === 'function' ? active.closest('[data-track], tr[data-id]') : null;
      const focused = row && (row.getAttribute('data-track') || row.getAttribute('data-id'));
      if (focused && ids.includes(focused)) return focused;
      return Array.from(this.selection || []).reverse().find((id) => ids.includes(id)) || null;
    }
    _ctrlLibApplyCursor(id, scroll) {
      for (const row of this.root ? this.root.querySelectorAll('[data-el="lib-row"]') : []) {
        const on = row.getAttribute('data-track') === id;
        row.classList.toggle('is-ctrl-cursor', on);
        if (on && scroll && typeof row.scrollIntoView === 'function') row.scrollIntoView({ block: 'nearest' });
      }
    }
    _ctrlDeckId(deck) {
      const id = typeof deck === 'number' ? 'deck' + deck : String(deck || '');
      return this.visible.includes(id) ? id : this.activeLoadDeck;
    }
    controllerLibrary(action, params) {
      const p = params || {};
      const ids = this._ctrlLibIds();
      const cursorTo = (i, text) => {
        this._ctrlCursorId = ids[i];
        this._ctrlLibApplyCursor(ids[i], true);
        this._say(text);
        return { ok: true, id: ids[i], index: i + 1, total: ids.length };
      };
      const browse = action === 'library.browse_up' || action === 'library.browse_down';
      if ((browse || action === 'library.back') && !ids.length) {
        this._say('Library is empty — add music to browse it from the controller');
        return { ok: true, deferred: true, detail: 'library empty' };
      }
      if (browse) {
        const at = ids.indexOf(this._ctrlLibPickId());
        const down = action === 'library.browse_down';
        const i = at < 0 ? (down ? 0 : ids.length - 1) : Math.max(0, Math.min(ids.length - 1, at + (down ? 1 : -1)));
        const t = this._ctrlLibTrack(ids[i]);
        return cursorTo(i, 'Selected: ' + ((t && (t.name || t.title)) || ids[i]) + ' (' + (i + 1) + '/' + ids.length + ')');
      }
      if (action === 'library.back') return cursorTo(0, 'Library: back to the top');
      if (action !== 'library.load_deck' && action !== 'library.quickload_add') return { ok: true, deferred: true, detail: action };
      const id = this._ctrlLibPickId();
      if (!id) {
        this._say('Select a track (turn the browse knob or click a song) first');
        return { ok: true, deferred: true, detail: 'no track picked' };
      }
      if (action === 'library.quickload_add') {
        if (typeof this.addToQuickLoad === 'function') this.addToQuickLoad(id);
        return { ok: true, id };
      }
      const deck = this._ctrlDeckId(p.deck);
      const track = this._ctrlLibTrack(id);
      // The panel's load starts a song's reconnection when it needs one.
      const loading = typeof this._libLoad === 'function' ? this._libLoad(id, deck) : (track ? this.loadTrackToDeck(track, deck) : null);
      if (loading && typeof loading.catch === 'function') loading.catch(() => null);
      return { ok: true, id, deck };
    }
  }

  StudioController.DECK_LABELS = DECK_LABELS;
  if (root.VantzLibraryPanel) root.VantzLibraryPanel.install(StudioController);
  if (root.VantzMusicFolders) root.VantzMusicFolders.install(StudioController);
  if (root.VantzCloudView) root.VantzCloudView.install(StudioController);
  if (root.VantzSongAnalysis) root.VantzSongAnalysis.install(StudioController);
  if (root.VantzMixRecording) root.VantzMixRecording.install(StudioController);
  if (root.VantzDeckStemsPanel) root.VantzDeckStemsPanel.install(StudioController);
  if (root.VantzPlatters) root.VantzPlatters.install(StudioController);
  for (const name of ['VantzStudioScreens', 'VantzSkinChooser', 'VantzStudioLayout', 'VantzSettingsPanel', 'VantzStudioSession', 'VantzKeyboardShortcuts', 'VantzStudioGuide']) {
    if (root[name]) root[name].install(StudioController);
  }
  root.VantzStudioController = StudioController;
})(typeof window !== 'undefined' ? window : globalThis);
