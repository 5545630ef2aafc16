// The studio's layout: how it reads the window (classes and attributes on
// the document), its four workspaces and the mobile workspaces, where the
// mixer sits (docked, floating, mini, with a remembered slot per layout),
// and the collapsible parts of the default desktop screen. The rules are
// plain functions; the studio's methods are installed on its controller.
(function (root) {
  'use strict';

  const WORKSPACES = ['performance', 'library', 'effects', 'settings'];
  const MOBILE_WORKSPACES = ['deck1', 'deck2', 'deck3', 'deck4', 'music', 'mixer', 'more', 'queue', 'fx', 'sampler', 'settings'];
  const MOBILE_ALIASES = { library: 'music', effects: 'fx' };
  const SLOTS_KEY = 'vantz.mixerSlotsV1';
  const FLOAT_KEY = 'vantz.mixerFloatPos';
  const BEAT_MODES = ['collapsed', 'compact', 'expanded'];
  const UP_NEXT_MODES = ['collapsed', 'compact', 'expanded'];
  const LAYOUT_CLASSES = ['vantz-narrow', 'vantz-phone', 'vantz-phone-landscape', 'vantz-tablet', 'vantz-landscape', 'vantz-desktop', 'vantz-short'];
  const MODES = ['mobile', 'tablet', 'compact', 'wide', 'standard'];
  const EDGE = 8;
  const BAR = 44;

  const storage = {
    get(k) { try { return root.localStorage.getItem(k); } catch (_) { return null; } },
    set(k, v) { try { root.localStorage.setItem(k, String(v)); } catch (_) { /* storage off: the layout lasts for the page */ } },
    json(k, fallback) { try { const v = JSON.parse(root.localStorage.getItem(k) || 'null'); return v === null ? fallback : v; } catch (_) { return fallback; } },
  };
  const finite = (v) => typeof v === 'number' && Number.isFinite(v);

  // ---- rules --------------------------------------------------------------------

  function classifyViewport(width, height) {
    const w = Number(width) || 0;
    const h = Number(height) || 0;
    const landscape = w > h;
    const phoneLandscape = h <= 520 && w <= 960 && landscape;
    const phone = w <= 599 || phoneLandscape;
    const tablet = !phone && w >= 600 && w <= 1024;
    const desktop = !phone && !tablet;
    const tabletPortrait = tablet && !landscape;
    const tabletLandscape = tablet && landscape;
    const sheetLayout = phone || tabletPortrait;
    const shortDesktop = desktop && h <= 850;
    const compactLaptop = desktop && ((w >= 1024 && w <= 1279) || shortDesktop);
    const wideDesktop = w >= 1600 && !shortDesktop;
    const layoutMode = phone ? 'mobile' : tablet ? 'tablet' : compactLaptop ? 'compact' : wideDesktop ? 'wide' : 'standard';
    const responsiveMode = phoneLandscape ? 'phone-landscape' : phone ? 'phone-portrait' : tabletPortrait ? 'tablet-portrait'
      : tabletLandscape ? 'tablet-landscape' : wideDesktop ? 'wide-desktop' : compactLaptop ? 'compact-desktop' : 'desktop';
    return { width: w, height: h, landscape, phoneLandscape, phone, tablet, desktop, tabletPortrait, tabletLandscape, sheetLayout,
      shortDesktop, compactLaptop, wideDesktop, layoutMode, responsiveMode, narrow: w <= 1023 || phone };
  }

  // The mixer's slot for a window and deck count; here a tablet is 600 to
  // 1023 wide and a desktop 1024 or wider.
  function mixerSlotKey(width, height, deckCount) {
    const w = Number(width) || 0;
    const h = Number(height) || 0;
    const landscape = w > h;
    const phone = w <= 599 || (h <= 520 && w <= 960 && landscape);
    const tablet = !phone && w >= 600 && w <= 1023;
    let key;
    if (phone || (tablet && !landscape)) key = 'sheet-';
    else if (tablet) key = 'tablet-landscape-';
    else if (w <= 1279 || h <= 850) key = 'compact-';
    else key = 'desktop-';
    return key + (deckCount === 4 ? 4 : 2);
  }

  function beatToolsKey(c) {
    if (c.phoneLandscape) return 'phone-landscape';
    if (c.sheetLayout) return 'sheet';
    if (c.tabletLandscape) return 'tablet-landscape';
    if (c.compactLaptop) return 'compact';
    if (c.wideDesktop) return 'wide';
    return c.layoutMode;
  }
  function defaultBeatToolsMode(key) {
    if (key === 'phone-landscape' || key === 'sheet') return 'collapsed';
    if (key === 'tablet-landscape' || key === 'compact') return 'compact';
    return 'expanded';
  }
  const nextInCycle = (list, v) => list[(list.indexOf(v) + 1) % list.length];

  const floatingWidth = (vw) => Math.min(760, vw - 24);
  // A floating mixer stays in the window with its title bar reachable.
  function clampPosition(pos, vw, vh, width) {
    const w = Math.min(width, vw - 2 * EDGE);
    const maxX = Math.max(EDGE, vw - w - EDGE);
    const maxY = Math.max(EDGE, vh - (BAR + EDGE));
    const x = finite(pos && pos.x) ? pos.x : EDGE;
    const y = finite(pos && pos.y) ? pos.y : EDGE;
    return { x: Math.round(Math.min(maxX, Math.max(EDGE, x))), y: Math.round(Math.min(maxY, Math.max(EDGE, y))) };
  }
  function defaultPosition(vw, vh, deckCount, mini, width) {
    const height = mini ? 56 : 240;
    if (deckCount === 4) return { x: Math.max(EDGE, Math.round(vw - width - 24)), y: Math.max(EDGE, Math.round(vh - height - 88)) };
    return { x: Math.max(EDGE, Math.round((vw - width) / 2)), y: Math.max(EDGE, Math.round(vh - height - 96)) };
  }

  function normaliseWorkspace(ws) { return WORKSPACES.includes(ws) ? ws : 'performance'; }
  function normaliseMobileWorkspace(ws) {
    const v = MOBILE_ALIASES[ws] || ws;
    return MOBILE_WORKSPACES.includes(v) ? v : 'deck1';
  }
  // What the workspace of a restore becomes in this window (Part of applying a workspace).
  function adaptWorkspace(workspace, mobileWorkspace, c) {
    let ws = normaliseWorkspace(workspace);
    let mobile = normaliseMobileWorkspace(mobileWorkspace);
    if (c && c.sheetLayout && ws === 'library') mobile = 'music';
    else if (c && !c.sheetLayout) {
      if (/^deck[1-4]$/.test(mobile) || mobile === 'mixer') mobile = 'deck1';
      if (mobileWorkspace === 'library') mobile = 'music';
    }
    return { workspace: ws, mobileWorkspace: mobile };
  }

  function modeTag(m) {
    if (m.collapsed) return 'Mini';
    if (!m.docked) return 'Floating';
    return m.expanded ? 'Docked' : 'Compact Docked';
  }

  // ---- the studio ------------------------------------------------------------------

  const methods = {
    _layoutInit() {
      if (this.mixer) return;
      const slots = storage.json(SLOTS_KEY, {});
      const legacy = storage.json(FLOAT_KEY, null);
      const cleanSlots = slots && typeof slots === 'object' && !Array.isArray(slots) ? slots : {};
      if (legacy && finite(legacy.x) && finite(legacy.y) && !cleanSlots['desktop-2']) {
        cleanSlots['desktop-2'] = { mode: 'floating', x: legacy.x, y: legacy.y, mini: false };
      }
      const docked = storage.get('vantz.mixerDocked') !== '0';
      this.mixer = {
        docked, userDocked: docked, collapsed: storage.get('vantz.mixerCollapsed') === '1',
        expanded: storage.get('vantz.mixerDockExpanded') === '1', userExpanded: storage.get('vantz.mixerDockExpanded') === '1',
        pos: legacy && finite(legacy.x) && finite(legacy.y) ? { x: legacy.x, y: legacy.y } : null,
        slots: cleanSlots, slotKey: null, forcedDock: false, wasFloating: false,
      };
      const up = storage.get('vantz.upNextMode');
      this.upNextMode = UP_NEXT_MODES.includes(up) ? up : 'compact';
      this._upNextChosen = UP_NEXT_MODES.includes(up);
      this.upNextCollapsed = storage.get('vantz.upNextCollapsed') === '1';
      const beat = storage.json('vantz.beatToolsModeByLayout', {});
      this.beatToolsModeByLayout = beat && typeof beat === 'object' && !Array.isArray(beat) ? beat : {};
      this.tabletDeckBank = storage.get('vantz.tabletDeckBank') === '1' ? 1 : 0;
      if (this.navWorkspace === undefined) this.navWorkspace = this.activePanel || 'performance';
      if (!this.mobileWorkspace) this.mobileWorkspace = normaliseMobileWorkspace(storage.get('vantz.mobileWs') || 'deck1');
    },

    _floatAllowed() { return this.screen === 'desktop' && !(this.layout && this.layout.sheetLayout); },
    _hasDockedLibrary() { return this.screen === 'console' || this.screen === 'neon'; },

    // The window's reading, written on the document; the mixer, Up Next, the
    // rail, the beat tools, the bank and the mixer slot follow it.
    _updateViewport() {
      this._layoutInit();
      const vw = root.innerWidth || 1440;
      const vh = root.innerHeight || 900;
      const c = classifyViewport(vw, vh);
      this.layout = c;
      const doc = root.document;
      const four = this.visible.length === 4;
      if (doc) {
        const flags = { 'vantz-narrow': c.narrow, 'vantz-phone': c.phone, 'vantz-phone-landscape': c.phoneLandscape, 'vantz-tablet': c.tablet,
          'vantz-landscape': c.landscape, 'vantz-desktop': c.desktop, 'vantz-short': c.shortDesktop };
        for (const el of [doc.documentElement, doc.body].filter(Boolean)) {
          for (const cls of LAYOUT_CLASSES) el.classList.toggle(cls, !!flags[cls]);
          for (const m of MODES) el.classList.toggle('vantz-layout-' + m, m === c.layoutMode);
        }
        const html = doc.documentElement;
        html.setAttribute('data-vantz-layout', c.layoutMode);
        html.setAttribute('data-responsive-mode', c.responsiveMode);
        html.setAttribute('data-deck-count', String(four ? 4 : 2));
      }
      const m = this.mixer;
      const perf = this.activePanel === 'performance';
      if (c.sheetLayout && perf) {
        if (!m.docked && !m.forcedDock) m.wasFloating = true;
        if (!m.docked || !m.expanded) m.forcedDock = true;
        m.docked = true;
        m.expanded = true;
      } else if (m.forcedDock) {
        m.forcedDock = false;
        m.docked = m.wasFloating && this._floatAllowed() ? false : m.userDocked;
        m.wasFloating = false;
        m.expanded = m.userExpanded;
      }
      if (perf && !this._upNextChosen) this.upNextMode = c.sheetLayout || c.compactLaptop || c.shortDesktop || four ? 'collapsed' : 'compact';
      if (c.tabletLandscape && !this._findMusicUserSet) this.findMusicCollapsed = true;
      this._beatToolsKey = beatToolsKey(c);
      this.beatToolsMode = this.beatToolsModeByLayout[this._beatToolsKey] || defaultBeatToolsMode(this._beatToolsKey);
      if (m.docked && m.expanded && !m.userExpanded && !m.forcedDock && (c.compactLaptop || c.shortDesktop || four || c.tabletLandscape)) m.expanded = false;
      this.waveOrientationShown = c.narrow ? 'horizontal' : this.waveOrientation;
      this._applyMobileWorkspaceAttrs();
      // The mixer's slot: save the one we leave, take the one we enter.
      const key = mixerSlotKey(vw, vh, four ? 4 : 2);
      if (key !== m.slotKey) {
        if (m.slotKey) this._saveMixerSlot(m.slotKey);
        m.slotKey = key;
        this._loadMixerSlot(key);
      }
      this._applyPanelClasses();
      return c;
    },

    _saveMixerSlot(key) {
      const m = this.mixer;
      if (!this._floatAllowed() && m.docked && !m.pos) return;
      const docked = m.forcedDock ? !m.wasFloating : m.docked;
      m.slots[key || m.slotKey] = { mode: docked ? 'docked' : m.collapsed ? 'mini' : 'floating', x: m.pos ? m.pos.x : null, y: m.pos ? m.pos.y : null, mini: !!m.collapsed };
      storage.set(SLOTS_KEY, JSON.stringify(m.slots));
    },
    _loadMixerSlot(key) {
      const m = this.mixer;
      const slot = m.slots[key];
      if (!slot || m.forcedDock) return;
      if (this.screen !== 'desktop') return;
      m.docked = slot.mode === 'docked';
      m.collapsed = slot.mode === 'mini' || !!slot.mini;
      m.pos = finite(slot.x) && finite(slot.y) ? { x: slot.x, y: slot.y } : null;
    },

    _applyMobileWorkspaceAttrs() {
      const html = root.document && root.document.documentElement;
      if (!html) return;
      const c = this.layout || classifyViewport(root.innerWidth, root.innerHeight);
      const applies = this.shell === 'mobile' || (c.sheetLayout && this.activePanel === 'performance');
      if (!applies) {
        for (const a of ['data-mobile-ws', 'data-mixer-mode', 'data-library-open', 'data-active-deck']) html.removeAttribute(a);
        return;
      }
      const ws = this.mobileWorkspace || 'deck1';
      html.setAttribute('data-mobile-ws', ws);
      html.setAttribute('data-mixer-mode', ws === 'mixer' ? 'workspace' : 'hidden');
      html.setAttribute('data-library-open', ws === 'music' ? '1' : '0');
      html.setAttribute('data-active-deck', this.activeLoadDeck);
      const label = this.root && this.root.querySelector('[data-el="ms-ws-label"]');
      const names = { music: 'Library', mixer: 'Mixer', more: 'More', queue: 'Queue', fx: 'Effects', sampler: 'Sampler', settings: 'Settings' };
      if (label) label.textContent = names[ws] || 'Deck ' + ws.slice(4);
    },

    _applyPanelClasses() {
      const r = this.root;
      if (!r) return;
      r.setAttribute('data-active-panel', this.activePanel || 'performance');
      r.setAttribute('data-nav-workspace', this.navWorkspace || this.activePanel || 'performance');
      r.setAttribute('data-wave-orient', this.waveOrientationShown || 'horizontal');
      r.setAttribute('data-beat-tools', this.beatToolsMode || 'expanded');
      r.setAttribute('data-up-next', this.upNextMode || 'compact');
      r.classList.toggle('is-find-music-collapsed', !!this.findMusicCollapsed);
      r.classList.toggle('is-library-open', this.navWorkspace === 'library' && this._hasDockedLibrary());
      const bank = this.visible.length === 4 && this.layout && this.layout.tabletLandscape;
      r.classList.toggle('is-bank-a', !!bank && !this.tabletDeckBank);
      r.classList.toggle('is-bank-b', !!bank && !!this.tabletDeckBank);
      for (const b of r.querySelectorAll('[data-act="set-panel"][data-el^="nav-"]')) {
        const on = b.getAttribute('data-panel') === this.navWorkspace;
        if (b.classList.contains('is-active') !== on) b.classList.toggle('is-active', on);
        b.setAttribute('aria-pressed', String(on));
      }
      const beatBtn = r.querySelector('[data-el="beat-tools-mode"]');
      if (beatBtn) beatBtn.textContent = { collapsed: 'Show', compact: 'Expand', expanded: 'Collapse' }[this.beatToolsMode] || 'Collapse';
      const up = r.querySelector('[data-el="up-next-mode"]');
      if (up) up.textContent = { collapsed: 'Show', compact: 'Expand', expanded: 'Collapse' }[this.upNextMode] || 'Expand';
      const rail = r.querySelector('[data-el="find-music-collapse"]');
      if (rail) rail.textContent = this.findMusicCollapsed ? '▸' : '▾';
    },

    // ---- the mixer ---------------------------------------------------------------------

    _applyMixerMode() {
      this._layoutInit();
      const r = this.root;
      const mixer = r && r.querySelector('[data-el="mixer"]');
      if (!mixer) return;
      const m = this.mixer;
      if (this.screen !== 'desktop') {
        mixer.setAttribute('data-mixer-mode', 'docked');
        return;
      }
      if (!this._floatAllowed() && !m.docked) m.docked = true;
      const dock = r.querySelector('[data-el="mixer-dock"]');
      const layer = r.querySelector('[data-el="mixer-float-layer"]');
      const mode = m.docked ? 'docked' : m.collapsed ? 'mini' : 'floating';
      mixer.setAttribute('data-mixer-mode', mode);
      mixer.classList.toggle('is-mini', !!m.collapsed);
      mixer.classList.toggle('is-compact', m.docked && !m.expanded);
      if (m.docked) {
        if (dock && mixer.parentNode !== dock) dock.appendChild(mixer);
        for (const p of ['left', 'top', 'width']) mixer.style.removeProperty(p);
      } else {
        if (layer && mixer.parentNode !== layer) layer.appendChild(mixer);
        const vw = root.innerWidth || 1440;
        const vh = root.innerHeight || 900;
        const width = floatingWidth(vw);
        if (!m.pos) m.pos = defaultPosition(vw, vh, this.visible.length, !!m.collapsed, width);
        m.pos = clampPosition(m.pos, vw, vh, width);
        mixer.style.left = m.pos.x + 'px';
        mixer.style.top = m.pos.y + 'px';
        mixer.style.width = width + 'px';
      }
      const q = (sel) => r.querySelector(sel);
      const tag = q('[data-el="mixer-mode-tag"]');
      if (tag) tag.textContent = modeTag(m);
      const expand = q('[data-el="mixer-expand"]');
      if (expand) { expand.hidden = !(m.docked && !m.collapsed); expand.textContent = m.expanded ? 'Compact' : 'Expand'; }
      for (const b of r.querySelectorAll('[data-act="mixer-mode"][data-mode]')) b.classList.toggle('is-on', b.getAttribute('data-mode') === mode);
      const bank = q('[data-el="tablet-bank"]');
      const banked = this.visible.length === 4 && this.layout && this.layout.tabletLandscape;
      if (bank) { bank.hidden = !banked; bank.textContent = this.tabletDeckBank ? 'Decks 1–2' : 'Decks 3–4'; }
    },

    setMixerMode(mode) {
      this._layoutInit();
      const m = this.mixer;
      if (mode === 'floating' || mode === 'mini') {
        if (!this._floatAllowed()) { this.statusMsg = 'The mixer stays docked in this layout'; return false; }
        m.docked = false;
        m.collapsed = mode === 'mini';
      } else if (mode === 'docked') { m.docked = true; m.collapsed = false; }
      else return false;
      m.userDocked = m.docked;
      m.forcedDock = false;
      m.wasFloating = false;
      storage.set('vantz.mixerDocked', m.docked ? '1' : '0');
      storage.set('vantz.mixerCollapsed', m.collapsed ? '1' : '0');
      this._updateViewport();
      this._applyMixerMode();
      this._saveMixerSlot();
      this.statusMsg = { docked: 'Mixer docked', floating: 'Mixer floating', mini: 'Mixer mini' }[mode];
      if (typeof this.scheduleSave === 'function') this.scheduleSave();
      return true;
    },

    toggleMixerExpanded() {
      const m = this.mixer;
      if (!m || !m.docked || m.collapsed) return false;
      m.expanded = !m.expanded;
      m.userExpanded = m.expanded;
      storage.set('vantz.mixerDockExpanded', m.expanded ? '1' : '0');
      this._applyMixerMode();
      this.statusMsg = m.expanded ? 'Mixer expanded docked' : 'Mixer compact docked';
      return true;
    },

    resetMixerPosition() {
      const m = this.mixer;
      const vw = root.innerWidth || 1440;
      m.pos = defaultPosition(vw, root.innerHeight || 900, this.visible.length, !!m.collapsed, floatingWidth(vw));
      this._applyMixerMode();
      this._saveMixerSlot();
      storage.set(FLOAT_KEY, JSON.stringify(m.pos));
      this.statusMsg = 'Mixer position reset';
      return true;
    },

    // Dragging the mixer by its handle: from the dock it floats under the
    // pointer; released near the bottom edge after moving, it docks.
    _mixerDragStart(e) {
      if (!this._floatAllowed() || !e || e.button > 0) return false;
      const mixer = this.root.querySelector('[data-el="mixer"]');
      if (!mixer) return false;
      const box = mixer.getBoundingClientRect();
      const drag = { x0: e.clientX, y0: e.clientY, dx: e.clientX - box.left, dy: e.clientY - box.top, moved: false, fromDock: this.mixer.docked,
        relX: box.width > 0 ? (e.clientX - box.left) / box.width : 0.5 };
      const ghost = this.root.querySelector('[data-el="dock-ghost"]');
      const move = (ev) => {
        if (!drag.moved && Math.hypot(ev.clientX - drag.x0, ev.clientY - drag.y0) < 10) return;
        const vw = root.innerWidth;
        const vh = root.innerHeight;
        const width = floatingWidth(vw);
        if (!drag.moved) {
          drag.moved = true;
          if (drag.fromDock) { this.mixer.docked = false; drag.dx = drag.relX * width; }
        }
        this.mixer.pos = clampPosition({ x: ev.clientX - drag.dx, y: ev.clientY - drag.dy }, vw, vh, width);
        this._applyMixerMode();
        if (ghost) ghost.hidden = !(vh - ev.clientY <= 120);
      };
      const up = (ev) => {
        root.removeEventListener('pointermove', move);
        root.removeEventListener('pointerup', up);
        root.removeEventListener('pointercancel', up);
        if (ghost) ghost.hidden = true;
        if (!drag.moved) return;
        const dock = (root.innerHeight - ev.clientY) <= 120;
        this.mixer.docked = dock;
        this.mixer.userDocked = dock;
        storage.set('vantz.mixerDocked', dock ? '1' : '0');
        if (!dock) storage.set(FLOAT_KEY, JSON.stringify(this.mixer.pos));
        this._applyMixerMode();
        this._saveMixerSlot();
        this.statusMsg = dock ? 'Mixer docked' : 'Mixer floating';
        if (typeof this.scheduleSave === 'function') this.scheduleSave();
        this.engine.emit();
      };
      root.addEventListener('pointermove', move);
      root.addEventListener('pointerup', up);
      root.addEventListener('pointercancel', up);
      if (e.preventDefault) e.preventDefault();
      return true;
    },

    // ---- workspaces ------------------------------------------------------------------

    setPanel(name, opts) {
      const o = opts || {};
      // A switch the DJ made closes the top bar's menu; the session's
      // restore, which can land just after they opened it, leaves it open.
      if (!o.silent) this._closeTopMore();
      if (!WORKSPACES.includes(name)) return false;
      const sheet = !!(this.layout && this.layout.sheetLayout);
      const nav = (type, extra) => {
        if (root.document && typeof root.CustomEvent === 'function') {
          root.document.dispatchEvent(new root.CustomEvent('vantz:nav', { detail: { type, workspace: name, sheet, ...extra } }));
        }
      };
      if (o.byHand) this._workspacePickedByHand = true;
      if (this.shell === 'mobile') {
        const map = { library: ['music', 'Library — local files only · never uploaded'], effects: ['fx', 'Effects — assign FX per deck'], settings: ['settings', 'Settings'] };
        const [ws, say] = map[name] || [/^deck[1-4]$/.test(this.mobileWorkspace) ? this.mobileWorkspace : this.activeLoadDeck, null];
        this.activePanel = 'performance';
        this.navWorkspace = name;
        this.setMobileWorkspace(ws, { silent: true, force: true });
        if (name === 'settings' && typeof this.renderSettingsPanel === 'function') this.renderSettingsPanel();
        if (name === 'effects') this.renderEffectsList();
        if (say && !o.silent) this.statusMsg = say;
        this._afterPanelChange(o);
        nav('navigate', { mobileShell: true });
        return true;
      }
      const docked = this._hasDockedLibrary();
      if (!o.force && name === this.navWorkspace) {
        if (name === 'library' && docked) this._openLibraryStage();
        nav('noop', { docked, reason: 'already-active' });
        return false;
      }
      const overlay = name === 'settings' || name === 'effects' || (name === 'library' && !docked);
      const prev = this.navWorkspace || 'performance';
      if (overlay && !['settings', 'effects'].includes(prev) && !(prev === 'library' && !docked)) {
        this._overlayReturn = { workspace: prev, el: o.fromEl || (root.document && root.document.activeElement) || null };
      }
      if (name === 'library' && docked) {
        this.activePanel = 'performance';
        this.navWorkspace = 'library';
        this._showPanel('performance');
        this._openLibraryStage();
      } else {
        this.activePanel = name;
        this.navWorkspace = name;
        this._showPanel(name);
      }
      if (name === 'settings') {
        if (typeof this.renderSettingsPanel === 'function') this.renderSettingsPanel();
        if (typeof this.renderSkinChooser === 'function') this.renderSkinChooser();
        const panel = this.root.querySelector('[data-el="settings-panel"]');
        if (panel && typeof panel.focus === 'function') panel.focus({ preventScroll: true });
      }
      if (name === 'effects') this.renderEffectsList();
      if (name === 'library' && !docked) this.renderLibrary();
      this._updateViewport();
      this._applyMixerMode();
      this._afterPanelChange(o);
      nav('navigate', { docked });
      return true;
    },

    _afterPanelChange(o) {
      this._applyPanelClasses();
      if (typeof this._storeUiStateSoon === 'function') this._storeUiStateSoon();
      if (!o.silent && typeof this.scheduleSave === 'function') this.scheduleSave();
    },

    _openLibraryStage() {
      const stage = this.root && this.root.querySelector('[data-library-stage]');
      this._applyPanelClasses();
      this.renderLibrary();
      if (stage && typeof stage.scrollIntoView === 'function') { try { stage.scrollIntoView({ block: 'nearest' }); } catch (_) { /* layout not ready */ } }
    },

    // Leaves an overlay for the workspace it covered (never another overlay
    // or the overlay library) and gives the focus back.
    closeOverlay() {
      const open = this.navWorkspace;
      const docked = this._hasDockedLibrary();
      if (!(open === 'settings' || open === 'effects' || (open === 'library' && !docked))) return false;
      const back = this._overlayReturn || {};
      let ws = back.workspace || 'performance';
      if (ws === 'settings' || ws === 'effects' || (ws === 'library' && !docked)) ws = 'performance';
      this._overlayReturn = null;
      this.setPanel(ws, { force: true, byHand: true });
      if (back.el && back.el.isConnected && typeof back.el.focus === 'function') back.el.focus();
      return true;
    },

    setMobileWorkspace(ws, opts) {
      const o = opts || {};
      let v = ws === 'deck' ? this.activeLoadDeck : normaliseMobileWorkspace(ws);
      const c = this.layout || classifyViewport(root.innerWidth, root.innerHeight);
      const applies = this.shell === 'mobile' || (c.sheetLayout && this.activePanel === 'performance');
      if (!applies && v === 'fx') {
        v = this.activeLoadDeck;
        if (typeof this._toolUi === 'function') { const u = this._toolUi(v); u.open = 'fx'; u.chosen = true; }
      }
      if (/^deck[1-4]$/.test(v) && !this.visible.includes(v)) v = this.visible[0];
      if (/^deck[1-4]$/.test(v)) this.activeLoadDeck = v;
      this.mobileWorkspace = v;
      storage.set('vantz.mobileWs', v);
      this._applyMobileWorkspaceAttrs();
      if (v === 'settings' && typeof this.renderSettingsPanel === 'function') this.renderSettingsPanel();
      if (v === 'fx') this.renderEffectsList();
      if (v === 'music') this.renderLibrary();
      if (!o.silent) { this._storeUiStateSoon && this._storeUiStateSoon(); if (typeof this.scheduleSave === 'function') this.scheduleSave(); }
      return v;
    },

    // The sampler workspace: the mobile one where mobile workspaces apply;
    // on the desktop screens the performance workspace with its pads, the
    // mixer column's Samples tab on the skins' screens.
    openSampler() {
      const c = this.layout || classifyViewport(root.innerWidth, root.innerHeight);
      const say = 'Sampler — assign local samples, then trigger pads';
      if (this.shell === 'mobile' || (c.sheetLayout && this.activePanel === 'performance')) {
        this.setMobileWorkspace('sampler');
        this.statusMsg = say;
        return true;
      }
      if (this.activePanel !== 'performance') this.setPanel('performance', { byHand: true });
      if (this.root.querySelector('[data-act$="-mixer-tab"][data-tab="samples"]')) { this._setMixerColumnTab('samples'); return true; }
      this._attachSampler();
      const pads = this.root.querySelector('[data-el="performance"] [data-el="sampler-panel"]');
      if (pads && typeof pads.scrollIntoView === 'function') pads.scrollIntoView({ block: 'nearest' });
      this.statusMsg = say;
      return true;
    },

    // ---- collapses --------------------------------------------------------------------

    cycleBeatTools() {
      this.beatToolsMode = nextInCycle(BEAT_MODES, this.beatToolsMode || 'expanded');
      this.beatToolsModeByLayout[this._beatToolsKey || 'standard'] = this.beatToolsMode;
      storage.set('vantz.beatToolsModeByLayout', JSON.stringify(this.beatToolsModeByLayout));
      this._applyPanelClasses();
      this.statusMsg = 'Beat Matching Tools ' + this.beatToolsMode;
    },
    cycleUpNext() {
      this.upNextMode = nextInCycle(UP_NEXT_MODES, this.upNextMode || 'compact');
      this._upNextChosen = true;
      storage.set('vantz.upNextMode', this.upNextMode);
      this._applyPanelClasses();
      this.statusMsg = 'Up Next ' + this.upNextMode;
    },
    toggleFindMusic() {
      this.findMusicCollapsed = !this.findMusicCollapsed;
      this._findMusicUserSet = true;
      this._applyPanelClasses();
      if (typeof this.persistUiSettingsNow === 'function') this.persistUiSettingsNow();
    },
    toggleTabletBank() {
      this.tabletDeckBank = this.tabletDeckBank ? 0 : 1;
      storage.set('vantz.tabletDeckBank', String(this.tabletDeckBank));
      this._applyPanelClasses();
      this._applyMixerMode();
      this.statusMsg = this.tabletDeckBank ? 'Decks 3–4' : 'Decks 1–2';
    },

    _topMoreMenu() { return this.root && this.root.querySelector('[data-el="top-more-menu"]'); },
    _closeTopMore() {
      const menu = this._topMoreMenu();
      if (!menu || menu.hidden) return;
      menu.hidden = true;
      const btn = this.root.querySelector('[data-el="top-more-btn"]');
      if (btn) btn.setAttribute('aria-expanded', 'false');
    },
    _toggleTopMore() {
      const menu = this._topMoreMenu();
      if (!menu) return;
      if (!menu.hidden) { this._closeTopMore(); return; }
      menu.hidden = false;
      // A drop-down on wide windows, a panel on narrow ones.
      menu.classList.toggle('is-panel', !!(this.layout && this.layout.narrow));
      const btn = this.root.querySelector('[data-el="top-more-btn"]');
      if (btn) btn.setAttribute('aria-expanded', 'true');
    },

    // Resizes and turns, after a quiet moment; a resize that changes the
    // shell (or the mobile shell's orientation) remounts as a shell switch.
    _bindLayoutListeners() {
      if (this._layoutBound || typeof root.addEventListener !== 'function') return;
      this._layoutBound = true;
      let timer = null;
      const later = (ms) => { clearTimeout(timer); timer = setTimeout(() => this._onViewportChange(), ms); };
      root.addEventListener('resize', () => later(120));
      root.addEventListener('orientationchange', () => later(180));
      root.document.addEventListener('keydown', (e) => { if (e.key === 'Escape') this._closeTopMore(); });
      root.document.addEventListener('pointerdown', (e) => {
        const drop = this.root && this.root.querySelector('[data-el="finder-drop"]');
        if (drop && !drop.hidden && !(e.target.closest && e.target.closest('.find-music-search'))) drop.hidden = true;
        const menu = this._topMoreMenu();
        if (!menu || menu.hidden) return;
        const box = this.root.querySelector('[data-el="top-more"]');
        if (box && !box.contains(e.target)) this._closeTopMore();
      }, true);
    },
    _onViewportChange() {
      const before = this.shell;
      const orient = this.layout ? this.layout.landscape : null;
      const sel = root.VantzShellSelection;
      let next = before;
      if (sel && typeof sel.resolveShell === 'function') { try { next = sel.resolveShell().shell; } catch (_) { next = before; } }
      const c = classifyViewport(root.innerWidth, root.innerHeight);
      if (next !== before || (before === 'mobile' && orient !== null && orient !== c.landscape)) {
        this.mount(this.visible.length === 4 ? 4 : 2, { skipRestore: true, shellSwitch: true });
        return;
      }
      this._updateViewport();
      this._applyMixerMode();
    },

    _onLayoutAction(act, deckId, el) {
      switch (act) {
        case 'set-panel': this.setPanel(el.getAttribute('data-panel'), { byHand: true, fromEl: el }); return true;
        case 'panel-close': this.closeOverlay(); return true;
        case 'mobile-ws': this.setMobileWorkspace(el.getAttribute('data-ws')); return true;
        case 'mixer-mode': this.setMixerMode(el.getAttribute('data-mode')); return true;
        case 'mixer-expand': this.toggleMixerExpanded(); return true;
        case 'mixer-reset-pos': this.resetMixerPosition(); return true;
        case 'mixer-drag': return true;
        case 'tablet-bank': this.toggleTabletBank(); return true;
        case 'beat-tools-mode': this.cycleBeatTools(); return true;
        case 'up-next-mode': this.cycleUpNext(); return true;
        case 'up-next-full': this.setPanel('library', { byHand: true }); if (typeof this.setLibraryView === 'function') this.setLibraryView('quickload'); return true;
        case 'find-music-collapse': this.toggleFindMusic(); return true;
        case 'top-more-toggle': this._toggleTopMore(); return true;
        default: return false;
      }
    },
  };

  function install(Controller) {
    if (!Controller || Controller.prototype._layoutInstalled) return;
    for (const [name, fn] of Object.entries(methods)) Controller.prototype[name] = fn;
    Controller.prototype._layoutInstalled = true;
  }

  root.VantzStudioLayout = Object.freeze({
    WORKSPACES, MOBILE_WORKSPACES, SLOTS_KEY, FLOAT_KEY, classifyViewport, mixerSlotKey, beatToolsKey, defaultBeatToolsMode,
    floatingWidth, clampPosition, defaultPosition, normaliseWorkspace, normaliseMobileWorkspace, adaptWorkspace, modeTag, install,
  });
})(typeof window !== 'undefined' ? window : globalThis);
