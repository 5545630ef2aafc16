// The studio's library panel: which songs each view shows, search and sort,
// Quick Load order, favourites, playlists, plain and smart crates, folder
// browsing, selection with bulk actions, drag and drop and the Add Music
// dialog. The rules are plain functions (checked without a page); the panel's
// methods are installed on the studio controller, whose one dispatcher hands
// library actions here. Storage is the song store (VantzLocalDb); when it
// fails the panel keeps working on what is in memory.
(function (root) {
  'use strict';

  const VIEWS = ['all', 'quickload', 'folders', 'crates', 'playlists', 'favorites', 'cloud'];
  const TRACK_TYPE = 'application/x-vantz-track-id';
  const NEW_ITEM = '__new';
  const FILE_ACCEPT = 'audio/*,.mp3,.wav,.flac,.ogg,.m4a,.aiff,.aac';
  const SORTS = { 'name:1': { key: 'name', dir: 1 }, 'name:-1': { key: 'name', dir: -1 }, 'bpm:1': { key: 'bpm', dir: 1 }, 'bpm:-1': { key: 'bpm', dir: -1 } };
  const FINDER_ROWS = 500;
  const LIST_KINDS = {
    playlist: { label: 'Playlist', active: 'activePlaylist', find: '_libPlaylist', rename: 'renamePlaylist', remove: 'deletePlaylist',
      reload: 'loadPlaylists', renamePrompt: 'Rename playlist:', deleteNote: 'This only removes the playlist — your music files are not deleted.' },
    crate: { label: 'Crate', active: 'activeCrate', find: '_libCrate', rename: 'renameCrate', remove: 'deleteCrate',
      reload: 'loadCrates', renamePrompt: 'Rename crate:', deleteNote: 'This only removes the crate and its references — your music files and playlists are not deleted.' },
  };

  const esc = VantzHtml.escape;
  const quote = (name) => '"' + name + '"';
  const lower = (s) => String(s == null ? '' : s).toLowerCase();
  const byName = (a, b) => {
    const x = lower(a.name);
    const y = lower(b.name);
    return x < y ? -1 : x > y ? 1 : 0;
  };
  const num = (v) => (Number.isFinite(Number(v)) && Number(v) > 0 ? Number(v) : null);

  function normaliseView(v) { return VIEWS.includes(v) ? v : 'all'; }

  // All Music: every song that does not come from a folder scan, plus folder
  // songs that were promoted, pinned or favourited.
  function inAllMusic(track, pins, favourites) {
    if (!track) return false;
    if (track.source !== 'directory') return true;
    return !!track.inAllMusic || (pins && pins.has(track.id)) || (favourites && favourites.has(track.id));
  }

  const pinIdsOf = (pins) => (pins || []).map((p) => (p && typeof p === 'object' ? p.id : p)).filter(Boolean);

  function allMusic(tracks, pinIds, favourites) {
    const pins = new Set(pinIdsOf(pinIds));
    return (tracks || []).filter((t) => inAllMusic(t, pins, favourites));
  }

  // The pinned songs in their order, then every other All Music song by name.
  // Pins whose song left the library are dropped.
  function quickLoadList(tracks, pinIds, favourites) {
    const byId = new Map((tracks || []).map((t) => [t.id, t]));
    const pins = pinIdsOf(pinIds).filter((id, i, a) => byId.has(id) && a.indexOf(id) === i);
    const pinned = new Set(pins);
    const rest = allMusic(tracks, pins, favourites).filter((t) => !pinned.has(t.id)).sort(byName);
    return { pins, list: pins.map((id) => byId.get(id)).concat(rest) };
  }

  function trackBpm(track, cache) {
    if (!track) return null;
    const cached = cache && typeof cache.get === 'function' ? cache.get(track.id) : null;
    return num(track.manualBpmOverride) || num(track.bpm) || num(cached) || null;
  }

  // A range such as "90-140", "120-" or "-100"; blank is any.
  function parseBpmRange(text) {
    const m = /^\s*(\d+(?:\.\d+)?)?\s*[-–]?\s*(\d+(?:\.\d+)?)?\s*$/.exec(String(text == null ? '' : text));
    if (!m) return { bpmMin: 0, bpmMax: 0 };
    return { bpmMin: m[1] ? Number(m[1]) : 0, bpmMax: m[2] ? Number(m[2]) : 0 };
  }

  function cleanRules(r) {
    const rules = r || {};
    return {
      text: String(rules.text || '').trim().slice(0, 80),
      bpmMin: num(rules.bpmMin) || 0,
      bpmMax: num(rules.bpmMax) || 0,
      minRating: Math.max(0, Math.min(5, Math.round(Number(rules.minRating) || 0))),
      key: String(rules.key || '').trim(),
      stemsReady: !!rules.stemsReady,
    };
  }

  function smartMatch(track, rawRules, ctx) {
    const rules = cleanRules(rawRules);
    const c = ctx || {};
    if (rules.text) {
      const hay = lower([track.name, track.artist, track.album || track.relativePath].filter(Boolean).join(' '));
      if (!hay.includes(lower(rules.text))) return false;
    }
    if (rules.bpmMin || rules.bpmMax) {
      const bpm = trackBpm(track, c.bpmCache);
      if (!bpm) return false;
      if (rules.bpmMin && bpm < rules.bpmMin) return false;
      if (rules.bpmMax && bpm > rules.bpmMax) return false;
    }
    if (rules.minRating && !((Number(track.rating) || 0) >= rules.minRating)) return false;
    if (rules.key && !String(track.key || track.keyText || '').toUpperCase().includes(rules.key.toUpperCase())) return false;
    if (rules.stemsReady && !(typeof c.stemsReady === 'function' && c.stemsReady(track))) return false;
    return true;
  }

  function ruleSummary(rawRules) {
    const r = cleanRules(rawRules);
    const parts = [];
    if (r.text) parts.push('matches “' + r.text + '”');
    if (r.bpmMin || r.bpmMax) parts.push('BPM ' + (r.bpmMin || '…') + '–' + (r.bpmMax || '…'));
    if (r.minRating) parts.push(r.minRating + '★+');
    if (r.key) parts.push('key ' + r.key);
    if (r.stemsReady) parts.push('stems ready');
    return parts.length ? parts.join(' · ') : 'no rules yet — matches everything';
  }

  function sortTracks(list, sort, bpmCache) {
    if (!sort || !SORTS[sort.key + ':' + sort.dir]) return list.slice();
    const dir = sort.dir < 0 ? -1 : 1;
    if (sort.key === 'name') return list.slice().sort((a, b) => dir * byName(a, b));
    // Songs without a BPM stay last whichever the direction.
    return list.slice().sort((a, b) => {
      const x = trackBpm(a, bpmCache);
      const y = trackBpm(b, bpmCache);
      if (!x || !y) return (x ? 0 : 1) - (y ? 0 : 1);
      return dir * (x - y);
    });
  }

  const normalisePath = (p) => String(p || '').replace(/\\/g, '/').replace(/^\/+|\/+$/g, '');

  // Songs directly at a folder's path and the subfolders below it.
  function folderListing(tracks, folderId, path) {
    const at = normalisePath(path);
    const songs = [];
    const subs = new Map();
    for (const t of tracks || []) {
      if (t.source !== 'directory' || (t.directoryHandleId || 'music-root') !== folderId || t.availability === 'missing') continue;
      const rel = normalisePath(t.relativePath || t.fileName || t.name);
      const dir = rel.includes('/') ? rel.slice(0, rel.lastIndexOf('/')) : '';
      if (dir === at) { songs.push(t); continue; }
      const prefix = at ? at + '/' : '';
      if (at && !dir.startsWith(prefix)) continue;
      const first = dir.slice(prefix.length).split('/')[0];
      if (first) subs.set(first, (subs.get(first) || 0) + 1);
    }
    const subfolders = Array.from(subs, ([name, count]) => ({ name, path: at ? at + '/' + name : name, count }))
      .sort((a, b) => byName(a, b));
    return { path: at, songs: songs.sort(byName), subfolders };
  }

  // Filters of the docked crate rail of the library-console skins.
  function dockedFilter(list, filter, ctx) {
    const c = ctx || {};
    const time = (t) => Math.max(Number(t.addedAt) || 0, Number(t.importedAt) || 0, Number(t.updatedAt) || 0, Number(t.lastModified) || 0);
    switch (filter) {
      case '__recent': {
        const timed = list.filter((t) => time(t) > 0);
        if (!timed.length) return list.slice(-50).reverse();
        return timed.sort((a, b) => time(b) - time(a)).slice(0, 50);
      }
      case '__history': return list.filter((t) => Number(t.lastPlayedAt) > 0).sort((a, b) => b.lastPlayedAt - a.lastPlayedAt).slice(0, 40);
      case '__played': return list.filter((t) => Number(t.playCount) > 0).sort((a, b) => b.playCount - a.playCount).slice(0, 50);
      case '__rated': return list.filter((t) => Number(t.rating) >= 4).sort((a, b) => b.rating - a.rating);
      case '__fav': return list.filter((t) => c.favourites && c.favourites.has(t.id));
      case '__stems': return list.filter((t) => (typeof c.stemsReady === 'function' && c.stemsReady(t)) || t.stems === true
        || /(^|[\s_-])stems?($|[\s_-])/i.test(String(t.name || '')));
      case '__playlists': return c.playlistIds ? c.playlistIds.map((id) => list.find((t) => t.id === id)).filter(Boolean) : [];
      default: return list;
    }
  }

  const EMPTY_TEXTS = {
    __stems: 'Tracks appear here automatically once their AI stems are processed — press STEMS on a loaded deck to separate vocals, drums, bass, and instruments.',
    __rated: 'No 4★+ rated tracks yet. Ratings appear when a track carries a rating value.',
    __fav: 'No favorites yet — star a track to add it here.',
    __playlists: 'Select a playlist, or add tracks to a playlist first.',
    __played: 'Play counts are not stored yet — this list stays empty until plays are tracked.',
    __history: 'Play history is not stored yet — this list stays empty until plays are tracked.',
    __recent: 'No recently loaded tracks yet — use Add Music to build your library.',
    __cloud: 'Connect a cloud provider to browse imported tracks.',
  };
  function emptyText(filter, query) {
    if (String(query || '').trim()) return 'No tracks match this search in the current filter.';
    return EMPTY_TEXTS[filter] || 'No tracks listed yet — use Add Music.';
  }

  // The performance screen's finder: Quick Load, then every other library song
  // that is not missing, by name; matched on name, path and whole BPM.
  function finderRows(tracks, pinIds, favourites, query, bpmCache) {
    const ql = quickLoadList(tracks, pinIds, favourites).list;
    const seen = new Set(ql.map((t) => t.id));
    const rest = (tracks || []).filter((t) => !seen.has(t.id) && t.availability !== 'missing').sort(byName);
    const q = lower(query).trim();
    const all = ql.concat(rest).filter((t) => {
      if (!q) return true;
      const bpm = trackBpm(t, bpmCache);
      return lower(t.name).includes(q) || lower(t.relativePath).includes(q) || (bpm && String(Math.round(bpm)).includes(q));
    });
    return { rows: all.slice(0, FINDER_ROWS), total: all.length,
      more: all.length > FINDER_ROWS ? 'Showing ' + FINDER_ROWS + ' of ' + all.length + ' — type to narrow.' : '' };
  }

  // A song the deck can open now, or through its folder or own handle.
  function isLoadable(t) {
    if (!t || t.availability === 'missing') return false;
    if (t.file || t.handle) return true;
    if (t.handleKind === 'directory-file' || t.availability === 'needs-reconnect') return false;
    if (t.relativePath && (t.handleKind === 'directory-child' || t.handleKind === 'file')) return true;
    return t.handleKind === 'file' && t.availability === 'ready';
  }

  function libraryLine(status) {
    const s = status || {};
    const folders = Array.isArray(s.folders) ? s.folders : [];
    if (s.connected) return { text: 'Music folder connected' + (s.folderName ? ' · ' + s.folderName : ''), act: 'lib-connect-folder', button: 'Change Folder' };
    if (s.hasSavedFolder || folders.length) {
      if (s.permission && s.permission !== 'none') {
        return { text: 'Music folder remembered — click Restore Music Access, then Allow. Your files stay on this computer.', act: 'lib-reconnect-folder', button: 'Restore Music Access' };
      }
      return { text: 'Music folder saved — restore access to play songs', act: 'lib-reconnect-folder', button: 'Restore Music Access' };
    }
    return { text: 'No music folder connected', act: 'add-music-open', button: 'Add Music' };
  }

  const store = () => root.VantzLocalDb || null;
  const storage = {
    set(key, value) { try { root.localStorage.setItem(key, value); } catch (_) { /* storage off: keep going */ } },
  };

  // The library's BPM pass button, on every library the screens draw; the pass
  // renames it while it runs.
  // Select shows the rows' boxes and the bar of bulk actions; Done ends it.
  function selectButton(selecting) {
    return `<button type="button" data-act="lib-select-toggle" data-el="lib-select-toggle">${selecting ? 'Done' : 'Select'}</button>`;
  }
  function analyzeButton(running) {
    return `<button type="button" data-act="lib-analyze-bpm" data-el="lib-analyze-bpm">${running ? 'Stop analyzing' : 'Analyze BPM'}</button>`;
  }

  // ---- studio methods ------------------------------------------------------------

  const methods = {
    _libraryMarkup() {
      return `
<section class="studio-library lib-panel" data-el="lc-library" data-panel-view="library">
  <p data-el="lib-load-status"></p>
  <div class="lib-access" data-el="lib-access"><span data-el="lib-status-text"></span><span data-el="lib-status-actions"></span></div>
  <nav class="lib-tabs" data-el="lib-tabs"></nav>
  <div class="lib-tools">
    <input type="search" placeholder="Search tracks…" data-act="lib-query" data-el="lib-query" aria-label="Search the library">
    <button type="button" data-act="lib-clear-search">Clear</button>
    <select data-act="lib-sort" data-el="lib-sort" aria-label="Sort">
      <option value="">Sort…</option><option value="name:1">Name A–Z</option><option value="name:-1">Name Z–A</option>
      <option value="bpm:1">BPM low–high</option><option value="bpm:-1">BPM high–low</option></select>
    ${selectButton(this._libSelecting)}
    <button type="button" data-act="add-music-open">Add Music</button>
    ${analyzeButton(!!this._bpmPass)}
  </div>
  <div class="lib-side" data-el="lib-side"></div>
  <div class="lib-bulk" data-el="lib-bulk" hidden></div>
  <div class="lib-head" data-el="lib-head"></div>
  <div class="lc-track-table" data-el="lc-track-table"></div>
  <ul class="lib-list" data-el="library-list"></ul>
  <p class="lib-empty" data-el="lib-empty"></p>
</section>`;
    },

    // ---- data --------------------------------------------------------------------

    _libTrack(id) { return this.libraryTracks.find((t) => t.id === id) || null; },
    _libBpm(t) { return trackBpm(t, this.bpmCache); },
    _libStemsReady(t) {
      const s = this.stemsPrepStatus && this.stemsPrepStatus.get(t.id);
      return s === 'cached' || s === 'ready' || (s && s.state === 'ready') || t.stemsReady === true;
    },
    _libCtx() { return { bpmCache: this.bpmCache, favourites: this.favourites, stemsReady: (t) => this._libStemsReady(t) }; },

    // Quick Load pins are songs; rebinding them to the library's current rows
    // drops those that left it.
    songsForQuickLoad() {
      const { pins, list } = quickLoadList(this.libraryTracks, this.prepareTracks, this.favourites);
      this.prepareTracks = list.slice(0, pins.length);
      return list;
    },
    _libPinIds() { return pinIdsOf(this.prepareTracks); },

    // Joins songs into the library in place: a known id replaces its row but
    // keeps a file in hand, a promotion and the cloud identity.
    _mergeLibraryTracks(tracks) {
      let added = 0;
      for (const t of tracks || []) {
        if (!t || !t.id) continue;
        const i = this.libraryTracks.findIndex((x) => x.id === t.id);
        if (i < 0) { this.libraryTracks.push(t); added++; continue; }
        const old = this.libraryTracks[i];
        const next = { ...old, ...t };
        if (old.inAllMusic) next.inAllMusic = true;
        if (!t.file && old.file && !t.userDisconnected) next.file = old.file;
        if (!t.handle && old.handle && !t.userDisconnected) next.handle = old.handle;
        for (const k of ['cloudProvider', 'cloudFileId', 'cloudResourceKey']) if (!next[k] && old[k]) next[k] = old[k];
        this.libraryTracks[i] = next;
      }
      return added;
    },

    async _libEnsureLoaded() {
      if (this._libLoaded) return;
      this._libLoaded = true;
      const db = store();
      if (!db) return;
      const safe = (p, fallback) => Promise.resolve().then(() => p()).catch(() => fallback);
      const [favs, , status] = await Promise.all([
        safe(() => db.loadFavoriteTrackIds(), []),
        safe(() => (typeof this._loadBpmCaches === 'function' ? this._loadBpmCaches() : null), null),
        safe(() => db.getLibraryStatus(), null),
      ]);
      for (const id of favs) this.favourites.add(id);
      if (status) this.libraryStatus = status;
      await Promise.all([this.loadPlaylists(), this.loadCrates()]);
      this.renderLibrary();
    },

    async loadPlaylists() {
      const db = store();
      try { this.playlists = db ? await db.listPlaylists() : []; } catch (_) { this.playlists = []; }
      if (this.activePlaylist && !this.playlists.some((p) => p.id === this.activePlaylist)) this.activePlaylist = null;
      if (this.activePlaylist) await this._libLoadPlaylistItems(this.activePlaylist);
      return this.playlists;
    },

    async loadCrates() {
      const db = store();
      try { this.crates = db ? await db.ensureDefaultCrates() : []; } catch (_) { this.crates = []; }
      if (this.activeCrate && !this.crates.some((c) => c.id === this.activeCrate)) this.activeCrate = null;
      if (this.activeCrate) await this._libLoadCrateItems(this.activeCrate);
      return this.crates;
    },

    async _libLoadPlaylistItems(id) {
      const db = store();
      this._playlistItems = this._playlistItems || new Map();
      try { this._playlistItems.set(id, db ? await db.getPlaylistTrackIds(id) : []); } catch (_) { this._playlistItems.set(id, []); }
    },
    async _libLoadCrateItems(id) {
      const db = store();
      this._crateItems = this._crateItems || new Map();
      try { this._crateItems.set(id, db ? await db.getCrateTrackIds(id) : []); } catch (_) { this._crateItems.set(id, []); }
    },

    async _refreshLibraryStatus() {
      const db = store();
      if (!db) return;
      try { this.libraryStatus = await db.getLibraryStatus(); } catch (_) { /* keep the last one */ }
      this.renderLibrary();
    },

    _libCrate(id) { return (this.crates || []).find((c) => c.id === id) || null; },
    _libPlaylist(id) { return (this.playlists || []).find((p) => p.id === id) || null; },

    // The songs of the current view, before search and sort.
    _libViewSongs() {
      const byIds = (ids) => (ids || []).map((id) => this._libTrack(id)).filter(Boolean);
      switch (normaliseView(this.libraryView)) {
        case 'quickload': return this.songsForQuickLoad();
        case 'favorites': return this.libraryTracks.filter((t) => this.favourites.has(t.id));
        case 'folders': return this.activeFolder ? folderListing(this.libraryTracks, this.activeFolder.id, this.activeFolder.path).songs : [];
        case 'crates': {
          const crate = this._libCrate(this.activeCrate);
          if (!crate) return [];
          if (crate.smart) return this.libraryTracks.filter((t) => smartMatch(t, crate.rules, this._libCtx()));
          return byIds(this._crateItems && this._crateItems.get(crate.id));
        }
        case 'playlists': return this.activePlaylist ? byIds(this._playlistItems && this._playlistItems.get(this.activePlaylist)) : [];
        case 'cloud': return [];
        default: return allMusic(this.libraryTracks, this.prepareTracks, this.favourites);
      }
    },

    libraryVisibleTracks() {
      const q = lower(this.libraryQuery).trim();
      let list = this._libViewSongs();
      if (this._lcCrateFilter && this._lcCrateFilter !== '__all') {
        list = dockedFilter(list, this._lcCrateFilter, { ...this._libCtx(), playlistIds: this.activePlaylist && this._playlistItems ? this._playlistItems.get(this.activePlaylist) : null });
      }
      if (q) list = list.filter((t) => lower(t.name).includes(q));
      return sortTracks(list, this.librarySort, this.bpmCache);
    },

    // ---- render ------------------------------------------------------------------

    renderLibrary() {
      if (typeof this._libraryChanged === 'function') this._libraryChanged();
      const el = this.root && this.root.querySelector('[data-el="lc-library"]');
      if (!el) return;
      if (!this._libLoaded) { this._libEnsureLoaded().catch(() => null); }
      this.libraryView = normaliseView(this.libraryView);
      const q = (sel) => el.querySelector(sel);
      const active = root.document && root.document.activeElement;
      const busy = (node) => node && active && node.contains(active) && (active.tagName === 'SELECT' || (active.tagName === 'INPUT' && active.type !== 'checkbox'));

      const line = libraryLine(this.libraryStatus);
      setText(q('[data-el="lib-status-text"]'), line.text);
      const actions = q('[data-el="lib-status-actions"]');
      if (actions && !busy(actions)) actions.innerHTML = `<button type="button" data-act="${line.act}">${esc(line.button)}</button>`;
      setText(q('[data-el="lib-load-status"]'), this._libLoadStatus || '');

      const query = q('[data-el="lib-query"]');
      if (query && query !== active && query.value !== this.libraryQuery) query.value = this.libraryQuery;
      const sortSel = q('[data-el="lib-sort"]');
      if (sortSel && sortSel !== active) sortSel.value = this.librarySort ? this.librarySort.key + ':' + this.librarySort.dir : '';
      setText(q('[data-el="lib-select-toggle"]'), this._libSelecting ? 'Done' : 'Select');

      const tabs = q('[data-el="lib-tabs"]');
      if (tabs) tabs.innerHTML = this._libTabsHtml();
      const side = q('[data-el="lib-side"]');
      if (side && !busy(side)) side.innerHTML = this._libSideHtml();

      // Where another list draws part of this view (the desktop library's
      // table), this list keeps only the songs that list does not hold, and
      // the two read as one library: that list also owns the empty text.
      const other = this._libOtherList();
      const otherOn = !!(other && other.active);
      const visible = this.libraryVisibleTracks().filter((t) => !(otherOn && other.holds(t.id)));
      this._libVisibleIds = visible.map((t) => t.id);
      this._libOwnShown = visible.length;
      const shown = new Set(this._libVisibleIds);
      for (const id of Array.from(this.selection)) if (!shown.has(id)) this.selection.delete(id);

      const list = q('[data-el="library-list"]');
      if (list && !busy(list)) {
        if (this.libraryView === 'cloud' && typeof this._renderCloudView === 'function') {
          list.innerHTML = '';
          try { this._renderCloudView(list); } catch (_) { /* the cloud view draws itself next time */ }
        } else list.innerHTML = visible.map((t) => this._libRowHtml(t)).join('');
      }
      const head = q('[data-el="lib-head"]');
      if (head) {
        head.innerHTML = this._libHeadHtml(visible);
        const all = head.querySelector('[data-el="lib-check-all"]');
        if (all) all.indeterminate = all.hasAttribute('data-indeterminate');
      }
      const bulk = q('[data-el="lib-bulk"]');
      // Drawn again only when it changes, so a press on it is never lost.
      if (bulk && !busy(bulk)) {
        bulk.hidden = !this.selection.size;
        const html = this.selection.size ? this._libBulkHtml() : '';
        if (bulk.__vantzHtml !== html) { bulk.__vantzHtml = html; bulk.innerHTML = html; }
      }
      const folderCards = this.libraryView === 'folders' && !this.activeFolder;
      setText(q('[data-el="lib-empty"]'), visible.length || folderCards || otherOn ? '' : emptyText(this._lcCrateFilter, this.libraryQuery));
      // The docked browser's own table (the desktop library draws it).
      if (typeof this.renderLibraryConsoleBrowser === 'function') this.renderLibraryConsoleBrowser();
    },

    // Another list that draws songs of this view: {active (it is on screen
    // now), total (its songs in All Music), holds(id)}; none by default. The
    // desktop library bridge answers for its table.
    _libOtherList() { return null; },

    _libTabsHtml() {
      const other = this._libOtherList();
      const own = allMusic(this.libraryTracks, this.prepareTracks, this.favourites).filter((t) => !(other && other.holds(t.id)));
      const all = own.length + (other ? other.total || 0 : 0);
      const quick = quickLoadList(this.libraryTracks, this.prepareTracks, this.favourites).list.length;
      const folderSongs = this.libraryTracks.filter((t) => t.source === 'directory' && t.availability !== 'missing').length;
      const folderCount = (this.libraryStatus && this.libraryStatus.folderCount) || 0;
      // The cloud drives module counts its connected drives; rendering never starts a load.
      let cloud = 0;
      try { cloud = typeof this._cloudConnectedCount === 'function' ? Number(this._cloudConnectedCount()) || 0 : 0; } catch (_) { cloud = 0; }
      const tabs = [['all', 'All Music', all], ['quickload', 'Quick Load', quick], ['folders', 'Folders', folderSongs || folderCount],
        ['playlists', 'Playlists', (this.playlists || []).length], ['crates', 'Record Crates', (this.crates || []).length],
        ['favorites', 'Favorites', this.favourites.size], ['cloud', 'Cloud Music', cloud]];
      return tabs.map(([view, label, n]) => `<button type="button" data-act="lib-view" data-view="${view}" class="lib-tab${this.libraryView === view ? ' is-active' : ''}">${esc(label)} <span class="count">${n}</span></button>`).join('');
    },

    _libSideHtml() {
      if (this.libraryView === 'playlists') {
        const pills = (this.playlists || []).map((p) => `<button type="button" class="lib-pill${p.id === this.activePlaylist ? ' is-active' : ''}" data-act="pl-select" data-id="${esc(p.id)}" data-drop="playlist">${esc(p.name)} <span class="count">${p.itemCount || 0}</span></button>`).join('');
        const open = this._libPlaylist(this.activePlaylist);
        const tools = open ? `<span class="lib-open-name" data-el="lib-open-name">${esc(open.name)}</span>
<button type="button" data-act="pl-load">Load to decks</button><button type="button" data-act="pl-rename">Rename</button><button type="button" data-act="pl-delete">Delete</button>` : '';
        return `${pills}<button type="button" data-act="pl-new">+ New playlist</button>${tools}`;
      }
      if (this.libraryView === 'crates') {
        const pills = (this.crates || []).map((c) => `<button type="button" class="lib-pill${c.id === this.activeCrate ? ' is-active' : ''}${c.smart ? ' is-smart' : ''}" data-act="crate-select" data-id="${esc(c.id)}" data-drop="crate">${c.smart ? '✨ ' : ''}${esc(c.name)}</button>`).join('');
        const open = this._libCrate(this.activeCrate);
        let tools = '';
        if (open) {
          tools = `<span class="lib-open-name" data-el="lib-open-name">${esc(open.name)}</span><button type="button" data-act="crate-load">Load to decks</button>
<button type="button" data-act="crate-rename">Rename</button><button type="button" data-act="crate-delete">Delete</button>`;
          if (open.smart) tools += `<button type="button" data-act="crate-edit-rules">Edit rules</button><span class="lib-rules" data-el="crate-rules">${esc(ruleSummary(open.rules))}</span>`;
          else {
            const pls = (open.playlistIds || []).map((id) => this._libPlaylist(id)).filter(Boolean);
            tools += pls.map((p) => `<span class="lib-crate-pl"><button type="button" data-act="crate-pl-open" data-id="${esc(p.id)}">${esc(p.name)}</button><button type="button" data-act="crate-pl-remove" data-id="${esc(p.id)}" aria-label="Remove playlist from crate">×</button></span>`).join('');
            const choices = (this.playlists || []).filter((p) => !(open.playlistIds || []).includes(p.id));
            if (choices.length) tools += `<select data-act="crate-add-pl"><option value="">+ Playlist to crate…</option>${choices.map((p) => `<option value="${esc(p.id)}">${esc(p.name)}</option>`).join('')}</select>`;
          }
        }
        return `${pills}<button type="button" data-act="crate-new">+ New crate</button><button type="button" data-act="crate-new-smart">✨ New smart crate</button>${tools}`;
      }
      if (this.libraryView === 'folders') return this._libFoldersHtml();
      return '';
    },

    _libFoldersHtml() {
      const folders = (this.libraryStatus && this.libraryStatus.folders) || [];
      const label = (f) => (!f.label || /^untitled folder$/i.test(f.label) ? 'Music folder' : f.label);
      if (!this.activeFolder) {
        return folders.map((f) => {
          const state = f.connected || f.permission === 'prompt' && f.accessMode === 'input' ? f.trackCount + ' song(s) — click to open'
            : f.permission === 'denied' ? 'Access denied — click Reconnect' : 'Click to open (Allow access on Mac)';
          return `<div class="lib-folder-card" data-el="folder-card"><button type="button" data-act="folder-open" data-id="${esc(f.id)}">
<strong>${esc(label(f))}</strong><span>On this device · ${f.trackCount} song(s)</span><span>${esc(state)}</span></button>
<button type="button" data-act="lib-folder-reconnect" data-id="${esc(f.id)}">Re-scan</button><button type="button" data-act="lib-folder-remove" data-id="${esc(f.id)}">Remove</button></div>`;
        }).join('');
      }
      const f = folders.find((x) => x.id === this.activeFolder.id);
      const listing = folderListing(this.libraryTracks, this.activeFolder.id, this.activeFolder.path);
      const parts = listing.path ? listing.path.split('/') : [];
      const crumbs = [`<button type="button" data-act="folder-back">Folders</button>`, `<button type="button" data-act="folder-path" data-path="">${esc(f ? label(f) : 'Music folder')}</button>`]
        .concat(parts.map((p, i) => `<button type="button" data-act="folder-path" data-path="${esc(parts.slice(0, i + 1).join('/'))}">${esc(p)}</button>`));
      const subs = listing.subfolders.map((s) => `<button type="button" class="lib-subfolder" data-act="folder-path" data-path="${esc(s.path)}">📁 ${esc(s.name)} <span class="count">${s.count}</span></button>`).join('');
      return `<nav class="lib-crumbs" data-el="folder-crumbs">${crumbs.join(' / ')}</nav><div class="lib-subfolders">${subs}</div>`;
    },

    _libHeadHtml(visible) {
      if (!this._libSelecting) return '';
      const n = visible.filter((t) => this.selection.has(t.id)).length;
      const state = n && n === visible.length ? ' checked' : '';
      const mixed = n > 0 && n < visible.length ? ' data-indeterminate="1"' : '';
      return `<label><input type="checkbox" data-act="lib-check-all" data-el="lib-check-all"${state}${mixed}> All</label>`;
    },

    _libBulkHtml() {
      const n = this.selection.size;
      const pls = (this.playlists || []).map((p) => `<option value="${esc(p.id)}">${esc(p.name)}</option>`).join('');
      const crates = (this.crates || []).filter((c) => !c.smart).map((c) => `<option value="${esc(c.id)}">${esc(c.name)}</option>`).join('');
      return `<span data-el="lib-bulk-count">${n} song${n === 1 ? '' : 's'} selected</span>
<button type="button" data-act="lib-bulk-prepare">Add to Quick Load</button>
<button type="button" data-act="lib-stems-prep-bulk" title="Prepare stems for the selected tracks — instant on next load">⚡ Prep Stems</button>
<select data-act="lib-bulk-add-pl"><option value="">Add to playlist…</option>${pls}<option value="${NEW_ITEM}">New playlist…</option></select>
<select data-act="lib-bulk-add-crate"><option value="">Add to crate…</option>${crates}<option value="${NEW_ITEM}">New crate…</option></select>
<button type="button" data-act="lib-bulk-clear">Clear selection</button>`;
    },

    _libRowHtml(t) {
      const id = esc(t.id);
      const fav = this.favourites.has(t.id);
      const bpm = this._libBpm(t);
      const loadable = isLoadable(t);
      const decks = this.visible.map((d, i) => `<button type="button" data-act="lib-load" data-id="${id}" data-deck="${d}" class="lib-load${d === this.activeLoadDeck ? ' is-target' : ''}"${loadable ? '' : ' disabled'}>D${i + 1}</button>`).join('');
      const view = this.libraryView;
      const crate = view === 'crates' ? this._libCrate(this.activeCrate) : null;
      let tools = '';
      if (view === 'quickload') {
        tools += `<button type="button" data-act="ql-up" data-id="${id}" aria-label="Move up">▲</button><button type="button" data-act="ql-down" data-id="${id}" aria-label="Move down">▼</button>`;
        if (this._libPinIds().includes(t.id)) tools += `<button type="button" data-act="ql-remove" data-id="${id}">Unpin</button>`;
      } else tools += `<button type="button" data-act="lib-prep" data-id="${id}">+ Quick Load</button>`;
      const pls = (this.playlists || []).map((p) => `<option value="${esc(p.id)}">${esc(p.name)}</option>`).join('');
      const crates = (this.crates || []).filter((c) => !c.smart).map((c) => `<option value="${esc(c.id)}">${esc(c.name)}</option>`).join('');
      tools += `<select data-act="pl-add" data-id="${id}"><option value="">+ Playlist…</option>${pls}<option value="${NEW_ITEM}">New playlist…</option></select>`;
      tools += `<select data-act="crate-add" data-id="${id}"><option value="">+ Crate…</option>${crates}<option value="${NEW_ITEM}">New crate…</option></select>`;
      if (view === 'playlists' && this.activePlaylist) tools += `<button type="button" data-act="pl-remove" data-id="${id}">Remove</button>`;
      if (crate && !crate.smart) tools += `<button type="button" data-act="crate-remove" data-id="${id}">Remove from crate</button>`;
      if (crate && crate.smart) tools += '<span class="lib-rule-match">✨ rule match</span>';
      if (typeof this.stemsPrepBadge === 'function') {
        const st = this.stemsPrepStatus.get(t.id);
        tools += st && st !== 'failed' ? `<span class="lib-stems">${esc(this.stemsPrepBadge(t.id))}</span>`
          : `<button type="button" data-act="stems-prep-add" data-id="${id}">${esc(this.stemsPrepBadge(t.id))}</button>`;
      } else if (this._libStemsReady(t)) tools += '<span class="lib-stems">⚡ stems</span>';
      if (t.availability === 'needs-reconnect' || t.userDisconnected) {
        const hint = t.cloudProvider ? 'Original file is on ' + t.cloudProvider + ' and is not available in this browser session. Click Reconnect.'
          : 'File access was lost for this song. Click Reconnect.';
        tools += `<button type="button" data-act="track-reconnect" data-id="${id}" title="${esc(hint)}">Reconnect</button>`;
      }
      tools += `<button type="button" data-act="track-library-delete" data-id="${id}" aria-label="Remove from library">✕</button>`;
      const check = this._libSelecting ? `<input type="checkbox" data-act="lib-row-check" data-id="${id}"${this.selection.has(t.id) ? ' checked' : ''}>` : '';
      return `<li class="lib-row${this.selection.has(t.id) ? ' is-selected' : ''}${this._ctrlCursorId === t.id ? ' is-ctrl-cursor' : ''}" data-el="lib-row" data-track="${id}" draggable="true">${check}
<button type="button" class="lib-fav${fav ? ' is-on' : ''}" data-act="fav-toggle" data-id="${id}" aria-label="Favourite">${fav ? '★' : '☆'}</button>
<span class="lib-name" data-el="lib-name">${esc(t.name || 'Track')}</span><span class="lib-bpm" data-el="lib-bpm">${bpm ? Math.round(bpm) + ' BPM' : '— BPM'}</span>
<span class="lib-decks">${decks}</span><span class="lib-tools">${tools}</span></li>`;
    },

    // ---- actions -----------------------------------------------------------------

    _onLibraryControl(act, value, el) {
      switch (act) {
        case 'lib-query': this.libraryQuery = String(value || ''); this._setStore({ libFilter: this.libraryQuery }); this.renderLibrary(); return true;
        case 'lib-sort': this.librarySort = SORTS[value] ? { ...SORTS[value] } : null; this.renderLibrary(); this.scheduleSave(); return true;
        case 'pl-add': case 'crate-add': case 'lib-bulk-add-pl': case 'lib-bulk-add-crate': case 'crate-add-pl': {
          const id = el && el.getAttribute('data-id');
          if (el) { el.value = ''; el.blur(); }
          if (!value) return true;
          this._libMenuChoice(act, id, value);
          return true;
        }
        case 'add-music-files': {
          const files = Array.from((el && el.files) || []);
          if (el) el.value = '';
          this._libAddInputFiles(files);
          return true;
        }
        default: return false;
      }
    },

    _onLibraryAction(act, deckId, el) {
      const id = el && el.getAttribute('data-id');
      switch (act) {
        case 'lib-view': this.setLibraryView(el.getAttribute('data-view')); return true;
        case 'lib-sort': {
          const key = el.getAttribute('data-sort-key') === 'bpm' ? 'bpm' : 'name';
          const dir = this.librarySort && this.librarySort.key === key ? -this.librarySort.dir : 1;
          this.librarySort = { key, dir };
          this.renderLibrary();
          return true;
        }
        case 'lib-clear-search':
          this.libraryQuery = '';
          this.librarySort = null;
          this._lcCrateFilter = null;
          this.statusMsg = 'Library filters cleared';
          this.renderLibrary();
          return true;
        case 'fav-toggle': this.toggleFavorite(id); return true;
        case 'lib-prep': this.addToQuickLoad(id); return true;
        case 'ql-remove': this.removeFromQuickLoad(id); return true;
        case 'ql-clear': this._libClearQuickLoad(); return true;
        case 'ql-up': case 'ql-down': this._libMoveQuickLoad(id, act === 'ql-up' ? -1 : 1); return true;
        case 'lib-load': case 'perf-ql-load': this._libLoad(id, deckId); return true;
        case 'pl-select': this.selectPlaylist(id); return true;
        case 'pl-new': this._libNewPlaylist(); return true;
        case 'pl-rename': this._libRenameList('playlist'); return true;
        case 'pl-delete': this._libDeleteList('playlist'); return true;
        case 'pl-remove': this._libRemoveFromPlaylist(id); return true;
        case 'pl-load': case 'crate-load': this._libLoadListToDecks(act === 'pl-load' ? 'playlist' : 'crate'); return true;
        case 'crate-select': this.selectCrate(id); return true;
        case 'crate-new': this._libNewCrate(); return true;
        case 'crate-new-smart': this._libNewSmartCrate(); return true;
        case 'crate-edit-rules': this._libEditRules(); return true;
        case 'crate-rename': this._libRenameList('crate'); return true;
        case 'crate-delete': this._libDeleteList('crate'); return true;
        case 'crate-remove': this._libCrateChange('removeTrackFromCrate', id); return true;
        case 'crate-pl-open': this.selectPlaylist(id); return true;
        case 'crate-pl-remove': this._libCrateChange('removePlaylistFromCrate', id); return true;
        case 'lib-select-toggle':
          this._libSelecting = !this._libSelecting;
          if (!this._libSelecting) this.selection.clear();
          this.renderLibrary();
          return true;
        case 'lib-row-check':
          if (el.checked) this.selection.add(id); else this.selection.delete(id);
          this.renderLibrary();
          return true;
        case 'lib-check-all': {
          const ids = this._libVisibleIds || [];
          const all = ids.length && ids.every((x) => this.selection.has(x));
          this.selection = new Set(all ? [] : ids);
          this.renderLibrary();
          return true;
        }
        case 'lib-bulk-clear': this.selection.clear(); this.renderLibrary(); return true;
        case 'lib-bulk-prepare': this._libBulkQuickLoad(); return true;
        case 'track-library-delete': this._libDeleteTrack(id); return true;
        case 'folder-path': if (this.activeFolder) { this.activeFolder = { ...this.activeFolder, path: normalisePath(el.getAttribute('data-path')) }; this.renderLibrary(); } return true;
        case 'folder-back': this.activeFolder = null; this.renderLibrary(); return true;
        case 'add-music-open': this._setAddMusicModalOpen(true); return true;
        case 'add-music-close': this._setAddMusicModalOpen(false); return true;
        case 'pick-music-files': this.pickMusicFiles(); return true;
        case 'lc-crate-filter': case 'nn-crate-filter':
          this._lcCrateFilter = el.getAttribute('data-filter') || '__all';
          if (el.getAttribute('data-view')) this.setLibraryView(el.getAttribute('data-view'));
          else this.renderLibrary();
          return true;
        default: return false;
      }
    },

    _libDone(text) {
      if (text) this.statusMsg = text;
      this.renderLibrary();
      if (this.engine && typeof this.engine.emit === 'function') this.engine.emit();
    },

    setLibraryView(view) {
      const v = normaliseView(view);
      if (v === 'all' || v === 'favorites' || v === 'quickload') { this.activeCrate = null; this.activePlaylist = null; }
      if (v !== 'folders') this.activeFolder = null;
      this.libraryView = v;
      this.selection.clear();
      storage.set('vantz.libraryView', v);
      this._setStore({ libraryView: v });
      this.renderLibrary();
      this.scheduleSave();
    },

    async selectPlaylist(id) {
      this.activePlaylist = id || null;
      this.activeCrate = null;
      this.libraryView = 'playlists';
      this.selection.clear();
      if (id) await this._libLoadPlaylistItems(id);
      this._libDone();
      this.scheduleSave();
    },

    async selectCrate(id) {
      this.activeCrate = id || null;
      this.activePlaylist = null;
      this.libraryView = 'crates';
      this.selection.clear();
      const crate = this._libCrate(id);
      if (crate && !crate.smart) await this._libLoadCrateItems(id);
      this._libDone();
      this.scheduleSave();
    },

    // ---- favourites and Quick Load -------------------------------------------------

    _libPromote(track) {
      if (!track || track.source !== 'directory' || track.inAllMusic) return;
      track.inAllMusic = true;
      const db = store();
      if (db) db.persistTrackMetadata([{ id: track.id, inAllMusic: true }]).catch(() => null);
    },

    async toggleFavorite(id) {
      const t = this._libTrack(id);
      if (!t) return false;
      if (this.favourites.has(id)) this.favourites.delete(id);
      else { this.favourites.add(id); this._libPromote(t); }
      const db = store();
      if (db) await db.saveFavoriteTrackIds(Array.from(this.favourites)).catch(() => null);
      this._libDone(this.favourites.has(id) ? 'Added to Favorites: ' + t.name : 'Removed from Favorites: ' + t.name);
      this.scheduleSave();
      return this.favourites.has(id);
    },

    addToQuickLoad(id) {
      const t = this._libTrack(id);
      if (!t) { this._libDone('Add songs from Folders or All Music first, then use Quick Load'); return false; }
      this._libPromote(t);
      const had = this._libPinIds().includes(id);
      this.prepareTracks = [t].concat(this.prepareTracks.filter((x) => x && x.id !== id));
      this._libDone((had ? 'Moved to top of Quick Load: ' : 'Added to Quick Load: ') + t.name);
      this.scheduleSave();
      return true;
    },

    removeFromQuickLoad(id) {
      this.prepareTracks = this.prepareTracks.filter((x) => x && x.id !== id);
      this._libDone('Removed from Quick Load order — still in All Music');
      this.scheduleSave();
    },

    _libClearQuickLoad() {
      if (!root.confirm('Clear Quick Load order?\n\nYour full All Music library still appears in Quick Load (A–Z). Files are not deleted.')) return;
      this.prepareTracks = [];
      this._libDone('Quick Load order cleared — All Music still listed A–Z');
      this.scheduleSave();
    },

    // Swaps with the neighbour in the full list and keeps that list as the pins.
    _libMoveQuickLoad(id, step) {
      const list = this.songsForQuickLoad();
      const i = list.findIndex((t) => t.id === id);
      const j = i + step;
      if (i < 0 || j < 0 || j >= list.length) return;
      [list[i], list[j]] = [list[j], list[i]];
      this.prepareTracks = list;
      this._libDone();
      this.scheduleSave();
    },

    _libBulkQuickLoad() {
      const ids = Array.from(this.selection).filter((id) => this._libTrack(id));
      const pinned = this._libPinIds();
      const fresh = ids.filter((id) => !pinned.includes(id));
      for (const id of ids) this._libPromote(this._libTrack(id));
      this.prepareTracks = fresh.map((id) => this._libTrack(id)).concat(this.prepareTracks);
      this._libDone(fresh.length ? 'Added ' + fresh.length + ' track(s) to Quick Load' : 'Selected tracks were already in Quick Load');
      this.scheduleSave();
    },

    // ---- loading -------------------------------------------------------------------

    async _libLoad(id, deckId) {
      const t = this._libTrack(id);
      const deck = deckId && this.visible.includes(deckId) ? deckId : this.activeLoadDeck;
      if (!t) { this._libDone('Track not found in library'); return false; }
      if (!isLoadable(t)) { this._libDone(t.cloudProvider ? 'Original file is on ' + t.cloudProvider + ' and is not available in this browser session. Click Reconnect.' : 'File access was lost for this song. Click Reconnect.'); return false; }
      const ok = await this.loadTrackToDeck(t, deck);
      this.renderLibrary();
      return ok;
    },

    async _libLoadListToDecks(kind) {
      const ids = kind === 'playlist' ? (this._playlistItems && this._playlistItems.get(this.activePlaylist)) || []
        : this._libViewSongs().map((t) => t.id);
      // The first songs pair with the visible decks; a song its deck cannot load leaves that deck alone.
      const pairs = ids.slice(0, this.visible.length).map((id, i) => [this.visible[i], this._libTrack(id)]).filter(([, t]) => t && isLoadable(t));
      if (!pairs.length) { this._libDone('No loadable tracks — reconnect local music first'); return; }
      this._libDone('Loading ' + pairs.length + ' ' + kind + ' track(s) to decks…');
      for (const [deck, t] of pairs) await this.loadTrackToDeck(t, deck);
      this.renderLibrary();
    },

    // ---- playlists -----------------------------------------------------------------

    async _libNewPlaylist(silent) {
      const name = root.prompt('New playlist name:', 'My playlist');
      if (name === null) return null;
      const db = store();
      try {
        const row = await db.createPlaylist(name);
        await this.loadPlaylists();
        if (!silent) this._libDone('Playlist ' + quote(row.name) + ' created');
        return row;
      } catch (_) { this._libDone('Could not create playlist'); return null; }
    },

    // Renaming and deleting the open playlist or crate.
    async _libRenameList(kind) {
      const k = LIST_KINDS[kind];
      const open = this[k.find](this[k.active]);
      if (!open) return;
      const name = root.prompt(k.renamePrompt, open.name);
      if (name === null) return;
      try {
        await store()[k.rename](open.id, name);
        await this[k.reload]();
        this._libDone(k.label + ' renamed');
      } catch (_) { this._libDone('Could not rename ' + kind); }
    },

    async _libDeleteList(kind) {
      const k = LIST_KINDS[kind];
      const open = this[k.find](this[k.active]);
      if (!open) return;
      if (!root.confirm('Delete ' + kind + ' ' + quote(open.name) + '?\n\n' + k.deleteNote)) return;
      try {
        await store()[k.remove](open.id);
        this[k.active] = null;
        await this[k.reload]();
        this._libDone(k.label + ' deleted');
      } catch (_) { this._libDone('Could not delete ' + kind); }
    },

    async _libRemoveFromPlaylist(trackId) {
      if (!this.activePlaylist) return;
      try {
        await store().removeTrackFromPlaylist(this.activePlaylist, trackId);
        await this.loadPlaylists();
        this._libDone('Removed from playlist');
      } catch (_) { this._libDone('Could not update playlist'); }
    },

    // Adds songs to a playlist, skipping those already there.
    async _libAddToPlaylist(playlistId, ids) {
      const db = store();
      let added = 0;
      for (const id of ids) if ((await db.addTrackToPlaylist(playlistId, id)).added) added++;
      await this.loadPlaylists();
      return added;
    },

    // ---- crates --------------------------------------------------------------------

    async _libNewCrate() {
      const raw = root.prompt('New record crate name:', 'My crate');
      if (raw === null) return null;
      const name = String(raw).trim().slice(0, 120);
      if (!name) { this._libDone('Crate name required'); return null; }
      const same = (this.crates || []).find((c) => lower(c.name) === lower(name));
      if (same) {
        await this.selectCrate(same.id);
        this._libDone('Crate ' + quote(same.name) + ' already exists — selected');
        return same;
      }
      try {
        const row = await store().createCrate(name);
        await this.loadCrates();
        this._libDone('Crate ' + quote(row.name) + ' created');
        return row;
      } catch (_) { this._libDone('Could not create crate'); return null; }
    },

    // Asks the rule prompts in order; null when any of them is cancelled.
    _libAskRules(current) {
      const r = cleanRules(current);
      const text = root.prompt('Match text in title / artist / album (leave blank for any):', r.text);
      if (text === null) return null;
      const range = root.prompt('BPM range, e.g. 90-140 (blank = any, 120- = 120 and up):', r.bpmMin || r.bpmMax ? (r.bpmMin || '') + '-' + (r.bpmMax || '') : '');
      if (range === null) return null;
      const rating = root.prompt('Minimum star rating 1-5 (blank = any):', r.minRating ? String(r.minRating) : '');
      if (rating === null) return null;
      const stemsReady = !!root.confirm('OK = only tracks with ⚡ stems ready · Cancel = include all tracks');
      return cleanRules({ text, ...parseBpmRange(range), minRating: rating, key: r.key, stemsReady });
    },

    async _libNewSmartCrate() {
      const raw = root.prompt('New ✨ smart crate name:', 'My smart crate');
      if (raw === null) return;
      const name = String(raw).trim().slice(0, 120);
      if (!name) { this._libDone('Smart crate name required'); return; }
      const rules = this._libAskRules({});
      if (!rules) return;
      try {
        const row = await store().createSmartCrate(name, rules);
        await this.loadCrates();
        await this.selectCrate(row.id);
        this._libDone('✨ Smart crate ' + quote(row.name) + ' created — ' + ruleSummary(rules));
      } catch (_) { this._libDone('Could not create crate'); }
    },

    async _libEditRules() {
      const open = this._libCrate(this.activeCrate);
      if (!open || !open.smart) return;
      const rules = this._libAskRules(open.rules);
      if (!rules) return;
      try {
        await store().setCrateRules(open.id, rules);
        await this.loadCrates();
        this._libDone('✨ Rules updated — ' + ruleSummary(rules));
      } catch (_) { this._libDone('Could not update crate'); }
    },

    async _libCrateChange(method, refId) {
      const open = this._libCrate(this.activeCrate);
      if (!open) return;
      try { await store()[method](open.id, refId); await this.loadCrates(); this._libDone(); } catch (_) { this._libDone('Could not update crate'); }
    },

    async addTrackToCrateById(crateId, ids) {
      const crate = this._libCrate(crateId);
      if (!crate) return { ok: false, error: 'Crate not found' };
      if (crate.smart) return { ok: false, error: '✨ ' + crate.name + ' is a smart crate — it fills itself from its rules (edit the rules instead)' };
      const list = Array.isArray(ids) ? ids : [ids];
      const db = store();
      for (const id of list) if (!(crate.trackIds || []).includes(id)) await db.addTrackToCrate(crateId, id);
      await this.loadCrates();
      return { ok: true, added: list.length };
    },

    // The row and bulk menus: an existing list, or a new one made on the spot.
    async _libMenuChoice(act, trackId, value) {
      const ids = act.startsWith('lib-bulk') ? Array.from(this.selection) : [trackId];
      try {
        if (act === 'crate-add-pl') {
          const open = this._libCrate(this.activeCrate);
          if (!open) return;
          if (open.smart) { this._libDone('✨ ' + open.name + ' is a smart crate — it fills itself from its rules (edit the rules instead)'); return; }
          await store().addPlaylistToCrate(open.id, value);
          await this.loadCrates();
          this._libDone('Added playlist to crate ' + quote(open.name));
          return;
        }
        if (act === 'pl-add' || act === 'lib-bulk-add-pl') {
          const pl = value === NEW_ITEM ? await this._libNewPlaylist(true) : this._libPlaylist(value);
          if (!pl) return;
          const added = await this._libAddToPlaylist(pl.id, ids);
          if (act === 'pl-add') this._libDone('Added to ' + pl.name);
          else this._libDone('Added ' + added + ' track(s) to playlist ' + quote(pl.name) + (ids.length > added ? ', ' + (ids.length - added) + ' already there' : ''));
          return;
        }
        const crate = value === NEW_ITEM ? await this._libNewCrate() : this._libCrate(value);
        if (!crate) return;
        const res = await this.addTrackToCrateById(crate.id, ids);
        this._libDone(res.ok ? 'Added to crate ' + quote(crate.name) : res.error);
      } catch (_) {
        this._libDone('Could not add to that ' + (act.includes('pl') ? 'playlist' : 'crate'));
      }
    },

    // ---- deleting a song -----------------------------------------------------------

    async _libDeleteTrack(id) {
      const t = this._libTrack(id);
      if (!t) return;
      if (!root.confirm('Remove ' + quote(t.name) + ' from your library?\n\nThe music file on your computer is NOT deleted — only the library entry, BPM data, cue points, and playlist/crate memberships are removed.')) return;
      try {
        const db = store();
        if (db) await db.deleteTrackFromLibrary(id);
      } catch (_) {
        this._libDone('Could not remove ' + quote(t.name) + ' — please try again.');
        return;
      }
      this.libraryTracks = this.libraryTracks.filter((x) => x.id !== id);
      this.prepareTracks = this.prepareTracks.filter((x) => x && x.id !== id);
      this.favourites.delete(id);
      this.selection.delete(id);
      this.bpmCache.delete(id);
      await Promise.all([this.loadPlaylists(), this.loadCrates()]);
      for (const m of [this._playlistItems, this._crateItems]) if (m) for (const [k, v] of m) m.set(k, v.filter((x) => x !== id));
      this._libDone(quote(t.name) + ' removed from library.');
      this.scheduleSave();
    },

    // ---- drag and drop -------------------------------------------------------------

    _onLibraryDrag(e) {
      const target = e.target && e.target.closest ? e.target : null;
      if (!target) return;
      if (e.type === 'dragstart') {
        const row = target.closest('[data-track]');
        if (!row || !e.dataTransfer) return;
        e.dataTransfer.setData(TRACK_TYPE, row.getAttribute('data-track'));
        e.dataTransfer.setData('text/plain', row.getAttribute('data-track'));
        e.dataTransfer.effectAllowed = 'copy';
        return;
      }
      const pill = target.closest('[data-drop]');
      const deckEl = pill ? null : target.closest('[data-el="deck"][data-deck]');
      if (!pill && !deckEl) return;
      if (e.type === 'dragover') { e.preventDefault(); if (e.dataTransfer) e.dataTransfer.dropEffect = 'copy'; return; }
      if (e.type !== 'drop') return;
      e.preventDefault();
      const dt = e.dataTransfer;
      const trackId = dt ? dt.getData(TRACK_TYPE) || '' : '';
      if (pill) { if (trackId) this._libDropOnList(pill.getAttribute('data-drop'), pill.getAttribute('data-id'), trackId); return; }
      const deckId = deckEl.getAttribute('data-deck');
      const known = trackId && this._libTrack(trackId);
      if (known) {
        Promise.resolve(this.loadTrackToDeck(known, deckId)).then((ok) => {
          if (ok) this._libDone('Loaded ' + known.name + ' → ' + ((root.VantzStudioController.DECK_LABELS || {})[deckId] || deckId));
        });
        return;
      }
      const file = dt && dt.files && dt.files[0];
      if (file) this._libDropFileOnDeck(deckId, file, dt.items && dt.items[0]);
    },

    async _libDropOnList(kind, listId, trackId) {
      const ids = this.selection.has(trackId) && this.selection.size > 1 ? Array.from(this.selection) : [trackId];
      const what = ids.length === 1 ? 'track' : ids.length + ' tracks';
      try {
        if (kind === 'crate') {
          const crate = this._libCrate(listId);
          if (crate && crate.smart) { this._libDone('✨ ' + crate.name + ' is a smart crate — it fills itself from its rules'); return; }
          const res = await this.addTrackToCrateById(listId, ids);
          if (!res.ok) throw new Error(res.error);
          this._libDone('Added ' + what + ' to ' + crate.name);
        } else {
          const pl = this._libPlaylist(listId);
          if (!pl) throw new Error('no playlist');
          await this._libAddToPlaylist(listId, ids);
          this._libDone('Added ' + what + ' to ' + pl.name);
        }
      } catch (_) { this._libDone('Could not add to that ' + (kind === 'crate' ? 'crate' : 'playlist')); }
    },

    async _libDropFileOnDeck(deckId, file, item) {
      let handle = null;
      try { if (item && typeof item.getAsFileSystemHandle === 'function') handle = await item.getAsFileSystemHandle(); } catch (_) { handle = null; }
      const track = { id: Date.now() + '-' + Math.random().toString(36).slice(2, 8), name: file.name.replace(/\.[^.]+$/, ''), fileName: file.name,
        size: file.size, lastModified: file.lastModified, type: file.type || 'audio/*', source: 'session-import', availability: 'ready',
        handleKind: handle ? 'file' : null, file };
      if (handle && handle.kind === 'file') track.handle = handle;
      const ok = await this.loadTrackToDeck(track, deckId);
      if (!ok) { this._libDone('Failed to load ' + file.name); return; }
      this._mergeLibraryTracks([track]);
      const db = store();
      if (db) {
        db.persistTrackMetadata([track]).catch(() => null);
        if (track.handle) db.saveFileHandle(track.id, track.handle).catch(() => null);
      }
      this.renderLibrary();
    },

    // ---- Add Music -----------------------------------------------------------------

    _setAddMusicModalOpen(open) {
      const doc = root.document;
      let dlg = doc.querySelector('[data-el="add-music-dialog"]');
      if (!open) { if (dlg) dlg.hidden = true; return; }
      if (!dlg) {
        dlg = doc.createElement('div');
        dlg.className = 'lib-add-music';
        dlg.setAttribute('data-el', 'add-music-dialog');
        dlg.setAttribute('role', 'dialog');
        dlg.setAttribute('aria-modal', 'true');
        // Outside the studio root, so it gets the studio's dispatch itself.
        dlg.addEventListener('click', (e) => {
          const el = e.target.closest('[data-act]');
          if (el && el.tagName !== 'INPUT') this.onAction(el.getAttribute('data-act'), null, el, e);
        });
        dlg.addEventListener('cancel', (e) => {
          if (e.target && e.target.getAttribute('data-el') === 'add-music-input') this._libDone('File selection cancelled');
        }, true);
        dlg.addEventListener('change', (e) => {
          const el = e.target.closest('[data-act]');
          if (el) this.onControl(el.getAttribute('data-act'), null, el.value, el);
        });
      }
      const db = store();
      const mobile = this.shell === 'mobile' || /Android|iPhone|iPad|iPod/i.test(String((root.navigator && root.navigator.userAgent) || ''));
      const folders = (db && db.supportsDirectoryPicker()) || !mobile;
      dlg.innerHTML = `<div class="lib-add-music-card"><h2>Where is your music?</h2>
<div class="lib-add-choice" data-el="add-music-folder"${folders ? '' : ' hidden'}><strong>Music Folder</strong><p>Choose a folder from this computer</p><button type="button" data-act="lib-connect-folder">Choose Music Folder</button></div>
<div class="lib-add-choice"><strong>Individual Files</strong><p>Select one or more music files</p><button type="button" data-act="pick-music-files">Choose Music Files</button>
<input type="file" accept="${FILE_ACCEPT}" multiple hidden data-act="add-music-files" data-el="add-music-input"></div>
<div class="lib-add-choice"><strong>Cloud Storage</strong><p>Connect Google Drive or another supported cloud service</p><button type="button" data-act="add-music-cloud">Connect Cloud Storage</button></div>
<p class="lib-add-note">Your music is not permanently uploaded to Vantz Tolve.</p>
<button type="button" data-act="add-music-close">Close</button></div>`;
      doc.body.appendChild(dlg);
      dlg.hidden = false;
    },

    // Choose Music Files: the store's picker, else the plain input. The
    // desktop library bridge replaces it with the program's own dialog.
    async pickMusicFiles() {
      const db = store();
      if (db && db.supportsOpenFilePicker()) {
        this._libDone('Choose music files…');
        try {
          const tracks = await db.pickMusicFiles(true);
          this._libFilesAdded(tracks);
        } catch (e) {
          this._libDone(e && e.name === 'AbortError' ? 'File selection cancelled' : (e && e.message) || 'Could not add music files');
        }
        return;
      }
      const input = root.document.querySelector('[data-el="add-music-input"]');
      if (input) input.click();
    },

    // Files from the plain input: songs already known get their file back,
    // the others join as new songs.
    async _libAddInputFiles(files) {
      if (!files.length) { this._libDone('No files selected'); return; }
      const db = store();
      const tracks = [];
      try {
        let rest = files;
        if (db) {
          const match = await db.matchReselectedFiles(files).catch(() => ({ matched: [], unmatched: files }));
          for (const m of match.matched) {
            const known = this._libTrack(m.id);
            tracks.push({ ...(known || {}), id: m.id, file: m.file, fingerprint: m.fingerprint, availability: 'ready',
              ...(known ? {} : { name: m.file.name.replace(/\.[^.]+$/, ''), fileName: m.file.name, source: 'session-import' }) });
          }
          rest = match.unmatched;
        }
        tracks.push(...(await this._libImportFiles(rest)));
        this._libFilesAdded(tracks);
      } catch (e) {
        this._libDone((e && e.message) || 'Could not add music files');
      }
    },

    // Stores new songs; when storage fails they still join for this visit.
    async _libImportFiles(files) {
      const db = store();
      if (!files.length) return [];
      try { return await db.addPickedFiles(files); } catch (_) { /* fall back to memory */ }
      const out = [];
      for (const file of files) {
        const fp = db ? await db.fingerprintFile(file) : { name: file.name, size: file.size, lastModified: file.lastModified, headSha256: '' };
        const id = db ? db.trackIdFromFingerprint(fp) : Date.now() + '-' + Math.random().toString(36).slice(2, 8);
        out.push({ id, name: file.name.replace(/\.[^.]+$/, ''), fileName: file.name, size: file.size, lastModified: file.lastModified,
          type: file.type || 'audio/*', source: 'session-import', availability: 'ready', handleKind: null, file, fingerprint: fp });
      }
      return out;
    },

    _libFilesAdded(tracks) {
      const list = (tracks || []).filter(Boolean);
      if (!list.length) { this._libDone('No files selected'); return; }
      this._mergeLibraryTracks(list);
      this._setAddMusicModalOpen(false);
      this._showLibraryForAddedMusic(true);
      this.libraryView = 'all';
      storage.set('vantz.libraryView', 'all');
      this._refreshLibraryStatus();
      this._libDone('Added ' + list.length + ' song(s) to All Music');
      this.scheduleSave();
    },

    libraryFinder(query) { return finderRows(this.libraryTracks, this.prepareTracks, this.favourites, query, this.bpmCache); },
  };

  function setText(el, text) { if (el && el.textContent !== text) el.textContent = text; }

  // Installs the panel on the controller class; the studio calls this once.
  function install(Controller) {
    if (!Controller || Controller.prototype._libraryPanelInstalled) return;
    for (const [name, fn] of Object.entries(methods)) Controller.prototype[name] = fn;
    Controller.prototype._libraryPanelInstalled = true;
  }

  root.VantzLibraryPanel = {
    VIEWS: VIEWS.slice(), TRACK_TYPE,
    normaliseView, inAllMusic, allMusic, quickLoadList, trackBpm, parseBpmRange, cleanRules, smartMatch, ruleSummary,
    sortTracks, folderListing, dockedFilter, emptyText, finderRows, isLoadable, libraryLine, selectButton, analyzeButton, install,
  };
})(typeof window !== 'undefined' ? window : globalThis);
