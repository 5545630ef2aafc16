// The studio's side of song tempo, key and stems: per-song caches filled
// from the song store, the rule that a loaded deck's analysis is what the
// library shows, the background and manual library passes, the rhythm
// diagnostics panel and the queue that prepares stems ahead of a set.
// Installed onto the studio controller's prototype.
(function (root) {
  'use strict';

  const finite = (v) => typeof v === 'number' && Number.isFinite(v);
  const positive = (v) => (finite(v) && v > 0 ? v : null);
  const round2 = (v) => Math.round(v * 100) / 100;
  const store = () => root.VantzLocalDb || null;
  const storage = {
    get(key) { try { return root.localStorage.getItem(key); } catch (_) { return null; } },
    set(key, value) { try { root.localStorage.setItem(key, value); } catch (_) { /* storage off: keep going */ } },
  };
  const readJson = (key, fallback) => { try { const v = JSON.parse(storage.get(key) || 'null'); return v == null ? fallback : v; } catch (_) { return fallback; } };
  const yieldToPage = () => new Promise((r) => setTimeout(r, 0));

  const BACKGROUND_WAIT_MS = 1500;
  const PREP_RETRY_MS = 1500;
  const PREP_NEXT_MS = 250;
  const PANEL_EVERY_MS = 500;
  const PREP_QUEUE_KEY = 'vantz-stems-prep-queue';
  const PREP_CACHED_KEY = 'vantz-stems-cached-ids';
  const PREP_AUTO_KEY = 'vantz-stems-auto-on-load';
  const RHYTHM_DEBUG_KEY = 'vantz.rhythmDebug';
  const VIEW_LABELS = { all: 'All Music', quickload: 'Quick Load', folders: 'Folders', playlists: 'Playlists', crates: 'Record Crates',
    favorites: 'Favorites', cloud: 'Cloud Music' };
  const PREP_BADGES = { cached: '⚡ Stems Ready', processing: '⚡ Analyzing…', queued: '⚡ Queued' };

  // The rhythm fields of any record, with their defaults.
  function rhythmFields(src) {
    const s = src || {};
    const beatsPerBar = positive(s.beatsPerBar) || 4;
    return {
      downbeatSeconds: finite(s.downbeatSeconds) ? s.downbeatSeconds : null,
      downbeatSource: s.downbeatSource === 'user' ? 'user' : 'auto',
      userDownbeatSeconds: finite(s.userDownbeatSeconds) ? s.userDownbeatSeconds : null,
      beatsPerBar,
      barGridBeats: positive(s.barGridBeats) || beatsPerBar,
      downbeatConfidence: finite(s.downbeatConfidence) ? s.downbeatConfidence : 0,
      meterConfidence: finite(s.meterConfidence) ? s.meterConfidence : 0,
      rhythm: s.rhythm && typeof s.rhythm === 'object' ? s.rhythm : null,
    };
  }
  const firstBeatOf = (r) => (finite(r.beatGridOffset) ? r.beatGridOffset : (finite(r.firstBeatSeconds) ? r.firstBeatSeconds : 0));

  function beatEntry(r) {
    return {
      firstBeatSeconds: firstBeatOf(r), confidence: finite(r.confidence) ? r.confidence : 0,
      rawDetectedBpm: positive(r.rawDetectedBpm), normalizedBpm: positive(r.normalizedBpm),
      manualBpmOverride: positive(r.manualBpmOverride), analysisVersion: typeof r.analysisVersion === 'string' ? r.analysisVersion : null,
      ...rhythmFields(r),
    };
  }
  const sameRhythm = (a, b) => JSON.stringify(rhythmFields(a)) === JSON.stringify(rhythmFields(b));

  const methods = {
    // ---- caches ------------------------------------------------------------------

    // Once per page, from every stored analysis row.
    async _loadBpmCaches() {
      if (this._bpmCachesLoaded) return this._bpmCachesLoaded;
      this._bpmCachesLoaded = (async () => {
        const db = store();
        let rows = [];
        try { rows = db ? await db.getAll('bpmAnalysis') : []; } catch (_) { rows = []; }
        for (const row of rows || []) {
          const id = row && (row.trackId || row.id);
          if (!id) continue;
          if (positive(row.bpm) && !this.bpmCache.has(id)) this.bpmCache.set(id, row.bpm);
          if (!this.beatCache.has(id)) this.beatCache.set(id, beatEntry(row));
          if (row.keyText && !this.keyCache.has(id)) this.keyCache.set(id, row.keyText);
        }
        return true;
      })();
      return this._bpmCachesLoaded;
    },

    // The song's BPM as the library shows it, or null (not analysed).
    bpmOf(track) {
      if (!track) return null;
      return positive(track.manualBpmOverride) || positive(track.bpm) || positive(this.bpmCache.get(track.id)) || null;
    },

    // What the deck is told of the song when it is loaded.
    knownGridOf(track) {
      const bpm = this.bpmOf(track);
      if (!bpm) return null;
      const beat = this.beatCache.get(track.id) || {};
      return {
        trackId: track.id, bpm, firstBeatSeconds: finite(track.beatGridOffset) ? track.beatGridOffset : (finite(beat.firstBeatSeconds) ? beat.firstBeatSeconds : 0),
        rawDetectedBpm: positive(track.rawDetectedBpm) || beat.rawDetectedBpm || null,
        normalizedBpm: positive(track.normalizedBpm) || beat.normalizedBpm || null,
        manualBpmOverride: positive(track.manualBpmOverride) || beat.manualBpmOverride || null,
        analysisVersion: track.analysisVersion || beat.analysisVersion || null,
        confidence: finite(beat.confidence) && this.beatCache.has(track.id) ? beat.confidence : 0.85,
        key: track.key || this.keyCache.get(track.id) || null,
      };
    },

    // A result for a song that has left every deck changes nothing.
    _isStaleDeckResult(trackId) {
      const decks = Array.from(this.engine.decks ? this.engine.decks.values() : []);
      const reconnect = typeof this._reconnection === 'function' ? this._reconnection() : null;
      const snapOf = reconnect ? (id) => reconnect.get(id) : null;
      const db = store();
      if (db && typeof db.isStaleBpmAnalysisWrite === 'function') return db.isStaleBpmAnalysisWrite(trackId, { decks, getReconnectSnap: snapOf });
      return !decks.some((d) => d && d.loaded && d.trackId === trackId);
    },

    // The deck's analysis is authoritative: the library shows what the deck shows.
    _onDeckBpm(info) {
      if (!info || !info.trackId || !finite(info.bpm)) return;
      const id = info.trackId;
      if (this._isStaleDeckResult(id)) return;
      const bpm = round2(info.bpm);
      const before = this.beatCache.get(id);
      const entry = beatEntry(info);
      this.beatCache.set(id, entry);
      if (this.bpmCache.get(id) === bpm && before && before.firstBeatSeconds === entry.firstBeatSeconds && sameRhythm(before, entry)) return;
      this.bpmCache.set(id, bpm);
      const track = this.libraryTracks.find((t) => t.id === id);
      if (track) Object.assign(track, { bpm, rawDetectedBpm: entry.rawDetectedBpm, normalizedBpm: entry.normalizedBpm,
        manualBpmOverride: entry.manualBpmOverride, beatGridOffset: entry.firstBeatSeconds, analysisVersion: entry.analysisVersion });
      this._persistBpmAnalysis({ trackId: id, bpm, rawDetectedBpm: entry.rawDetectedBpm, normalizedBpm: entry.normalizedBpm,
        firstBeatSeconds: entry.firstBeatSeconds, beatGridOffset: entry.firstBeatSeconds, confidence: entry.confidence,
        manualBpmOverride: entry.manualBpmOverride, analysisVersion: entry.analysisVersion, ...rhythmFields(entry), updatedAt: Date.now() });
      this._updateBpmCell(id, bpm);
    },

    // A key learned for a song (the web service's stems find it).
    _onDeckKey(info) {
      if (!info || !info.trackId || !info.key || this.keyCache.get(info.trackId) === info.key) return;
      this.keyCache.set(info.trackId, info.key);
      const track = this.libraryTracks.find((t) => t.id === info.trackId);
      if (track) track.key = info.key;
      const db = store();
      if (db && typeof db.putBpmAnalysis === 'function') {
        Promise.resolve().then(() => db.putBpmAnalysis({ trackId: info.trackId, keyText: info.key })).catch(() => null);
      }
      this.renderLibrary();
    },

    // Written without waiting; a failed write is only logged.
    _persistBpmAnalysis(row) {
      const db = store();
      if (!row || !row.trackId || !db || typeof db.putBpmAnalysis !== 'function') return;
      Promise.resolve().then(() => db.putBpmAnalysis(row)).catch((e) => {
        try { console.warn('[bpmAnalysis] persist failed', (e && e.name) || e); } catch (_) { /* no console */ }
      });
    },

    // The visible BPM cell of one song, without a full render.
    _updateBpmCell(id, bpm) {
      if (!this.root) return;
      const text = bpm ? Math.round(bpm) + ' BPM' : '— BPM';
      for (const row of this.root.querySelectorAll('[data-el="lib-row"]')) {
        if (row.getAttribute('data-track') !== id) continue;
        const cell = row.querySelector('[data-el="lib-bpm"]');
        if (cell) cell.textContent = text;
      }
    },

    // ---- library passes ------------------------------------------------------------

    _bpmDetector() {
      const client = root.VantzBpmClient;
      if (client && typeof client.analyzeFile === 'function') return { run: (file, opts) => client.analyzeFile(file, opts), client };
      if (typeof root.detectTrackBPM === 'function') return { run: (file) => root.detectTrackBPM(file), client: null };
      return null;
    },

    // Asked again and again while songs come in; runs once things settle.
    scheduleBackgroundBpm() {
      clearTimeout(this._bgBpmTimer);
      this._bgBpmTimer = setTimeout(() => {
        if (this._bpmPass || !this._bpmDetector()) return;
        const waiting = this.libraryTracks.some((t) => !this.bpmOf(t) && (t.file || t.availability === 'ready'));
        if (waiting) this.analyzeLibraryBpm({ auto: true });
      }, BACKGROUND_WAIT_MS);
    },

    _libViewLabel() {
      const v = this.libraryView || 'all';
      if (v === 'playlists' && this.activePlaylist) { const p = (this.playlists || []).find((x) => x.id === this.activePlaylist); if (p) return p.name; }
      if (v === 'crates' && this.activeCrate) { const c = (this.crates || []).find((x) => x.id === this.activeCrate); if (c) return c.name; }
      return VIEW_LABELS[v] || v;
    },

    // `silent` (the background pass): only what is already allowed is read;
    // nothing asks for access or marks a song as needing reconnection.
    async _passFile(track, silent) {
      let file = null;
      try { file = await this._resolveLibraryFile(track, { silent }); } catch (_) { file = null; }
      const db = store();
      if (!file && db && track.source !== 'desktop') {
        const resolve = silent ? db.resolveTrackFileSilent : db.resolveTrackFile;
        if (typeof resolve === 'function') { try { file = await resolve(track); } catch (_) { file = null; } }
      }
      return file;
    },

    async analyzeLibraryBpm(opts) {
      const auto = !!(opts && opts.auto);
      if (this._bpmPass) {
        if (!auto) this._bpmPass.stopped = true;
        return null;
      }
      const detector = this._bpmDetector();
      if (!detector) { if (!auto) this._say('BPM analysis is not available in this browser'); return null; }
      const pass = { stopped: false };
      this._bpmPass = pass;
      this._setStore({ analyzingBpm: true });
      this._renderAnalyzeButton();
      try {
        await this._loadBpmCaches();
        if (typeof this._attachGrantedFolderFiles === 'function') { try { await this._attachGrantedFolderFiles({ silent: auto }); } catch (_) { /* optional */ } }
        const view = auto ? 'your library' : this._libViewLabel();
        const pool = auto ? this.libraryTracks : (typeof this.libraryVisibleTracks === 'function' ? this.libraryVisibleTracks() : this.libraryTracks);
        const seen = new Set();
        const client = detector.client;
        const songs = pool.filter((t) => {
          if (!t || seen.has(t.id)) return false;
          seen.add(t.id);
          if (t.availability === 'missing' || this.bpmOf(t)) return false;
          if (auto && client && typeof client.hasSessionResult === 'function' && client.hasSessionResult(t.id)) return false;
          const reachable = t.file || (t.relativePath && !t.fromFileInput) || t.availability === 'ready';
          return reachable || !auto;
        });
        if (!songs.length) {
          if (!auto) this._say('Every track in ' + view + ' already has a BPM — click the BPM column to sort');
          return { ok: 0, reconnect: 0, failed: 0 };
        }
        let ok = 0; let reconnect = 0; let failed = 0;
        for (let i = 0; i < songs.length && !pass.stopped; i++) {
          const t = songs[i];
          const name = t.name || t.title || 'track';
          const text = 'Analyzing BPM ' + (i + 1) + '/' + songs.length + '… (' + name + ')';
          if (!auto) this._say(text);
          const file = await this._passFile(t, auto);
          if (!file) {
            reconnect++;
            if (!auto && t.availability !== 'missing') t.availability = 'needs-reconnect';
            continue;
          }
          if (auto) this._say(text);
          let r = null;
          try { r = await detector.run(file, { trackId: t.id, fromAutoScan: auto }); } catch (_) { r = null; }
          const bpm = r && positive(r.normalizedBpm || r.bpm);
          if (!bpm) { failed++; continue; }
          ok++;
          if (positive(t.manualBpmOverride)) { await yieldToPage(); continue; }
          const first = firstBeatOf(r);
          Object.assign(t, { bpm, rawDetectedBpm: positive(r.rawDetectedBpm) || bpm, normalizedBpm: bpm, beatGridOffset: first,
            analysisVersion: r.analysisVersion || null });
          this.bpmCache.set(t.id, bpm);
          this.beatCache.set(t.id, beatEntry({ ...(this.beatCache.get(t.id) || {}), ...r, firstBeatSeconds: first }));
          this._persistBpmAnalysis({ trackId: t.id, bpm, rawDetectedBpm: t.rawDetectedBpm, normalizedBpm: bpm, firstBeatSeconds: first,
            beatGridOffset: first, confidence: finite(r.confidence) ? r.confidence : 0, analysisVersion: t.analysisVersion, updatedAt: Date.now() });
          this._updateBpmCell(t.id, bpm);
          await yieldToPage();
        }
        if (!(auto && !ok && !failed)) {
          let end = (pass.stopped ? 'Stopped' : 'BPM analysis complete') + ' for ' + view + ' — ' + ok + ' analyzed';
          if (reconnect) end += ', ' + reconnect + ' need folder reconnect';
          if (failed) end += ', ' + failed + ' could not detect';
          if (client && client.usingWorker) end += ' (worker)';
          this._say(end);
        }
        this.renderLibrary();
        return { ok, reconnect, failed };
      } finally {
        this._bpmPass = null;
        this._setStore({ analyzingBpm: false });
        this._renderAnalyzeButton();
      }
    },

    _renderAnalyzeButton() {
      const btn = this.root && this.root.querySelector('[data-el="lib-analyze-bpm"]');
      if (btn) btn.textContent = this._bpmPass ? 'Stop analyzing' : 'Analyze BPM';
    },

    // ---- rhythm diagnostics panel ---------------------------------------------------

    _rhythmPanelText() {
      const snap = this.engine.snapshot();
      const f3 = (v) => (finite(v) ? v.toFixed(3) : '—');
      const pct = (v) => (finite(v) ? Math.round(v * 100) + '%' : '—');
      const lines = ['RHYTHM ANALYSIS (diagnostics) — Settings → Mixing to hide'];
      for (const id of this.visible) {
        const s = snap.decks[id];
        if (!s || !s.loaded) continue;
        const label = (this.constructor.DECK_LABELS || {})[id] || id;
        lines.push('', label + ' · ' + (s.title || 'track'));
        lines.push('BPM ' + f3(s.bpm) + ' · first beat ' + f3(s.firstBeatSeconds) + ' s · beat confidence ' + pct(s.bpmConfidence));
        const d = s.rhythmDebug;
        if (!d) { lines.push('(rhythm analysis pending or unavailable)'); continue; }
        const chosen = d.candidates && d.candidates[0];
        if (d.plausible) lines.push('readings tried ' + Object.keys(d.plausible).filter((k) => d.plausible[k]).join(', ') + (chosen ? ' · chosen ' + chosen.reading : ''));
        lines.push('meter ' + s.beatsPerBar + '/4 (' + pct(s.meterConfidence) + ') · bar ' + s.barGridBeats + ' grid beats');
        lines.push('Beat 1 ' + f3(s.downbeatSeconds) + ' s (' + pct(s.downbeatConfidence) + ', ' + s.downbeatSource + ')'
          + (s.downbeatSource === 'user' && this.engine.deck(id).rhythm ? ' · auto ' + f3(this.engine.deck(id).rhythm.downbeatSeconds) + ' s' : ''));
        lines.push('kick beats ' + pct(s.kickConfidence) + ' · sync lock ' + (s.syncGridMode || 'off'));
        if (d.why) lines.push(d.why);
        for (const c of (d.candidates || []).slice(0, 6)) lines.push('  ' + c.reading + '/' + c.offset + ' ' + c.meter + '/4 conf ' + c.confidence + ' t ' + c.t + ' score ' + c.score);
        if (d.sections && d.sections.length > 1) lines.push('sections ' + d.sections.map((x) => x.fromBeat + '+' + x.beats).join(', '));
        lines.push((root.VantzRhythm ? root.VantzRhythm.VERSION : '') + ' · ' + d.beats + ' beats');
      }
      return lines.join('\n');
    },

    _renderRhythmPanel(now) {
      const on = storage.get(RHYTHM_DEBUG_KEY) === '1';
      const doc = root.document;
      let panel = doc && doc.querySelector('[data-el="rhythm-debug"]');
      if (!on) { if (panel) panel.remove(); return; }
      if (!doc || !doc.body || now - (this._rhythmPanelAt || 0) < PANEL_EVERY_MS) return;
      this._rhythmPanelAt = now;
      if (!panel) {
        panel = doc.createElement('pre');
        panel.setAttribute('data-el', 'rhythm-debug');
        panel.className = 'rhythm-debug';
        panel.style.cssText = 'position:fixed;right:8px;bottom:8px;max-width:46ch;max-height:60vh;overflow:auto;z-index:50;margin:0;padding:8px;'
          + 'font:11px/1.35 "JetBrains Mono",monospace;background:rgba(0,0,0,.85);color:#d4af37;white-space:pre-wrap;pointer-events:none';
        doc.body.appendChild(panel);
      }
      panel.textContent = this._rhythmPanelText();
    },

    // ---- stems preparation ------------------------------------------------------------

    _restoreStemsPrep() {
      if (this._stemsPrepRestored) return;
      this._stemsPrepRestored = true;
      const cachedIds = readJson(PREP_CACHED_KEY, []);
      const markCached = (ids) => {
        for (const id of ids) {
          const st = this.stemsPrepStatus.get(id);
          if (!st || st === 'failed') this.stemsPrepStatus.set(id, 'cached');
        }
      };
      markCached(Array.isArray(cachedIds) ? cachedIds : []);
      // The songs the local stems cache reports join when the browser answers.
      const cache = root.VantzStemCache;
      if (cache && typeof cache.getAllTrackStemStatuses === 'function') {
        Promise.resolve().then(() => cache.getAllTrackStemStatuses()).then((all) => {
          markCached(Object.keys(all || {}));
          this.renderLibrary();
        }).catch(() => null);
      }
      for (const e of readJson(PREP_QUEUE_KEY, [])) {
        if (!e || !e.id || this.stemsPrepStatus.get(e.id) === 'cached' || this.stemsPrepQueue.some((q) => q.id === e.id)) continue;
        this.stemsPrepQueue.push({ id: e.id, name: e.name || '', track: this.libraryTracks.find((t) => t.id === e.id) || null });
        this.stemsPrepStatus.set(e.id, 'queued');
      }
    },

    _saveStemsPrep() {
      storage.set(PREP_QUEUE_KEY, JSON.stringify(this.stemsPrepQueue.map((e) => ({ id: e.id, name: e.name }))));
    },

    // A song whose stems were made elsewhere counts as prepared.
    markStemsPrepared(id) {
      if (!id) return;
      this.stemsPrepStatus.set(id, 'cached');
      const ids = readJson(PREP_CACHED_KEY, []).filter((x) => x !== id);
      ids.push(id);
      storage.set(PREP_CACHED_KEY, JSON.stringify(ids.slice(-500)));
    },

    stemsPrepBadge(id) {
      const st = this.stemsPrepStatus.get(id);
      return PREP_BADGES[st] || '⚡ Prep Stems';
    },

    // Answers whether the song was queued.
    addToStemsPrep(id, opts) {
      this._restoreStemsPrep();
      if (typeof this._stemsCloudOnly === 'function' && this._stemsCloudOnly()) {
        this._say('Local stem analysis is disabled — stems are processed in the cloud when you enable them on a deck.');
        return false;
      }
      const track = this.libraryTracks.find((t) => t.id === id) || this.prepareTracks.find((t) => t.id === id) || (opts && opts.track) || null;
      const st = this.stemsPrepStatus.get(id);
      if (!track || st === 'cached' || st === 'processing' || this.stemsPrepQueue.some((e) => e.id === id)) return false;
      this.stemsPrepQueue.push({ id, name: track.name || track.title || '', track });
      this.stemsPrepStatus.set(id, 'queued');
      this._saveStemsPrep();
      // Shown at once, also while the queue is paused and nothing else draws it.
      if (!(opts && opts.noStart)) { this.renderLibrary(); this._runStemsPrep(); }
      return true;
    },

    // A song just loaded on a deck: queued when the deck was playing stems,
    // or when "Analyze Stems on Song Load" is on and the model is here. With
    // stems made only in the cloud the queue would just refuse, so the load's
    // own status stands.
    _stemsPrepOnLoad(track, stemsLive) {
      if (!track || !track.id || (typeof this._stemsCloudOnly === 'function' && this._stemsCloudOnly())) return false;
      const mgr = root.vantzLocalAiStems;
      const modelHere = !!(mgr && typeof mgr.getState === 'function' && mgr.getState().modelCached);
      if (!stemsLive && !(storage.get(PREP_AUTO_KEY) === '1' && modelHere)) return false;
      return this.addToStemsPrep(track.id, { track });
    },

    // What the queue's panel shows: each song with its status, whether the
    // queue is paused and whether songs are queued as they load.
    stemsPrepView() {
      this._restoreStemsPrep();
      return { entries: this.stemsPrepQueue.map((e) => ({ id: e.id, name: e.name || 'Track', badge: PREP_BADGES[this.stemsPrepStatus.get(e.id)] || '' })),
        paused: !!this._stemsPrepPaused, autoOnLoad: storage.get(PREP_AUTO_KEY) === '1' };
    },

    _stemsPrepBulk(ids) {
      let queued = 0;
      for (const id of ids) if (this.addToStemsPrep(id, { noStart: true })) queued++;
      if (!queued) this._say('Selected tracks are already cached or queued for stems');
      else { this.renderLibrary(); this._runStemsPrep(); }
      return queued;
    },

    async _runStemsPrep() {
      if (this._stemsPrepRunning || this._stemsPrepPaused) return;
      const decksPreparing = Array.from(this.engine.decks ? this.engine.decks.values() : []).some((d) => d.stemsPreparing);
      if (decksPreparing) { clearTimeout(this._stemsPrepRetry); this._stemsPrepRetry = setTimeout(() => this._runStemsPrep(), PREP_RETRY_MS); return; }
      const entry = this.stemsPrepQueue.find((e) => this.stemsPrepStatus.get(e.id) === 'queued');
      if (!entry) return;
      this._stemsPrepRunning = entry;
      this.stemsPrepStatus.set(entry.id, 'processing');
      this.renderLibrary();
      let outcome = 'failed';
      try {
        const track = entry.track || this.libraryTracks.find((t) => t.id === entry.id);
        if (!track) throw new Error('Track not found in library — reconnect music folder');
        const file = await this._passFile(track, true);
        if (!file) throw new Error('File not accessible — reconnect music folder first');
        const mgr = root.vantzLocalAiStems;
        if (!mgr || typeof mgr.separate !== 'function') throw new Error('Local AI Stem Manager not loaded');
        // Decoded as the deck decodes it, so the stems line up with the song.
        const Bpm = root.VantzBpm;
        const bytes = await file.arrayBuffer();
        const audio = Bpm && typeof Bpm.decodeSong === 'function' ? await Bpm.decodeSong(this.engine.ctx, bytes) : await this.engine.ctx.decodeAudioData(bytes);
        const r = await mgr.separate({ audioBuf: audio, trackId: entry.id, userApprovedDownload: false,
          fileMeta: { size: file.size, lastModified: file.lastModified, name: file.name } });
        if (r && r.needsModelConsent) outcome = 'consent';
        else if (r && r.ok === false) throw new Error(r.error || 'Stems preparation failed');
        else outcome = 'cached';
      } catch (e) {
        if (e && (e.needsModelConsent || e.code === 'MODEL_CONSENT_REQUIRED')) outcome = 'consent';
        else entry.error = (e && e.message) || 'Stems preparation failed';
      }
      if (this._stemsPrepRunning !== entry) return;
      this._stemsPrepRunning = null;
      if (outcome === 'consent') {
        this.stemsPrepStatus.set(entry.id, 'queued');
        this._stemsPrepPaused = true;
        this._say('⚡ Stems Prep paused — open a deck’s STEMS panel to download the AI model first, then resume here');
        this._saveStemsPrep();
        this.renderLibrary();
        return;
      }
      if (outcome === 'cached') {
        this.markStemsPrepared(entry.id);
        const crate = (this.crates || []).find((c) => !c.smart && String(c.name).toLowerCase() === 'stems');
        const db = store();
        if (crate && db && typeof db.addTrackToCrate === 'function') Promise.resolve().then(() => db.addTrackToCrate(crate.id, entry.id)).catch(() => null);
      } else {
        this.stemsPrepStatus.set(entry.id, 'failed');
        if (entry.error) this._say(entry.error);
      }
      this.stemsPrepQueue = this.stemsPrepQueue.filter((e) => e !== entry);
      this._saveStemsPrep();
      this.renderLibrary();
      if (this.stemsPrepQueue.some((e) => this.stemsPrepStatus.get(e.id) === 'queued')) setTimeout(() => this._runStemsPrep(), PREP_NEXT_MS);
    },

    _cancelStemsPrepEntry(entry) {
      const mgr = root.vantzLocalAiStems;
      if (mgr && typeof mgr.cancelProcessing === 'function') { try { mgr.cancelProcessing(); } catch (_) { /* nothing running */ } }
      if (this._stemsPrepRunning === entry) this._stemsPrepRunning = null;
    },

    _onSongAnalysisAction(act, deckId, el) {
      const id = el && el.getAttribute ? el.getAttribute('data-id') : null;
      switch (act) {
        case 'lib-analyze-bpm': this.analyzeLibraryBpm({ auto: false }); return true;
        case 'stems-prep-add': case 'lc-stems-prep': this.addToStemsPrep(id); return true;
        case 'deck-stems-prep': { const d = this.engine.deck(deckId); if (d && d.trackId) this.addToStemsPrep(d.trackId); return true; }
        case 'lib-stems-prep-bulk': this._stemsPrepBulk(Array.from(this.selection)); return true;
        case 'stems-prep-remove': {
          const entry = this.stemsPrepQueue.find((e) => e.id === id);
          if (entry) {
            if (this.stemsPrepStatus.get(id) === 'processing') this._cancelStemsPrepEntry(entry);
            this.stemsPrepQueue = this.stemsPrepQueue.filter((e) => e !== entry);
            this.stemsPrepStatus.delete(id);
            this._saveStemsPrep();
            this.renderLibrary();
          }
          return true;
        }
        case 'stems-prep-clear':
          for (const e of this.stemsPrepQueue) if (e !== this._stemsPrepRunning) this.stemsPrepStatus.delete(e.id);
          this.stemsPrepQueue = this.stemsPrepQueue.filter((e) => e === this._stemsPrepRunning);
          this._saveStemsPrep();
          this.renderLibrary();
          return true;
        case 'stems-prep-pause':
          this._stemsPrepPaused = true;
          if (this._stemsPrepRunning) {
            const entry = this._stemsPrepRunning;
            this._cancelStemsPrepEntry(entry);
            this.stemsPrepStatus.set(entry.id, 'queued');
          }
          this.renderLibrary();
          return true;
        case 'stems-prep-resume': this._stemsPrepPaused = false; this.renderLibrary(); this._runStemsPrep(); return true;
        case 'stems-auto-on-load-toggle': {
          const on = storage.get(PREP_AUTO_KEY) !== '1';
          storage.set(PREP_AUTO_KEY, on ? '1' : '0');
          this.renderLibrary();
          this._say(on ? 'Analyze Stems on Song Load on' : 'Analyze Stems on Song Load off');
          return true;
        }
        case 'set-rhythm-debug': {
          const on = storage.get(RHYTHM_DEBUG_KEY) !== '1';
          storage.set(RHYTHM_DEBUG_KEY, on ? '1' : '0');
          this._rhythmPanelAt = 0;
          this._say(on ? 'Rhythm analysis details on' : 'Rhythm analysis details off');
          return true;
        }
        default: return false;
      }
    },
  };

  function install(StudioController) {
    for (const [name, fn] of Object.entries(methods)) StudioController.prototype[name] = fn;
  }

  root.VantzSongAnalysis = Object.freeze({ install, methods, rhythmFields, beatEntry });
})(typeof window !== 'undefined' ? window : globalThis);
