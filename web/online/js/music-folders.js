// Music folders, file access and deck reconnection in the studio: adding a
// folder after a preview of what it holds, merging and healing scanned songs,
// the silent start-up path that never asks for permission, Restore Music
// Access (one click, as few browser prompts as possible), per-song reconnect
// and disconnect, bulk reconnect, the restore banner and each deck's recovery
// view over the reconnection manager (track-reconnection.js). The rules are
// plain functions, checked without a page; the flows are studio methods
// installed on the controller. The browser lets the page read a file only
// while it grants access, so every flow says in the status line what the DJ
// has to do next.
(function (root) {
  'use strict';

  const TR = () => root.VantzTrackReconnection;
  const store = () => root.VantzLocalDb || null;
  const LABELS = { deck1: 'DECK 1', deck2: 'DECK 2', deck3: 'DECK 3', deck4: 'DECK 4' };
  const PREVIEW_ROWS = 3000;
  const PICK_TYPES = [{ description: 'Audio', accept: { 'audio/*': ['.mp3', '.wav', '.flac', '.ogg', '.m4a', '.aac', '.aiff', '.aif'] } }];
  const FILE_ACCEPT = 'audio/*,.mp3,.wav,.flac,.ogg,.oga,.m4a,.aac,.aiff,.aif,.wma,.opus';
  const RECONNECT_AUDIO = /\.(mp3|wav|flac|ogg|oga|m4a|aac|aiff|aif|wma|opus)$/i;
  const INPUT_CANCEL_MS = 4000;
  const NOT_AUDIO = 'That file is not a supported audio type (mp3, wav, flac, ogg, m4a, aac, aiff)';

  const esc = VantzHtml.escape;
  const quoted = (name) => '“' + name + '”';
  const plural = (n, word) => n + ' ' + word + (n === 1 ? '' : 's');
  const fmt = (n) => { try { return Number(n).toLocaleString('en-US'); } catch (_) { return String(n); } };
  const hasFile = (t) => !!(t && t.file && typeof t.file === 'object');
  const isCloud = (t) => !!(t && (t.cloudProvider || t.cloudFileId || String(t.source || '').startsWith('cloud')));
  const isDemo = (t) => !!(root.VantzFirstMix && root.VantzFirstMix.isDemoSong(t));
  const labelOf = (deckId) => LABELS[deckId] || String(deckId || '').toUpperCase();
  const errText = (e, fallback) => (e && e.message) || fallback;
  const isAbort = (e) => !!e && (e.name === 'AbortError' || (TR() ? TR().isAbortError(e) : false));

  // Lower-cased, without extension, only a-z and 0-9: how two copies of one
  // song are told to be the same.
  function normalisedName(name) {
    return String(name == null ? '' : name).toLowerCase().replace(/\.[^./\\]+$/, '').replace(/[^a-z0-9]/g, '');
  }
  const songName = (t) => normalisedName((t && (t.fileName || t.name)) || '');

  // The song's folder still waits for the browser to allow it.
  function folderAwaitsPermission(track, folders) {
    const list = Array.isArray(folders) ? folders : [];
    if (!list.length || isCloud(track)) return false;
    const own = track && track.directoryHandleId ? list.find((f) => f.id === track.directoryHandleId) : null;
    if (own) return own.permission !== 'granted';
    if (track && track.source === 'directory' && !track.directoryHandleId) {
      const root0 = list.find((f) => f.id === 'music-root');
      if (root0) return root0.permission !== 'granted';
    }
    return !list.some((f) => f.permission === 'granted');
  }

  // Whether the library marks the song with Reconnect.
  function songNeedsReconnect(track, folders) {
    const t = track || {};
    if (hasFile(t) || t.handle) return false;
    if (t.source === 'directory' && t.handleKind === 'directory-file') return true;
    if (t.availability === 'missing') return true;
    if (t.source === 'directory' && t.relativePath && t.handleKind !== 'file') {
      return t.availability === 'needs-reconnect' && !folderAwaitsPermission(t, folders);
    }
    if (t.handleKind === 'file' && t.availability === 'ready') return false;
    if (t.availability === 'needs-reconnect') return true;
    if (t.availability === 'ready' && !t.relativePath) return true;
    return t.source === 'directory' && !t.relativePath;
  }

  // Joins the songs of a folder scan into the library, in place: a scanned
  // song replaces its row (a disconnected one gets no file back), keeping a
  // promotion and the cloud identity; folder songs of the scanned folders
  // (every folder unless merging) that were not found become missing; new
  // songs go at the end.
  function mergeScannedTracks(tracks, scanned, options) {
    const opts = options || {};
    const list = tracks || [];
    const incoming = (scanned || []).filter((t) => t && t.id);
    const seen = new Set(incoming.map((t) => t.id));
    const folders = new Set(incoming.map((t) => t.directoryHandleId || 'music-root').concat(opts.folderIds || []));
    const index = new Map();
    list.forEach((t, i) => { if (t && t.id) index.set(t.id, i); });
    let added = 0;
    for (const t of list) {
      if (!t || t.source !== 'directory' || seen.has(t.id)) continue;
      if (opts.merging && !folders.has(t.directoryHandleId || 'music-root')) continue;
      t.availability = 'missing';
      delete t.file;
      delete t.handle;
    }
    for (const inc of incoming) {
      const at = index.get(inc.id);
      if (at === undefined) { index.set(inc.id, list.length); list.push(inc); added++; continue; }
      const old = list[at];
      const next = { ...old, ...inc };
      if (old.inAllMusic) next.inAllMusic = true;
      for (const k of ['cloudProvider', 'cloudFileId', 'cloudResourceKey']) if (!next[k] && old[k]) next[k] = old[k];
      if (old.userDisconnected || inc.userDisconnected) {
        next.userDisconnected = true;
        next.availability = 'needs-reconnect';
        delete next.file;
        delete next.handle;
      }
      list[at] = next;
    }
    return { tracks: list, added, replaced: incoming.length - added };
  }

  // Other rows of the songs a scan found take the found copy: same
  // normalised name, an equal size preferred. Linear in both lists.
  function healFromScan(tracks, scanned) {
    const byName = new Map();
    const scannedIds = new Set();
    for (const s of scanned || []) {
      if (!s || !s.id) continue;
      scannedIds.add(s.id);
      const key = songName(s);
      if (!key) continue;
      if (!byName.has(key)) byName.set(key, []);
      byName.get(key).push(s);
    }
    const healed = [];
    for (const t of tracks || []) {
      if (!t || scannedIds.has(t.id) || hasFile(t) || t.userDisconnected || isCloud(t)) continue;
      const same = byName.get(songName(t));
      if (!same) continue;
      const size = Number(t.size) || 0;
      const from = (size && same.find((s) => (Number(s.size) || 0) === size)) || same[0];
      const gained = hasFile(from) || !!from.handle;
      Object.assign(t, { relativePath: from.relativePath || t.relativePath || null, directoryHandleId: from.directoryHandleId || t.directoryHandleId,
        fileName: from.fileName || t.fileName, size: Number(from.size) || size, lastModified: Number(from.lastModified) || t.lastModified || 0,
        availability: gained ? 'ready' : 'needs-reconnect' });
      if (from.file) t.file = from.file;
      if (from.handle) t.handle = from.handle;
      if (from.inAllMusic || t.inAllMusic) { t.inAllMusic = true; from.inAllMusic = true; }
      healed.push(t);
    }
    return healed;
  }

  // The preview's first line.
  function previewSummary(summary) {
    const s = summary || {};
    let text = plural(s.songs || 0, 'song');
    if (s.folders) text += ' · ' + plural(s.folders, 'subfolder');
    if (s.others) text += ' · ' + plural(s.others, 'other file') + ' (left alone)';
    if (s.truncated) text += ' · showing the first ' + fmt(PREVIEW_ROWS);
    return text;
  }

  function previewHtml(summary) {
    const s = summary || {};
    const rows = (s.rows || []).slice(0, PREVIEW_ROWS).map((r) => {
      const pad = ' style="padding-left:' + (Number(r.depth) || 0) * 16 + 'px"';
      if (r.kind === 'folder') return `<li class="mf-folder"${pad}>📁 ${esc(r.name)} <span>${r.songs ? esc(r.songs + ' song(s)') : 'no songs'}</span></li>`;
      return r.audio ? `<li class="mf-song"${pad}>♪ ${esc(r.name)}</li>` : `<li class="mf-other"${pad}>${esc(r.name)} <span>not music</span></li>`;
    }).join('');
    const note = s.songs ? 'Songs are added to your library on this device; nothing is uploaded.'
      : 'There are no songs here to add (mp3, wav, flac, ogg, m4a, aac, aiff).';
    const add = s.songs ? `<button type="button" data-mf="add" class="mf-add">Add ${esc(plural(s.songs, 'song'))}</button>` : '';
    return `<div class="mf-card" role="dialog" aria-modal="true" aria-labelledby="mf-title"><h2 id="mf-title">${esc(quoted(s.name || 'Music folder'))}</h2>
<p class="mf-summary" data-el="mf-summary">${esc(previewSummary(s))}</p><p class="mf-note">${esc(note)}</p>
<ul class="mf-list" data-el="mf-list">${rows || '<li class="mf-empty">This folder is empty.</li>'}</ul>
<div class="mf-buttons"><button type="button" data-mf="cancel">Cancel</button><button type="button" data-mf="again">Choose another folder</button>${add}</div></div>`;
  }

  // What the restore banner says, or null when it stays hidden.
  function bannerState(o) {
    const { folderWaits, songsWaiting, unsaved, durable } = o || {};
    if (!folderWaits && !songsWaiting && !unsaved) return null;
    const title = 'Your music library is saved on this computer';
    const songsButton = unsaved ? { act: 'lib-reconnect-unsaved', label: unsaved === 1 ? 'Reconnect 1 Song' : 'Reconnect ' + unsaved + ' Songs' } : null;
    if (!folderWaits && !songsWaiting) {
      return { title, text: unsaved + ' song(s) were added without a saved file, so the browser can\'t bring them back after a refresh. Click Reconnect Songs and select them once — after that they\'re remembered.',
        buttons: [songsButton] };
    }
    let text;
    let main;
    if (!durable) {
      text = 'This library was connected without a durable folder handle. Choose Music Folder once so future refreshes can restore it.';
      main = { act: 'lib-connect-folder', label: 'Choose Music Folder' };
    } else {
      text = (folderWaits ? 'Folder locations are saved in this browser.' : 'Your songs are saved in this browser.')
        + ' Click Restore Music Access, then Allow — the browser requires that click after refresh. Choose “Allow on every visit” to skip this next time.';
      if (unsaved) text += ' ' + unsaved + ' song(s) were added without a saved file — click Reconnect Songs and select them once.';
      main = { act: 'lib-reconnect-folder', label: 'Restore Music Access' };
    }
    return { title, text, buttons: [main, songsButton].filter(Boolean) };
  }

  // What a deck's recovery view shows, or null when it is hidden.
  function recoveryView(snap, name) {
    if (!snap) return null;
    const R = TR();
    const state = snap.connectionState;
    const mismatch = snap.mismatchPending;
    if (state === 'connected' && !snap.resumeBlocked && !mismatch) return null;
    const waiting = state === 'reconnecting' && snap.awaitingSource;
    let status;
    if (waiting) status = 'Waiting for music folder access — will reconnect automatically after Allow';
    else if (state === 'reconnecting') status = 'Reconnecting automatically… (' + (snap.retryCount || 1) + '/' + R.MAX_AUTO_ATTEMPTS + ')';
    else if (state === 'offline') status = 'Offline — will retry when you are back online';
    else status = snap.lastError || '';
    let indicator = R.statusLabel(state);
    if (waiting) indicator = 'Waiting for folder…';
    else if (state === 'reconnecting') indicator = 'Reconnecting automatically…';
    let message = R.explanationFor(snap.lastReason, name || snap.fileName || snap.displayName);
    if (waiting) message = 'Click Reconnect Music Folder (then Allow). Decks will restore automatically — you do not need per-deck Reconnect yet.';
    else if (state === 'reconnecting') message = 'Trying to restore this track automatically. You do not need to click Reconnect yet.';
    const busy = state === 'reconnecting' || state === 'offline';
    return {
      state, name: name || snap.displayName || snap.fileName || 'Track', message, status, indicator,
      mismatch: mismatch ? 'Original: ' + mismatch.expectedName + ' · Selected: ' + mismatch.selectedName : null,
      showReconnect: !busy && state !== 'connected', showResume: !!snap.resumeBlocked,
      chip: snap.resumeBlocked && state === 'connected' ? 'Resume' : (state === 'connected' ? 'Reconnect' : R.statusLabel(state)),
    };
  }

  // The folder's rows as the library status gives them, with the permission
  // the studio learned since.
  function folderList(studio) {
    const st = studio.libraryStatus || {};
    const known = studio._folderAccess || new Map();
    return (st.folders || []).map((f) => ({ ...f, permission: known.has(f.id) ? known.get(f.id).permission : f.permission }));
  }

  function pickFilesThroughInput(multiple) {
    const doc = root.document;
    return new Promise((resolve) => {
      const input = doc.createElement('input');
      input.type = 'file';
      input.accept = FILE_ACCEPT;
      input.multiple = !!multiple;
      input.hidden = true;
      doc.body.appendChild(input);
      let done = false;
      let timer = null;
      const finish = (files) => {
        if (done) return;
        done = true;
        clearTimeout(timer);
        root.removeEventListener('focus', onFocus);
        input.remove();
        resolve(files);
      };
      const onFocus = () => {
        clearTimeout(timer);
        timer = setTimeout(() => {
          const focused = !doc.hasFocus || doc.hasFocus();
          if (focused && !(input.files && input.files.length)) finish([]);
        }, INPUT_CANCEL_MS);
      };
      input.addEventListener('change', () => finish(Array.from(input.files || [])));
      input.addEventListener('cancel', () => finish([]));
      root.addEventListener('focus', onFocus);
      input.click();
    });
  }

  // ---- studio methods -------------------------------------------------------------

  const methods = {
    // The studio's one reconnection manager, bound to the window's online
    // and visibility events.
    _reconnection() {
      if (this._reconnectMgr) return this._reconnectMgr;
      const R = TR();
      if (!R) return null;
      const mgr = new R.TrackReconnectionManager({
        getDeck: (id) => this.engine && this.engine.deck(id),
        onChange: () => this._refreshDeckRecovery(),
        onVisible: () => this._probeDecks(),
        resolveSource: (snap, o) => this._resolveDeckSource(snap, o),
        restoreDeck: (id, file, snap, o) => this._restoreDeckFromFile(id, file, snap, o),
        pickAudioFile: async (snap) => { const picked = await this._pickOneAudioFile(snap.displayName); return picked && picked.file; },
      });
      mgr.bindWindowEvents(root);
      this._reconnectMgr = mgr;
      return mgr;
    },

    // The page came back into view: a deck whose audio is gone is reported.
    _probeDecks() {
      const mgr = this._reconnection();
      for (const snap of mgr ? mgr.all() : []) {
        const d = this.engine.deck(snap.deckId);
        if (snap.connectionState === 'connected' && d && d.loaded && !d.buffer) mgr.reportDisconnect(snap.deckId, null, { deck: d, reason: 'source-unavailable' });
      }
    },

    _libSong(id) { return (this.libraryTracks || []).find((t) => t.id === id) || null; },

    // ---- resolving files ------------------------------------------------------------

    // A library song's File: for loads, analysis and restores.
    async _resolveLibraryFile(track, options) {
      const opts = options || {};
      if (!track) return null;
      if (track.userDisconnected && !opts.force) return null;
      if (hasFile(track) && track.file instanceof root.Blob) return track.file;
      if (isDemo(track)) return this._guideDemoSongFile(track);
      const db = store();
      if (db) {
        const dir = track.folderHandle || this._folderHandleOf(track.directoryHandleId) || this._primaryFolderHandle || undefined;
        try {
          const file = await db.resolveTrackFile(track, { silent: !!opts.silent, force: !!opts.force, dirHandle: dir });
          if (file) return file;
        } catch (_) { /* another copy may do */ }
      } else if (track.handle && typeof track.handle.getFile === 'function') {
        try { return await track.handle.getFile(); } catch (_) { return null; }
      }
      return this._otherCopyFile(track, opts);
    },

    // Another row of the same song that can be read: songs in memory first,
    // then stored rows.
    async _otherCopyFile(track, opts) {
      const want = songName(track);
      if (!want) return null;
      const usable = (t) => t && t.id !== track.id && !(t.availability === 'missing' && !hasFile(t))
        && (hasFile(t) || t.relativePath || (t.handleKind === 'file' || t.handleKind === 'directory-child')) && songName(t) === want;
      const db = store();
      const memory = (this.libraryTracks || []).filter(usable);
      let stored = [];
      if (db) { try { stored = (await db.loadAllTrackMetadata()).filter((r) => usable(r) && !memory.some((m) => m.id === r.id)); } catch (_) { stored = []; } }
      for (const c of memory.concat(stored)) {
        if (hasFile(c)) return c.file;
        if (!db) continue;
        try {
          const dir = this._folderHandleOf(c.directoryHandleId) || undefined;
          const file = await db.resolveTrackFileSilent(c, { dirHandle: dir });
          if (file) return file;
        } catch (_) { /* next candidate */ }
      }
      return null;
    },

    // The first-mix guide's demo songs come from the web service.
    _guideDemoSongFile(track) { return root.VantzFirstMix ? root.VantzFirstMix.demoFile(track) : null; },

    _folderHandleOf(id) {
      const f = this._folderAccess && this._folderAccess.get(id || 'music-root');
      return f ? f.handle : null;
    },

    // The source of a deck's song, in the order the rule gives; the abort
    // signal is checked between steps.
    async _resolveDeckSource(snap, o) {
      const R = TR();
      const { signal, userGesture } = o || {};
      const track = this._libSong(snap.trackId) || { id: snap.trackId, name: snap.displayName, fileName: snap.fileName, size: snap.size,
        lastModified: snap.lastModified, relativePath: snap.relativePath, directoryHandleId: snap.directoryHandleId, handleKind: snap.handleKind,
        cloudProvider: snap.cloudProvider, cloudFileId: snap.cloudFileId, cloudResourceKey: snap.cloudResourceKey };
      for (const file of [snap.file, track.file]) {
        if (!file || typeof file.slice !== 'function') continue;
        try { await file.slice(0, 16).arrayBuffer(); return file; } catch (_) { if (snap.file === file) snap.file = null; if (track.file === file) delete track.file; }
      }
      R.throwIfAborted(signal);
      if (snap.directoryHandleId || snap.relativePath) {
        const file = await this._resolveLibraryFile(track, { silent: !userGesture });
        R.throwIfAborted(signal);
        if (file) return file;
      }
      if (snap.cloudProvider && snap.cloudFileId) {
        if (root.navigator && root.navigator.onLine === false) { const e = new Error('You are offline'); e.code = 'offline'; throw e; }
        if (typeof this._cloudFetchTrack === 'function') {
          try {
            const file = await this._cloudFetchTrack(track, { signal });
            R.throwIfAborted(signal);
            if (file) return file;
          } catch (e) {
            if ([401, 403, 404].includes(Number(e && e.status)) || isAbort(e)) throw e;
          }
        }
      }
      R.throwIfAborted(signal);
      const db = store();
      let handle = snap.handle || track.handle || null;
      if (!handle && db && track.id) { try { handle = await db.loadFileHandle(track.id); } catch (_) { handle = null; } }
      R.throwIfAborted(signal);
      if (handle && typeof handle.getFile === 'function') {
        if (typeof handle.queryPermission !== 'function') return handle.getFile();
        const state = await handle.queryPermission({ mode: 'read' });
        if (state === 'granted') return handle.getFile();
        if (!userGesture) return null;
        const named = (msg) => { const e = new Error(msg); e.name = 'NotAllowedError'; return e; };
        if (state === 'prompt') {
          if ((await handle.requestPermission({ mode: 'read' })) !== 'granted') throw named('Permission denied');
          R.throwIfAborted(signal);
          return handle.getFile();
        }
        throw named('Permission required');
      }
      if (userGesture && track.id && this._libSong(track.id)) {
        const ok = await this.reconnectSingleTrack(track.id);
        R.throwIfAborted(signal);
        const again = this._libSong(track.id);
        if (ok && again && hasFile(again)) return again.file;
      }
      return null;
    },

    // Puts a deck back as it was, with a file found again.
    async _restoreDeckFromFile(deckId, file, snap, o) {
      const { signal, generation } = o || {};
      const mgr = this._reconnection();
      const stale = () => (signal && signal.aborted) || !mgr || !mgr.get(deckId) || mgr.get(deckId).generation !== generation;
      if (stale()) return { aborted: true };
      const d = this.engine.deck(deckId);
      if (!d) return { ok: false, error: 'Deck ' + deckId + ' is not available' };
      try { await this.engine.resume(); } catch (_) { /* checked below */ }
      if (stale()) return { aborted: true };
      const track = this._libSong(snap.trackId);
      const known = (typeof this.knownGridOf === 'function' && track ? this.knownGridOf(track) : null) || {};
      const bpm = snap.bpm > 0 ? { bpm: snap.bpm, firstBeatSeconds: snap.firstBeatSeconds } : {};
      const loaded = await d.loadFile(file, { ...known, ...bpm, trackId: snap.trackId, expectedBpm: snap.bpm || null, key: (track && track.key) || known.key || null });
      if (!loaded || stale()) return { aborted: true };
      d.trackId = snap.trackId;
      if (!this.deckTrackIds) this.deckTrackIds = {};
      this.deckTrackIds[deckId] = snap.trackId;
      const apply = (fn) => { try { fn(); } catch (_) { /* the rest still applies */ } };
      apply(() => d.setPitch(snap.pitchPercent || 0, { silent: true }));
      apply(() => { d.gain = snap.gain; d.eq = { ...snap.eq }; d.filter = snap.filter; d.applyGains(); });
      d.cuePointSec = Math.max(0, Number(snap.cuePointSec) || 0);
      if (Array.isArray(snap.hotCues) && snap.hotCues.length) d.hotCues = snap.hotCues.map((c) => (c && typeof c === 'object' ? { ...c } : c));
      if (typeof d._refreshDownbeat === 'function') apply(() => d._refreshDownbeat());
      if (snap.keyLock) apply(() => d.setKeyLock(true));
      const loop = snap.loopState || {};
      const start = Math.max(0, Number(loop.start) || 0);
      const end = Number(loop.end) > start ? Number(loop.end) : null;
      if (Number(loop.beats) > 0) d.loopBeats = Number(loop.beats);
      if (end !== null) {
        d.loopInSec = start;
        d.loopOutSec = end;
        if (loop.enabled) apply(() => { d.loopActive = true; d._post({ type: 'loop', enabled: true, inSec: start, outSec: end }); });
      }
      apply(() => d.seek(Math.min(Math.max(0, Number(snap.positionSec) || 0), Math.max(0, d.durationSec - 0.001))));
      if (snap.sync) apply(() => this.engine.syncDeck(deckId));
      let resumeBlocked = false;
      if (snap.wasPlaying) {
        apply(() => d.play());
        const ctx = this.engine.ctx;
        resumeBlocked = !!ctx && ctx.state !== 'running';
      } else if (d.playing) apply(() => d.pause());
      if (track) {
        track.file = file;
        track.availability = 'ready';
      }
      this._say('Track restored on ' + labelOf(deckId));
      this.scheduleSave();
      this.renderLibrary();
      return { ok: true, resumeBlocked };
    },

    // ---- the deck recovery view -----------------------------------------------------

    _refreshDeckRecovery() {
      const mgr = this._reconnection();
      if (!this.root || !mgr) return;
      for (const deckId of this.visible || []) {
        const deckEl = this.root.querySelector(`[data-el="deck"][data-deck="${deckId}"]`);
        if (!deckEl) continue;
        const snap = mgr.get(deckId);
        const track = snap && this._libSong(snap.trackId);
        const view = recoveryView(snap, track ? track.name : null);
        let box = deckEl.querySelector('[data-el="deck-recovery"]');
        deckEl.toggleAttribute('data-needs-attention', !!view);
        if (!view) { if (box) box.remove(); continue; }
        if (!box) {
          box = root.document.createElement('div');
          box.className = 'deck-recovery';
          box.setAttribute('data-el', 'deck-recovery');
          box.setAttribute('role', 'status');
          const head = deckEl.querySelector('.deck-head');
          if (head) head.after(box); else deckEl.prepend(box);
        }
        const btn = (act, text) => `<button type="button" data-act="${act}" data-deck="${deckId}">${esc(text)}</button>`;
        let buttons = '';
        if (view.mismatch) buttons += btn('deck-use-selected', 'Use') + btn('deck-cancel-mismatch', 'Cancel');
        if (view.showReconnect) buttons += btn('deck-reconnect', 'Reconnect') + btn('deck-choose-file', 'Choose File Again');
        if (view.showResume) buttons += btn('deck-resume-playback', 'Resume Playback');
        buttons += btn('deck-remove-track', 'Remove');
        const html = `<span class="deck-recovery-chip" data-el="deck-recovery-chip">${esc(view.chip)}</span>
<strong data-el="deck-recovery-name">${esc(view.name)}</strong><span class="deck-recovery-state" data-el="deck-recovery-state">${esc(view.indicator)}</span>
<p data-el="deck-recovery-message">${esc(view.message)}</p><p data-el="deck-recovery-status">${esc(view.status)}</p>
${view.mismatch ? `<p data-el="deck-recovery-mismatch">${esc(view.mismatch)}</p>` : ''}<div class="deck-recovery-buttons">${buttons}</div>`;
        if (box.__vantzHtml !== html && !(root.document.activeElement && box.contains(root.document.activeElement))) {
          box.__vantzHtml = html;
          box.innerHTML = html;
        }
      }
    },

    async _onDeckRecoveryAction(act, deckId) {
      const mgr = this._reconnection();
      const label = labelOf(deckId);
      if (!mgr || !deckId) return;
      switch (act) {
        case 'deck-reconnect': {
          this._say('Reconnecting ' + label + '…');
          const r = await mgr.manualReconnect(deckId);
          if (!r.aborted) this._say(r.ok ? 'Reconnected ' + label : 'Reconnect needed — try Choose File Again on ' + label);
          break;
        }
        case 'deck-choose-file': {
          const r = await mgr.chooseFileAgain(deckId);
          if (!r.aborted && !r.mismatch) this._say(r.ok ? 'Track restored on ' + label : 'Still disconnected — ' + label);
          break;
        }
        case 'deck-use-selected': {
          const r = await mgr.acceptMismatch(deckId);
          if (!r.aborted) this._say(r.ok ? 'Track loaded on ' + label : 'Could not use selected file');
          break;
        }
        case 'deck-cancel-mismatch': mgr.rejectMismatch(deckId); break;
        case 'deck-remove-track': {
          mgr.clearDeck(deckId);
          if (this._pendingDeckRestore && typeof this._pendingDeckRestore === 'object') delete this._pendingDeckRestore[deckId];
          const d = this.engine.deck(deckId);
          if (d && d.loaded) this.engine.unloadDeck(deckId);
          if (this.deckTrackIds) this.deckTrackIds[deckId] = null;
          this._say(label + ' cleared');
          this.scheduleSave();
          break;
        }
        case 'deck-resume-playback': {
          let running = false;
          try { await this.engine.resume(); running = !this.engine.ctx || this.engine.ctx.state === 'running'; } catch (_) { running = false; }
          const d = this.engine.deck(deckId);
          if (running && d && d.loaded) {
            d.play();
            const snap = mgr.get(deckId);
            if (snap) { snap.resumeBlocked = false; this._refreshDeckRecovery(); }
            this._say('Playback resumed on ' + label);
          } else this._say('Tap again after enabling audio');
          break;
        }
        default: break;
      }
    },

    // Decks not connected and not waiting for a file choice try again, once
    // their folder or cloud source became ready.
    _retryDisconnectedDecks() {
      const mgr = this._reconnection();
      if (!mgr) return 0;
      let n = 0;
      for (const snap of mgr.all()) {
        if (snap.connectionState === 'connected' || snap.connectionState === 'locating-file') continue;
        const track = this._libSong(snap.trackId) || { source: snap.sourceType === 'cloud' ? 'cloud' : '', directoryHandleId: snap.directoryHandleId,
          cloudProvider: snap.cloudProvider };
        const waits = snap.sourceType !== 'cloud' && folderAwaitsPermission(track, folderList(this)) && !!(snap.relativePath || snap.directoryHandleId);
        mgr.reportDisconnect(snap.deckId, null, { reason: 'source-unavailable', awaitSource: waits });
        n++;
      }
      return n;
    },

    // ---- the restore banner ---------------------------------------------------------

    _unsavedSongs() {
      const saved = this._savedHandles || new Map();
      return (this.libraryTracks || []).filter((t) => t.source !== 'directory' && !isDemo(t) && !isCloud(t) && !t.relativePath
        && !saved.has(t.id) && t.source !== 'desktop' && songNeedsReconnect(t, folderList(this)));
    },

    _waitingSongHandles() {
      return Array.from((this._savedHandles || new Map()).entries()).filter(([, h]) => h.permission !== 'granted');
    },

    _musicRestoreBannerState() {
      const folders = folderList(this);
      const db = store();
      const picker = !!(db && db.supportsOpenFilePicker());
      return bannerState({
        folderWaits: folders.some((f) => f.permission !== 'granted' && f.permission !== 'none'),
        songsWaiting: this._waitingSongHandles().length,
        unsaved: picker && !this._restoreSnoozed ? this._unsavedSongs().length : 0,
        durable: folders.some((f) => f.accessMode === 'fsa') || (this._savedHandles && this._savedHandles.size > 0),
      });
    },

    // "Not now" puts the banner away as it stands; a banner that comes to say
    // something else shows again.
    _snoozeMusicRestoreBanner() {
      this._restoreSnoozed = true;
      const state = this._musicRestoreBannerState();
      this._restoreSnoozedText = state ? state.text : null;
      this._syncMusicRestoreBanner();
    },

    _syncMusicRestoreBanner() {
      if (!this.root) return;
      let state = this._musicRestoreBannerState();
      if (state && this._restoreSnoozed && state.text === this._restoreSnoozedText) state = null;
      let el = this.root.querySelector('[data-el="music-restore-banner"]');
      if (!state) { if (el) el.remove(); return; }
      if (!el) {
        el = root.document.createElement('section');
        el.className = 'music-restore-banner';
        el.setAttribute('data-el', 'music-restore-banner');
        this.root.prepend(el);
      }
      const buttons = state.buttons.map((b) => `<button type="button" data-act="${b.act}">${esc(b.label)}</button>`).join('')
        + '<button type="button" data-act="music-restore-later">Not now</button>';
      const html = `<strong data-el="music-restore-title">${esc(state.title)}</strong><p data-el="music-restore-text">${esc(state.text)}</p><div>${buttons}</div>`;
      if (el.__vantzHtml !== html) { el.__vantzHtml = html; el.innerHTML = html; }
    },

    // ---- start-up: never asks --------------------------------------------------------

    async _musicAccessAtStart() {
      const db = store();
      if (!db) return;
      this._folderAccess = this._folderAccess || new Map();
      this._savedHandles = this._savedHandles || new Map();
      let folders = [];
      try { folders = await db.loadRememberedDirectoryHandles(); } catch (_) { folders = []; }
      for (const f of folders) {
        const permission = db.isUsableDirectoryHandle(f.handle) ? await db.queryHandlePermission(f.handle) : 'prompt';
        this._folderAccess.set(f.id, { handle: f.handle, label: f.label, permission });
      }
      const first = folders.find((f) => this._folderAccess.get(f.id).permission === 'granted') || folders[0];
      if (first) this._primaryFolderHandle = first.handle;
      await this._refreshLibraryStatus();
      let rows = [];
      let handles = [];
      try { [rows, handles] = await Promise.all([db.loadAllTrackMetadata(), db.getAll('fileHandles')]); } catch (_) { rows = []; handles = []; }
      const byId = new Map(handles.map((h) => [h.id, h.handle]));
      for (const row of rows) {
        if (row.handleKind !== 'file' || row.userDisconnected || !byId.get(row.id)) continue;
        const handle = byId.get(row.id);
        let song = this._libSong(row.id);
        // The songs that come back through their own handle.
        if (!song) { song = { ...row }; this.libraryTracks.push(song); }
        if (song.availability === 'needs-reconnect') song.availability = 'ready';
        song.handle = handle;
        this._savedHandles.set(row.id, { handle, permission: await db.queryHandlePermission(handle) });
      }
      const waitingFolder = folders.length && !folders.some((f) => this._folderAccess.get(f.id).permission === 'granted');
      if (waitingFolder) this._say('Music folder remembered — click Restore Music Access, then Allow.');
      else if (this._waitingSongHandles().length) this._say('Your songs are remembered — click Restore Music Access, then Allow.');
      this.renderLibrary();
      this._syncMusicRestoreBanner();
      await this._silentRestore();
    },

    // One pass at a time; a request during a pass runs one more after it.
    _silentRestore() {
      if (this._silentPass) { this._silentAgain = true; return this._silentPass; }
      const run = async () => {
        let result;
        do {
          this._silentAgain = false;
          result = await this._silentRestorePass();
        } while (this._silentAgain);
        return result;
      };
      this._silentPass = run().finally(() => { this._silentPass = null; });
      return this._silentPass;
    },

    async _silentRestorePass() {
      const db = store();
      const out = { restored: 0, moved: 0, waiting: 0, decks: 0 };
      if (!db) return out;
      for (const [id, saved] of this._savedHandles || new Map()) {
        saved.permission = await db.queryHandlePermission(saved.handle);
        const song = this._libSong(id);
        if (saved.permission !== 'granted') { out.waiting++; continue; }
        if (!song || hasFile(song)) continue;
        try {
          song.file = await saved.handle.getFile();
          song.handle = saved.handle;
          song.availability = 'ready';
          out.restored++;
        } catch (_) {
          this._savedHandles.delete(id);
          delete song.handle;
          song.availability = 'needs-reconnect';
          db.clearFileHandle(id).catch(() => null);
          db.markTracksNeedsReconnect([id]).catch(() => 0);
          out.moved++;
        }
      }
      // Remembered folders already allowed come back without a click.
      for (const [id, f] of this._folderAccess || new Map()) {
        if (!db.isUsableDirectoryHandle(f.handle)) continue;
        f.permission = await db.queryHandlePermission(f.handle);
        // Songs the saved session brought back as rows alone don't count: the scan gives them their files.
        const inMemory = (this.libraryTracks || []).some((t) => t.source === 'directory' && (t.directoryHandleId || 'music-root') === id && t.availability !== 'missing' && hasFile(t));
        if (f.permission !== 'granted' || inMemory || this._silentScanning) continue;
        this._silentScanning = true;
        try {
          const scanned = await db.scanFolderHandleAndRestore(f.handle, id);
          this._applyScannedSongs(scanned, { folderIds: [id] });
        } catch (_) { /* stays as it is */ } finally { this._silentScanning = false; }
      }
      // The session's saved decks waiting for these songs; it says what came back.
      out.decks = (await this.retryPendingDecks()).restored;
      await this._refreshLibraryStatus();
      this._syncMusicRestoreBanner();
      this.scheduleSave();
      return out;
    },

    // ---- merging a scan --------------------------------------------------------------

    _applyScannedSongs(scanned, opts) {
      const list = (scanned || []).filter(Boolean);
      mergeScannedTracks(this.libraryTracks, list, { merging: true, ...(opts || {}) });
      const healed = healFromScan(this.libraryTracks, list);
      for (const t of list) if (t.folderHandle === undefined && this._folderHandleOf(t.directoryHandleId)) t.folderHandle = this._folderHandleOf(t.directoryHandleId);
      if (typeof this.songsForQuickLoad === 'function') this.songsForQuickLoad();
      const db = store();
      if (db && healed.length) {
        db.persistTrackMetadata(healed.map((t) => ({ id: t.id, relativePath: t.relativePath, directoryHandleId: t.directoryHandleId, fileName: t.fileName,
          size: t.size, lastModified: t.lastModified, availability: t.availability, inAllMusic: t.inAllMusic }))).catch(() => null);
      }
      return healed;
    },

    // After a scan that reconnected folders: pending and disconnected decks
    // try again, and the status says how it went.
    async _afterFolderScan(scanned) {
      const list = scanned || [];
      this._applyScannedSongs(list, { merging: true });
      await this._refreshLibraryStatus();
      const decks = (await this.retryPendingDecks()).restored;
      this._retryDisconnectedDecks();
      const n = list.length;
      this._say('Folder access restored — ' + n + ' track(s) scanned' + (decks ? ' · ' + decks + ' deck(s) restored' : ''));
      const all = (this.libraryTracks || []).filter((t) => t.source !== 'directory' || t.inAllMusic);
      const ready = all.filter((t) => hasFile(t) || t.availability === 'ready').length;
      const waiting = all.some((t) => songNeedsReconnect(t, folderList(this)));
      if (!n) this._setLibLoadStatus('Folder connected, but no audio files were found');
      else if (waiting) this._setLibLoadStatus('Folder ready (' + n + ' songs) · ' + ready + '/' + all.length + ' All Music ready');
      else this._setLibLoadStatus(n + ' song(s) reconnected' + (decks ? ' · ' + decks + ' deck(s) restored — press Start to play' : ''));
      if (typeof this.scheduleBackgroundBpm === 'function') this.scheduleBackgroundBpm();
      this._syncMusicRestoreBanner();
      this.renderLibrary();
      this.scheduleSave();
    },

    // ---- adding a folder -------------------------------------------------------------

    async connectMusicFolder() {
      const db = store();
      if (!db) return;
      const mobile = this.shell === 'mobile' || /Android|iPhone|iPad|iPod/i.test(String((root.navigator && root.navigator.userAgent) || ''));
      if (!db.supportsDirectoryPicker() && mobile) {
        this._say('Folder picking isn\'t supported on this device — choose your songs instead (you can select several at once).');
        await this.pickMusicFiles();
        return;
      }
      this._say('Choose a music folder… On Windows the folder window lists folders only and on Mac files look greyed out: select the folder and click Select. You\'ll see everything in it before anything is added.');
      let added;
      try {
        added = await db.addMusicFolder(null, { preview: (summary) => this._folderPreview(summary) });
      } catch (e) {
        this._say(isAbort(e) ? 'Folder selection cancelled' : errText(e, 'Could not open music folder'));
        return;
      }
      this._folderAccess = this._folderAccess || new Map();
      if (added.handle) {
        this._folderAccess.set(added.id, { handle: added.handle, label: added.name, permission: 'granted' });
        this._primaryFolderHandle = added.handle;
      }
      try { if (root.navigator && root.navigator.storage && root.navigator.storage.persist) root.navigator.storage.persist().catch(() => false); } catch (_) { /* best effort */ }
      const tracks = added.tracks || [];
      this._applyScannedSongs(tracks, { folderIds: [added.id] });
      await this._refreshLibraryStatus();
      this._setAddMusicModalOpen(false);
      this.activeFolder = { id: added.id, path: '' };
      this.libraryView = 'folders';
      this.selection.clear();
      const name = added.name;
      const n = tracks.length;
      const subs = typeof root.VantzLibraryPanel === 'object' ? root.VantzLibraryPanel.folderListing(this.libraryTracks, added.id, '').subfolders.length : 0;
      this._say(added.existed ? 'Refreshed ' + quoted(name) + ' — ' + n + ' song(s) under Folders'
        : 'Added folder ' + quoted(name) + ' — ' + n + ' song(s)' + (subs ? ' · ' + subs + ' subfolder(s)' : '') + '. Browse under Folders (not All Music).');
      const here = n ? root.VantzLibraryPanel.folderListing(this.libraryTracks, added.id, '').songs.length : 0;
      if (!n) this._setLibLoadStatus('Connected ' + quoted(name) + ', but no supported audio files were found (mp3, wav, flac, ogg, m4a, aac, aiff).');
      else if (this.isLibraryConsoleLayoutSkin && this.isLibraryConsoleLayoutSkin()) this._setLibLoadStatus('Added folder ' + quoted(name) + ' — ' + n + ' song(s), now in your library under the decks.');
      else this._setLibLoadStatus('Folder ' + quoted(name) + ' ready — ' + subs + ' subfolder(s) · ' + here + ' song(s) here. Open a subfolder or Add to Quick Load.');
      if (n && typeof this.scheduleBackgroundBpm === 'function') this.scheduleBackgroundBpm();
      this._syncMusicRestoreBanner();
      this.renderLibrary();
      this.scheduleSave();
    },

    // The folder's preview before anything is added: "add", "again" or "cancel".
    _folderPreview(summary) {
      const doc = root.document;
      return new Promise((resolve) => {
        const shade = doc.createElement('div');
        shade.className = 'mf-preview';
        shade.setAttribute('data-el', 'folder-preview');
        shade.innerHTML = previewHtml(summary);
        const done = (answer) => { doc.removeEventListener('keydown', onKey, true); shade.remove(); resolve(answer); };
        const onKey = (e) => { if (e.key === 'Escape') { e.preventDefault(); done('cancel'); } };
        shade.addEventListener('click', (e) => {
          const b = e.target.closest('[data-mf]');
          if (b) done(b.getAttribute('data-mf'));
          else if (e.target === shade) done('cancel');
        });
        doc.addEventListener('keydown', onKey, true);
        doc.body.appendChild(shade);
        const focus = shade.querySelector('[data-mf="add"]') || shade.querySelector('[data-mf="again"]');
        if (focus) focus.focus();
      });
    },

    // ---- Restore Music Access ------------------------------------------------------

    async restoreMusicAccess() {
      const db = store();
      if (!db) return;
      const waiting = this._waitingSongHandles();
      if (!waiting.length) { await this.reconnectMusicFolders(); return; }
      // The first request comes before any other wait, or the click is used up.
      const onDecks = new Set(this._deckSongIds());
      const ask = waiting.filter(([id], i) => i === 0 || onDecks.has(id));
      let refused = false;
      for (const [, saved] of ask) {
        if (refused) break;
        const answer = await db.requestHandlePermission(saved.handle);
        saved.permission = answer;
        if (answer !== 'granted') refused = true;
      }
      const r = await this._silentRestore();
      const folders = folderList(this);
      if (folders.some((f) => f.permission !== 'granted' && f.permission !== 'none')) await this.reconnectMusicFolders({ quiet: true });
      else this._retryDisconnectedDecks();
      const parts = [];
      if (r.restored) parts.push(r.restored + ' song(s) restored');
      if (r.decks) parts.push(r.decks + ' deck(s) back where you left them — press Start to play');
      if (r.moved) parts.push(r.moved + ' moved or renamed — click Reconnect on those');
      if (r.waiting) parts.push(r.waiting + ' still need Allow — they ask when you load them');
      if (parts.length) this._say(parts.join(' · '));
      else if (refused) this._say('Music access was not allowed — click Restore Music Access to try again');
      this.renderLibrary();
    },

    _deckSongIds() {
      const ids = [];
      for (const id of this.visible || []) {
        const d = this.engine && this.engine.deck(id);
        if (d && d.trackId) ids.push(d.trackId);
      }
      const mgr = this._reconnection();
      for (const s of mgr ? mgr.decksNeedingAttention() : []) if (s.trackId) ids.push(s.trackId);
      const pending = this._pendingDeckRestore;
      if (pending && typeof pending === 'object') for (const v of Object.values(pending)) if (v && v.trackId) ids.push(v.trackId);
      return ids;
    },

    // Reconnecting remembered folders under a click: the one asked for, else all.
    async reconnectMusicFolders(options) {
      const opts = typeof options === 'string' ? { id: options } : (options || {});
      const db = store();
      if (!db) return;
      this._folderAccess = this._folderAccess || new Map();
      let remembered = [];
      try { remembered = await db.loadRememberedDirectoryHandles(); } catch (_) { remembered = []; }
      if (opts.id) remembered = remembered.filter((f) => f.id === opts.id);
      const granted = [];
      for (const f of remembered) {
        if (!db.isUsableDirectoryHandle(f.handle)) continue;
        let permission = await db.queryHandlePermission(f.handle);
        if (permission !== 'granted') permission = await db.requestHandlePermission(f.handle);
        this._folderAccess.set(f.id, { handle: f.handle, label: f.label, permission });
        if (permission === 'granted') granted.push(f);
      }
      try {
        if (granted.length) {
          this._say('Scanning music folder…');
          let scanned = [];
          for (const f of granted) scanned = scanned.concat(await db.scanFolderHandleAndRestore(f.handle, f.id));
          this._primaryFolderHandle = granted[0].handle;
          await this._afterFolderScan(scanned);
          return;
        }
        if (opts.quiet) return;
        this._say('Reconnect: select the folder, then click Allow. On Mac, songs look greyed out in the dialog — that is normal; select the folder and click Select.');
        const r = await db.reconnectMusicFolder(opts.id || undefined);
        if (r && r.handle) this._folderAccess.set(r.id, { handle: r.handle, label: r.name, permission: 'granted' });
        try {
          for (const f of await db.loadRememberedDirectoryHandles()) {
            if (!this._folderAccess.has(f.id) || this._folderAccess.get(f.id).permission !== 'granted') {
              this._folderAccess.set(f.id, { handle: f.handle, label: f.label, permission: await db.queryHandlePermission(f.handle) });
            }
          }
        } catch (_) { /* the status still refreshes */ }
        await this._afterFolderScan((r && r.tracks) || []);
      } catch (e) {
        this._say(isAbort(e) ? 'Folder selection cancelled' : errText(e, 'Reconnect failed — approve folder access'));
      }
    },

    // ---- opening, removing, clearing -------------------------------------------------

    async openMusicFolder(id) {
      const db = store();
      this.activeFolder = { id, path: '' };
      this.libraryView = 'folders';
      this.selection.clear();
      this._say('Opening folder…');
      this.renderLibrary();
      if (!db || !id) return;
      this._folderAccess = this._folderAccess || new Map();
      let row = null;
      try { row = await db.getFolderRow(id); } catch (_) { row = null; }
      const handle = row && db.isUsableDirectoryHandle(row.handle) ? row.handle : null;
      let granted = false;
      if (handle) {
        granted = await db.ensureReadable(handle);
        this._folderAccess.set(id, { handle, label: row.label, permission: granted ? 'granted' : await db.queryHandlePermission(handle) });
        if (granted && /^untitled folder$/i.test(String(row.label || '').trim()) && handle.name) {
          try { await db.saveMusicDirectoryHandle(handle, { id, label: handle.name }); } catch (_) { /* the label stays */ }
        }
      }
      if (!granted) { await this.reconnectMusicFolders({ id }); return; }
      const mine = () => (this.libraryTracks || []).filter((t) => t.source === 'directory' && (t.directoryHandleId || 'music-root') === id);
      try {
        if (!mine().some((t) => t.availability !== 'missing')) this._applyScannedSongs(await db.scanFolderHandleAndRestore(handle, id), { folderIds: [id] });
      } catch (_) { /* opened without a rescan */ }
      healFromScan(this.libraryTracks, mine().filter((t) => hasFile(t) || t.handle));
      for (const t of mine()) t.folderHandle = handle;
      for (const t of this.libraryTracks || []) if (t.source === 'directory' && !t.folderHandle && this._folderHandleOf(t.directoryHandleId)) t.folderHandle = this._folderHandleOf(t.directoryHandleId);
      await this._refreshLibraryStatus();
      await this.retryPendingDecks();
      this._retryDisconnectedDecks();
      const listing = root.VantzLibraryPanel.folderListing(this.libraryTracks, id, '');
      const ready = mine().filter((t) => t.availability === 'ready').length;
      this._say(listing.songs.length || listing.subfolders.length
        ? 'Opened folder — ' + listing.subfolders.length + ' subfolder(s), ' + listing.songs.length + ' song(s) here' + (ready ? ' · ' + ready + ' ready' : '')
        : 'Folder opened — click Refresh if songs are missing');
      this._syncMusicRestoreBanner();
      this.renderLibrary();
    },

    async removeMusicFolderById(id) {
      const db = store();
      const folder = ((this.libraryStatus && this.libraryStatus.folders) || []).find((f) => f.id === id);
      const name = (folder && folder.label) || 'Music folder';
      if (!root.confirm('Remove ' + quoted(name) + ' from the library?\n\nThe track list from this folder is removed from this browser. Your music files on disk are NOT deleted.')) return;
      let removed = 0;
      try { removed = db ? (await db.removeMusicFolder(id)).removed : 0; } catch (e) { this._say(errText(e, 'Could not remove folder')); return; }
      const gone = (t) => t.source === 'directory' && (t.directoryHandleId || 'music-root') === id;
      this.libraryTracks = this.libraryTracks.filter((t) => !gone(t));
      this.prepareTracks = this.prepareTracks.filter((t) => t && !gone(t));
      if (this._folderAccess) this._folderAccess.delete(id);
      if (this.activeFolder && this.activeFolder.id === id) this.activeFolder = null;
      await this._refreshLibraryStatus();
      this._say('Folder removed — ' + removed + ' track reference(s) cleared');
      this._syncMusicRestoreBanner();
      this.renderLibrary();
      this.scheduleSave();
    },

    async clearLibraryHistory() {
      if (!root.confirm('Clear remembered library history from this account and browser?\n\nThis removes the synced track list and deck workspace on your devices. Music files in local or cloud storage are not deleted. Folder access is kept so you can reconnect.')) return;
      const db = store();
      try {
        if (db) await db.clearLibraryHistory();
        if (root.VantzSessionStore) await root.VantzSessionStore.clearSession(this.userKey);
      } catch (e) { this._say(errText(e, 'Could not clear library history')); return; }
      this.libraryTracks = [];
      this.prepareTracks = [];
      if (this._savedHandles) this._savedHandles.clear();
      await this._refreshLibraryStatus();
      this._say('Library history cleared — reconnect folder or files to reload tracks');
      this._syncMusicRestoreBanner();
      this.renderLibrary();
    },

    // ---- one song ----------------------------------------------------------------------

    // One audio file chosen by the DJ: {file, handle} or null when cancelled.
    async _pickOneAudioFile() {
      if (typeof root.showOpenFilePicker === 'function') {
        let handles;
        try { handles = await root.showOpenFilePicker({ multiple: false, excludeAcceptAllOption: false, types: PICK_TYPES }); } catch (e) {
          if (isAbort(e)) return null;
          throw e;
        }
        const handle = handles && handles[0];
        return handle ? { file: await handle.getFile(), handle } : null;
      }
      const [file] = await pickFilesThroughInput(false);
      return file ? { file, handle: null } : null;
    },

    async reconnectSingleTrack(id) {
      const t = this._libSong(id);
      if (!t) { this._say('Track not found in library'); return false; }
      const name = t.name || t.fileName || 'Track';
      try {
        if (isCloud(t) && typeof this._cloudReconnectTrack === 'function') {
          const picked = await this._cloudReconnectTrack(t);
          if (!picked) return false;
          return await this._applyReconnectedFile(t, picked.file, picked.handle || null);
        }
        const db = store();
        if (t.userDisconnected) {
          delete t.userDisconnected;
          if (db) await db.persistTrackMetadata([{ id: t.id, userDisconnected: false }]).catch(() => null);
        }
        const found = await this._resolveLibraryFile(t, { force: true });
        if (found) return await this._applyReconnectedFile(t, found, t.handle || null);
        if (t.source === 'directory') {
          this._say('Allow folder access to reconnect ' + quoted(name) + '…');
          await this.reconnectMusicFolders({ id: t.directoryHandleId || 'music-root' });
          const again = this._libSong(id);
          if (again && (hasFile(again) || again.handle || !songNeedsReconnect(again, folderList(this)))) {
            this._say(quoted(name) + ' has been reconnected.');
            return true;
          }
        }
        this._say('Choose the file for ' + quoted(name) + '…');
        const picked = await this._pickOneAudioFile();
        if (!picked) { this._say('Reconnect cancelled'); return false; }
        const f = picked.file;
        if (!(RECONNECT_AUDIO.test(String(f.name || '')) || /^audio\//i.test(String(f.type || '')))) { this._say(NOT_AUDIO); return false; }
        return await this._applyReconnectedFile(t, f, picked.handle);
      } catch (e) {
        this._say(isAbort(e) ? 'Reconnect cancelled' : errText(e, 'Could not reconnect file'));
        return false;
      }
    },

    async _applyReconnectedFile(t, file, handle, options) {
      const db = store();
      const fingerprint = db ? await db.fingerprintFile(file) : null;
      Object.assign(t, { file, availability: 'ready', fileName: file.name || t.fileName, size: Number(file.size) || 0,
        lastModified: Number(file.lastModified) || 0, type: file.type || t.type || 'audio/*' });
      delete t.userDisconnected;
      if (handle) { t.handle = handle; t.handleKind = 'file'; }
      const provider = t.cloudProvider || file.vantzCloudProvider;
      if (provider) {
        t.cloudProvider = provider;
        t.cloudFileId = file.vantzCloudFileId || t.cloudFileId;
        t.cloudResourceKey = file.vantzCloudResourceKey || t.cloudResourceKey;
        t.source = 'cloud-' + provider;
      }
      if (db) {
        await db.persistTrackMetadata([{ ...t, fingerprint, userDisconnected: false }]).catch(() => null);
        if (handle) {
          await db.saveFileHandle(t.id, handle).catch(() => null);
          this._savedHandles = this._savedHandles || new Map();
          this._savedHandles.set(t.id, { handle, permission: 'granted' });
        }
      }
      this.renderLibrary();
      if (!(options && options.quiet)) this._say(quoted(t.name || file.name) + ' has been reconnected.');
      this.scheduleSave();
      const mgr = this._reconnection();
      if (this._waitingSongHandles().length || (mgr && mgr.decksNeedingAttention().length)) {
        this._silentRestore().then(() => this._retryDisconnectedDecks()).catch(() => null);
      }
      this._syncMusicRestoreBanner();
      return true;
    },

    async disconnectTrack(id) {
      const t = this._libSong(id);
      if (!t) return false;
      const mgr = this._reconnection();
      for (const deckId of this.visible || []) {
        const d = this.engine.deck(deckId);
        if (d && d.trackId === id) {
          if (mgr) mgr.clearDeck(deckId);
          this.engine.unloadDeck(deckId);
          if (this.deckTrackIds) this.deckTrackIds[deckId] = null;
        }
      }
      delete t.file;
      delete t.handle;
      t.availability = 'needs-reconnect';
      t.userDisconnected = true;
      if (this._savedHandles) this._savedHandles.delete(id);
      const db = store();
      if (db) {
        await db.clearFileHandle(id).catch(() => null);
        await db.persistTrackMetadata([{ id, availability: 'needs-reconnect', userDisconnected: true }]).catch(() => null);
      }
      this.renderLibrary();
      this._say('Disconnected ' + quoted(t.name || 'Track') + ' — click Reconnect when you want it again (file stays on your computer)');
      this.scheduleSave();
      return true;
    },

    // Several waiting songs at once: each picked file goes to the waiting
    // song with its name (an equal size preferred).
    async reconnectSongs() {
      const db = store();
      if (typeof root.showOpenFilePicker === 'function') {
        let handles;
        try { handles = await root.showOpenFilePicker({ multiple: true, excludeAcceptAllOption: false, types: PICK_TYPES }); } catch (e) {
          this._say(isAbort(e) ? 'Reconnect cancelled' : errText(e, 'Could not reconnect file'));
          return;
        }
        if (!handles || !handles.length) { this._say('No files selected'); return; }
        const waiting = (this.libraryTracks || []).filter((t) => t.source !== 'directory' && !isCloud(t) && !hasFile(t));
        let n = 0;
        let unknown = 0;
        for (const handle of handles) {
          let file;
          try { file = await handle.getFile(); } catch (_) { unknown++; continue; }
          const key = normalisedName(file.name);
          const same = waiting.filter((t) => songName(t) === key && !hasFile(t));
          const t = same.find((x) => Number(x.size) === file.size) || same[0];
          if (!t) { unknown++; continue; }
          await this._applyReconnectedFile(t, file, handle, { quiet: true });
          n++;
        }
        if (n) this._say(n + ' song(s) reconnected — they will be remembered after a refresh' + (unknown ? ' · ' + unknown + ' not in your library (use Add Music)' : ''));
        else this._say('None of those files match a song waiting on Reconnect — use Add Music to add new songs');
        return;
      }
      const files = await pickFilesThroughInput(true);
      if (!files.length) { this._say('No files selected'); return; }
      let matched = [];
      let rest = files;
      if (db) {
        try { const m = await db.matchReselectedFiles(files); matched = m.matched; rest = m.unmatched; } catch (_) { matched = []; rest = files; }
      }
      for (const m of matched) {
        const t = this._libSong(m.id);
        if (t) Object.assign(t, { file: m.file, fingerprint: m.fingerprint, availability: 'ready' });
      }
      const fresh = rest.length && typeof this._libImportFiles === 'function' ? await this._libImportFiles(rest) : [];
      if (fresh.length) this._mergeLibraryTracks(fresh);
      this._say('Reconnected ' + matched.length + ' file(s)' + (fresh.length ? ' · ' + fresh.length + ' new' : ''));
      this._syncMusicRestoreBanner();
      this.renderLibrary();
      this.scheduleSave();
    },

    // The BPM pass reaches folder songs through their allowed folder.
    async _attachGrantedFolderFiles() {
      for (const t of this.libraryTracks || []) {
        if (t.source !== 'directory' || t.folderHandle) continue;
        const f = this._folderAccess && this._folderAccess.get(t.directoryHandleId || 'music-root');
        if (f && f.permission === 'granted') t.folderHandle = f.handle;
      }
    },

    // ---- actions -----------------------------------------------------------------------

    _onMusicAction(act, deckId, el) {
      const id = el && el.getAttribute('data-id');
      switch (act) {
        case 'lib-connect-folder': this.connectMusicFolder(); return true;
        case 'lib-reconnect-folder': this.restoreMusicAccess(); return true;
        case 'lib-reconnect-files': case 'lib-reconnect-unsaved': this.reconnectSongs(); return true;
        case 'music-restore-later': this._snoozeMusicRestoreBanner(); return true;
        case 'lib-folder-reconnect': this.reconnectMusicFolders({ id }); return true;
        case 'lib-folder-remove': this.removeMusicFolderById(id); return true;
        case 'folder-open': this.openMusicFolder(id); return true;
        case 'lib-clear-history': this.clearLibraryHistory(); return true;
        case 'track-reconnect': this.reconnectSingleTrack(id); return true;
        case 'track-disconnect': this.disconnectTrack(id); return true;
        case 'deck-reconnect': case 'deck-choose-file': case 'deck-use-selected': case 'deck-cancel-mismatch':
        case 'deck-remove-track': case 'deck-resume-playback':
          this._onDeckRecoveryAction(act, deckId);
          return true;
        default: return false;
      }
    },
  };

  function install(Controller) {
    if (!Controller || Controller.prototype._musicFoldersInstalled) return;
    for (const [name, fn] of Object.entries(methods)) Controller.prototype[name] = fn;
    Controller.prototype._musicFoldersInstalled = true;
  }

  root.VantzMusicFolders = {
    PREVIEW_ROWS, normalisedName, folderAwaitsPermission, songNeedsReconnect, mergeScannedTracks, healFromScan,
    previewSummary, previewHtml, bannerState, recoveryView, install,
  };
})(typeof window !== 'undefined' ? window : globalThis);
