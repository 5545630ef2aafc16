// Each deck's stems panel and tool tabs: the engine and mode menus, the
// on/off toggle, the four stem pads, the two consent questions (the local
// model download, the upload to the web service), the transport STEMS
// button, one status line per action and the rule that keeps a late result
// from undoing what the DJ chose since. The separation and the live mix are
// the deck's; this module drives them and draws from the deck's state.
// Installed onto the studio controller's prototype.
(function (root) {
  'use strict';

  const STEM_PADS = Object.freeze([
    { key: 'vocals', label: 'Vocals', letter: 'V' }, { key: 'drums', label: 'Drums', letter: 'D' },
    { key: 'bass', label: 'Bass', letter: 'B' }, { key: 'other', label: 'Instruments', letter: 'I' },
  ]);
  const MODE_OPTIONS = Object.freeze([
    ['off', 'Off — full mix (Original)'], ['full', 'Full pads'], ['vocals', 'Vocals / Acapella'], ['instrumental', 'Instrumental (no vocals)'],
    ['chorus', 'Chorus / Melody'], ['drums', 'Drums'], ['bass', 'Bass'], ['muteVocals', 'Mute Vocals'],
  ]);
  const ENGINES = Object.freeze({
    original: { label: 'Original', hint: 'Original decoded track — no stem separation.' },
    'local-ai': { label: 'Instant Stems (Local AI)', hint: 'Instant Stems — local HTDemucs AI on this device. Stems processing speed depends on your computer and browser. First use downloads a ~172 MB model (music is never uploaded).' },
    'instant-dsp': { label: 'Instant DSP', hint: 'Instant DSP — immediate browser separation; accuracy varies (not AI).' },
    'ai-stems': { label: 'Cloud AI Stems', hint: 'Cloud AI Stems — optional LALAL.AI path; selected audio is uploaded temporarily.' },
  });
  const ENGINE_ORDER = ['original', 'local-ai', 'instant-dsp', 'ai-stems'];
  const LIVE_MODES = ['full', 'drums', 'bass'];
  const TABS = Object.freeze([['fx', 'FX'], ['stems', 'Stems'], ['loops', 'Loops'], ['sampler', 'Sampler']]);
  const CACHED_KEY = 'vantz-stems-cached-ids';
  const MODEL_TEXT = 'Local AI Stems needs a one-time ~172 MB model download (stored in this browser).';
  const MODEL_CONSENT_TEXT = MODEL_TEXT + ' Music stays on your device.';
  const UNIT = '\u001f';

  const esc = VantzHtml.escape;
  const view = () => root.VantzDeckView;
  const codeOf = (e) => (e && (e.code || e.message)) || '';
  const isModelConsent = (e) => codeOf(e) === 'MODEL_CONSENT_REQUIRED' || (e && e.message === 'MODEL_CONSENT_REQUIRED') || !!(e && e.needsModelConsent);
  const isUploadConsent = (e) => codeOf(e) === 'UPLOAD_CONSENT_REQUIRED' || (e && e.message === 'UPLOAD_CONSENT_REQUIRED') || !!(e && e.needsUploadConsent);
  const manager = () => root.vantzLocalAiStems || null;
  const storage = {
    get(key) { try { return root.localStorage.getItem(key); } catch (_) { return null; } },
    set(key, value) { try { root.localStorage.setItem(key, value); } catch (_) { /* storage off */ } },
  };

  // ---- the stems configuration (from the web service's access answer) --------

  const optOn = (cfg, name) => !(cfg && cfg.deckOptions && cfg.deckOptions[name] === false);
  const optTrue = (cfg, name) => !!(cfg && cfg.deckOptions && cfg.deckOptions[name] === true);
  const cloudOnly = (cfg) => !!cfg && cfg.processingMethod === 'fadr';

  function preferredEngine(cfg) {
    if (!cfg) return 'ai-stems';
    const method = cfg.processingMethod || 'fadr';
    if (method === 'fadr') return 'ai-stems';
    if (cfg.cloudStemsPreferred && optOn(cfg, 'showCloudAi')) return 'ai-stems';
    if (['auto', 'local_instant', 'demucs', 'hybrid'].includes(method) && optOn(cfg, 'showLocalAi')) return 'local-ai';
    if (method === 'instant_dsp' && optOn(cfg, 'showInstantDsp')) return 'instant-dsp';
    if (optTrue(cfg, 'showLocalAi')) return 'local-ai';
    if (optTrue(cfg, 'showInstantDsp')) return 'instant-dsp';
    return 'local-ai';
  }

  // The engines the menu offers.
  function engineChoices(cfg) {
    const method = (cfg && cfg.processingMethod) || 'local_instant';
    const shown = new Set(['original']);
    if (cloudOnly(cfg)) { shown.add('ai-stems'); return ENGINE_ORDER.filter((e) => shown.has(e)); }
    if (['local_instant', 'demucs'].includes(method)) shown.add('local-ai');
    else if (optOn(cfg, 'showLocalAi')) shown.add('local-ai');
    if (optTrue(cfg, 'showInstantDsp') || (method === 'instant_dsp' && optOn(cfg, 'showInstantDsp'))) shown.add('instant-dsp');
    if (optTrue(cfg, 'showCloudAi') || (cfg && cfg.cloudStemsPreferred && optOn(cfg, 'showCloudAi'))) shown.add('ai-stems');
    return ENGINE_ORDER.filter((e) => shown.has(e));
  }

  function displayStyle(cfg) {
    if (cfg && ['compact_row', 'expanded_panel', 'hide_completely'].includes(cfg.displayStyle)) return cfg.displayStyle;
    if (!optOn(cfg, 'showDeckControls')) return 'hide_completely';
    return 'compact_row';
  }

  function sectionShown(cfg, width, deckCount) {
    if (!cfg) return false;
    if (displayStyle(cfg) === 'hide_completely' || !optOn(cfg, 'showDeckControls')) return false;
    const w = Number.isFinite(width) ? width : 1024;
    const device = w <= 599 ? 'showOnMobile' : w <= 1023 ? 'showOnTablet' : 'showOnDesktop';
    if (!optOn(cfg, device)) return false;
    return optOn(cfg, deckCount >= 4 ? 'showInFourDeck' : 'showInTwoDeck');
  }

  // ---- markup -----------------------------------------------------------------

  function stemsSectionMarkup(id) {
    const b = (act, el, text, extra) => `<button type="button" data-act="${act}" data-deck="${id}" data-el="${el}"${extra || ''}>${text}</button>`;
    const modes = MODE_OPTIONS.map(([v, l]) => `<option value="${v}">${esc(l)}</option>`).join('');
    const engines = ENGINE_ORDER.map((e) => `<option value="${e}">${esc(ENGINES[e].label)}</option>`).join('');
    const pads = STEM_PADS.map((p) => `<div class="stem-pad" data-el="stem-pad" data-stem="${p.key}">`
      + `<button type="button" class="stem-pad-main" data-act="stem-solo" data-deck="${id}" data-stem="${p.key}" data-el="stem-solo" title="tap to isolate · tap again for full mix"><b>${p.letter}</b> ${esc(p.label)}</button>`
      + `<button type="button" data-act="stem-mute" data-deck="${id}" data-stem="${p.key}" data-el="stem-mute">M</button>`
      + `<input type="range" min="0" max="1" step="0.01" value="1" data-act="stem-gain" data-deck="${id}" data-stem="${p.key}" data-el="stem-gain" aria-label="${esc(p.label)} level">`
      + '</div>').join('');
    return `<section class="deck-stems" data-el="stems-section" data-deck="${id}">
  <header class="deck-stems-head">
    ${b('deck-section-toggle', 'stems-section-toggle', 'Stems', ' data-section="stems"')}
    <span class="deck-stems-badge" data-el="stems-engine-badge" hidden></span>
    <span class="deck-stems-badge" data-el="stems-cap-badge" hidden></span>
    <span class="deck-stems-badge" data-el="stems-live-badge" hidden>LIVE</span>
  </header>
  <div class="deck-stems-controls" data-el="stems-controls" hidden>
    <select data-act="stem-backend" data-deck="${id}" data-el="stem-backend" aria-label="Stem engine">${engines}</select>
    <select data-act="stem-mode" data-deck="${id}" data-el="stem-mode" aria-label="Stem mix mode">${modes}</select>
    ${b('stem-toggle', 'stem-toggle', 'Off')}
    ${b('stem-prepare', 'stem-prepare', 'Prepare')}
    <div class="deck-stem-pads" data-el="stem-pads">${pads}</div>
    <p class="deck-stem-prep" data-el="stem-prep-indicator"></p>
    <div class="deck-stem-consent" data-el="stem-consent" hidden>
      <p data-el="stem-consent-note"></p>
      ${b('stem-ai-approve', 'stem-ai-approve', '⚡ Create Stems')}
    </div>
    <p class="deck-stem-status" data-el="stem-status"></p>
    <div class="deck-stem-progress" data-el="stem-progress" hidden><span data-el="stem-progress-bar"></span> <small data-el="stem-progress-label"></small></div>
    ${b('stem-ai-cancel', 'stem-ai-cancel', 'Cancel', ' hidden')}
    ${b('stem-ai-retry', 'stem-ai-retry', 'Retry', ' hidden')}
    <label data-el="stem-quality-row" hidden><select data-act="stem-ai-quality" data-deck="${id}" data-el="stem-ai-quality"><option value="standard">Standard</option><option value="high">High Quality (more memory)</option></select></label>
    <label data-el="stem-memsafe-row" hidden><input type="checkbox" data-act="stem-ai-memsafe" data-deck="${id}" data-el="stem-ai-memsafe"> Memory-safe mode</label>
    <p class="deck-stem-hint" data-el="stem-hint"></p>
  </div>
</section>`;
  }

  // The deck's tool area: the tab strip and one panel per tab; `fxHtml` is
  // the deck's effect row.
  function toolTabsMarkup(id, fxHtml) {
    const tabs = TABS.map(([t, label]) => `<button type="button" data-act="deck-adv-tab" data-deck="${id}" data-tab="${t}" data-el="tool-tab">${label}</button>`).join('');
    return `<div class="deck-tools" data-el="deck-tools" data-deck="${id}">
  <nav class="deck-tool-tabs">${tabs}</nav>
  <div class="deck-tool" data-el="tool-panel" data-tab="fx" hidden>${fxHtml || ''}</div>
  <div class="deck-tool" data-el="tool-panel" data-tab="stems" hidden>${stemsSectionMarkup(id)}</div>
  <div class="deck-tool" data-el="tool-panel" data-tab="loops" hidden><p>Loop tools — coming soon.</p></div>
  <div class="deck-tool" data-el="tool-panel" data-tab="sampler" hidden><p>Open the Sampler workspace for full pad control.</p>
    <button type="button" data-act="open-sampler" data-deck="${id}">Open Sampler</button></div>
</div>`;
  }

  // ---- drawing ------------------------------------------------------------------

  const setText = (el, t) => view().setText(el, t);
  const setControl = (el, v) => view().setControl(el, v);
  const toggle = (el, c, on) => view().toggle(el, c, on);
  const show = (el, on) => { if (el && el.hidden !== !on) el.hidden = !on; };
  const disable = (el, off) => { if (el && el.disabled !== !!off) el.disabled = !!off; };

  function badgeOfEngine(engine) {
    return { 'ai-stems': 'Cloud AI', 'local-ai': 'Instant Stems', 'instant-dsp': 'Instant DSP' }[engine] || (ENGINES[engine] ? ENGINES[engine].label : engine);
  }

  const methods = {
    // ---- configuration ------------------------------------------------------------

    _stemsConfigNow() {
      if (this._stemsCfg === undefined || this._stemsCfg === null) {
        const st = root.__onlineStatus;
        const cfg = st && st.config && st.config.stems && typeof st.config.stems === 'object' ? st.config.stems : null;
        if (cfg) this.setStemsConfig(cfg);
      }
      return this._stemsCfg || null;
    },

    // The configuration arrived: every deck on "original" (or none) takes the preferred engine.
    setStemsConfig(cfg) {
      this._stemsCfg = cfg && typeof cfg === 'object' ? cfg : null;
      if (this.engine) this.engine.stemsConfig = this._stemsCfg;
      if (!this._stemsCfg || !this.engine) return;
      const pref = preferredEngine(this._stemsCfg);
      for (const d of this.engine.decks.values()) if (!d.stemBackend || d.stemBackend === 'original') d.stemBackend = pref;
    },

    _preferredStemEngine() { return preferredEngine(this._stemsConfigNow()); },

    _stemsCloudOnly() { return cloudOnly(this._stemsConfigNow()); },

    // A deck on a local engine in cloud-only mode moves to the cloud on sight.
    _enforceCloudOnly(d) {
      if (!this._stemsCloudOnly() || (d.stemBackend !== 'local-ai' && d.stemBackend !== 'instant-dsp')) return;
      d.stemBackend = 'ai-stems';
      if (d.stemsEngine && d.stemsEngine !== 'ai-stems') { d.stemSet = null; d.stemsEngine = null; }
      d.stemsReady = !!(d.stemSet && d.stemsEngine === 'ai-stems');
      d.stemsPreparing = false;
      d.stemJobError = null;
    },

    _stemPrepared(id) { return !!id && this.stemsPrepStatus && this.stemsPrepStatus.get(id) === 'cached'; },
    _markPrepared(d) { if (d.trackId && typeof this.markStemsPrepared === 'function') this.markStemsPrepared(d.trackId); },
    _unmarkPrepared(id) {
      if (!id) return;
      if (this.stemsPrepStatus) this.stemsPrepStatus.delete(id);
      let ids = [];
      try { ids = JSON.parse(storage.get(CACHED_KEY) || '[]'); } catch (_) { ids = []; }
      storage.set(CACHED_KEY, JSON.stringify((Array.isArray(ids) ? ids : []).filter((x) => x !== id)));
      this.renderLibrary();
    },

    // ---- actions ------------------------------------------------------------------

    _onStemsAction(act, deckId, el) {
      const d = deckId ? this.engine.deck(deckId) : null;
      const stem = el && el.getAttribute ? el.getAttribute('data-stem') : null;
      switch (act) {
        case 'stems-panel-toggle': if (d) this._stemsButton(d); return true;
        case 'stem-toggle': if (d) this._stemsToggle(d); return true;
        case 'stem-prepare': if (d) this._stemsPrepare(d); return true;
        case 'stem-ai-approve': if (d) this._stemsApprove(d); return true;
        case 'stem-ai-cancel': if (d) this._stemsCancel(d); return true;
        case 'stem-ai-retry': if (d) this._stemsRetry(d); return true;
        case 'stem-mute': case 'stem-solo': if (d && stem) this._stemPad(d, stem, act === 'stem-solo'); return true;
        case 'stem-ai-memsafe': { const m = manager(); if (m) m.setMemorySafe(!!(el && el.checked)); return true; }
        case 'deck-adv-tab': if (deckId) this._toolTab(deckId, el.getAttribute('data-tab')); return true;
        case 'deck-section-toggle': if (deckId) this._sectionToggle(deckId, el.getAttribute('data-section') || 'stems'); return true;
        case 'open-sampler': this.openSampler(); return true;
        default: return false;
      }
    },

    _onStemsControl(act, deckId, value, el) {
      const d = deckId ? this.engine.deck(deckId) : null;
      switch (act) {
        case 'stem-backend': if (d) this._stemsEngineSelect(d, String(value)); return true;
        case 'stem-mode': if (d) this._stemsModeSelect(d, String(value)); return true;
        case 'stem-gain': {
          const key = el && el.getAttribute('data-stem');
          if (d && key) d.setStemGains({ ...d.stemGains, [key]: Math.min(1, Math.max(0, Number(value) || 0)) }).catch(() => null);
          return true;
        }
        case 'stem-ai-quality': { const m = manager(); if (m) m.setQuality(String(value)); return true; }
        default: return false;
      }
    },

    _stemsOnOrPreparing(d) { return d._stemsOn() || !!d.stemsPreparing; },
    _stemModeOn(d) { return d.stemMode && d.stemMode !== 'off' ? d.stemMode : 'full'; },
    _giveEngine(d) { if (!d.stemBackend || d.stemBackend === 'original') d.stemBackend = this._preferredStemEngine(); },
    _stemsOff(d, text) {
      d._stemUiGen = (d._stemUiGen || 0) + 1;
      d.stemJobError = null;
      d.setStemMode('off').catch(() => null);
      this._say(text || 'Stems off — playing the original track');
    },

    // Listens to the local manager while a step runs, for its progress text.
    async _withStemProgress(d, fn) {
      const m = manager();
      const off = m ? m.onChange((st) => {
        if (st.phase === 'processing') {
          const pct = Math.round((st.progress || 0) * 100);
          const eta = Number.isFinite(st.etaMs) && st.etaMs > 0 ? ' · ~' + Math.max(1, Math.round(st.etaMs / 60000)) + 'm' : '';
          this.statusMsg = 'Stems analyzing' + eta + '… ' + pct + '%';
        }
        this.engine.emit();
      }) : null;
      try { return await fn(); } finally { if (off) off(); }
    },

    // One asynchronous step under the generation rule: `done` runs only when
    // no "back to the original" came in between; failures go to the error rule.
    async _stemStep(d, run, done) {
      const gen = d._stemUiGen || 0;
      try {
        const r = await run();
        if ((d._stemUiGen || 0) !== gen) return;
        if (done) await done(r);
      } catch (e) {
        if ((d._stemUiGen || 0) === gen) this._stemsError(d, e, gen);
      }
    },

    async _stemsButton(d) {
      if (this._stemsOnOrPreparing(d)) { this._stemsOff(d); return; }
      this._openTool(d.id, 'stems');
      if (!d.loaded) { this._say('Load a track to use stems'); return; }
      const mode = this._stemModeOn(d);
      this._giveEngine(d);
      await this._stemStep(d, () => d.setStemMode(mode), () => { this._markPrepared(d); this._say('Stems on'); });
    },

    async _stemsToggle(d) {
      if (!d.loaded) { this._say('Load a track to use stems'); return; }
      if (d._stemsOn()) { this._stemsOff(d); return; }
      const mode = this._stemModeOn(d);
      this._giveEngine(d);
      await this._stemStep(d, () => this._withStemProgress(d, () => d.setStemMode(mode)),
        () => { this._markPrepared(d); this._say('Stems · ' + mode + ' · ' + d.stemBackend); });
    },

    async _stemsPrepare(d) {
      if (!d.loaded) { this._say('Load a track to use stems'); return; }
      this._giveEngine(d);
      const engine = d.stemBackend;
      if (engine === 'original') { this._say('Original engine — no prepare needed'); return; }
      if (engine === 'ai-stems') {
        this._stemConsentShown = { ...(this._stemConsentShown || {}), [d.id]: true };
        this._say('AI Stems requires upload consent — confirm below');
        this.engine.emit();
        return;
      }
      this._say(engine === 'local-ai' ? 'Preparing Local AI Stems on this device…' : 'Preparing Instant DSP (local)…');
      await this._stemStep(d, () => this._withStemProgress(d, () => d.prepareStems({ force: true })), (ok) => {
        if (!ok) { this._say('Could not prepare stems'); return; }
        this._markPrepared(d);
        this._say(engine === 'local-ai' ? 'Local AI stems ready — private on this device' : 'Instant DSP ready — accuracy varies');
      });
    },

    // Mode "full" when the stems were off, else the mix again.
    async _stemsEngage(d, wasOff) {
      if (wasOff || !d._stemsOn()) await d.setStemMode('full');
      else await d.applyStemMix({ crossfade: true });
    },

    async _stemsApprove(d) {
      if (!d.loaded) { this._say('Load a track to use stems'); return; }
      const gen = d._stemUiGen || 0;
      const stale = () => (d._stemUiGen || 0) !== gen;
      this._giveEngine(d);
      const wasOff = !d._stemsOn();
      try {
        if (d.stemBackend === 'local-ai') {
          this._say('Downloading AI model to this browser…');
          const m = manager();
          if (m) await m.approveModelDownload();
          if (stale()) return;
          const r = await this._withStemProgress(d, () => d.setStemBackend('local-ai', { userApprovedDownload: true }));
          if (stale()) return;
          if (r && r.needsModelConsent) { this._stemsError(d, { code: 'MODEL_CONSENT_REQUIRED' }, gen); return; }
          await this._stemsEngage(d, wasOff);
          if (stale()) return;
          this._markPrepared(d);
          this._say('Local AI Stems ready');
          return;
        }
        this._say('Uploading temporarily for AI Stems…');
        const r = await d.setStemBackend('ai-stems', { consent: true,
          onProgress: (job) => { if (!stale()) { this.statusMsg = 'AI Stems · ' + ((job && job.status) || 'working') + '…'; this.engine.emit(); } } });
        if (stale()) return;
        if (r && r.needsUploadConsent) { this._say('Consent required for AI Stems upload'); return; }
        if (this._stemConsentShown) delete this._stemConsentShown[d.id];
        await this._stemsEngage(d, wasOff);
        if (stale()) return;
        this._markPrepared(d);
        this._say('AI Stems ready');
      } catch (e) {
        if (!stale()) this._stemsError(d, e, gen);
      }
    },

    _stemsCancel(d) {
      if (d.stemBackend === 'local-ai') { const m = manager(); if (m) m.cancelProcessing(); }
      d._stemUiGen = (d._stemUiGen || 0) + 1;
      d.stemJobError = null;
      if (d._stemsOn() || (d.stemMode && d.stemMode !== 'off')) d.setStemMode('off').catch(() => null);
      this._say('Stems cancelled — playing the original track');
    },

    // Retry prepares again; on the cloud that claims a song the service holds
    // and asks again before any upload.
    async _stemsRetry(d) {
      const engine = d.stemBackend;
      if ((engine !== 'local-ai' && engine !== 'ai-stems') || !d.loaded) return;
      await this._stemStep(d, () => this._withStemProgress(d, () => d.prepareStems({ force: true })), async (ok) => {
        if (!ok) return;
        this._say(engine === 'local-ai' ? 'Local AI stems ready' : 'AI Stems ready');
        if (d.stemMode && d.stemMode !== 'off') await d.applyStemMix({ crossfade: true });
      });
    },

    async _stemPad(d, key, solo) {
      if (!d.loaded) { this._say('Load a track to use stems'); return; }
      this._giveEngine(d);
      const gen = d._stemUiGen || 0;
      const g = { vocals: 1, drums: 1, bass: 1, other: 1, ...(d.stemGains || {}) };
      const live = LIVE_MODES.includes(d.stemMode) && d.stemsReady;
      const soloed = this._stemSolo(d);
      let next; let text; let nextSolo = null;
      if (solo) {
        if (live && soloed === key) { next = { vocals: 1, drums: 1, bass: 1, other: 1 }; text = 'Stems · ' + key + ' on'; }
        else { next = { vocals: 0, drums: 0, bass: 0, other: 0, [key]: 1 }; nextSolo = key; text = 'Stems · ' + key + ' solo'; }
      } else {
        next = { ...g, [key]: g[key] > 0.05 ? 0 : 1 };
        text = 'Stems · ' + key + (next[key] > 0.05 ? ' on' : ' muted');
      }
      if (!live) {
        if (d.stemsPreparing) { this._say('Analyzing stems…'); return; }
        this._say('Preparing stems…');
        try {
          await this._withStemProgress(d, () => d.setStemMode('full'));
          if ((d._stemUiGen || 0) !== gen) return;
          this._markPrepared(d);
        } catch (e) {
          if ((d._stemUiGen || 0) === gen) this._stemsError(d, e, gen);
          return;
        }
      }
      d._stemSoloKey = nextSolo;
      await d.setStemGains(next);
      if ((d._stemUiGen || 0) === gen) this._say(text);
    },
    _stemSolo(d) { return d._stemSoloKey || null; },

    async _stemsEngineSelect(d, engine) {
      const e = ENGINES[engine] ? engine : 'original';
      this._say(ENGINES[e].hint);
      if (e === 'ai-stems') {
        d.stemBackend = 'ai-stems';
        d.stemSet = d.stemsEngine === 'ai-stems' ? d.stemSet : null;
        d.stemsReady = !!d.stemSet;
        this._say('AI Stems selected — click Prepare, then confirm temporary upload');
        this.engine.emit();
        return;
      }
      await this._stemStep(d, () => this._withStemProgress(d, () => d.setStemBackend(e, { prepare: e !== 'original' && d.loaded })), async (r) => {
        if (r && r.needsModelConsent) throw Object.assign(new Error('MODEL_CONSENT_REQUIRED'), { code: 'MODEL_CONSENT_REQUIRED' });
        if (e !== 'original' && d.loaded && d.stemMode === 'off') await d.setStemMode('full');
      });
    },

    async _stemsModeSelect(d, mode) {
      this._say(mode === 'off' ? 'Stems off' : 'Stems · ' + mode);
      if (mode === 'off') d._stemUiGen = (d._stemUiGen || 0) + 1;
      else this._giveEngine(d);
      await this._stemStep(d, () => d.setStemMode(mode));
    },

    // What the deck's host says of its stems (the desktop program's native
    // decks take only the web service's); empty when there is nothing to say.
    _stemsNote(d) {
      const D = root.VantzDesktopDecks;
      return D && typeof D.stemsNote === 'function' ? D.stemsNote(d) || '' : '';
    },

    // One failure, one status text; the cloud falls back to the local engine once.
    async _stemsError(d, e, gen, fellBack) {
      // A refusal that is the whole story is said as it is.
      if (e && e.plain) { this._say(e.message); return; }
      const cfg = this._stemsConfigNow();
      if (isModelConsent(e)) {
        const m = manager();
        if (m) m.beginConsent();
        d.stemJobError = 'MODEL_CONSENT_REQUIRED';
        this._say(fellBack ? MODEL_TEXT : MODEL_CONSENT_TEXT);
        return;
      }
      if (isUploadConsent(e)) {
        const pre = (e && e.precheck) || d.stemAiPrecheck;
        if (pre && pre.cached === false && this._stemPrepared(d.trackId)) this._unmarkPrepared(d.trackId);
        d.stemJobError = 'UPLOAD_CONSENT_REQUIRED';
        this._stemConsentShown = { ...(this._stemConsentShown || {}), [d.id]: true };
        this._openTool(d.id, 'stems');
        this._say('Press “⚡ Create Stems” on the deck to start processing');
        return;
      }
      const message = (e && e.message) || 'Stem error';
      const said = message.replace(/\.$/, '');
      if (d.stemBackend === 'ai-stems' && !fellBack && cfg && (cfg.cloudFallbackLocal || cfg.processingMethod === 'auto')) {
        this._say('Cloud stems unavailable — processing locally on this device instead…');
        const wasOff = !d._stemsOn();
        try {
          const r = await this._withStemProgress(d, () => d.setStemBackend('local-ai'));
          if ((d._stemUiGen || 0) !== gen) return;
          if (r && r.needsModelConsent) { await this._stemsError(d, { code: 'MODEL_CONSENT_REQUIRED' }, gen, true); return; }
          await this._stemsEngage(d, wasOff);
          if ((d._stemUiGen || 0) !== gen) return;
          this._markPrepared(d);
          this._say('Local AI stems ready');
        } catch (e2) {
          if ((d._stemUiGen || 0) !== gen) return;
          if (isModelConsent(e2)) { await this._stemsError(d, e2, gen, true); return; }
          const m2 = (e2 && e2.message) || 'Stem error';
          d.stemJobError = m2;
          this._say('Stem processing failed — ' + m2.replace(/\.$/, '') + '. Instant DSP remains available.');
        }
        return;
      }
      d.stemJobError = message;
      this._say((d.stemBackend === 'ai-stems' ? 'AI Stems failed — ' : 'Stem processing failed — ') + said + '. Instant DSP remains available.');
    },

    // ---- tool tabs ------------------------------------------------------------------

    _toolUi(id) {
      if (!this._toolTabs) this._toolTabs = {};
      if (!(id in this._toolTabs)) this._toolTabs[id] = { open: null, chosen: false };
      return this._toolTabs[id];
    },
    _toolTab(id, tab) {
      const u = this._toolUi(id);
      u.open = u.open === tab ? null : tab;
      u.chosen = true;
      this.engine.emit();
    },
    _openTool(id, tab) { const u = this._toolUi(id); u.open = tab; u.chosen = true; },
    _sectionToggle(id, section) {
      const host = this.root && this.root.querySelector(`[data-el="deck-tools"][data-deck="${id}"]`);
      if (host) { this._toolTab(id, section); return; }
      if (!this._stemsExpanded) this._stemsExpanded = {};
      this._stemsExpanded[id] = !this._stemsExpanded[id];
      this.engine.emit();
    },

    // ---- render ------------------------------------------------------------------------

    _renderStemsPanel(deckEl, id, s) {
      const tools = deckEl.querySelector('[data-el="deck-tools"]');
      const d = this.engine.deck(id);
      if (!d || !s) return;
      if (tools) {
        const u = this._toolUi(id);
        if (!s.loaded && !u.chosen && u.open === null) u.open = 'fx';
        for (const p of tools.querySelectorAll('[data-el="tool-panel"]')) show(p, p.getAttribute('data-tab') === u.open);
        for (const t of tools.querySelectorAll('[data-el="tool-tab"]')) toggle(t, 'is-open', t.getAttribute('data-tab') === u.open);
      }
      const btn = deckEl.querySelector('[data-el="stems-btn"]');
      toggle(btn, 'is-stems-live', this._stemsOnOrPreparing(d));
      const section = deckEl.querySelector('[data-el="stems-section"]');
      if (!section) return;
      this._enforceCloudOnly(d);
      const cfg = this._stemsConfigNow();
      const mgr = manager();
      const ms = mgr ? mgr.getState() : {};
      const prepared = this._stemPrepared(s.trackId);
      const pre = d.stemAiPrecheck;
      const on = d._stemsOn();
      const engine = d.stemBackend || 'original';
      const gains = { vocals: 1, drums: 1, bass: 1, other: 1, ...(d.stemGains || {}) };
      const consentShown = !!(this._stemConsentShown && this._stemConsentShown[id]);
      const deckCount = this.visible ? this.visible.length : 2;
      const width = typeof root.innerWidth === 'number' ? root.innerWidth : 1024;
      const visible = sectionShown(cfg, width, deckCount);
      const key = [!visible, displayStyle(cfg), optOn(cfg, 'showDeckControls'), !!s.loaded, engine, d.stemMode, on, !!d.stemsReady, !!d.stemsPreparing,
        d.stemsEngine || '', d.stemJobError || '', s.trackId || '', prepared, pre ? (pre.cached ? 'c' : 'n') : '', ms.phase || '', ms.backend || '',
        ms.message || '', Math.round((ms.progress || 0) * 40), (ms.capability && ms.capability.level) || '', STEM_PADS.map((p) => gains[p.key]).join('|'),
        consentShown, d._stemSoloKey || '', this._stemsExpanded && this._stemsExpanded[id] ? 1 : 0, cfg ? 1 : 0, deckCount,
        (this.stemsPrepStatus && this.stemsPrepStatus.get(s.trackId)) || '', this._stemsNote(d)].join(UNIT);
      if (section.__vantzStemsKey === key) return;
      section.__vantzStemsKey = key;
      this._drawStems(section, d, s, { cfg, ms, prepared, pre, on, engine, gains, consentShown, visible, deckCount });
    },

    _drawStems(section, d, s, v) {
      const q = (sel) => section.querySelector(sel);
      const { cfg, ms, prepared, pre, on, engine, gains, visible } = v;
      const style = displayStyle(cfg);
      toggle(section, 'is-expanded-panel', style === 'expanded_panel');
      toggle(section, 'is-compact-row', style === 'compact_row');
      show(q('[data-el="stems-controls"]'), visible);
      const ai = engine === 'ai-stems' || engine === 'local-ai';
      toggle(section, 'is-on', on);
      toggle(section, 'is-ready', !!d.stemsReady);
      toggle(section, 'is-ai', ai);
      toggle(section, 'is-preparing', !!d.stemsPreparing);
      // The engine menu: what the configuration offers (and the deck's own).
      const sel = q('[data-el="stem-backend"]');
      if (sel) {
        const offered = engineChoices(cfg);
        for (const o of sel.options) { const hide = !offered.includes(o.value) && o.value !== engine; if (o.hidden !== hide) o.hidden = hide; }
        setControl(sel, engine);
        disable(sel, !s.loaded || d.stemsPreparing);
      }
      const modeSel = q('[data-el="stem-mode"]');
      setControl(modeSel, d.stemMode || 'off');
      disable(modeSel, !s.loaded || d.stemsPreparing || engine === 'original');
      // Badges.
      const eb = q('[data-el="stems-engine-badge"]');
      const badgeEngine = d.stemsEngine || (ai ? engine : null);
      show(eb, !!badgeEngine);
      setText(eb, badgeEngine ? badgeOfEngine(badgeEngine) : '');
      const cb = q('[data-el="stems-cap-badge"]');
      const level = ms.capability && ms.capability.level;
      const processing = ms.phase === 'processing';
      const capText = engine === 'local-ai' && (level || processing) ? (level || 'Local') + (processing ? ' · ' + Math.round((ms.progress || 0) * 100) + '%' : '') : '';
      show(cb, !!capText);
      setText(cb, capText);
      show(q('[data-el="stems-live-badge"]'), on);
      // Consent area.
      const modelConsent = d.stemJobError === 'MODEL_CONSENT_REQUIRED' || ms.phase === 'consent';
      const uploadPending = d.stemJobError === 'UPLOAD_CONSENT_REQUIRED' || v.consentShown;
      const known = !!(pre && pre.cached) || prepared;
      show(q('[data-el="stem-consent"]'), ai);
      const note = q('[data-el="stem-consent-note"]');
      if (note) {
        const html = engine === 'local-ai'
          ? 'Instant Stems use HTDemucs locally (MIT). Stems processing speed depends on your computer and browser. <b>Your music is not uploaded.</b> The first use downloads a ~172 MB model into this browser.'
          : engine === 'ai-stems'
            ? '<b>Vantz Tolve AI Stems</b> — your track is uploaded temporarily for processing, then removed. You confirm this once per account; after that stems start automatically. <a href="/legal/terms/" target="_blank" rel="noopener">Terms</a> · <a href="/legal/privacy/" target="_blank" rel="noopener">Privacy</a>'
            : '';
        if (note.__html !== html) { note.__html = html; note.innerHTML = html; }
      }
      const approve = q('[data-el="stem-ai-approve"]');
      const approveShown = engine === 'ai-stems' ? (!d.stemsReady && !d.stemsPreparing && (!known || uploadPending))
        : engine === 'local-ai' ? modelConsent : false;
      show(approve, approveShown);
      setText(approve, engine === 'local-ai' ? 'Download Instant Stems model (~172 MB)' : '⚡ Create Stems');
      // Status.
      let status = '';
      if (engine === 'ai-stems') {
        if (d.stemJobError && d.stemJobError !== 'UPLOAD_CONSENT_REQUIRED') status = d.stemJobError;
        else if (d.stemsPreparing) status = known ? 'Loading the stems this song already has…' : 'Processing with Vantz Tolve AI Stems…';
        else if (d.stemsReady || known) status = 'Stems Ready · No Processing Needed';
        else status = 'Confirm processing with Vantz Tolve AI Stems';
      } else if (engine === 'local-ai') {
        const parts = [ms.message || 'Local AI'];
        if (ms.phase && ms.phase !== 'idle') parts.push('· ' + ms.phase);
        parts.push('· ' + (ms.backend === 'webgpu' ? 'WebGPU' : ms.backend === 'wasm' ? 'WASM' : '—'));
        status = parts.join(' ');
      }
      setText(q('[data-el="stem-status"]'), this._stemsNote(d) || status);
      // Progress.
      const bar = q('[data-el="stem-progress"]');
      const busy = ai && !uploadPending && (d.stemsPreparing || (engine === 'local-ai' && (ms.phase === 'download' || ms.phase === 'processing')));
      show(bar, busy);
      if (busy) {
        const p = engine === 'local-ai' && (ms.phase === 'download' || ms.phase === 'processing') ? ms.progress || 0 : 0.15;
        const pct = Math.round(p * 100);
        const fill = q('[data-el="stem-progress-bar"]');
        if (fill && fill.style.width !== pct + '%') fill.style.width = pct + '%';
        setText(q('[data-el="stem-progress-label"]'), ms.phase === 'download' ? 'Model download ' + pct + '%' : d.stemsReady ? 'Stems ready' : 'Stems Ready: ' + pct + '% of track processed');
      }
      show(q('[data-el="stem-ai-cancel"]'), ai && !!d.stemsPreparing);
      show(q('[data-el="stem-ai-retry"]'), ai && !!d.stemJobError && d.stemJobError !== 'MODEL_CONSENT_REQUIRED' && d.stemJobError !== 'UPLOAD_CONSENT_REQUIRED');
      const local = engine === 'local-ai';
      show(q('[data-el="stem-quality-row"]'), local);
      show(q('[data-el="stem-memsafe-row"]'), local);
      setControl(q('[data-el="stem-ai-quality"]'), ms.quality || 'standard');
      disable(q('[data-el="stem-ai-quality"]'), !!d.stemsPreparing);
      const mem = q('[data-el="stem-ai-memsafe"]');
      if (mem && mem !== root.document.activeElement && mem.checked !== !!ms.memorySafe) mem.checked = !!ms.memorySafe;
      disable(mem, !!d.stemsPreparing);
      // Toggle and Prepare.
      const tg = q('[data-el="stem-toggle"]');
      setText(tg, on ? 'On' : 'Off');
      toggle(tg, 'is-on', on);
      disable(tg, !s.loaded || d.stemsPreparing);
      const prep = q('[data-el="stem-prepare"]');
      show(prep, optOn(cfg, 'showPrepareButton'));
      const four = v.deckCount >= 4;
      const prepEngine = !engine || engine === 'original' ? preferredEngine(cfg) : engine;
      setText(prep, d.stemsPreparing ? '…' : four ? ({ 'ai-stems': 'AI', 'local-ai': 'Prep' }[prepEngine] || 'DSP')
        : ({ 'ai-stems': 'Prepare AI', 'local-ai': 'Prepare Stems' }[prepEngine] || 'Prepare'));
      disable(prep, !s.loaded || d.stemsPreparing || prepEngine === 'original');
      // Pads.
      const live = LIVE_MODES.includes(d.stemMode) && d.stemsReady;
      const padsShown = optOn(cfg, 'showStemPads');
      show(q('[data-el="stem-pads"]'), padsShown);
      const optOf = { vocals: 'showVocals', drums: 'showDrums', bass: 'showBass', other: 'showInstruments' };
      for (const pad of section.querySelectorAll('[data-el="stem-pad"]')) {
        const k = pad.getAttribute('data-stem');
        show(pad, optOn(cfg, optOf[k]));
        const muted = gains[k] <= 0.05;
        const soloed = d._stemSoloKey === k;
        toggle(pad, 'muted', muted);
        toggle(pad, 'soloed', soloed);
        const mb = pad.querySelector('[data-el="stem-mute"]');
        const sb = pad.querySelector('[data-el="stem-solo"]');
        show(mb, optOn(cfg, 'showStemMute'));
        disable(mb, !s.loaded || d.stemsPreparing);
        toggle(mb, 'is-on', muted);
        disable(sb, !s.loaded || d.stemsPreparing || !optOn(cfg, 'showStemSolo'));
        toggle(sb, 'is-on', soloed);
        const slider = pad.querySelector('[data-el="stem-gain"]');
        show(slider, optOn(cfg, 'showStemSliders'));
        setControl(slider, Number.isFinite(gains[k]) ? gains[k] : 1);
        disable(slider, !(live));
      }
      // The prep indicator of a loaded song not yet prepared.
      const ind = q('[data-el="stem-prep-indicator"]');
      if (ind) {
        const st = this.stemsPrepStatus ? this.stemsPrepStatus.get(s.trackId) : null;
        let html = '';
        if (cloudOnly(cfg)) html = prepared ? '⚡ Stems Ready' : '';
        else if (s.loaded && !prepared) {
          html = st === 'processing' || d.stemsPreparing ? '⏳ Analyzing stems…' : st === 'queued' ? '↻ Queued for analysis'
            : `<button type="button" data-act="deck-stems-prep" data-deck="${d.id}" title="Prepare stems for this track — instant on next load">⚡ Prep Stems</button>`;
        }
        if (ind.__html !== html) { ind.__html = html; ind.innerHTML = html; }
      }
      setText(q('[data-el="stem-hint"]'), ENGINES[engine] ? ENGINES[engine].hint : '');
    },
  };

  function install(StudioController) {
    for (const [name, fn] of Object.entries(methods)) StudioController.prototype[name] = fn;
  }

  root.VantzDeckStemsPanel = Object.freeze({ install, methods, STEM_PADS, MODE_OPTIONS, ENGINES, TABS, preferredEngine, engineChoices,
    cloudOnly, displayStyle, sectionShown, stemsSectionMarkup, toolTabsMarkup });
})(typeof window !== 'undefined' ? window : globalThis);
