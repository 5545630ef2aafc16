// The native music library in the studio: library songs become studio
// tracks whose files are read from disk when loaded; adding music by picker
// or drop; waveform and analysis kept natively; the scan state polled; the
// docked library table and the Music Folders window. Music files are only
// ever read. Served only inside the desktop program.
(function (root) {
  'use strict';
  if (!root.chrome || !root.chrome.webview) return;
  const B = root.VantzDesktopBridge;
  const esc = B.esc;

  const TRACK_DRAG = 'application/x-vantz-track-id';
  const PAGE_LIMIT = 400;
  const FIRST_ROWS = 100;
  // The tracks route answers at most this many ids per request.
  const TRACKS_CHUNK = 2000;
  const AUTO_BPM_KEY = 'vantzDesktop.autoBpm';
  const SONG_EXT = /\.(mp3|wav|flac|aif|aiff|m4a|mp4|aac|ogg|oga|opus|wma)$/i;
  const COLUMNS = [['title', 'Track Title'], ['artist', 'Artist'], ['album', 'Album'], ['genre', 'Genre'], ['bpm', 'BPM'], ['key', 'Key'], ['duration', 'Length']];
  const SCANNING = new Set(['listing', 'reading', 'paused']);

  const fin = (v) => typeof v === 'number' && Number.isFinite(v);
  const isDesktopId = (id) => typeof id === 'string' && id.startsWith('d_');
  const req = (url, opts) => B.requestJson(url, opts, (st) => 'HTTP ' + st);
  const api = (p) => '/__desktop/library' + p;
  const fmtNum = (n) => { try { return Number(n || 0).toLocaleString(); } catch (_) { return String(n || 0); } };
  const plural = (n, word) => fmtNum(n) + ' ' + word + (n === 1 ? '' : 's');

  const state = {
    status: null, rev: null, page: null, pageKey: '', fetching: null, sort: 'artist', desc: false, limit: PAGE_LIMIT,
    rows: new Map(), persisted: new Set(), waves: new Map(),
    analysis: { auto: readAutoBpm(), busy: false, done: 0, current: null, failed: new Set() },
    notice: null, live: { n: 0, at: 0, processed: -1 }, shown: FIRST_ROWS, shownKey: '',
  };
  const cloud = { online: true, songs: null };
  const mayFetch = new Set();
  const docs = new Set();

  function readAutoBpm() { try { return root.localStorage.getItem(AUTO_BPM_KEY) !== '0'; } catch (_) { return true; } }
  const { studio, say } = B;

  // ---- rows and studio tracks ---------------------------------------------------

  function cloudState(row) {
    if (!row || !row.cloud) return null;
    if (row.cloud.offline && row.cloud.local) return 'offline';
    if (row.cloud.offline) return 'saving';
    return 'internet';
  }
  const canPlayNow = (row) => !row.cloud || !!row.cloud.local || cloud.online;
  const playableNow = (row) => !!row && row.available !== false && row.playable !== false && canPlayNow(row);

  // The title, else the file's name without its extension.
  const fileTitle = (row) => row.title || String(row.fileName || '').replace(/\.[^.]+$/, '');
  const songName = (row) => fileTitle(row) || 'Track';

  function applyRow(track, row) {
    track.name = songName(row);
    track.fileName = row.fileName;
    track.size = row.fileSize;
    track.lastModified = row.mtimeMs;
    track.source = 'desktop';
    track.handleKind = 'desktop';
    track.relativePath = row.cloud ? row.cloud.label : row.relPath;
    track.artist = row.artist || null;
    track.album = row.album || null;
    track.genre = row.genre || null;
    track.key = row.key || track.key || null;
    if (row.bpm) track.bpm = row.bpm;
    track.durationSec = fin(row.durationMs) ? row.durationMs / 1000 : null;
    track.desktop = row;
    if (playableNow(row)) { track.availability = 'ready'; track.handle = { kind: 'file', desktop: true }; } else { track.availability = 'missing'; track.handle = null; }
    return track;
  }

  function recordRows(rows) { for (const r of rows || []) if (r && r.id) state.rows.set(r.id, r); }

  function ensureStudioTrack(row, persist) {
    const s = studio();
    if (!s || !row) return null;
    state.rows.set(row.id, row);
    let t = s.libraryTracks.find((x) => x.id === row.id);
    if (!t) { t = { id: row.id, inAllMusic: false }; s.libraryTracks.push(t); }
    applyRow(t, row);
    if (persist && !state.persisted.has(row.id)) {
      state.persisted.add(row.id);
      const db = root.VantzLocalDb;
      if (db && typeof db.persistTrackMetadata === 'function') {
        Promise.resolve().then(() => db.persistTrackMetadata({ id: t.id, name: t.name, fileName: t.fileName, relativePath: t.relativePath,
          size: t.size, lastModified: t.lastModified, type: 'audio/*', source: 'desktop', availability: t.availability, handleKind: 'desktop' }))
          .catch(() => state.persisted.delete(row.id));
      }
    }
    return t;
  }

  function chunks(list, size) {
    const out = [];
    for (let i = 0; i < list.length; i += size) out.push(list.slice(i, i + size));
    return out;
  }

  async function fetchTracks(ids) {
    const rows = [];
    for (const part of chunks(ids, TRACKS_CHUNK)) {
      const a = await req(api('/tracks'), { method: 'POST', body: { ids: part } });
      if (Array.isArray(a.tracks)) rows.push(...a.tracks);
    }
    return rows;
  }

  async function redecorate() {
    const s = studio();
    if (!s) return;
    const tracks = s.libraryTracks.filter((t) => isDesktopId(t.id));
    if (!tracks.length) return;
    try {
      const rows = await fetchTracks(tracks.map((t) => t.id));
      recordRows(rows);
      const byId = new Map(rows.map((r) => [r.id, r]));
      for (const t of tracks) {
        const r = byId.get(t.id);
        if (r) { applyRow(t, r); state.persisted.add(t.id); } else { t.availability = 'missing'; t.handle = null; }
      }
      rerender();
    } catch (_) { /* next status revision tries again */ }
  }

  // ---- reading a song's file ----------------------------------------------------

  async function desktopFile(track) {
    const row = track.desktop || state.rows.get(track.id) || {};
    const name = track.name || row.fileName || 'track';
    const fetchFromCloud = row.cloud && !row.cloud.local;
    let ticker = null;
    let fetched = false;
    if (fetchFromCloud) {
      const head = 'Fetching “' + name + '” from ' + row.cloud.label + '…';
      say(head);
      ticker = setInterval(async () => {
        try {
          const a = await req('/__desktop/cloud');
          const f = (a.fetching || []).find((x) => x.id === track.id);
          // An answer arriving after the file came must not cover what followed.
          if (f && f.total && !fetched) say(head + ' ' + Math.floor(f.done / f.total * 100) + ' %');
        } catch (_) { /* keep ticking */ }
      }, 400);
    }
    let res;
    try { res = await root.fetch('/__desktop/media/' + encodeURIComponent(track.id)); } finally { fetched = true; if (ticker) clearInterval(ticker); }
    if (!res.ok) {
      let a = {};
      try { a = await res.json(); } catch (_) { a = {}; }
      const err = new Error((a && a.error) || 'Couldn\'t open the file');
      if (a && a.code) err.code = a.code;
      throw err;
    }
    if (fetchFromCloud) say('“' + name + '” is here for this session (' + row.cloud.label + ')');
    const blob = await res.blob();
    return new root.File([blob], row.fileName || 'track', { type: res.headers.get('content-type') || 'audio/*', lastModified: row.mtimeMs || Date.now() });
  }

  // ---- waveforms ----------------------------------------------------------------

  function validWave(w) {
    const ok = (a) => Array.isArray(a) && a.length === 512;
    return !!w && w.v === 1 && ok(w.peaks) && w.bandPeaks && ok(w.bandPeaks.low) && ok(w.bandPeaks.mid) && ok(w.bandPeaks.high);
  }

  async function prefetchWaveform(id) {
    const row = state.rows.get(id);
    if (row && row.hasWaveform === false) return null;
    try {
      const w = await req(api('/waveform/' + encodeURIComponent(id)));
      return validWave(w) ? w : null;
    } catch (_) { return null; }
  }

  const r4 = (v) => Math.round(Number(v) * 10000) / 10000;
  const plain = (a) => Array.from(a || [], r4);

  function saveWaveform(id, deck) {
    const row = state.rows.get(id);
    if (row && row.hasWaveform) return;
    let tries = 0;
    const attempt = () => {
      if (!deck || deck.trackId !== id) return;
      if (!deck.peaks || !deck.bandPeaks) { if (++tries < 40) setTimeout(attempt, 250); return; }
      const body = { v: 1, bins: deck.peaks.length, durationSec: deck.durationSec, peaks: plain(deck.peaks),
        bandPeaks: { low: plain(deck.bandPeaks.low), mid: plain(deck.bandPeaks.mid), high: plain(deck.bandPeaks.high) } };
      req(api('/waveform/' + encodeURIComponent(id)), { method: 'POST', body })
        .then(() => { const r = state.rows.get(id); if (r) r.hasWaveform = true; }).catch(() => {});
    };
    setTimeout(attempt, 200);
  }

  // ---- adding music ---------------------------------------------------------------

  function addedText(n) { return n ? 'Added ' + n + ' song' + (n === 1 ? '' : 's') + ' to your library' : 'No music files to add'; }

  async function addFolder(path) {
    try {
      const a = await req(api('/folders/add'), { method: 'POST', body: path ? { path } : {} });
      if (a.cancelled) return a;
      if (a.mode === 'files') {
        recordRows(a.tracks);
        say(addedText((a.tracks || []).length));
      } else say('Folder added. Scanning your music…');
      await refreshStatus(true);
      return a;
    } catch (e) {
      say(e.message);
      flash(e.message);
      return { error: e.message };
    }
  }

  async function addFiles(paths) {
    try {
      const a = await req(api('/files/add'), { method: 'POST', body: paths ? { paths } : {} });
      if (a.cancelled) return [];
      const rows = a.tracks || [];
      recordRows(rows);
      say(addedText(rows.length));
      await refreshStatus(true);
      return rows;
    } catch (e) {
      say(e.message);
      return [];
    }
  }

  // Sorts dropped entries into folders, songs and the first rejected name.
  function sortDropped(paths) {
    const folders = [];
    const songs = [];
    let rejected = null;
    for (const p of paths || []) {
      if (p.isDir) folders.push(p.path);
      else if (SONG_EXT.test(p.path)) songs.push(p.path);
      else if (rejected === null) rejected = String(p.path).split(/[\\/]/).pop();
    }
    return { folders, songs, rejected };
  }

  function requestId() {
    let r = '';
    for (let i = 0; i < 6; i++) r += Math.floor(Math.random() * 36).toString(36);
    return 'p' + Date.now().toString(36) + r;
  }

  async function droppedPaths(objects) {
    const wv = root.chrome && root.chrome.webview;
    if (!wv || typeof wv.postMessageWithAdditionalObjects !== 'function' || !objects.length) return [];
    const id = requestId();
    try { wv.postMessageWithAdditionalObjects(JSON.stringify({ vantzPaths: id }), objects); } catch (_) { return []; }
    try {
      const a = await req('/__desktop/paths/' + encodeURIComponent(id));
      return Array.isArray(a.paths) ? a.paths : [];
    } catch (_) { return []; }
  }

  async function handleDrop(files, handlePromises, deckId) {
    const fileList = Array.from(files || []);
    const handles = (await Promise.all((handlePromises || []).map((p) => Promise.resolve(p).catch(() => null)))).filter(Boolean);
    let paths = await droppedPaths(handles.length ? handles : fileList);
    if (!paths.length && handles.length && fileList.length) paths = await droppedPaths(fileList);
    const { folders, songs, rejected } = sortDropped(paths);
    if (!folders.length && !songs.length) {
      flash(rejected ? rejected + ' isn\'t a music file Vantz Tolve DJ can play.' : 'Nothing to add from that drop.');
      return;
    }
    if (deckId) {
      if (!songs.length) { flash('Drop a song (not a folder) on a deck to load it.'); return; }
      const rows = await addFiles([songs[0]]);
      const row = rows[0];
      if (!row) return;
      if (row.playable === false) {
        const name = String(row.fileName || songs[0].split(/[\\/]/).pop());
        flash(name + (row.status === 'unreadable' ? ': this file can\'t be read.' : ': this format can\'t play yet.'));
        return;
      }
      const s = studio();
      if (s) await s.loadTrackToDeck(ensureStudioTrack(row, true), deckId);
      return;
    }
    for (const f of folders) await addFolder(f);
    if (songs.length) await addFiles(songs);
  }

  function isExternalDrag(e) {
    const types = Array.from((e.dataTransfer && e.dataTransfer.types) || []);
    return types.includes('Files') && !types.includes(TRACK_DRAG);
  }

  function listenForDrops(doc) {
    const win = doc.defaultView || root;
    const body = () => doc.body;
    doc.addEventListener('dragover', (e) => {
      if (!isExternalDrag(e)) return;
      e.preventDefault();
      e.stopPropagation();
      e.dataTransfer.dropEffect = 'copy';
      if (body()) body().classList.add('vtd-dropping');
    }, true);
    doc.addEventListener('dragenter', (e) => { if (isExternalDrag(e)) { e.preventDefault(); e.stopPropagation(); } }, true);
    doc.addEventListener('dragleave', (e) => { if (!e.relatedTarget && body()) body().classList.remove('vtd-dropping'); }, true);
    doc.addEventListener('drop', (e) => {
      if (!isExternalDrag(e)) return;
      e.preventDefault();
      e.stopPropagation();
      if (body()) body().classList.remove('vtd-dropping');
      // Every screen marks its decks so, whatever their classes in a skin.
      const deckEl = e.target && e.target.closest ? e.target.closest('[data-el="deck"][data-deck]') : null;
      const items = Array.from(e.dataTransfer.items || []).filter((i) => i.kind === 'file');
      const handles = items.map((i) => {
        try { return typeof i.getAsFileSystemHandle === 'function' ? i.getAsFileSystemHandle() : null; } catch (_) { return null; }
      }).filter(Boolean);
      handleDrop(Array.from(e.dataTransfer.files || []), handles, deckEl ? deckEl.getAttribute('data-deck') : null);
    }, true);
    void win;
  }

  // ---- status polling --------------------------------------------------------------

  function playbackBusy() {
    try {
      const s = studio();
      const snap = s.engine.snapshot();
      for (const d of Object.values(snap.decks || {})) if (d && d.playing) return true;
      return s.rec.state === 'recording' || s.rec.state === 'paused';
    } catch (_) { return true; }
  }

  let pollTimer = null;
  let wasScanning = false;
  async function refreshStatus(force) {
    clearTimeout(pollTimer);
    let scanning = false;
    try {
      const st = await req(api('/status'));
      state.status = st;
      scanning = !!(st.scan && SCANNING.has(st.scan.state));
      const revChanged = st.rev !== state.rev;
      state.rev = st.rev;
      let liveDue = false;
      // Songs read after the last live refresh show once the scan ends.
      if (wasScanning && !scanning) { state.live = { n: state.live.n + 1, at: Date.now(), processed: -1 }; liveDue = true; }
      wasScanning = scanning;
      if (scanning) {
        const processed = st.scan.processed || 0;
        const wait = playbackBusy() ? 10000 : 3000;
        if (processed !== state.live.processed && Date.now() - state.live.at >= wait) {
          state.live = { n: state.live.n + 1, at: Date.now(), processed };
          liveDue = true;
        }
      }
      if (revChanged) {
        redecorate();
        // The panel's folder cards and counts read the status through the song store.
        const s = studio();
        if (s && typeof s._refreshLibraryStatus === 'function') s._refreshLibraryStatus().catch(() => null);
      }
      if (revChanged || liveDue || force) { fetchPage(); rerender(); } else { renderFoldersWindow(); renderAccessBars(); }
    } catch (_) { /* the poll continues */ }
    clearTimeout(pollTimer);
    pollTimer = setTimeout(() => refreshStatus(false), scanning ? 1000 : 4000);
    return state.status;
  }

  // ---- table ------------------------------------------------------------------------

  function pageKeyNow() {
    const s = studio();
    const q = String((s && s.libraryQuery) || '').trim();
    return [q, state.sort, state.desc ? 1 : 0, state.limit, state.rev, state.live.n].join('|');
  }

  async function fetchPage() {
    const key = pageKeyNow();
    if (key === state.pageKey || key === state.fetching) return;
    state.fetching = key;
    const s = studio();
    const q = String((s && s.libraryQuery) || '').trim();
    const qs = new URLSearchParams({ q, sort: state.sort, desc: state.desc ? '1' : '0', limit: String(state.limit), offset: '0' });
    let page;
    try {
      page = await req(api('/search?' + qs.toString()));
      if (!Array.isArray(page.rows)) page.rows = [];
    } catch (e) {
      page = { total: 0, rows: [], error: e.message };
    }
    if (state.fetching === key) state.fetching = null;
    if (pageKeyNow() !== key) return;
    recordRows(page.rows);
    state.page = page;
    state.pageKey = key;
    rerender();
  }

  function tableActive(s) {
    return !!s && typeof s.isLibraryConsoleLayoutSkin === 'function' && s.isLibraryConsoleLayoutSkin()
      && (s.libraryView || 'all') === 'all' && (s._lcCrateFilter == null || s._lcCrateFilter === '__all');
  }

  function lengthText(ms) {
    if (!fin(ms) || ms <= 0) return '—';
    const sec = Math.round(ms / 1000);
    return Math.floor(sec / 60) + ':' + String(sec % 60).padStart(2, '0');
  }

  function reasonChip(row) {
    if (row.available === false) return row.status === 'missing' ? 'File missing' : 'Drive unavailable';
    // A file the scan could not read is damaged, whatever its format.
    if (row.status === 'unreadable') return 'Can\'t read this file';
    if (row.playable === false) return 'Can\'t play this format yet';
    if (row.cloud && !canPlayNow(row)) return 'Offline';
    return '';
  }

  function cloudChip(row) {
    const cs = cloudState(row);
    if (!cs) return '';
    const text = { offline: 'Available Offline', saving: 'Saving…', internet: 'Internet Required' }[cs];
    return `<span class="vtd-cloud-chip" data-vtd-cloud="${cs}">${esc(text)}</span>`;
  }

  // The headphone preview belongs to the audio bridge, when it is there.
  function previewer() {
    const a = root.VantzDesktopAudio;
    return a && typeof a.togglePreview === 'function' ? a : null;
  }
  function previewing(id) {
    try {
      const a = previewer();
      const p = a.preview && typeof a.preview.status === 'function' ? a.preview.status() : (a.status() || {}).preview;
      return !!p && p.key === id && !!p.playing && !p.paused && !p.finished;
    } catch (_) { return false; }
  }

  // ---- cloud labels on the studio's own rows ---------------------------------------

  // Quick Load entries and library rows of the studio itself (the desktop
  // table draws its own chips); the studio's list rows name their song in
  // data-track.
  const STUDIO_ROWS = '[data-ql-id^="d_"], tr[data-id^="d_"]:not([data-desktop-row]), .lc-track-row[data-id^="d_"]:not([data-desktop-row]), '
    + '[data-el="lib-row"][data-track^="d_"]';
  const NAME_EL = '[data-el="lib-name"], [data-el="ql-name"], .lib-name, .ql-name';

  // `tracks` answers a studio song by id: one lookup table for a whole pass
  // over the rows, which a search per row would make quadratic.
  function labelEntry(el, tracks) {
    const id = el.getAttribute('data-ql-id') || el.getAttribute('data-id') || el.getAttribute('data-track');
    const t = state.rows.has(id) ? null : tracks(id);
    const row = state.rows.get(id) || (t && t.desktop) || null;
    const cs = cloudState(row);
    const old = el.querySelector('.vtd-cloud-chip');
    if (old && old.getAttribute('data-vtd-cloud') === cs) return;
    if (old) old.remove();
    if (!cs) return;
    let slot;
    if (String(el.tagName).toUpperCase() === 'TR') {
      const cells = el.querySelectorAll('td');
      if (cells.length >= 5) { slot = cells[4]; if (!row.album) slot.textContent = ''; } else slot = cells[2];
    } else slot = el.querySelector(NAME_EL);
    (slot || el).insertAdjacentHTML('beforeend', cloudChip(row));
  }

  function labelStudioRows() {
    if (cloud.songs == null) return;
    let byId = null;
    const tracks = (id) => {
      if (!byId) {
        const s = studio();
        byId = new Map();
        for (const x of (s && s.libraryTracks) || []) if (x && !byId.has(x.id)) byId.set(x.id, x);
      }
      return byId.get(id) || null;
    };
    for (const d of docs) {
      try { d.querySelectorAll(STUDIO_ROWS).forEach((el) => labelEntry(el, tracks)); } catch (_) { /* window closed */ }
    }
  }

  let labelTimer = null;
  function scheduleLabels() {
    if (labelTimer) return;
    labelTimer = setTimeout(() => { labelTimer = null; labelStudioRows(); }, 250);
  }

  function watchForLabels(doc) {
    const MO = (doc.defaultView && doc.defaultView.MutationObserver) || root.MutationObserver;
    if (typeof MO !== 'function' || !doc.documentElement) return;
    new MO((records) => { if (VantzHtml.elementsChanged(records)) scheduleLabels(); }).observe(doc.documentElement, { childList: true, subtree: true });
  }

  function rowHtml(row, i, s, deckIds) {
    const ok = playableNow(row);
    const chip = reasonChip(row);
    const dash = (v) => (v === null || v === undefined || v === '' ? '—' : esc(v));
    const title = fileTitle(row);
    const hover = row.cloud ? row.cloud.label + ': ' + row.fileName : (row.path || row.relPath || '');
    const album = row.cloud ? (row.album ? esc(row.album) : '') + cloudChip(row) : dash(row.album);
    let acts = '';
    if (row.cloud) {
      const kept = !!row.cloud.offline;
      acts += `<button type="button" data-vtd-cloud-keep="${kept ? 0 : 1}" data-id="${esc(row.id)}" aria-pressed="${kept}" title="${kept ? 'Stop keeping it on this PC' : 'Keep on this PC (Available Offline)'}">${kept ? '☁✓' : '☁↓'}</button>`;
    }
    if (previewer()) {
      const on = previewing(row.id);
      acts += `<button type="button" data-desktop-preview="1" data-id="${esc(row.id)}" title="Preview in headphones"`
        + `${on ? ' class="is-on" aria-pressed="true"' : ''}${ok ? '' : ' disabled'}>🎧</button>`;
    }
    for (const id of deckIds) {
      const n = id.replace(/\D/g, '');
      const d = s.engine && s.engine.deck ? s.engine.deck(id) : null;
      const lit = d && d.trackId === row.id ? ' is-loaded' : '';
      acts += `<button type="button" class="vtd-load${lit}" data-desktop-load="${id}" data-id="${esc(row.id)}" title="Load to Deck ${n}"${ok ? '' : ' disabled'}>D${n}</button>`;
    }
    return `<tr class="lc-track-row" data-desktop-row="1" data-id="${esc(row.id)}" title="${esc(hover)}" draggable="${ok}">`
      + `<td>${i + 1}</td><td>${esc(title || '—')}${chip ? ` <span class="vtd-reason">${esc(chip)}</span>` : ''}</td><td>${dash(row.artist)}</td>`
      + `<td>${album}</td><td>${dash(row.genre)}</td><td>${fin(row.bpm) && row.bpm > 0 ? Math.round(row.bpm) : '—'}</td>`
      + `<td class="lc-key-cell">${dash(row.key)}</td><td>${lengthText(row.durationMs)}</td><td class="vtd-acts">${acts}</td></tr>`;
  }

  function footerHtml(q) {
    const p = state.page;
    const fetched = p.rows.length;
    if (state.shown < p.total) {
      let html = 'Showing ' + fmtNum(Math.min(state.shown, fetched)) + ' of ' + fmtNum(p.total) + (q ? '' : ' — search to narrow down');
      if (state.shown >= fetched) html += ` <button type="button" data-desktop-act="more">Show ${fmtNum(Math.min(PAGE_LIMIT, p.total - fetched))} more</button>`;
      return html;
    }
    // The search's time stays in state.page for the diagnostics, not in the DJ's view.
    return esc(plural(p.total, 'song'));
  }

  // Contained, the box keeps only the size the layout gives it; a box that
  // the layout leaves to its content (under 60 px then) stays as it is. The
  // trial shrinks such a box for a moment, and the page with it, which would
  // pull a page scrolled near its end up under the pointer: so it is made
  // once per box and window size, and the scroll is put back after it.
  function containIfSized(host) {
    const win = (host.ownerDocument && host.ownerDocument.defaultView) || root;
    const key = win.innerWidth + 'x' + win.innerHeight;
    if (host.__vtdContain && host.__vtdContain.key === key) {
      host.classList.toggle('vtd-contained', host.__vtdContain.on);
      return;
    }
    const se = host.ownerDocument && host.ownerDocument.scrollingElement;
    const top = se ? se.scrollTop : 0;
    host.classList.add('vtd-contained');
    const box = host.getBoundingClientRect ? host.getBoundingClientRect() : { height: 0 };
    const on = box.height >= 60;
    if (!on) host.classList.remove('vtd-contained');
    host.__vtdContain = { key, on };
    if (se && se.scrollTop !== top) se.scrollTop = top;
  }

  // The panel's All Tracks count already holds the table's songs with the
  // session's own (through _libOtherList): nothing here writes over it. The
  // box is measured once it holds what it shows: empty, the studio's style
  // hides it, and a box measured hidden would stay uncontained at this
  // window size.
  function renderDesktopTable(s, host) {
    host.classList.add('vtd-desktop-table');
    drawDesktopTable(s, host);
    containIfSized(host);
  }

  function drawDesktopTable(s, host) {
    const st = state.status;
    fetchPage();
    if (!state.page) { host.innerHTML = '<p class="vtd-lib-empty">Loading your library…</p>'; return; }
    const noFolders = !st || !(st.folders || []).length;
    // Songs of this session listed below (the demo songs): no word of an empty library.
    if (noFolders && !state.page.total && Number(s._libOwnShown) > 0) { host.innerHTML = ''; return; }
    if (noFolders && !state.page.total) {
      host.innerHTML = '<p class="vtd-lib-empty">Add a music folder and your songs appear here. Your files stay where they are.</p>'
        + '<button type="button" class="vtd-gold" data-desktop-act="add-folder">Add Music Folder</button>';
      return;
    }
    const q = String(s.libraryQuery || '').trim();
    const listKey = q + '|' + state.sort + '|' + state.desc;
    const sameList = listKey === state.shownKey;
    if (!sameList) { state.shownKey = listKey; state.shown = FIRST_ROWS; }
    // A refresh of the same list stays where the DJ scrolled to.
    const oldBox = host.querySelector ? host.querySelector('.vtd-lib-scroll') : null;
    const scrollTop = sameList && oldBox ? oldBox.scrollTop : 0;
    const head = '<tr><th>#</th>' + COLUMNS.map(([k, label]) => {
      const mark = state.sort === k ? (state.desc ? ' ▾' : ' ▴') : '';
      return `<th><button type="button" data-desktop-sort="${k}" title="Sort by ${label}">${label}${mark}</button></th>`;
    }).join('') + '<th></th></tr>';
    const rows = state.page.rows;
    // The studio's own list below holds this session's other songs: with
    // some there, the table says nothing about being empty.
    const ownShown = Number(s._libOwnShown) || 0;
    let body;
    if (!rows.length && ownShown) body = '';
    else if (!rows.length) {
      body = `<tr><td colspan="9" class="vtd-lib-empty">${q
        ? esc('No songs match “' + q + '”. Search looks in titles, artists, albums, genres, file names, BPM (128 or 120-130) and key (8A, Am).')
        : 'No songs yet — scanning may still be running.'}</td></tr>`;
    } else body = rowsHtml(s, 0, state.shown);
    const err = state.page.error ? `<p class="vtd-lib-error">${esc(state.page.error)}</p>` : '';
    host.innerHTML = `${err}<div class="vtd-lib-scroll"><table class="vtd-lib-table"><thead>${head}</thead><tbody>${body}</tbody></table></div>`
      + `<div class="vtd-lib-foot">${rows.length ? footerHtml(q) : ''}</div>`;
    if (scrollTop) { const box2 = host.querySelector('.vtd-lib-scroll'); if (box2) box2.scrollTop = scrollTop; }
  }

  function rowsHtml(s, from, to) {
    const decks = (s.visible || []).length === 4 ? ['deck1', 'deck2', 'deck3', 'deck4'] : ['deck1', 'deck2'];
    return state.page.rows.slice(from, to).map((r, i) => rowHtml(r, from + i, s, decks)).join('');
  }

  // ---- access bar -------------------------------------------------------------------

  let noticeTimer = null;
  function flash(text) {
    state.notice = text;
    clearTimeout(noticeTimer);
    noticeTimer = setTimeout(() => { state.notice = null; renderAccessBars(); }, 6000);
    renderAccessBars();
  }

  function accessText() {
    const st = state.status;
    if (!st) return '';
    const folders = st.folders || [];
    const scan = st.scan || {};
    const folderOf = (id) => (folders.find((f) => f.id === scan.rootId) || {}).path;
    if (scan.state === 'listing') return 'Finding music in ' + (folderOf() || 'your folder') + '… ' + fmtNum(scan.filesFound || 0) + ' files';
    if (scan.state === 'reading' || scan.state === 'paused') {
      const found = scan.filesFound || 0;
      const pct = found ? Math.floor((scan.processed || 0) / found * 100) : 0;
      return (scan.state === 'paused' ? 'Paused' : 'Scanning') + ' ' + (folderOf() || '') + ' · ' + fmtNum(scan.processed || 0) + ' of ' + fmtNum(found) + ' (' + pct + '%)';
    }
    if (!folders.length) return 'No music folder yet — click Add Music Folder (your files stay where they are)';
    let text = folders.length === 1 ? folders[0].path : folders.length + ' folders';
    text += ' · ' + fmtNum((st.tracks && st.tracks.total) || 0) + ' songs';
    const off = folders.filter((f) => !f.available).length;
    if (off) text += ' · ' + off + ' drive' + (off === 1 ? '' : 's') + ' unavailable';
    if (state.analysis.busy) text += ' · analysing BPM';
    return text;
  }

  function renderAccessBar(doc) {
    const connect = doc.querySelector('.lc-connect-folder[data-act="lib-connect-folder"]');
    if (connect) connect.textContent = 'Add Music Folder';
    const bar = doc.querySelector('[data-el="lib-access"]');
    if (!bar) return;
    const text = bar.querySelector('[data-el="lib-status-text"]');
    if (text) text.textContent = state.notice || accessText();
    const acts = bar.querySelector('[data-el="lib-status-actions"]');
    if (acts && !acts.querySelector('[data-desktop-act="folders"]')) acts.innerHTML = '<button type="button" data-desktop-act="folders">Music Folders</button>';
  }
  function renderAccessBars() { for (const d of docs) { try { renderAccessBar(d); } catch (_) { /* window closed */ } } }

  function rerender() {
    const s = studio();
    // The whole panel: its counts and lists read the table's state too. Rows
    // were applied in place, so the deck song menus must see new names.
    if (s && typeof s.renderLibrary === 'function') {
      try { s.renderLibrary(); } catch (e) { console.error('[desktop library]', e); }
    } else if (s) {
      if (typeof s._libraryChanged === 'function') s._libraryChanged();
      if (typeof s.isLibraryConsoleLayoutSkin === 'function' && s.isLibraryConsoleLayoutSkin() && typeof s.renderLibraryConsoleBrowser === 'function') {
        try { s.renderLibraryConsoleBrowser(); } catch (e) { console.error('[desktop library]', e); }
      }
    }
    renderAccessBars();
    renderFoldersWindow();
  }

  // ---- Music Folders window ------------------------------------------------------------

  let foldersDoc = null;

  function agoText(at, now) {
    if (!fin(at) || at <= 0) return 'never';
    const min = (now - at) / 60000;
    if (min < 1) return 'just now';
    if (min < 60) return Math.round(min) + ' min ago';
    if (min < 1440) return Math.round(min / 60) + ' h ago';
    return Math.round(min / 1440) + ' days ago';
  }

  function foldersHtml(now) {
    const st = state.status || {};
    const scan = st.scan || {};
    const running = SCANNING.has(scan.state);
    let html = '<div class="vtd-folders-box" role="dialog" aria-label="Music folders"><div class="vtd-folders-head"><h3>Music Folders</h3>'
      + '<button type="button" data-desktop-act="close" aria-label="Close">✕</button></div>'
      + '<p class="vtd-note">Vantz Tolve DJ only looks in the folders you add here, and never changes, moves or uploads your music.</p>';
    const folders = st.folders || [];
    if (!folders.length) html += '<p>No folders yet.</p>';
    for (const f of folders) {
      const kind = f.volumeKind === 'removable' ? 'USB drive' : f.volumeKind === 'network' ? 'Network' : 'This PC';
      const mine = running && scan.rootId === f.id;
      let line;
      if (mine) line = 'Scanning…';
      else if (!f.available) line = '<span class="vtd-warn-chip">Drive unavailable</span>' + esc(' Plug in ' + (f.volumeLabel || 'the drive') + ' — songs and settings are kept.');
      else {
        line = esc(plural(f.trackCount || 0, 'song') + (f.missingCount ? ' · ' + f.missingCount + ' missing' : '') + ' · scanned ' + agoText(f.lastScanAt, now)
          + (fin(f.lastScanMs) ? ' in ' + (f.lastScanMs / 1000).toFixed(1) + ' s' : '') + (f.lastScanErrors ? ' · ' + f.lastScanErrors + ' unreadable' : ''));
      }
      html += `<div class="vtd-folder" data-folder="${esc(f.id)}"><div class="vtd-folder-path">${esc(f.path)} <span class="vtd-chip">${kind}</span></div>`
        + `<div class="vtd-folder-state">${line}</div>`
        + `<button type="button" data-desktop-act="rescan" data-folder="${esc(f.id)}"${!f.available || mine ? ' disabled' : ''}>Rescan</button>`
        + `<button type="button" data-desktop-act="remove" data-folder="${esc(f.id)}">Remove</button></div>`;
    }
    const found = scan.filesFound || 0;
    const errs = scan.errors ? ' · ' + scan.errors + ' errors' : '';
    if (running) {
      const pct = found ? Math.min(100, (scan.processed || 0) / found * 100) : 3;
      const what = scan.state === 'listing' ? 'Finding files' : scan.state === 'paused' ? 'Paused' : 'Reading tags';
      html += `<div class="vtd-progress"><div style="width:${pct}%"></div></div><p>${esc(what + ': ' + (scan.processed || 0) + ' of ' + found + ' files · ' + (scan.added || 0) + ' new · '
        + (scan.updated || 0) + ' changed · ' + (scan.unchanged || 0) + ' unchanged' + errs)}</p><p class="vtd-current">${esc(scan.current || '')}</p>`
        + (scan.state === 'paused' ? '<button type="button" data-desktop-act="resume">Resume</button>' : '<button type="button" data-desktop-act="pause">Pause</button>')
        + '<button type="button" data-desktop-act="cancel">Cancel</button>';
    } else if (['done', 'cancelled', 'failed'].includes(scan.state)) {
      const word = { done: 'finished', cancelled: 'cancelled', failed: 'failed' }[scan.state];
      html += `<p>${esc('Last scan ' + word + ': ' + found + ' files in ' + ((scan.elapsedMs || 0) / 1000).toFixed(1) + ' s · ' + (scan.added || 0) + ' new · '
        + (scan.updated || 0) + ' changed · ' + (scan.moved || 0) + ' moved · ' + (scan.missing || 0) + ' missing' + errs + (scan.message ? ' · ' + scan.message : ''))}</p>`;
      if ((scan.errorSamples || []).length) {
        html += '<details><summary>Files that couldn\'t be read</summary><ul>' + scan.errorSamples.map((x) => `<li>${esc(x.path + ' — ' + x.error)}</li>`).join('') + '</ul></details>';
      }
    }
    html += '<div class="vtd-folders-add"><button type="button" class="vtd-gold" data-desktop-act="add-folder">Add Music Folder</button>'
      + '<button type="button" data-desktop-act="add-files">Add Files</button></div>';
    html += `<label><input type="checkbox" data-desktop-act="auto-bpm"${state.analysis.auto ? ' checked' : ''}> Work out BPM in the background while nothing is playing`
      + (state.analysis.current ? esc(' (now: ' + state.analysis.current + ')') : '') + '</label>';
    const t = st.tracks || {};
    const exts = ((st.formats && st.formats.playable) || []).map((x) => String(x).toUpperCase()).join(', ');
    html += `<p class="vtd-note">${esc(fmtNum(t.total || 0) + ' songs · ' + fmtNum(t.withBpm || 0) + ' with BPM · plays ' + exts)}</p></div>`;
    return html;
  }

  function openFolders(doc) {
    const d = doc || root.document;
    if (foldersDoc && foldersDoc !== d) closeFolders();
    foldersDoc = d;
    listenIn(d);
    renderFoldersWindow();
    refreshStatus(false);
  }
  function closeFolders() {
    if (!foldersDoc) return;
    const el = foldersDoc.getElementById('vtd-folders');
    if (el) el.remove();
    foldersDoc = null;
  }
  function renderFoldersWindow() {
    const d = foldersDoc;
    if (!d || !d.body) return;
    let el = d.getElementById('vtd-folders');
    if (!el) { el = d.createElement('div'); el.id = 'vtd-folders'; el.className = 'vtd-folders'; d.body.appendChild(el); }
    const focus = d.activeElement && el.contains(d.activeElement) ? d.activeElement.getAttribute('data-desktop-act') : null;
    el.innerHTML = foldersHtml(Date.now());
    if (focus) { const again = el.querySelector(`[data-desktop-act="${focus}"]`); if (again) again.focus(); }
  }

  // ---- clicks ---------------------------------------------------------------------------

  async function onAct(act, el, doc) {
    // The routes take the folder's id as the status gives it (a number);
    // the attribute holds its text.
    const attr = el.getAttribute('data-folder');
    const folder = ((state.status && state.status.folders) || []).find((x) => String(x.id) === attr) || null;
    const id = folder ? folder.id : null;
    const post = (p, body) => req(api(p), { method: 'POST', body: body || {} });
    switch (act) {
      case 'add-folder': await studioAdd('folder'); break;
      case 'add-files': await studioAdd('files'); break;
      case 'folders': openFolders(doc); return;
      case 'close': closeFolders(); return;
      case 'more': state.limit += PAGE_LIMIT; fetchPage(); return;
      case 'rescan': if (folder) await post('/folders/rescan', { id }).catch(() => {}); break;
      case 'remove': {
        if (!folder) return;
        const win = doc.defaultView || root;
        if (!win.confirm('Remove ' + folder.path + ' from your library?\n\nYour music files are not deleted.')) return;
        try { await post('/folders/remove', { id }); } catch (e) { flash(e.message); }
        break;
      }
      case 'pause': case 'resume': case 'cancel': await post('/scan/' + act).catch(() => {}); break;
      default: return;
    }
    refreshStatus(true);
  }

  async function studioAdd(kind) {
    const s = studio();
    let added = false;
    if (kind === 'folder') {
      const a = await addFolder();
      added = !!a && !a.cancelled && !a.error && (a.mode !== 'files' || (a.tracks || []).length > 0);
    } else added = (await addFiles()).length > 0;
    if (added && s) afterAdd(s);
  }
  function afterAdd(s) {
    if (typeof s._setAddMusicModalOpen === 'function') s._setAddMusicModalOpen(false);
    if (typeof s._showLibraryForAddedMusic === 'function') { s._showLibraryForAddedMusic(true); s.libraryView = 'all'; }
  }

  async function loadRow(id, deckId, btn) {
    const s = studio();
    const row = state.rows.get(id);
    if (!s || !row) return;
    if (btn) btn.disabled = true;
    try { await s.loadTrackToDeck(ensureStudioTrack(row, true), deckId); } finally { if (btn) btn.disabled = false; rerender(); }
  }

  function onClickCapture(e) {
    const t = e.target && e.target.closest ? e.target : null;
    if (!t) return;
    const doc = t.ownerDocument;
    if (t.closest('[data-act="lib-view"][data-view="folders"]')) { e.preventDefault(); e.stopPropagation(); openFolders(doc); return; }
    if (t.id === 'vtd-folders') { closeFolders(); return; }
    const sort = t.closest('[data-desktop-sort]');
    if (sort) {
      e.stopPropagation();
      const k = sort.getAttribute('data-desktop-sort');
      if (state.sort === k) state.desc = !state.desc; else { state.sort = k; state.desc = false; }
      state.limit = PAGE_LIMIT;
      fetchPage();
      return;
    }
    const load = t.closest('[data-desktop-load]');
    if (load) { e.stopPropagation(); loadRow(load.getAttribute('data-id'), load.getAttribute('data-desktop-load'), load); return; }
    const prev = t.closest('[data-desktop-preview]');
    if (prev) {
      e.stopPropagation();
      const a = previewer();
      if (a) Promise.resolve().then(() => a.togglePreview(prev.getAttribute('data-id'))).catch((err) => flash(err.message));
      return;
    }
    const act = t.closest('[data-desktop-act]');
    if (act && act.getAttribute('data-desktop-act') !== 'auto-bpm') { e.stopPropagation(); onAct(act.getAttribute('data-desktop-act'), act, doc); }
  }

  function onChangeCapture(e) {
    const el = e.target;
    if (el && el.getAttribute && el.getAttribute('data-desktop-act') === 'auto-bpm') {
      state.analysis.auto = !!el.checked;
      try { root.localStorage.setItem(AUTO_BPM_KEY, el.checked ? '1' : '0'); } catch (_) { /* storage off */ }
    }
  }

  // Rows are appended in place: redrawing the table would lose the scroll.
  function onScrollCapture(e) {
    const box = e.target;
    if (!box || !box.classList || !box.classList.contains('vtd-lib-scroll') || !state.page) return;
    if (box.scrollHeight - box.scrollTop - box.clientHeight > 800) return;
    const fetched = state.page.rows.length;
    const s = studio();
    if (state.shown >= fetched || !s) return;
    const from = state.shown;
    state.shown = Math.min(fetched, state.shown + FIRST_ROWS);
    const tbody = box.querySelector('tbody');
    if (tbody) tbody.insertAdjacentHTML('beforeend', rowsHtml(s, from, state.shown));
    const foot = box.parentNode && box.parentNode.querySelector('.vtd-lib-foot');
    if (foot) foot.innerHTML = footerHtml(String(s.libraryQuery || '').trim());
  }

  function onDragStart(e) {
    const tr = e.target && e.target.closest ? e.target.closest('tr[data-desktop-row]') : null;
    if (!tr) return;
    const row = state.rows.get(tr.getAttribute('data-id'));
    if (row) {
      ensureStudioTrack(row, true);
      try { e.dataTransfer.setData(TRACK_DRAG, row.id); } catch (_) { /* read-only */ }
    }
  }

  function listenIn(doc) {
    if (!doc || docs.has(doc)) return;
    docs.add(doc);
    doc.addEventListener('click', onClickCapture, true);
    doc.addEventListener('change', onChangeCapture, true);
    doc.addEventListener('scroll', onScrollCapture, true);
    doc.addEventListener('dragstart', onDragStart, true);
    doc.addEventListener('keydown', (e) => { if (e.key === 'Escape' && foldersDoc === doc) closeFolders(); }, true);
    listenForDrops(doc);
    watchForLabels(doc);
  }

  // ---- studio patches ----------------------------------------------------------------

  function patchStudio(C) {
    const P = C.prototype;
    B.wrapOnce(P, '_resolveLibraryFile', (own) => async function (track) {
      if (!track || !isDesktopId(track.id)) return own.apply(this, arguments);
      // A song from saved crates or the last session may not have its row
      // yet; it is asked for first, so that a cloud song is still known as one.
      if (!track.desktop) {
        let known = state.rows.get(track.id);
        if (!known) {
          try { known = (await fetchTracks([track.id]))[0]; } catch (_) { return null; }
        }
        // Gone from the library, as redecorating would find.
        if (!known) { track.availability = 'missing'; track.handle = null; return null; }
        state.rows.set(known.id, known);
        applyRow(track, known);
      }
      const row = track.desktop;
      if (row.cloud && !row.cloud.local && !mayFetch.has(track.id)) return null;
      try {
        return await desktopFile(track);
      } catch (e) {
        if (e.code !== 'internet_required') { track.availability = 'missing'; track.handle = null; }
        if (['internet_required', 'cloud_not_connected', 'disk_full'].includes(e.code)) track.loadError = e.message;
        say(e.message);
        return null;
      }
    });
    B.wrapOnce(P, 'loadTrackToDeck', (own) => async function (track, deckId) {
      if (!track || typeof track !== 'object' || !isDesktopId(track.id)) return own.apply(this, arguments);
      const row = track.desktop || state.rows.get(track.id);
      if (row && row.cloud && !canPlayNow(row)) {
        say('“' + track.name + '” is in ' + row.cloud.label + ': it needs the internet to play. Choose Available Offline while online to keep it on this PC.');
        return false;
      }
      const wave = await prefetchWaveform(track.id);
      // The studio hands a waveform on the track to the deck, which then skips building one.
      if (wave) { state.waves.set(track.id, wave); track.desktopWaveform = wave; }
      delete track.loadError;
      mayFetch.add(track.id);
      let ok;
      try { ok = await own.call(this, track, deckId); } finally { mayFetch.delete(track.id); state.waves.delete(track.id); delete track.desktopWaveform; }
      if (!ok) { if (track.loadError) say(track.loadError); return ok; }
      const d = this.engine.deck(deckId);
      const tags = track.desktop || state.rows.get(track.id);
      if (d && tags) {
        if (tags.title) d.title = tags.title;
        if (tags.artist) d.artist = tags.artist;
        if (this.engine && typeof this.engine.emit === 'function') this.engine.emit();
        saveWaveform(track.id, d);
      }
      rerender();
      return ok;
    });
    B.wrapOnce(P, 'knownGridOf', (own) => function (track) {
      let g = own.apply(this, arguments);
      const row = track && (track.desktop || state.rows.get(track.id));
      if (row && row.bpm && row.analysisVersion) {
        const native = { trackId: track.id, bpm: row.bpm, firstBeatSeconds: row.firstBeatSec || 0, analysisVersion: row.analysisVersion, confidence: row.bpmConfidence || 0.85 };
        // The studio's answer for a library song is the row's BPM (the track
        // carries it) without the grid; the native analysis completes it.
        if (!g) g = native;
        else if (!g.analysisVersion && g.bpm === row.bpm) g = { ...g, firstBeatSeconds: native.firstBeatSeconds, analysisVersion: native.analysisVersion, confidence: native.confidence };
      }
      const w = track && state.waves.get(track.id);
      if (w) { g = g || { trackId: track.id }; g.desktopWaveform = w; }
      return g;
    });
    B.wrapOnce(P, '_persistBpmAnalysis', (own) => function (row) {
      const r = own.apply(this, arguments);
      if (row && isDesktopId(row.trackId)) {
        req(api('/analysis/' + encodeURIComponent(row.trackId)), { method: 'POST', body: {
          bpm: row.manualBpmOverride || row.bpm, firstBeatSec: row.firstBeatSeconds != null ? row.firstBeatSeconds : row.beatGridOffset,
          confidence: row.confidence, analysisVersion: row.analysisVersion } }).catch(() => {});
      }
      return r;
    });
    B.wrapOnce(P, '_onDeckKey', (own) => function (info) {
      const r = own.apply(this, arguments);
      if (info && isDesktopId(info.trackId) && info.key) req(api('/analysis/' + encodeURIComponent(info.trackId)), { method: 'POST', body: { key: info.key } }).catch(() => {});
      return r;
    });
    B.wrapOnce(P, 'connectMusicFolder', () => async function () { await studioAdd('folder'); });
    B.wrapOnce(P, 'pickMusicFiles', () => async function () { await studioAdd('files'); });
    if (typeof P.connectMusicFolder !== 'function') { P.connectMusicFolder = async function () { await studioAdd('folder'); }; P.connectMusicFolder.__vtdWrapped = true; }
    if (typeof P.pickMusicFiles !== 'function') { P.pickMusicFiles = async function () { await studioAdd('files'); }; P.pickMusicFiles.__vtdWrapped = true; }
    B.wrapOnce(P, 'reconnectSingleTrack', (own) => function (id) {
      const t = this.libraryTracks.find((x) => x.id === id);
      if (!t || !isDesktopId(id)) return own.apply(this, arguments);
      const row = t.desktop || state.rows.get(id) || {};
      if (row.cloud) say(t.name + ' is in ' + row.cloud.label + ': it needs the internet to play. Choose Available Offline while online to keep it on this PC.');
      else if (row.status === 'missing') say(t.name + ': the file has moved or been deleted. Rescan its folder to find it again.');
      else { say(t.name + ': drive unavailable. Plug in ' + (row.volumeLabel || 'its drive') + ' to play it.'); openFolders(root.document); }
      return false;
    });
    B.wrapOnce(P, '_applyDeckSessionState', (own) => async function (deckState) {
      const ids = [];
      const walk = (o, depth) => {
        if (!o || typeof o !== 'object' || depth > 2) return;
        for (const [k, v] of Object.entries(o)) { if (k === 'trackId' && typeof v === 'string') ids.push(v); else walk(v, depth + 1); }
      };
      walk(deckState, 1);
      for (const id of ids) mayFetch.add(id);
      try { return await own.apply(this, arguments); } finally { for (const id of ids) mayFetch.delete(id); }
    });
    // The table holds every library song of All Music; the panel counts
    // them with its own and leaves the table's rows out of its list.
    B.wrapOnce(P, '_libOtherList', () => function () {
      const st = state.status;
      return { active: tableActive(this), total: st && st.tracks ? Number(st.tracks.total) || 0 : 0, holds: isDesktopId };
    });
    B.wrapOnce(P, 'renderLibraryConsoleBrowser', (own) => function () {
      const r = own.apply(this, arguments);
      try {
        const host = this.root && this.root.querySelector('[data-el="lc-track-table"]');
        if (host) {
          // The native catalogue shows above the studio's own list, which
          // keeps the songs this session brought in from elsewhere.
          const on = tableActive(this);
          host.hidden = !on;
          if (on) renderDesktopTable(this, host); else host.classList.remove('vtd-contained');
        }
        if (this.root) renderAccessBar(this.root.ownerDocument || root.document);
      } catch (e) { console.error('[desktop library]', e); }
      return r;
    });
    B.wrapOnce(P, 'restoreSession', (own) => async function () {
      const r = await own.apply(this, arguments);
      await redecorate();
      // The docked library is on screen from the start: its playlists and
      // crates are wanted now, not when the panel first opens.
      const lists = [this.loadPlaylists, this.loadCrates].filter((f) => typeof f === 'function').map((f) => Promise.resolve().then(() => f.call(this)).catch(() => null));
      await Promise.all(lists);
      rerender();
      return r;
    });
    // Controller browsing walks the desktop table.
    const visibleIds = () => {
      const s = studio();
      if (!tableActive(s) || !state.page || !state.page.rows.length) return null;
      return state.page.rows.slice(0, state.shown).map((r) => r.id);
    };
    B.wrapOnce(P, '_ctrlLibIds', (own) => function () { return visibleIds() || own.apply(this, arguments); });
    B.wrapOnce(P, '_ctrlLibTrack', (own) => function (id) {
      if (!isDesktopId(id)) return own.apply(this, arguments);
      const r = state.rows.get(id);
      return this.libraryTracks.find((t) => t.id === id) || { id, name: r ? songName(r) : id };
    });
    B.wrapOnce(P, '_ctrlLibApplyCursor', (own) => function (id, scroll) {
      const r = own.apply(this, arguments);
      for (const d of docs) {
        d.querySelectorAll('tr[data-desktop-row]').forEach((tr) => {
          const on = tr.getAttribute('data-id') === id;
          tr.style.outline = on ? '2px solid #d4af37' : '';
          tr.style.outlineOffset = on ? '-2px' : '';
          if (on && scroll && tr.scrollIntoView) tr.scrollIntoView({ block: 'nearest' });
        });
      }
      return r;
    });
    B.wrapOnce(P, 'controllerLibrary', (own) => function (action, params) {
      const p = params || {};
      const ids = visibleIds();
      if (!ids || (action !== 'library.load_deck' && action !== 'library.quickload_add')) return own.apply(this, arguments);
      const id = (typeof this._ctrlLibPickId === 'function' && this._ctrlLibPickId()) || this._ctrlCursorId || ids[0];
      const row = state.rows.get(id);
      if (!row) return own.apply(this, arguments);
      this._ctrlCursorId = id;
      const track = ensureStudioTrack(row, true);
      if (action === 'library.load_deck') this.loadTrackToDeck(track, this._ctrlDeckId(p.deck));
      else if (typeof this.addToQuickLoad === 'function') this.addToQuickLoad(id);
      else if (!this.prepareTracks.some((t) => t.id === id)) this.prepareTracks.push(track);
      return { ok: true };
    });
  }

  function wrapLocalDb() {
    const db = root.VantzLocalDb;
    if (!db) return;
    B.wrapOnce(db, 'getLibraryStatus', (own) => async function () {
      let base = {};
      try { base = (await own.apply(this, arguments)) || {}; } catch (_) { base = {}; }
      const folders = (state.status && state.status.folders) || [];
      return { ...base, mode: 'persistent', supportsDirectoryPicker: true, hasSavedFolder: folders.length > 0, folderCount: folders.length, connected: folders.some((f) => f.available),
        // The program reads its folders itself: no browser permission to wait for.
        permission: 'granted', folders: folders.map((f) => ({ id: 'desktop-' + f.id, name: f.path, connected: !!f.available, trackCount: f.trackCount,
          permission: 'granted', accessMode: 'native' })),
        folderName: folders.length ? folders[0].path : null };
    });
  }

  // ---- background BPM analysis --------------------------------------------------

  const BG_BATCH = 5;
  const r3 = (v) => Math.round(v * 1000) / 1000;

  // Samples of a song file as every analysis takes them: 2 channels, 44.1 kHz.
  async function decodeForAnalysis(file) {
    const bytes = await file.arrayBuffer();
    const Bpm = root.VantzBpm;
    if (Bpm && typeof Bpm.decodeBytes === 'function') return Bpm.decodeBytes(bytes);
    return new root.OfflineAudioContext(2, 1, 44100).decodeAudioData(bytes);
  }

  // One round over a few songs the library has no analysis for, while
  // nothing plays; songs that fail are skipped for the rest of the session.
  async function backgroundBpm() {
    const a = state.analysis;
    const client = root.VantzBpmClient;
    if (!a.auto || a.busy || !client || typeof client.analyzeFile !== 'function' || playbackBusy()) return false;
    a.busy = true;
    try {
      const asked = await req(api('/unanalyzed?limit=' + (BG_BATCH + Math.min(a.failed.size, 500))));
      const ids = (Array.isArray(asked.ids) ? asked.ids : []).filter((id) => !a.failed.has(id)).slice(0, BG_BATCH);
      for (const id of ids) {
        if (!a.auto || playbackBusy()) break;
        try {
          const rows = await fetchTracks([id]);
          const row = rows[0];
          if (!row) throw new Error('gone');
          recordRows(rows);
          a.current = fileTitle(row) || row.fileName || id;
          renderFoldersWindow();
          const file = await desktopFile({ id, name: songName(row), desktop: row });
          const r = typeof client.analyzeDecoded === 'function'
            ? await client.analyzeDecoded(await decodeForAnalysis(file))
            : await client.analyzeFile(file, { trackId: id, fromAutoScan: true });
          if (!r) throw new Error('no tempo');
          const bpm = fin(r.normalizedBpm) ? r.normalizedBpm : r.bpm;
          const Bpm = root.VantzBpm;
          await req(api('/analysis/' + encodeURIComponent(id)), { method: 'POST', body: {
            bpm: fin(bpm) && bpm > 0 ? r3(bpm) : null, firstBeatSec: fin(r.beatGridOffset) ? r.beatGridOffset : null,
            confidence: fin(r.confidence) ? r.confidence : null,
            analysisVersion: r.analysisVersion || (Bpm && Bpm.ALGORITHM_VERSION) || 'desktop-bg' } });
          a.done++;
        } catch (_) {
          a.failed.add(id);
        }
      }
    } catch (_) { /* the next round asks again */ }
    a.busy = false;
    a.current = null;
    state.pageKey = '';
    fetchPage();
    rerender();
    return true;
  }

  const CSS_ONCE = 'vtd-library-inline';
  function boot() {
    const C = root.VantzStudioController;
    if (!C) { setTimeout(boot, 300); return; }
    patchStudio(C);
    wrapLocalDb();
    const doc = root.document;
    if (doc) {
      listenIn(doc);
      doc.addEventListener('vtd:library-window', (e) => { if (e.detail && e.detail.doc) listenIn(e.detail.doc); });
      void CSS_ONCE;
    }
    refreshStatus(true);
    setInterval(backgroundBpm, 6000);
  }

  root.VantzDesktopLibrary = {
    refresh: () => refreshStatus(true), openFolders, addFolder, addFiles, handleDrop, state, cloud, cloudState,
    ensureStudioTrack, rerender, labelStudioRows, redecorate,
    _internal: { applyRow, chunks, fetchTracks, sortDropped, validWave, agoText, accessText, foldersHtml, pageKeyNow, fetchPage, backgroundBpm, TRACKS_CHUNK },
  };
  if (typeof root.fetch === 'function') boot();
})(typeof window !== 'undefined' ? window : globalThis);
