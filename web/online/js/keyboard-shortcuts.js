// The computer keyboard as a controller, the card that lists its keys, and
// the hover tips every control carries. Keys typed into a field, and keys
// with Ctrl, Meta or Alt, are never taken.
(function (root) {
  'use strict';

  const ROWS = [
    ['Space', 'Play / pause Deck 1'], ['Shift + Space', 'Play / pause Deck 2'], ['1 · 2 · 3 · 4', 'Play / pause a deck'],
    ['Q · W · E · R', 'Cue Decks 1–4'], ['Shift + Q · W · E · R', 'Back to the start, Decks 1–4'], ['[  ]', 'Deck 1 pitch − / +'],
    [';  \'', 'Deck 2 pitch − / +'], [',  .', 'Crossfader ← / →'], ['/', 'Crossfader center'], ['−  =', 'Master volume − / +'],
    ['T (hold)', 'Talkback — speak; music ducks'], ['A · S', 'Toggle Auto Fader Deck 1 / 2'], ['B · N', 'Re-analyze BPM Deck 1 / 2'],
    ['?', 'Show / hide this help'], ['Esc', 'Close this help'],
  ];
  const NOTE = 'Shortcuts are ignored while typing in a text field. Jog/scratch, MIDI, and on-screen controls keep working alongside these keys.';
  const CUE_KEYS = { q: 'deck1', w: 'deck2', e: 'deck3', r: 'deck4' };
  const TIP = { right: 14, below: 18, margin: 10, hideMs: 60, focusInset: 40 };
  const esc = VantzHtml.escape;
  const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

  function typingTarget(t) {
    if (!t) return false;
    if (t.isContentEditable) return true;
    const tag = String(t.tagName || '').toUpperCase();
    return tag === 'INPUT' || tag === 'SELECT' || tag === 'TEXTAREA';
  }

  // Where Escape belongs to the field: one that takes typed text. A switch,
  // a slider or a select leaves it to the studio (closing Settings).
  const NOT_TEXT = new Set(['checkbox', 'radio', 'range', 'button', 'submit', 'reset', 'color', 'file', 'image']);
  function textField(t) {
    if (!t) return false;
    if (t.isContentEditable) return true;
    const tag = String(t.tagName || '').toUpperCase();
    return tag === 'TEXTAREA' || (tag === 'INPUT' && !NOT_TEXT.has(String(t.type || 'text').toLowerCase()));
  }

  // What a key-down means, as a plain record: {do, deck, ...} or null. The
  // studio's facts: four (decks shown), library (the library workspace is on).
  function keyAction(e, facts) {
    if (!e || e.ctrlKey || e.metaKey || e.altKey) return null;
    const key = String(e.key || '');
    if (key === 'Escape') return textField(e.target) ? null : { do: 'escape' };
    if (typingTarget(e.target)) return null;
    const f = facts || {};
    const lower = key.toLowerCase();
    const deckOk = (id) => (id === 'deck3' || id === 'deck4' ? !!f.four : true);
    if (lower === 't') return null; // talkback: the mixer's own hold-to-talk keys
    if (key === '?' || (key === '/' && e.shiftKey)) return { do: 'help' };
    if (f.library && (key === 'Enter' || (lower === 'r' && !e.shiftKey))) return { do: 'reconnect-focused' };
    if (key === ' ' || e.code === 'Space') return { do: 'play', deck: e.shiftKey ? 'deck2' : 'deck1', prevent: true };
    if (CUE_KEYS[lower]) {
      const deck = CUE_KEYS[lower];
      if (!deckOk(deck)) return null;
      return { do: e.shiftKey ? 'start' : 'cue', deck };
    }
    if (/^[1-4]$/.test(key)) {
      const deck = 'deck' + key;
      return deckOk(deck) ? { do: 'number', deck } : null;
    }
    switch (key) {
      case '[': return { do: 'pitch', deck: 'deck1', by: -0.5 };
      case ']': return { do: 'pitch', deck: 'deck1', by: 0.5 };
      case ';': return { do: 'pitch', deck: 'deck2', by: -0.5 };
      case '\'': return { do: 'pitch', deck: 'deck2', by: 0.5 };
      case ',': return { do: 'xf', by: -0.05 };
      case '.': return { do: 'xf', by: 0.05 };
      case '/': return { do: 'xf-centre' };
      case '-': case '_': return { do: 'master', by: -0.05 };
      case '=': case '+': return { do: 'master', by: 0.05 };
      default: break;
    }
    if (lower === 'a') return { do: 'auto-fader', deck: 'deck1' };
    if (lower === 's') return { do: 'auto-fader', deck: 'deck2' };
    if (lower === 'b') return { do: 'bpm', deck: 'deck1' };
    if (lower === 'n') return { do: 'bpm', deck: 'deck2' };
    return null;
  }

  // A tip beside the pointer, flipped when it would leave the window.
  function tipPlacement(x, y, w, h, vw, vh) {
    let left = x + TIP.right;
    let top = y + TIP.below;
    if (left + w > vw - TIP.margin) left = x - TIP.right - w;
    if (top + h > vh - TIP.margin) top = y - TIP.below - h;
    return { left: clamp(left, TIP.margin, Math.max(TIP.margin, vw - w - TIP.margin)), top: clamp(top, TIP.margin, Math.max(TIP.margin, vh - h - TIP.margin)) };
  }

  const LABELS = { deck1: 'DECK 1', deck2: 'DECK 2', deck3: 'DECK 3', deck4: 'DECK 4' };

  const methods = {
    _bindShortcuts() {
      if (this._shortcutsBound || typeof root.addEventListener !== 'function') return;
      this._shortcutsBound = true;
      root.addEventListener('keydown', (e) => this._onShortcutKey(e));
      this._bindTips();
    },

    _onShortcutKey(e) {
      // A key on a library row itself: reconnect it, or load it onto the target.
      const row = e.target && e.target.closest ? e.target.closest('[data-track], tr[data-id]') : null;
      if (row && e.target === row && (e.key === 'Enter' || e.key === 'r' || e.key === 'R') && !e.ctrlKey && !e.metaKey && !e.altKey) {
        const id = row.getAttribute('data-track') || row.getAttribute('data-id');
        if (this._keyRowAction(id, e.key === 'Enter')) { e.preventDefault(); return; }
      }
      const a = keyAction(e, { four: this.visible.length === 4, library: this.navWorkspace === 'library' || this.activePanel === 'library' });
      if (!a) return;
      if (a.prevent) e.preventDefault();
      if (this._runShortcut(a)) this.engine.emit();
    },

    _keyRowAction(id, enter) {
      const t = this._libTrack ? this._libTrack(id) : null;
      if (!t) return false;
      if ((t.availability === 'needs-reconnect' || t.userDisconnected) && typeof this.reconnectSingleTrack === 'function') {
        this.reconnectSingleTrack(id);
        return true;
      }
      if (enter && root.VantzLibraryPanel && root.VantzLibraryPanel.isLoadable(t)) { this.loadTrackToDeck(t, this.activeLoadDeck); return true; }
      return false;
    },

    // The single selected song, or the library or Quick Load row in focus.
    _keyboardSong() {
      const active = root.document && root.document.activeElement;
      const row = active && active.closest ? active.closest('[data-track], [data-ql-id], tr[data-id]') : null;
      const id = row ? row.getAttribute('data-track') || row.getAttribute('data-ql-id') || row.getAttribute('data-id') : this.selection && this.selection.size === 1 ? Array.from(this.selection)[0] : null;
      return id && this._libTrack ? this._libTrack(id) : null;
    },

    _runShortcut(a) {
      const engine = this.engine;
      const DC = root.VantzDeckControls;
      const d = a.deck ? engine.deck(a.deck) : null;
      const label = a.deck ? LABELS[a.deck] : '';
      switch (a.do) {
        case 'help': this.toggleShortcuts(); return true;
        case 'escape':
          if (this._guideOpen && typeof this.closeGuide === 'function') { this.closeGuide(); return true; }
          if (this._shortcutsOpen()) { this.toggleShortcuts(false); return true; }
          if (typeof this.closeOverlay === 'function') return this.closeOverlay();
          return false;
        case 'reconnect-focused': {
          const t = this._keyboardSong();
          if (t && (t.availability === 'needs-reconnect' || t.userDisconnected) && typeof this.reconnectSingleTrack === 'function') { this.reconnectSingleTrack(t.id); return true; }
          return false;
        }
        case 'play': if (d && d.loaded) DC.run(this, 'toggle-play', a.deck, null, null); return true;
        case 'cue': if (d && d.loaded) DC.run(this, 'cue', a.deck, null, null); return true;
        case 'start': if (d && d.loaded) DC.run(this, 'restart', a.deck, null, null); return true;
        case 'number': {
          const t = this._keyboardSong();
          if (t && root.VantzLibraryPanel && root.VantzLibraryPanel.isLoadable(t) && !(t.availability === 'needs-reconnect' || t.userDisconnected)) {
            this.activeLoadDeck = a.deck;
            const name = t.name || t.title || 'track';
            Promise.resolve(this.loadTrackToDeck(t, a.deck)).then((ok) => { if (ok) this._say('Loaded ' + name + ' → ' + label); });
            return true;
          }
          if (d && d.loaded) DC.run(this, 'toggle-play', a.deck, null, null);
          return true;
        }
        case 'pitch': if (d) { d.setPitch((Number(d.pitchPercent) || 0) + a.by); this.statusMsg = label + ': pitch ' + d.pitchPercent.toFixed(1) + '%'; } return true;
        case 'xf': engine.setCrossfader(clamp((Number(engine.crossfader) || 0.5) + a.by, 0, 1)); return true;
        case 'xf-centre': engine.setCrossfader(0.5); this.statusMsg = 'Crossfader center'; return true;
        case 'master': {
          const L = root.VantzMasterLevel;
          const now = L ? L.restoreGain(engine.masterVolume) : Number(engine.masterVolume) || 1;
          const next = clamp(now + a.by, 0, L ? L.MAX_GAIN : 1.5);
          engine.setMasterVolume(next);
          this.statusMsg = 'Master ' + (L ? L.formatDb(next) : next.toFixed(2));
          return true;
        }
        case 'auto-fader':
          if (!d) return false;
          d.setAutoFader(!d.autoFaderEnabled);
          this.statusMsg = 'Deck ' + a.deck.slice(4) + ' Auto Fader ' + (d.autoFaderEnabled ? 'on' : 'off');
          if (typeof this.scheduleSave === 'function') this.scheduleSave();
          return true;
        case 'bpm':
          if (!d || !d.loaded) return false;
          DC.run(this, 'bpm-analyze', a.deck, null, null);
          this.statusMsg = 'Re-analyzing Deck ' + a.deck.slice(4) + ' BPM…';
          return true;
        default: return false;
      }
    },

    // ---- the shortcuts card --------------------------------------------------------

    _shortcutsOpen() {
      const card = root.document && root.document.querySelector('[data-el="shortcuts-card"]');
      return !!(card && !card.hidden);
    },
    toggleShortcuts(force) {
      const doc = root.document;
      let card = doc.querySelector('[data-el="shortcuts-card"]');
      if (!card) {
        card = doc.createElement('div');
        card.className = 'shortcuts-card';
        card.setAttribute('data-el', 'shortcuts-card');
        card.setAttribute('role', 'dialog');
        card.setAttribute('aria-label', 'Keyboard shortcuts');
        card.hidden = true;
        const rows = ROWS.map(([k, d]) => `<tr><th><kbd>${esc(k)}</kbd></th><td>${esc(d)}</td></tr>`).join('');
        card.innerHTML = `<div class="shortcuts-box"><header><h2>Keyboard shortcuts</h2><button type="button" data-act="shortcuts-close" aria-label="Close">✕</button></header>`
          + `<table>${rows}</table><p class="shortcuts-note">${esc(NOTE)}</p></div>`;
        card.addEventListener('click', (e) => {
          if (e.target === card || (e.target.closest && e.target.closest('[data-act="shortcuts-close"]'))) this.toggleShortcuts(false);
        });
        doc.body.appendChild(card);
      }
      const open = force === undefined ? card.hidden : !!force;
      card.hidden = !open;
      this.statusMsg = open ? 'Keyboard shortcuts' : this.statusMsg;
      return open;
    },

    // ---- control tips ------------------------------------------------------------------

    setTipsHidden(hidden) {
      this.tipsHidden = !!hidden;
      try { root.localStorage.setItem('vantz.tipsHidden', this.tipsHidden ? '1' : '0'); } catch (_) { /* the switch lasts for the page */ }
      if (this.tipsHidden) this._hideTip();
      for (const b of this.root.querySelectorAll('[data-el="tips-toggle"]')) b.textContent = this.tipsHidden ? 'Tips Off' : 'Tips On';
      this.statusMsg = this.tipsHidden ? 'Control tooltips hidden' : 'Control tooltips shown';
      if (typeof this.persistUiSettingsNow === 'function') this.persistUiSettingsNow();
    },

    _tipEl() {
      const doc = root.document;
      let tip = doc.querySelector('[data-el="control-tip"]');
      if (!tip) {
        tip = doc.createElement('div');
        tip.className = 'control-tip';
        tip.setAttribute('data-el', 'control-tip');
        tip.setAttribute('role', 'tooltip');
        tip.hidden = true;
        doc.body.appendChild(tip);
      }
      return tip;
    },
    _tipTextOf(el) { return (el.getAttribute('data-tip') || el.__vantzTitle || el.getAttribute('title') || '').trim(); },
    _showTip(el, at) {
      if (this.tipsHidden || this.scratch || !el || (el.closest && el.closest('input[type="file"]'))) return;
      const text = this._tipTextOf(el);
      if (!text) return;
      clearTimeout(this._tipTimer);
      if (this._tipFor && this._tipFor !== el) this._restoreTitle(this._tipFor);
      if (el.hasAttribute('title')) { el.__vantzTitle = el.getAttribute('title'); el.removeAttribute('title'); }
      this._tipFor = el;
      const tip = this._tipEl();
      if (tip.textContent !== text) tip.textContent = text;
      tip.hidden = false;
      this._placeTip(at);
    },
    _placeTip(at) {
      const tip = this._tipEl();
      const el = this._tipFor;
      if (!el || tip.hidden) return;
      let x; let y;
      if (at) { x = at.x; y = at.y; } else {
        const box = el.getBoundingClientRect();
        x = box.left + Math.min(TIP.focusInset, box.width / 2) - TIP.right;
        y = box.bottom - TIP.below + 4;
      }
      const p = tipPlacement(x, y, tip.offsetWidth || 160, tip.offsetHeight || 28, root.innerWidth, root.innerHeight);
      tip.style.left = p.left + 'px';
      tip.style.top = p.top + 'px';
    },
    _restoreTitle(el) { if (el && el.__vantzTitle !== undefined) { el.setAttribute('title', el.__vantzTitle); delete el.__vantzTitle; } },
    _hideTip() {
      clearTimeout(this._tipTimer);
      const tip = root.document && root.document.querySelector('[data-el="control-tip"]');
      if (tip) tip.hidden = true;
      this._restoreTitle(this._tipFor);
      this._tipFor = null;
    },
    _bindTips() {
      const doc = root.document;
      if (!doc) return;
      const tipped = (t) => (t && t.closest ? t.closest('[data-tip], [title]') : null);
      doc.addEventListener('pointerover', (e) => {
        const el = tipped(e.target);
        if (el && el !== this._tipFor) this._showTip(el, { x: e.clientX, y: e.clientY });
      });
      doc.addEventListener('pointermove', (e) => { if (this._tipFor) this._placeTip({ x: e.clientX, y: e.clientY }); }, { passive: true });
      doc.addEventListener('pointerout', (e) => {
        const el = this._tipFor;
        if (!el) return;
        const into = e.relatedTarget;
        if (into && el.contains(into)) return;
        clearTimeout(this._tipTimer);
        this._tipTimer = setTimeout(() => this._hideTip(), TIP.hideMs);
      });
      doc.addEventListener('pointerdown', () => this._hideTip(), true);
      doc.addEventListener('focusin', (e) => { const el = tipped(e.target); if (el && e.target.matches && e.target.matches(':focus-visible')) this._showTip(el, null); });
      doc.addEventListener('focusout', () => this._hideTip());
    },

    _onShortcutAction(act) {
      switch (act) {
        case 'shortcuts': this.toggleShortcuts(); return true;
        case 'shortcuts-close': this.toggleShortcuts(false); return true;
        case 'toggle-tips': this.setTipsHidden(!this.tipsHidden); return true;
        default: return false;
      }
    },
  };

  function install(Controller) {
    if (!Controller || Controller.prototype._shortcutsInstalled) return;
    for (const [name, fn] of Object.entries(methods)) Controller.prototype[name] = fn;
    Controller.prototype._shortcutsInstalled = true;
  }

  root.VantzKeyboardShortcuts = Object.freeze({ ROWS, NOTE, keyAction, tipPlacement, typingTarget, install });
})(typeof window !== 'undefined' ? window : globalThis);
