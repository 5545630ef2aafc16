// The library the console and neon screens dock under their decks: the side
// list of filters, cloud drives, crates and playlists, and the studio's own
// table of songs (the desktop library draws its table above it). The rules
// are plain functions; the drawing is installed on the studio controller as
// its docked library browser.
(function (root) {
  'use strict';

  const MAX_ROWS = 400;
  const Panel = () => root.VantzLibraryPanel;
  const esc = VantzHtml.escape;
  const lower = (s) => String(s == null ? '' : s).toLowerCase();
  const finite = (v) => typeof v === 'number' && Number.isFinite(v);

  // The key cell's tone: the whole number the key starts with, modulo 5,
  // picks "a" to "e"; a key without one is "c"; no key, no tone.
  function keyTone(key) {
    const text = String(key == null ? '' : key).trim();
    if (!text) return '';
    const m = /^(\d+)/.exec(text);
    return m ? 'abcde'[Number(m[1]) % 5] : 'c';
  }

  function ratingStars(rating) {
    const n = Math.max(0, Math.min(5, Math.round(Number(rating) || 0)));
    return '★'.repeat(n) + '☆'.repeat(5 - n);
  }

  function lengthText(t) {
    const sec = finite(t.durationSec) ? t.durationSec : finite(t.durationMs) ? t.durationMs / 1000 : finite(t.duration) ? t.duration : null;
    if (!(sec > 0)) return '—';
    const s = Math.round(sec);
    return Math.floor(s / 60) + ':' + String(s % 60).padStart(2, '0');
  }

  // The search keeps songs whose name, artist or album (else relative path)
  // holds the text, case ignored.
  function matchesSearch(t, query) {
    const q = lower(query).trim();
    if (!q) return true;
    return [t.name, t.artist, t.album || t.relativePath].some((v) => lower(v).includes(q));
  }

  // The songs the docked table shows, before the row cap: an open crate's or
  // playlist's songs in their order, else the docked filter over All Music.
  // ctx: {tracks, pins, favourites, view, crate (the open one, or null), crateIds,
  // playlistIds (of the open playlist, or null), filter, query, libCtx}
  function consoleSongs(ctx) {
    const P = Panel();
    const byId = new Map((ctx.tracks || []).map((t) => [t.id, t]));
    const pick = (ids) => (ids || []).map((id) => byId.get(id)).filter(Boolean);
    let list;
    if (ctx.view === 'crates' && ctx.crate) {
      list = ctx.crate.smart ? (ctx.tracks || []).filter((t) => P.smartMatch(t, ctx.crate.rules, ctx.libCtx)) : pick(ctx.crateIds);
    } else if (ctx.view === 'playlists' && ctx.playlistIds) {
      list = pick(ctx.playlistIds);
    } else {
      const filter = ctx.view === 'cloud' ? '__cloud' : ctx.view === 'favorites' ? '__fav' : ctx.filter || '__all';
      const base = ctx.view === 'quickload' ? P.quickLoadList(ctx.tracks, ctx.pins, ctx.favourites).list : P.allMusic(ctx.tracks, ctx.pins, ctx.favourites);
      list = P.dockedFilter(base, filter, { ...(ctx.libCtx || {}), favourites: ctx.favourites, playlistIds: ctx.playlistIds });
    }
    return list.filter((t) => matchesSearch(t, ctx.query));
  }

  function capRows(list) { return { rows: list.slice(0, MAX_ROWS), total: list.length }; }

  // The master deck's effective BPM, else the first visible deck's.
  function masterBpmText(decks, visible) {
    const eff = (s) => (root.VantzDeckView ? root.VantzDeckView.effectiveBpm(s) : null);
    const ids = visible || [];
    const master = ids.find((id) => decks[id] && decks[id].isMaster) || ids[0];
    const bpm = master && decks[master] ? eff(decks[master]) : null;
    return bpm ? bpm.toFixed(1) + ' BPM' : '— BPM';
  }

  // Beat Match Assist: decks 1 and 2 and how far B is from A.
  function beatAssistText(a, b) {
    const known = (v) => finite(v) && v > 0;
    const one = (v) => (known(v) ? v.toFixed(1) : '—');
    if (!known(a) || !known(b)) return { a: one(a), b: one(b), diff: '0.0% Beat Sync' };
    const d = (b - a) / a * 100;
    const r = Math.round(d * 10) / 10;
    return { a: one(a), b: one(b), diff: (r > 0 ? '+' : r < 0 ? '-' : '') + Math.abs(r).toFixed(1) + '% Beat Sync' };
  }

  // Cloud drive rows: the providers in their order, each with its state.
  const DEFAULT_PROVIDERS = [{ provider: 'google', label: 'Google Drive' }, { provider: 'dropbox', label: 'Dropbox' }, { provider: 'microsoft', label: 'OneDrive' }];
  function driveRows(providers) {
    const list = Array.isArray(providers) && providers.length ? providers : DEFAULT_PROVIDERS;
    return list.map((p) => {
      const label = p.label || p.provider;
      const status = p.connection && p.connection.status;
      if (status === 'connected') return { provider: p.provider, label, state: 'Connected', title: 'Open your ' + label + ' files' };
      if (status === 'reauth_required') return { provider: p.provider, label, state: 'Reconnect', title: 'Reconnect ' + label };
      if (p.configured === false || p.enabled === false) return { provider: p.provider, label, state: 'Not set up', title: label + ' is not set up' };
      return { provider: p.provider, label, state: 'Connect', title: 'Connect ' + label + ' — you sign in on ' + label + '\'s own page' };
    });
  }

  const CONSOLE_FILTERS = [['__all', 'All Tracks'], ['__recent', 'Recently Loaded'], ['__rated', 'Top Rated'], ['__played', 'Most Played'], ['__fav', 'Favorites'], ['__stems', 'Stems']];
  const NEON_FILTERS = [['__all', 'All Tracks'], ['__recent', 'Recently Loaded'], ['__rated', 'Top Rated'], ['__playlists', 'Playlists'], ['__fav', 'Favorites'], ['__history', 'History']];
  const FILTER_VIEWS = { __fav: 'favorites', __playlists: 'playlists' };

  // ---- drawing, on the studio -------------------------------------------------------

  const methods = {
    _dockedLibraryEl() { return this.root && this.root.querySelector('[data-library-stage]'); },

    _dockedFilterNow() {
      if (this.libraryView === 'favorites') return '__fav';
      if (this.libraryView === 'playlists' && !this.activePlaylist) return '__playlists';
      return this._lcCrateFilter || '__all';
    },

    _dockedSongs() {
      const open = this.libraryView === 'crates' ? this._libCrate(this.activeCrate) : null;
      const plIds = this.activePlaylist && this._playlistItems ? this._playlistItems.get(this.activePlaylist) || [] : null;
      return consoleSongs({ tracks: this.libraryTracks, pins: this.prepareTracks, favourites: this.favourites, view: this.libraryView,
        crate: open, crateIds: open && this._crateItems ? this._crateItems.get(open.id) : null, playlistIds: plIds,
        filter: this._dockedFilterNow(), query: this.libraryQuery, libCtx: this._libCtx() });
    },

    _dockedCount(filter) {
      const all = Panel().allMusic(this.libraryTracks, this.prepareTracks, this.favourites);
      if (filter === '__all') {
        const other = this._libOtherList();
        const own = other ? all.filter((t) => !other.holds(t.id)).length : all.length;
        return own + (other ? other.total || 0 : 0);
      }
      if (filter === '__playlists') return (this.playlists || []).length;
      return Panel().dockedFilter(all, filter, { ...this._libCtx(), favourites: this.favourites }).length;
    },

    _cloudProvidersForRail() { return (this._cloud && this._cloud.providers) || null; },

    _dockedSideHtml(neon) {
      const filterNow = this._dockedFilterNow();
      const openFilter = !this.activeCrate && !(this.libraryView === 'playlists' && this.activePlaylist);
      const filters = (neon ? NEON_FILTERS : CONSOLE_FILTERS).map(([f, label]) => {
        const on = openFilter && filterNow === f;
        return `<button type="button" class="lc-filter${on ? ' is-active' : ''}" data-act="${neon ? 'nn' : 'lc'}-crate-filter" data-filter="${f}" data-view="${FILTER_VIEWS[f] || 'all'}">`
          + `${esc(label)} <span class="count">${this._dockedCount(f)}</span></button>`;
      }).join('');
      const drives = driveRows(this._cloudProvidersForRail()).map((d) => `<button type="button" class="lc-drive" data-act="lib-view" data-view="cloud" data-provider="${esc(d.provider)}" title="${esc(d.title)}">`
        + `☁ ${esc(d.label)} <span class="lc-drive-state">${esc(d.state)}</span></button>`).join('');
      const crates = (this.crates || []).map((c) => `<button type="button" class="lc-crate lib-pill${c.id === this.activeCrate && this.libraryView === 'crates' ? ' is-active' : ''}${c.smart ? ' is-smart' : ''}"`
        + ` data-act="crate-select" data-id="${esc(c.id)}" data-drop="crate">${c.smart ? '✨ ' : ''}${esc(c.name)}</button>`).join('');
      if (neon) return `<div class="lc-filters">${filters}</div><div class="lc-drives">${drives}</div><div class="lc-crates">${crates}</div>`;
      const playlists = (this.playlists || []).map((p) => `<button type="button" class="lc-playlist lib-pill${p.id === this.activePlaylist && this.libraryView === 'playlists' ? ' is-active' : ''}"`
        + ` data-act="pl-select" data-id="${esc(p.id)}" data-drop="playlist">${esc(p.name)} <span class="count">${p.itemCount || 0}</span></button>`).join('');
      return `<div class="lc-filters">${filters}</div><h4>Cloud Drives</h4><div class="lc-drives">${drives}</div>`
        + `<h4>Vantz Tolve Crates <button type="button" data-act="crate-new" aria-label="New crate">+</button><button type="button" data-act="crate-new-smart" aria-label="New smart crate">✨</button></h4>`
        + `<div class="lc-crates">${crates}</div><h4>Playlists <button type="button" data-act="pl-new" aria-label="New playlist">+</button></h4><div class="lc-playlists">${playlists}</div>`;
    },

    _dockedRowHtml(t, i, neon, previewId) {
      const P = Panel();
      const id = esc(t.id);
      const loadable = P.isLoadable(t);
      const reconnect = t.availability === 'needs-reconnect' || !!t.userDisconnected;
      const bpm = this._libBpm(t);
      const tone = keyTone(t.key || t.keyText);
      const key = t.key || t.keyText || '';
      // A song not queued, in the works or prepared offers its preparation.
      const prep = this.stemsPrepStatus && this.stemsPrepStatus.get(t.id);
      const stems = typeof this.stemsPrepBadge !== 'function' ? (this._libStemsReady(t) ? '⚡' : '')
        : ['queued', 'processing', 'cached'].includes(prep) ? esc(this.stemsPrepBadge(t.id))
          : `<button type="button" data-act="lc-stems-prep" data-id="${id}" title="Prepare stems for this track — instant on next load">${esc(this.stemsPrepBadge(t.id))}</button>`;
      const acts = reconnect
        ? `<button type="button" data-act="track-reconnect" data-id="${id}">Reconnect</button>`
        : this.visible.map((d, k) => `<button type="button" data-act="lib-load" data-id="${id}" data-deck="${d}" class="lib-load${d === this.activeLoadDeck ? ' is-target' : ''}"${loadable ? '' : ' disabled'}>D${k + 1}</button>`).join('');
      const cls = 'lc-track-row' + (loadable && !reconnect ? '' : ' is-unavailable') + (previewId === t.id ? ' is-previewed' : '');
      const badge = reconnect || !loadable ? ' <span class="lc-reconnect-badge">Reconnect</span>' : '';
      const rowAct = neon ? ` data-act="nn-row" data-id="${id}"` : '';
      // While selecting, each row carries its box (the library's own row check).
      const check = this._libSelecting ? `<td class="lc-check"><input type="checkbox" data-act="lib-row-check" data-id="${id}"`
        + `${this.selection.has(t.id) ? ' checked' : ''} aria-label="Select ${esc(t.name || 'Track')}"></td>` : '';
      return `<tr class="${cls}${this.selection.has(t.id) ? ' is-selected' : ''}" data-id="${id}" data-track="${id}" draggable="${loadable && !reconnect}"${rowAct}>`
        + check + (neon ? '' : `<td class="lc-num">${i + 1}</td>`)
        + `<td class="lc-art"><span class="lc-art-thumb"></span></td><td class="lc-title" data-el="lib-name">${esc(t.name || 'Track')}${badge}</td>`
        + `<td>${esc(t.artist || '—')}</td><td>${esc(t.album || '—')}</td><td class="lc-bpm-cell" data-el="lib-bpm">${bpm ? Math.round(bpm) : '—'}</td>`
        + `<td class="lc-key-cell"${tone ? ` data-tone="${tone}"` : ''}>${esc(key || '—')}</td><td>${lengthText(t)}</td>`
        + `<td class="lc-rating">${ratingStars(t.rating)}</td><td class="lc-stems-cell">${stems}</td>`
        + `<td class="lc-acts">${acts}<button type="button" data-act="track-library-delete" data-id="${id}">Remove</button></td></tr>`;
    },

    _dockedTableHtml(rows, neon, previewId) {
      const head = (this._libSelecting ? [''] : []).concat(neon ? [] : ['#']).concat(['Artwork', 'Track Title', 'Artist', 'Album', 'BPM', 'Key', 'Length', 'Rating', 'Stems', ''])
        .map((h) => `<th>${h}</th>`).join('');
      return `<table class="lc-table"><thead><tr>${head}</tr></thead><tbody>${rows.map((t, i) => this._dockedRowHtml(t, i, neon, previewId)).join('')}</tbody></table>`;
    },

    _neonPreview(track) {
      const q = (sel) => this.root.querySelector(sel);
      const set = (sel, text) => { const el = q(sel); if (el && el.textContent !== text) el.textContent = text; };
      if (!track) { set('[data-el="nn-preview-title"]', 'Select a track'); set('[data-el="nn-preview-artist"]', '—'); set('[data-el="nn-preview-facts"]', '—'); return; }
      const bpm = this._libBpm(track);
      set('[data-el="nn-preview-title"]', track.name || 'Untitled');
      set('[data-el="nn-preview-artist"]', track.artist || 'Unknown Artist');
      set('[data-el="nn-preview-facts"]', (bpm ? Math.round(bpm) + ' BPM' : '— BPM') + ' · ' + (track.key || '—') + ' · ' + (lengthText(track) === '—' ? '—' : lengthText(track)));
    },

    // Up Next on the default desktop screen: the Quick Load order.
    _renderUpNext() {
      const list = this.root && this.root.querySelector('[data-el="up-next-list"]');
      if (!list) return;
      const songs = typeof this.songsForQuickLoad === 'function' ? this.songsForQuickLoad() : [];
      const count = this.root.querySelector('[data-el="up-next-count"]');
      if (count) count.textContent = String((this.prepareTracks || []).length);
      list.innerHTML = songs.slice(0, 50).map((t) => `<li data-ql-id="${esc(t.id)}" data-track="${esc(t.id)}" draggable="true" tabindex="0">`
        + `<span data-el="ql-name">${esc(t.name || 'Track')}</span></li>`).join('');
    },

    // The Find Music rail's drop-down over the performance finder.
    _renderFinder(query) {
      const drop = this.root && this.root.querySelector('[data-el="finder-drop"]');
      if (!drop || typeof this.libraryFinder !== 'function') return;
      const q = String(query || '');
      this._finderQuery = q;
      const f = this.libraryFinder(q);
      const target = this.root.querySelector('[data-el="find-music-target"]');
      if (target) target.textContent = (root.VantzDeckView && root.VantzDeckView.DECK_LABELS[this.activeLoadDeck]) || this.activeLoadDeck;
      const row = (t) => {
        const reconnect = t.availability === 'needs-reconnect' || t.userDisconnected;
        const decks = this.visible.map((d, k) => `<button type="button" data-act="${reconnect ? 'track-reconnect' : 'perf-ql-load'}" data-id="${esc(t.id)}" data-deck="${d}">D${k + 1}</button>`).join('');
        return `<div class="finder-row" data-track="${esc(t.id)}" draggable="${!reconnect}"><span>${esc(t.name || 'Track')}</span>`
          + (reconnect ? '<small>Reconnect required</small>' : '') + decks + '</div>';
      };
      drop.innerHTML = `<header><span>${f.total} song(s)</span><span>Drag onto a platter · or use Deck buttons</span></header>`
        + (f.rows.length ? f.rows.map(row).join('') : '<p>No tracks listed yet — use Add Music.</p>') + (f.more ? `<p>${esc(f.more)}</p>` : '');
      drop.hidden = false;
    },

    // The docked browser, after every library render.
    renderLibraryConsoleBrowser() {
      this._renderUpNext();
      const stage = this._dockedLibraryEl();
      if (!stage) return;
      const neon = stage.getAttribute('data-el') === 'nn-library';
      const q = (sel) => stage.querySelector(sel);
      const side = q('[data-el="lc-side-list"]');
      if (side) side.innerHTML = this._dockedSideHtml(neon);
      const tools = q('[data-el="lc-view-tools"]');
      if (tools) tools.innerHTML = ['crates', 'playlists', 'folders'].includes(this.libraryView) ? this._libSideHtml() : '';
      const prep = q('[data-el="stems-prep"]');
      if (prep && typeof this.stemsPrepView === 'function') {
        const html = root.VantzScreenParts.stemsPrepPanel(this.stemsPrepView());
        if (prep.__vantzHtml !== html) { prep.__vantzHtml = html; prep.innerHTML = html; }
      }
      for (const b of stage.querySelectorAll('[data-act="lib-view"]')) b.classList.toggle('is-active', b.getAttribute('data-view') === this.libraryView);
      const other = this._libOtherList();
      const otherOn = !!(other && other.active);
      const own = q('[data-el="lc-own-table"]');
      const list = this._dockedSongs().filter((t) => !(otherOn && other.holds(t.id)));
      const { rows } = capRows(list);
      this._libOwnShown = list.length;
      if (!neon || !rows.some((t) => t.id === this._neonPreviewId)) this._neonPreviewId = rows.length ? rows[0].id : null;
      if (own) {
        if (this.libraryView === 'cloud' && typeof this._renderCloudView === 'function') {
          own.innerHTML = '';
          try { this._renderCloudView(own); } catch (_) { /* the cloud view draws itself next time */ }
        } else own.innerHTML = rows.length ? this._dockedTableHtml(rows, neon, neon ? this._neonPreviewId : null) : '';
      }
      const folderCards = this.libraryView === 'folders' && !this.activeFolder;
      const empty = q('[data-el="lib-empty"]');
      const text = list.length || folderCards || otherOn || this.libraryView === 'cloud' ? '' : Panel().emptyText(this._dockedFilterNow(), this.libraryQuery);
      if (empty && empty.textContent !== text) empty.textContent = text;
      const status = q('[data-el="lib-status-text"]');
      // Until a folder is connected the console says how to start.
      if (status && !neon && !(this.libraryStatus && (this.libraryStatus.connected || this.libraryStatus.hasSavedFolder)) && !otherOn) {
        status.textContent = 'No music folder connected — click Connect Music Folder to add songs';
      }
      if (neon) this._neonPreview(this._libTrack(this._neonPreviewId));
    },

    _onDockedLibraryAction(act, el, e) {
      if (act !== 'nn-row') return false;
      const id = el.getAttribute('data-id');
      const t = this._libTrack(id);
      this._neonPreviewId = id;
      for (const tr of this.root.querySelectorAll('[data-el="nn-library"] tr.lc-track-row')) tr.classList.toggle('is-previewed', tr.getAttribute('data-id') === id);
      this._neonPreview(t);
      if (t && (t.availability === 'needs-reconnect' || t.userDisconnected) && !(e && e.target && e.target.closest && e.target.closest('button'))
        && typeof this.reconnectSingleTrack === 'function') {
        Promise.resolve().then(() => this.reconnectSingleTrack(id)).catch(() => null);
      }
      return true;
    },

    _onConsoleExport() { this.statusMsg = 'Export — coming soon'; return true; },
  };

  function install(Controller) {
    if (!Controller || Controller.prototype._consoleLibraryInstalled) return;
    for (const [name, fn] of Object.entries(methods)) Controller.prototype[name] = fn;
    Controller.prototype._consoleLibraryInstalled = true;
  }

  root.VantzConsoleLibrary = Object.freeze({
    MAX_ROWS, keyTone, ratingStars, lengthText, matchesSearch, consoleSongs, capRows, masterBpmText, beatAssistText, driveRows, install,
  });
})(typeof window !== 'undefined' ? window : globalThis);
