// Which screen the studio draws at each mount, and what the skin screens add
// to the shared deck and mixer rendering: the docked mixer's arrangement, the
// mixer column's tabs and EQ knobs, the neon pads and Beat Match Assist, the
// clocks, play glyphs and stems badges of the skin decks, the master BPM.
(function (root) {
  'use strict';

  const Registry = () => root.VantzSkinRegistry;
  const Library = () => root.VantzConsoleLibrary;
  const View = () => root.VantzDeckView;
  const SCREENS = () => ({ console: root.VantzConsoleScreen, neon: root.VantzNeonScreen, desktop: root.VantzDefaultScreen, mobile: root.VantzMobileScreen });
  const finite = (v) => typeof v === 'number' && Number.isFinite(v);
  const setText = (el, t) => View().setText(el, t);
  const setControl = (el, v) => View().setControl(el, v);
  const toggle = (el, c, on) => View().toggle(el, c, on);
  const show = (el, on) => { if (el && el.hidden === !!on) el.hidden = !on; };

  // The mobile presentation first, whatever the skin; then the skin's family.
  function chooseScreen(shell, skinId) {
    if (shell === 'mobile') return 'mobile';
    const family = Registry() ? Registry().screenFamily(skinId) : 'console';
    return family === 'console' ? 'console' : family === 'neon' ? 'neon' : 'desktop';
  }

  // "00:00.0" of a time in seconds (never negative).
  function tenths(sec) {
    const t = Math.max(0, Math.floor((finite(sec) ? sec : 0) * 10));
    const m = Math.floor(t / 600);
    const s = Math.floor(t / 10) % 60;
    return String(m).padStart(2, '0') + ':' + String(s).padStart(2, '0') + '.' + (t % 10);
  }
  function clockTexts(s) {
    const pos = finite(s.positionSec) ? s.positionSec : 0;
    const dur = finite(s.durationSec) ? s.durationSec : 0;
    return { elapsed: tenths(pos), remaining: '-' + tenths(Math.max(0, dur - pos)) };
  }
  function stemsBadge(s) {
    if (!s || !s.loaded) return 'STEMS';
    if (s.stemsPreparing) return 'STEMS …';
    if (s.stemsReady && s.stemMode && s.stemMode !== 'off') return 'STEMS ON';
    return s.stemsReady ? 'STEMS READY' : 'STEMS';
  }
  // Gain with two decimals, EQ and filter signed with two ("—" when not a number).
  function knobText(knob, v) {
    if (!finite(v)) return '—';
    if (knob === 'trim') return v.toFixed(2);
    const r = Math.round(v * 100) / 100;
    return (r > 0 ? '+' : '') + (r === 0 ? 0 : r).toFixed(2);
  }
  const knobValue = (s, knob) => (knob === 'trim' ? s.gain : knob === 'filter' ? s.filter : s.eq && s.eq[knob]);
  const CHANNEL_CONTROL = { trim: 'gain', high: 'eq-high', mid: 'eq-mid', low: 'eq-low', filter: 'filter' };

  function markup(studio) {
    const skinId = Registry() ? Registry().current() : 'vantz-library-console';
    const screen = chooseScreen(studio.shell, skinId);
    studio.screen = screen;
    studio.skinId = skinId;
    return SCREENS()[screen].markup(studio, { skinId, effects: studio._deckEffects() });
  }

  const methods = {
    isSkinScreen() { return this.screen === 'console' || this.screen === 'neon'; },

    // After the markup of a mount: the docked mixer's arrangement, the
    // elements the frame loop writes, the first pads and tabs.
    _afterScreenMount() {
      const r = this.root;
      const q = (sel) => r.querySelector(sel);
      this._mixerTab = 'mixer';
      if (this.isSkinScreen()) this._arrangeDockedMixer();
      const decks = {};
      for (const id of this.visible) {
        const el = q(`[data-el="deck"][data-deck="${id}"]`);
        if (!el) continue;
        decks[id] = { elapsed: el.querySelector('[data-el="skin-elapsed"]'), remaining: el.querySelector('[data-el="skin-remaining"]'),
          play: el.querySelector('[data-el="skin-play"]'), stems: el.querySelector('[data-el="skin-stems-badge"]'),
          stemsBox: el.querySelector('[data-el="skin-stems-box"]') };
      }
      const knobs = [];
      for (const input of r.querySelectorAll('[data-act="skin-eq"]')) {
        knobs.push({ input, deck: input.getAttribute('data-deck'), knob: input.getAttribute('data-knob'),
          out: input.parentNode.querySelector('output') });
      }
      this._screenEls = {
        masterBpm: Array.from(r.querySelectorAll('[data-el="master-bpm"]')), decks, knobs,
        meters: Array.from(r.querySelectorAll('[data-el="skin-meter"]')),
        assist: { a: q('[data-el="nn-assist-a"]'), b: q('[data-el="nn-assist-b"]'), diff: q('[data-el="nn-assist-diff"]') },
        padGrid: q('[data-el="nn-pad-grid"]'),
      };
      // Until the first message the status line names the screen's skin.
      const idle = { console: () => root.VantzScreenParts.skinShortName(this.skinId), neon: () => 'Neon Nights · Beta', mobile: () => 'Ready' }[this.screen];
      this._screenIdle = idle ? idle() : null;
      this._statusAtMount = this.statusMsg;
      if (this.screen === 'neon') this._fillNeonPads();
    },

    // The internal mixer in the skin's centre column: the visible strips in
    // one row with the master between them (after channel 1 of two, after
    // channel 2 of four), the crossfader under it (the neon keeps its own).
    _arrangeDockedMixer() {
      const r = this.root;
      const slot = r.querySelector('[data-el="mixer-slot"]');
      const mixer = r.querySelector('[data-el="mixer"]');
      if (!slot || !mixer) return;
      slot.appendChild(mixer);
      const row = mixer.querySelector('.mixer-channels');
      const master = mixer.querySelector('[data-el="master-section"]');
      const strips = this.visible.map((id) => row && row.querySelector(`[data-el="channel"][data-deck="${id}"]`)).filter(Boolean);
      const after = strips[this.visible.length === 4 ? 1 : 0];
      if (row && master && after) { row.insertBefore(master, after.nextSibling); master.classList.add('is-centred'); }
      const xf = mixer.querySelector('[data-el="xf-section"]');
      const host = r.querySelector('[data-el="xf-host"]');
      if (xf && host) host.appendChild(xf);
      else if (xf && this.screen === 'neon') xf.hidden = true;
    },

    // The mixer column's tabs, console and neon alike.
    _setMixerColumnTab(tab) {
      const r = this.root;
      const q = (sel) => r.querySelector(sel);
      const t = ['mixer', 'effects', 'samples'].includes(tab) ? tab : 'mixer';
      this._mixerTab = t;
      for (const b of r.querySelectorAll('[data-act$="-mixer-tab"]')) {
        const on = b.getAttribute('data-tab') === t;
        toggle(b, 'is-active', on);
        b.setAttribute('aria-pressed', String(on));
      }
      const mixer = t === 'mixer';
      show(q('[data-el="mixcol-eq"]'), mixer);
      show(q('[data-el="mixer-slot"]'), mixer);
      show(q('[data-el="xf-host"]'), mixer);
      show(q('[data-el="nn-xf"]'), mixer);
      show(q('[data-el="mixcol-samples"]'), t === 'samples');
      show(q('[data-el="mixcol-effects"]'), t === 'effects');
      // A neon pair of decks gives the column room while it shows a block.
      toggle(q('[data-el="app-shell"]'), 'is-mixcol-open', this.screen === 'neon' && this.visible.length === 2 && !mixer);
      if (t === 'effects') { this.renderEffectsList(); this.statusMsg = 'Effects — assign FX per deck'; }
      else if (t === 'samples') {
        this._attachSampler();
        const service = root.VantzSamplerService;
        if (service && typeof service.syncAllUi === 'function') { try { service.syncAllUi(); } catch (_) { /* pads redraw next time */ } }
        this.statusMsg = 'Sampler — assign local samples, then trigger pads';
      } else {
        if (typeof this.setPanel === 'function') this.setPanel('performance', { silent: true, force: true });
        this.statusMsg = 'Mixer';
      }
    },

    // The neon pads: sampler pads, the load target's hot cues, or a mode to come.
    _setNeonPadMode(mode) {
      const modes = root.VantzNeonScreen.PAD_MODES;
      const row = modes.find(([m]) => m === mode);
      if (!row) return;
      this._neonPadMode = mode;
      for (const b of this.root.querySelectorAll('[data-act="nn-pad-mode"]')) {
        const on = b.getAttribute('data-mode') === mode;
        toggle(b, 'is-active', on);
        b.setAttribute('aria-pressed', String(on));
      }
      this._fillNeonPads();
      if (mode === 'sampler') this.statusMsg = 'Performance pads · Sampler';
      else if (mode === 'hotcues') this.statusMsg = 'Performance pads · Hot Cues';
      else this.statusMsg = row[1] + ' — coming soon';
    },
    _fillNeonPads() {
      const grid = this.root && this.root.querySelector('[data-el="nn-pad-grid"]');
      if (!grid) return;
      const mode = this._neonPadMode || 'sampler';
      const deck = this.activeLoadDeck;
      const soon = (n, what) => `<button type="button" class="nn-pad is-soon" data-el="pad-soon" disabled title="${what} — coming soon">${n}</button>`;
      if (mode === 'sampler') {
        grid.innerHTML = '<div class="sampler-panel nn-sampler" data-el="sampler-root"><div class="sampler-pads" data-el="sampler-pads"></div></div>';
        const service = root.VantzSamplerService;
        if (service && typeof service.syncPadButtons === 'function') { try { service.syncPadButtons(grid.firstChild); } catch (_) { /* sampler not ready */ } }
      } else if (mode === 'hotcues') {
        grid.innerHTML = [1, 2, 3, 4, 5, 6, 7, 8].map((n) => (n <= 4
          ? `<button type="button" class="nn-pad" data-act="hot-cue" data-deck="${deck}" data-pad="${n}" data-el="nn-hotcue">${n}</button>`
          : soon(n, 'Hot Cue'))).join('');
      } else {
        grid.innerHTML = [1, 2, 3, 4, 5, 6, 7, 8].map((n) => soon(n, root.VantzNeonScreen.PAD_MODES.find(([m]) => m === mode)[1])).join('');
      }
      grid.setAttribute('data-mode', mode);
      grid.setAttribute('data-deck', deck);
    },

    // Each frame: what only the skin screens show.
    _renderScreen(snap) {
      const els = this._screenEls;
      if (!els || !snap) return;
      const decks = snap.decks || {};
      if (els.masterBpm.length) {
        const text = Library().masterBpmText(decks, this.visible);
        for (const el of els.masterBpm) setText(el, text);
      }
      for (const id of this.visible) {
        const e = els.decks[id];
        const s = decks[id];
        if (!e || !s) continue;
        if (e.elapsed) {
          const c = clockTexts(s);
          setText(e.elapsed, c.elapsed);
          setText(e.remaining, c.remaining);
        }
        if (e.play) { setText(e.play, s.playing ? '❚❚' : '▶'); toggle(e.play, 'is-on', !!s.playing); }
        if (e.stems) { setText(e.stems, stemsBadge(s)); toggle(e.stems, 'is-on', !!(s.stemsReady && s.stemMode && s.stemMode !== 'off')); }
        // The stems panel opens with the deck's STEMS button.
        if (e.stemsBox) show(e.stemsBox, !!(this._toolUi && this._toolUi(id).open === 'stems'));
      }
      for (const k of els.knobs) {
        const s = decks[k.deck];
        if (!s) continue;
        const v = knobValue(s, k.knob);
        if (finite(v)) setControl(k.input, v);
        if (k.out) setText(k.out, knobText(k.knob, finite(v) ? v : NaN));
      }
      if (els.meters.length) {
        const levels = this._meterLevels || {};
        for (const m of els.meters) {
          const fill = m.firstChild;
          // A is the left side (decks 1 and 3), B the right (decks 2 and 4);
          // the neon's pair meters the master.
          const a = m.getAttribute('data-deck') === 'deck1';
          // Levels of decks the layout hides are no longer painted, so stale.
          const deck = (id) => (this.visible.includes(id) ? levels[id] || 0 : 0);
          const level = this.screen === 'neon' ? levels[a ? 'masterL' : 'masterR']
            : Math.max(deck(a ? 'deck1' : 'deck2'), deck(a ? 'deck3' : 'deck4'));
          const h = root.VantzMixerPanel.meterHeight(level || 0);
          if (fill && fill.style && fill.style.height !== h) fill.style.height = h;
        }
      }
      if (els.assist.diff) {
        const eff = (s) => (s && s.loaded ? View().effectiveBpm(s) : null);
        const a = Library().beatAssistText(eff(decks.deck1), eff(decks.deck2));
        setText(els.assist.a, a.a);
        setText(els.assist.b, a.b);
        setText(els.assist.diff, a.diff);
      }
      if (els.padGrid && this._neonPadMode === 'hotcues') {
        const s = decks[els.padGrid.getAttribute('data-deck')];
        const cues = (s && s.hotCues) || [];
        for (const pad of els.padGrid.querySelectorAll('[data-el="nn-hotcue"]')) toggle(pad, 'is-set', finite(cues[Number(pad.getAttribute('data-pad')) - 1]));
      }
    },

    _onScreenAction(act, deckId, el, e) {
      switch (act) {
        case 'lc-mixer-tab': case 'nn-mixer-tab': this._setMixerColumnTab(el.getAttribute('data-tab')); return true;
        case 'nn-pad-mode': this._setNeonPadMode(el.getAttribute('data-mode')); return true;
        case 'nn-samples': {
          this._setNeonPadMode('sampler');
          const service = root.VantzSamplerService;
          if (service && typeof service.setAssignMode === 'function') service.setAssignMode(true);
          this.statusMsg = 'Sampler — Assign mode on; click a pad to load a local sample';
          return true;
        }
        case 'lc-export': return this._onConsoleExport();
        case 'finder-query': this._renderFinder(el.value); return true;
        case 'logout': this.signOut(); return true;
        default: return this._onDockedLibraryAction ? this._onDockedLibraryAction(act, el, e) : false;
      }
    },

    _onScreenControl(act, deckId, value, el) {
      if (act === 'skin-eq') {
        const d = deckId && this.engine.deck(deckId);
        const knob = el.getAttribute('data-knob');
        const v = Number(value);
        if (!d || !finite(v)) return true;
        if (knob === 'trim') d.setGain(v);
        else if (knob === 'filter') d.setFilter(v);
        else d.setEq(knob, v);
        const out = el.parentNode && el.parentNode.querySelector('output');
        setText(out, knobText(knob, v));
        // The channel strip's own control follows at once.
        setControl(this.root.querySelector(`[data-el="channel"][data-deck="${deckId}"] [data-el="${CHANNEL_CONTROL[knob]}"]`), v);
        this.engine.emit();
        return true;
      }
      if (act === 'finder-query') { this._renderFinder(value); return true; }
      if (act === 'nn-fx-mix') {
        const v = Math.min(1, Math.max(0, Number(value) || 0));
        for (const id of this.visible) {
          const d = this.engine.deck(id);
          if (d && d.effectId === 'echo') d.setEffect('echo', v);
        }
        this.engine.emit();
        return true;
      }
      return false;
    },
  };

  function install(Controller) {
    if (!Controller || Controller.prototype._screensInstalled) return;
    for (const [name, fn] of Object.entries(methods)) Controller.prototype[name] = fn;
    Controller.prototype._screensInstalled = true;
    if (Library()) Library().install(Controller);
  }

  root.VantzStudioScreens = Object.freeze({ chooseScreen, markup, tenths, clockTexts, knobText, stemsBadge, install });
})(typeof window !== 'undefined' ? window : globalThis);
