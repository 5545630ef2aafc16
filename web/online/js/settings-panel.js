// The Settings workspace: one scrolling form in groups (Appearance,
// Turntable & audio, the host program's groups, Mixing, Controllers and, in
// the classic skin, Account & privacy) with a strip of group links. Every
// change is written at once to the UI preferences and, where it has one, to
// its own key; every control shows the stored value when the panel is drawn.
(function (root) {
  'use strict';

  const Registry = () => root.VantzSkinRegistry;
  const esc = VantzHtml.escape;
  const storage = {
    get(k) { try { return root.localStorage.getItem(k); } catch (_) { return null; } },
    set(k, v) { try { root.localStorage.setItem(k, v); } catch (_) { /* storage off: the setting lasts for the page */ } },
  };

  const SWITCHES = [
    { act: 'set-auto-sync-play', key: 'vantz.autoSyncOnPlay', label: 'Auto Sync on Play (Smart Play)',
      note: 'Starting a deck while another one plays locks it to that deck\'s tempo and beats.', on: (v) => v !== '0' },
    { act: 'set-wave-beat-zoom', key: 'vantz.waveBeatZoom', label: 'Beat zoom waveform', note: 'Follow the playhead with every beat and bar marked.', on: (v) => v === '1' },
    { act: 'set-rhythm-debug', key: 'vantz.rhythmDebug', label: 'Rhythm analysis details', note: 'Show how each deck\'s meter and Beat 1 were found (diagnostics).', on: (v) => v === '1' },
  ];
  const DEFAULTS_NOTE = 'Defaults: Warm Tolve · 100% · 2 decks · Horizontal graph';
  const RIGHTS_MAIL = 'rights@vantztolve.com';

  function groupsOf(studio) {
    const classic = studio.mountedSkinId ? studio.mountedSkinId() === 'vantz-classic' : false;
    const extra = Array.isArray(studio._settingsExtraGroups) ? studio._settingsExtraGroups.filter((g) => g && g.id) : [];
    const list = [{ id: 'appearance', title: 'Appearance' }, { id: 'audio', title: 'Turntable & audio' }, { id: 'mixing', title: 'Mixing' }]
      .concat(extra.map((g) => ({ id: String(g.id), title: String(g.title || g.id), extra: true })))
      .concat([{ id: 'controllers', title: 'Controllers' }]);
    if (classic) list.push({ id: 'account', title: 'Account & privacy' });
    return list;
  }

  function displayCard(studio, classic) {
    const theme = (root.document && root.document.documentElement.getAttribute('data-theme')) || 'warmTolve';
    const themes = Registry().THEMES.map((t) => `<option value="${t.id}"${t.id === theme ? ' selected' : ''}>${esc(t.label)}</option>`).join('');
    const scale = Registry().normaliseScale(studio.uiScaleNow ? studio.uiScaleNow() : 1);
    const four = studio.visible.length === 4;
    const vertical = studio.waveOrientation === 'vertical';
    const s = Registry().UI_SCALE;
    return `<section class="settings-card settings-display" data-el="display-card"><h3>Display</h3>
  <label>Colour theme <select data-act="set-theme" data-el="set-theme">${themes}</select></label>
  ${classic ? `<label>Interface scale <input type="range" data-act="set-scale" data-el="set-scale" min="${s.min}" max="${s.max}" step="${s.step}" value="${scale}">
    <output data-el="set-scale-out">${Registry().scalePercent(scale)}</output></label>` : ''}
  <label>Decks <select data-act="set-decks" data-el="set-decks"><option value="2"${four ? '' : ' selected'}>2 decks</option><option value="4"${four ? ' selected' : ''}>4 decks</option></select></label>
  ${classic ? `<label>Music graph <select data-act="set-wave" data-el="set-wave"><option value="horizontal"${vertical ? '' : ' selected'}>Horizontal graph</option>
    <option value="vertical"${vertical ? ' selected' : ''}>Vertical graph</option></select></label>
  <button type="button" data-act="settings-reset">Reset to defaults</button><p class="settings-note">${DEFAULTS_NOTE}</p>` : ''}
</section>`;
  }

  function switchesHtml() {
    return SWITCHES.map((w) => `<label class="settings-switch"><input type="checkbox" data-act="${w.act}"${w.on(storage.get(w.key)) ? ' checked' : ''}>`
      + `<span><b>${esc(w.label)}</b><small>${esc(w.note)}</small></span></label>`).join('');
  }

  function accountCard() {
    return `<section class="settings-card settings-account"><h3>Account &amp; privacy</h3>
  <p>Account workspace sync keeps your library details, cloud file references, stems settings and deck and mixer state on every device you sign in on. Your audio is never copied to the server, and local music folders need this browser's permission on each device.</p>
  <p>Your music stays on this computer or in the storage you connect. Vantz Tolve provides DJ tools only and grants no rights to any music: you need permission for every performance, recording, broadcast, livestream, upload, remix or distribution.</p>
  <p class="settings-links"><a href="/copyright" target="_blank" rel="noopener">Music-use disclaimer</a> · <a href="/terms" target="_blank" rel="noopener">Terms of Service</a> · <a href="/privacy" target="_blank" rel="noopener">Privacy Policy</a> · <a href="mailto:${RIGHTS_MAIL}">${RIGHTS_MAIL}</a></p>
</section>`;
  }

  function panelHtml(studio) {
    const classic = studio.mountedSkinId && studio.mountedSkinId() === 'vantz-classic';
    const groups = groupsOf(studio);
    const links = groups.map((g) => `<button type="button" data-act="settings-jump" data-group="${esc(g.id)}">${esc(g.title)}</button>`).join('');
    const body = {
      appearance: () => `<div class="skin-cards" data-el="skin-cards"></div>${displayCard(studio, classic)}${root.VantzMobileScreen ? root.VantzMobileScreen.interfaceViewCard(studio) : ''}`,
      audio: () => (typeof studio._audioScratchSettingsHtml === 'function' ? studio._audioScratchSettingsHtml() : ''),
      mixing: () => `<section class="settings-card settings-mixing">${switchesHtml()}</section>`,
      controllers: () => `<section class="settings-card settings-controllers" data-el="controllers-settings"><button type="button" data-act="open-controllers">Open Controllers</button>`
        + ` <span class="studio-ctrl-status" data-el="controller-status">No Controller</span></section>`,
      account: accountCard,
    };
    const extraHtml = typeof studio._settingsExtraGroupsHtml === 'function' ? studio._settingsExtraGroupsHtml() || '' : '';
    const sections = groups.map((g) => {
      if (g.extra) return '';
      const inner = body[g.id] ? body[g.id]() : '';
      const after = g.id === 'mixing' ? extraHtml : '';
      return `<section class="settings-group" data-group="${g.id}" id="settings-${g.id}"><h2>${esc(g.title)}</h2>${inner}</section>${after}`;
    }).join('');
    return `<header class="studio-page-head"><h2>Settings</h2><button type="button" data-act="panel-close">Back</button></header>
<nav class="settings-nav" data-el="settings-nav">${links}</nav><div class="settings-form" data-el="settings-form">${sections}</div>`;
  }

  const methods = {
    uiScaleNow() {
      const doc = root.document && root.document.documentElement;
      const v = doc ? doc.style.getPropertyValue('--ui-scale') : '';
      return v ? v.trim() : '1';
    },

    renderSettingsPanel() {
      for (const host of this.root.querySelectorAll('[data-el="settings-panel"]')) {
        const active = root.document.activeElement;
        if (active && host.contains(active) && active !== host && /^(SELECT|INPUT)$/.test(active.tagName)) continue;
        host.innerHTML = panelHtml(this);
      }
      if (typeof this.renderSkinChooser === 'function') this.renderSkinChooser();
      if (typeof root.refreshControllersSettings === 'function') root.refreshControllersSettings();
      if (typeof this._writeControllerStatus === "function") this._writeControllerStatus(null);
    },

    // Every copy of a switch shows the stored value.
    _tickCopies(act, on) {
      for (const box of root.document.querySelectorAll(`input[type="checkbox"][data-act="${act}"]`)) if (box.checked !== on) box.checked = on;
    },

    setTheme(theme) {
      const t = Registry().normaliseTheme(theme);
      root.document.documentElement.setAttribute('data-theme', t);
      this._setStore({ theme: t });
      this.persistUiSettingsNow();
      this.scheduleSave();
      this.statusMsg = 'Theme: ' + (Registry().THEMES.find((x) => x.id === t) || {}).label;
      return t;
    },

    setUiScale(value) {
      const v = Registry().normaliseScale(value);
      root.document.documentElement.style.setProperty('--ui-scale', v);
      for (const out of this.root.querySelectorAll('[data-el="set-scale-out"]')) out.textContent = Registry().scalePercent(v);
      this.persistUiSettingsNow();
      this.scheduleSave();
      this.statusMsg = 'Interface scale ' + Registry().scalePercent(v);
      return v;
    },

    setWaveOrientation(orient, say) {
      this.waveOrientation = orient === 'vertical' ? 'vertical' : 'horizontal';
      this.persistUiSettingsNow();
      this.mount(this.visible.length === 4 ? 4 : 2, { skipRestore: true });
      if (say) this.statusMsg = this.waveOrientation === 'vertical' ? 'Vertical music graph' : 'Horizontal music graph';
    },

    // Interface view: the canonical address of the view, the shell resolved
    // and applied, and a remount as a shell switch.
    setShellPreference(pref) {
      const sel = root.VantzShellSelection;
      const p = sel ? sel.normalisePreference(pref) : null;
      if (!p || !sel) return false;
      sel.writeStoredPreference(p);
      const loc = root.location;
      const path = p === 'mobile' ? '/online/mobile/' : p === 'desktop' ? '/online/' : loc.pathname;
      try {
        const params = new URLSearchParams(loc.search);
        params.delete('view');
        params.delete('shell');
        const q = params.toString();
        root.history.replaceState(root.history.state, '', path + (q ? '?' + q : '') + (loc.hash || ''));
      } catch (_) { /* the address stays */ }
      const result = sel.resolveShell({ preference: p });
      sel.applyDocumentShell(result);
      sel.syncHistoryForShell(result);
      this.shell = result.shell;
      this.mount(this.visible.length >= 4 ? 4 : 2, { skipRestore: true, shellSwitch: true, skipShellResolve: true });
      if (typeof this._storeUiStateNow === 'function') this._storeUiStateNow();
      this.statusMsg = 'Interface view: ' + { auto: 'Automatic', mobile: 'Mobile', desktop: 'Desktop' }[p];
      return true;
    },

    _shellPreference() {
      const sel = root.VantzShellSelection;
      return sel ? sel.readStoredPreference() : 'auto';
    },

    resetSettingsToDefaults() {
      root.document.documentElement.setAttribute('data-theme', Registry().DEFAULT_THEME);
      root.document.documentElement.style.setProperty('--ui-scale', '1');
      this.waveOrientation = 'horizontal';
      if (this.mixer) {
        Object.assign(this.mixer, { docked: true, userDocked: true, collapsed: false, forcedDock: false, wasFloating: false });
        storage.set('vantz.mixerDocked', '1');
        storage.set('vantz.mixerCollapsed', '0');
      }
      this.statusMsg = 'Settings reset to defaults';
      this.persistUiSettingsNow();
      this.mount(2, { skipRestore: true });
      this.persistUiSettingsNow();
      this.statusMsg = 'Settings reset to defaults';
    },

    _onSettingsControl(act, deckId, value) {
      switch (act) {
        case 'set-theme': this.setTheme(value); return true;
        case 'set-scale': this.setUiScale(value); return true;
        case 'set-decks':
          this.mount(String(value) === '4' ? 4 : 2, { skipRestore: true });
          this.persistUiSettingsNow();
          this.scheduleSave();
          this.statusMsg = String(value) === '4' ? 'Four decks' : 'Two decks';
          return true;
        case 'set-wave': this.setWaveOrientation(value, false); return true;
        default: return false;
      }
    },

    _onSettingsAction(act, deckId, el) {
      switch (act) {
        case 'settings-jump': {
          const group = this.root.querySelector(`.settings-group[data-group="${el.getAttribute('data-group')}"]`)
            || this.root.querySelector(`[data-settings-group="${el.getAttribute('data-group')}"]`);
          if (group && typeof group.scrollIntoView === 'function') group.scrollIntoView({ behavior: 'smooth', block: 'start' });
          return true;
        }
        case 'wave-orient': this.setWaveOrientation(this.waveOrientation === 'vertical' ? 'horizontal' : 'vertical', true); return true;
        case 'set-auto-sync-play': {
          const on = !!el.checked;
          storage.set('vantz.autoSyncOnPlay', on ? '1' : '0');
          this.engine.autoSyncOnPlay = on;
          this._tickCopies(act, on);
          this.statusMsg = on ? 'Auto Sync on Play on — a deck started while another plays locks to its beat.' : 'Auto Sync on Play off.';
          this.persistUiSettingsNow();
          return true;
        }
        case 'set-wave-beat-zoom': {
          const on = !!el.checked;
          storage.set('vantz.waveBeatZoom', on ? '1' : '0');
          this.waveBeatZoom = on;
          this._tickCopies(act, on);
          this.statusMsg = on ? 'Beat zoom on — deck waveforms follow the playhead with every beat marked.' : 'Beat zoom off — deck waveforms show the whole track.';
          this.persistUiSettingsNow();
          return true;
        }
        case 'set-rhythm-debug': {
          if (this._onSongAnalysisAction) this._onSongAnalysisAction(act, deckId, el);
          const on = storage.get('vantz.rhythmDebug') === '1';
          this._tickCopies(act, on);
          if (on && this._renderRhythmPanel) { this._rhythmPanelAt = 0; try { this._renderRhythmPanel(0); } catch (_) { /* diagnostics only */ } }
          return true;
        }
        case 'shell-pref': this.setShellPreference(el.getAttribute('data-pref')); return true;
        case 'shell-pref-reset':
          if (root.VantzShellSelection) root.VantzShellSelection.reset();
          this.setShellPreference('auto');
          return true;
        case 'settings-reset': this.resetSettingsToDefaults(); return true;
        case 'open-controllers': this.openControllerPanel(); return true;
        default: return false;
      }
    },
  };

  function install(Controller) {
    if (!Controller || Controller.prototype._settingsPanelInstalled) return;
    for (const [name, fn] of Object.entries(methods)) Controller.prototype[name] = fn;
    Controller.prototype._settingsPanelInstalled = true;
  }

  root.VantzSettingsPanel = Object.freeze({ SWITCHES, DEFAULTS_NOTE, groupsOf, panelHtml, install });
})(typeof window !== 'undefined' ? window : globalThis);
