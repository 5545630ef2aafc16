// Cloud drives in the desktop program: the studio's Cloud view adds a drive's
// songs to the native library by name and size (nothing downloads; they are
// fetched when loaded onto a deck), keeps chosen songs on this PC, syncs a
// drive's sync folders the same way, and connects a drive through the web
// service's page in the system browser. The cloud status is polled so the
// library bridge's cloud facts and chips stay current. The web service holds
// the connections; the program holds no provider keys or tokens. Served only
// inside the desktop program.
(function (root) {
  'use strict';
  if (!root.chrome || !root.chrome.webview) return;
  const B = root.VantzDesktopBridge;
  const esc = B.esc;

  const LABELS = { dropbox: 'Dropbox', google: 'Google Drive', microsoft: 'OneDrive' };
  const POLL_MS = 5000;
  const BUSY_POLL_MS = 1000;
  const CONNECT_CHECK_MS = 2500;
  const CONNECT_GIVE_UP_MS = 5 * 60 * 1000;
  const GIB = 1024 * 1024 * 1024;

  const labelOf = (p) => LABELS[p] || 'your cloud drive';
  const songs = (n) => n + ' song' + (n === 1 ? '' : 's');
  const req = (url, opts) => B.requestJson(url, opts, (st) => 'HTTP ' + st);
  const { studio, say } = B;
  const library = () => root.VantzDesktopLibrary || null;

  function sizeText(bytes) {
    const b = Number(bytes) || 0;
    if (b >= GIB) return (b / GIB).toFixed(1) + ' GB';
    return Math.max(1, Math.round(b / (1024 * 1024))) + ' MB';
  }

  // The entry the native side takes: a whole size or null, an RFC 3339 time
  // or null, whatever shape the drive gave them in.
  function wholeSize(v) {
    if (typeof v === 'number') return Number.isSafeInteger(v) && v >= 0 ? v : null;
    if (typeof v === 'string' && /^\d{1,15}$/.test(v.trim())) return Number(v.trim());
    return null;
  }
  function rfc3339(v) {
    let ms = NaN;
    if (typeof v === 'number') ms = v;
    else if (typeof v === 'string' && v.trim()) ms = Date.parse(v.trim());
    if (!Number.isFinite(ms)) return null;
    try { return new Date(ms).toISOString(); } catch (_) { return null; }
  }
  function toEntry(e, folder) {
    const modified = e.modified !== undefined ? e.modified : e.modifiedTime !== undefined ? e.modifiedTime
      : e.client_modified !== undefined ? e.client_modified : e.lastModifiedDateTime;
    return { id: String(e.id), name: String(e.name || ''), size: wholeSize(e.size), modified: rfc3339(modified),
      resourceKey: e.resourceKey || e.resource_key || null, folder: folder || null };
  }
  // The browsed folder as names, Home left out.
  function folderPath(stack) {
    const names = (stack || []).slice(1).map((s) => s && s.name).filter(Boolean);
    return names.length ? names.join(' / ') : null;
  }

  const state = { last: null, rev: undefined, first: true, online: null, timer: null };
  const known = new Map(); // provider -> files (file id -> {id, offline, local})
  const asking = new Map(); // provider -> the request in flight
  const watching = new Set(); // ids this page asked to keep
  const stats = { connects: 0, added: 0, kept: 0, polls: 0 };

  function rerenderStudio() {
    const s = studio();
    if (s && typeof s.renderLibrary === 'function') { try { s.renderLibrary(); } catch (e) { console.error('[desktop cloud]', e); } }
  }
  function refreshLibrary() {
    const L = library();
    if (!L) return;
    Promise.resolve().then(() => L.redecorate()).catch(() => null);
    Promise.resolve().then(() => L.refresh()).catch(() => null);
  }

  // ---- status poll ---------------------------------------------------------------

  async function poll() {
    clearTimeout(state.timer);
    let busy = false;
    try {
      const st = await req('/__desktop/cloud', { cache: 'no-store' });
      stats.polls++;
      state.last = st;
      busy = (st.fetching || []).length > 0 || Number(st.queued) > 0;
      const L = library();
      if (L) {
        const wasOnline = L.cloud.online;
        L.cloud.online = st.online !== false;
        L.cloud.songs = Number(st.songs) || 0;
        if (state.online !== null && wasOnline !== L.cloud.online) Promise.resolve().then(() => L.redecorate()).catch(() => null);
      }
      state.online = st.online !== false;
      if (st.rev !== state.rev) {
        state.rev = st.rev;
        known.clear();
        if (!state.first) {
          refreshLibrary();
          const s = studio();
          if (s && s.libraryView === 'cloud') rerenderStudio();
        }
      }
      state.first = false;
      progress(st);
    } catch (_) { /* the next poll tries again */ }
    state.timer = setTimeout(poll, busy ? BUSY_POLL_MS : POLL_MS);
    return state.last;
  }

  function progress(st) {
    if (!watching.size) return;
    const fetching = st.fetching || [];
    const queued = Number(st.queued) || 0;
    const now = fetching.find((f) => watching.has(f.id)) || fetching[0];
    if (now) {
      let text = 'Saving to this PC: “' + now.name + '” from ' + labelOf(now.provider);
      if (Number(now.total) > 0) text += ' ' + Math.floor((Number(now.done) || 0) / Number(now.total) * 100) + ' %';
      if (queued) text += ' · ' + queued + ' more';
      say(text);
      return;
    }
    if (queued) return;
    watching.clear();
    const kept = st.kept || {};
    say(st.lastError && st.lastError.error ? st.lastError.error
      : 'Available Offline: ' + songs(Number(kept.songs) || 0) + ' kept on this PC (' + sizeText(kept.bytes) + ')');
  }

  // ---- known files ----------------------------------------------------------------

  function knownFiles(provider) {
    if (known.has(provider)) return Promise.resolve(known.get(provider));
    if (asking.has(provider)) return asking.get(provider);
    const p = req('/__desktop/cloud/known?provider=' + encodeURIComponent(provider), { cache: 'no-store' })
      .then((a) => { const files = a.files && typeof a.files === 'object' ? a.files : {}; known.set(provider, files); return files; })
      .catch(() => null)
      .finally(() => asking.delete(provider));
    asking.set(provider, p);
    return p;
  }

  // ---- adding and keeping -----------------------------------------------------------

  async function add(provider, entries, offline) {
    const list = (entries || []).filter(Boolean);
    if (!list.length) { say('Select one or more songs first'); return []; }
    let ids = [];
    try {
      const a = await req('/__desktop/cloud/add', { method: 'POST', body: { provider, entries: list, offline: offline === true } });
      ids = Array.isArray(a.ids) ? a.ids : [];
    } catch (e) { say(e.message); return []; }
    stats.added += ids.length;
    if (offline) for (const id of ids) watching.add(id);
    known.delete(provider);
    const label = labelOf(provider);
    if (!ids.length) say('No audio files there to add');
    else if (offline) say('Added ' + songs(ids.length) + ' from ' + label + ': saving to this PC (Available Offline)…');
    else say('Added ' + songs(ids.length) + ' from ' + label + ' to your library: they play from ' + label + ' when loaded (Internet Required). Choose Available Offline to keep them on this PC.');
    const L = library();
    if (L) { try { await L.refresh(); } catch (_) { /* the poll refreshes later */ } }
    rerenderStudio();
    poll();
    return ids;
  }

  async function keep(ids, on) {
    const list = (ids || []).filter((id) => typeof id === 'string' && id);
    if (!list.length) return null;
    let a;
    try { a = await req('/__desktop/cloud/keep', { method: 'POST', body: { ids: list, on: !!on } }); } catch (e) { say(e.message); return null; }
    if (on) {
      stats.kept += list.length;
      for (const id of list) watching.add(id);
      const queued = Number(a.queued) || 0;
      say(queued ? 'Saving ' + songs(queued) + ' to this PC…' : 'Already on this PC: Available Offline');
    } else {
      for (const id of list) watching.delete(id);
      say('No longer kept on this PC: ' + (list.length === 1 ? 'it plays' : 'they play') + ' from the cloud when loaded (Internet Required)');
    }
    known.clear();
    refreshLibrary();
    rerenderStudio();
    poll();
    return a;
  }

  // ---- connecting ----------------------------------------------------------------------

  async function connect(s, provider) {
    const label = labelOf(provider);
    const current = () => { try { return JSON.stringify(s._cloudProvider(provider).connection || null); } catch (_) { return 'null'; } };
    const noted = current();
    try { await req('/__desktop/cloud/connect', { method: 'POST', body: { provider } }); } catch (e) { say(e.message); return false; }
    stats.connects++;
    say('Finish connecting ' + label + ' in your web browser: if it asks, sign in to the Vantz Tolve site there first, then approve ' + label
      + '. This window notices when it is done.');
    s._cloudConnecting = provider;
    const started = Date.now();
    return new Promise((resolve) => {
      let timer = null;
      let busy = false;
      const stop = (ok) => {
        clearTimeout(timer);
        root.removeEventListener('focus', onFocus);
        resolve(ok);
      };
      const check = async () => {
        if (s._cloudConnecting !== provider) { stop(false); return; }
        if (busy) return;
        busy = true;
        try { await s._cloudLoadProviders(true); } catch (_) { /* asked again */ }
        busy = false;
        if (s._cloudConnecting !== provider) { stop(false); return; }
        const c = s._cloudProvider(provider).connection;
        if (c && c.status === 'connected' && current() !== noted) {
          s._cloudConnecting = false;
          stop(true);
          Promise.resolve().then(() => s._onCloudConnected(provider, false)).catch(() => null);
          return;
        }
        if (Date.now() - started >= CONNECT_GIVE_UP_MS) {
          s._cloudConnecting = false;
          say(label + ' isn\'t connected yet. If the browser said you\'re not signed in, sign in to the Vantz Tolve site there with the same account as this app, then press Connect again.');
          stop(false);
          return;
        }
        timer = setTimeout(check, CONNECT_CHECK_MS);
      };
      const onFocus = () => { root.removeEventListener('focus', onFocus); clearTimeout(timer); check(); };
      root.addEventListener('focus', onFocus);
      timer = setTimeout(check, CONNECT_CHECK_MS);
    });
  }

  // ---- Sync Now ---------------------------------------------------------------------

  async function syncNow(s, provider) {
    const label = labelOf(provider);
    say('Syncing ' + label + '…');
    try {
      const res = await root.fetch('/api/cloud/' + encodeURIComponent(provider) + '/sync', { method: 'POST', credentials: 'same-origin',
        headers: { 'Content-Type': 'application/json' }, body: '{}' });
      let body = {};
      try { body = await res.json(); } catch (_) { body = {}; }
      if (!res.ok || body.code) {
        if (body.code === 'reauth') s._cloudLoadProviders(true);
        say(body.error || 'Sync failed');
        return [];
      }
      const conn = s._cloudProvider(provider).connection || {};
      const names = (Array.isArray(conn.selectedFolders) ? conn.selectedFolders : []).map((f) => f && f.name).filter(Boolean);
      const entries = (Array.isArray(body.files) ? body.files : []).filter((f) => f && f.id).map((f) => toEntry(f, names.length ? names.join(', ') : null));
      if (!entries.length) { say('Sync complete: no audio in the selected folders'); return []; }
      const ids = await add(provider, entries, false);
      if (ids.length) say('Synced ' + songs(ids.length) + ' from ' + label + ' into your library (Internet Required: nothing was downloaded). Choose Available Offline for the ones to keep on this PC.');
      s._cloudLoadProviders(true);
      return ids;
    } catch (_) {
      say('Sync failed');
      return [];
    }
  }

  // ---- the Cloud view -----------------------------------------------------------------

  function browserEntries(s) {
    const b = s._cloudState().browser;
    if (!b) return { b: null, entries: [] };
    return { b, entries: b.entries || [] };
  }
  function entryOf(s, id) {
    const { b, entries } = browserEntries(s);
    const e = entries.find((x) => x.id === id);
    return e && b ? toEntry(e, folderPath(b.stack)) : null;
  }
  function selectedEntries(s) {
    const { b, entries } = browserEntries(s);
    if (!b) return [];
    return entries.filter((e) => b.selected.has(e.id) && !e.isFolder).map((e) => toEntry(e, folderPath(b.stack)));
  }

  function noteHtml(provider) {
    const label = labelOf(provider);
    let html = 'On this PC, songs you add stay in ' + esc(label) + ' and are fetched when you load them (<b>Internet Required</b>). '
      + '<b>Available Offline</b> keeps them on this PC. Nothing downloads until you choose.';
    if (provider === 'google') html += ' Google Drive shows what Vantz Tolve DJ can open there: songs and folders made or uploaded through it, or picked on the Vantz Tolve site.';
    const kept = state.last && state.last.kept;
    if (kept && Number(kept.songs) > 0) html += esc(' Kept on this PC now: ' + songs(Number(kept.songs)) + ' (' + sizeText(kept.bytes) + ').');
    return html;
  }

  function decorate(s, list) {
    const { b } = browserEntries(s);
    if (!b || !list) return;
    const provider = b.provider;
    const files = known.get(provider);
    // The view is drawn again once they are known (a failure waits for the next drawing).
    if (!files && !asking.has(provider)) knownFiles(provider).then((got) => { if (got) rerenderStudio(); });
    const host = list.querySelector('[data-el="cloud-browser"]');
    if (!host) return;
    const note = noteHtml(provider);
    let noteEl = host.querySelector('.vtd-cloud-note');
    if (!noteEl) {
      noteEl = root.document.createElement('p');
      noteEl.className = 'vtd-cloud-note';
      host.prepend(noteEl);
    }
    if (noteEl.__vtdHtml !== note) { noteEl.__vtdHtml = note; noteEl.innerHTML = note; }
    const label = labelOf(provider);
    for (const row of host.querySelectorAll('[data-el="cloud-entry"]')) {
      if (!row.querySelector('input[type="checkbox"]')) continue;
      const id = row.getAttribute('data-id');
      const f = files && files[id];
      const want = files ? (f ? 'in:' + (f.offline && f.local ? 'offline' : f.offline ? 'saving' : 'internet') : 'out') : 'unknown';
      if (row.getAttribute('data-vtd-state') === want) continue;
      row.setAttribute('data-vtd-state', want);
      for (const old of row.querySelectorAll('[data-act="cloud-import-one"], .vtd-cloud-acts')) old.remove();
      const span = root.document.createElement('span');
      span.className = 'vtd-cloud-acts';
      if (want.startsWith('in:')) {
        const text = { 'in:offline': 'In library · Available Offline', 'in:saving': 'In library · Saving for offline…', 'in:internet': 'In library · Internet Required' }[want];
        span.innerHTML = `<span class="vtd-cloud-in">${esc(text)}</span>` + (f.offline
          ? `<button type="button" data-vtd-cloud="unkeep" data-id="${esc(id)}">Stop keeping</button>`
          : `<button type="button" data-vtd-cloud="keep" data-id="${esc(id)}">Available Offline</button>`);
      } else if (want === 'out') {
        span.innerHTML = `<button type="button" data-vtd-cloud="add" data-id="${esc(id)}" title="${esc('Add to your library: fetched from ' + label + ' when loaded (Internet Required)')}">Add</button>`
          + `<button type="button" data-vtd-cloud="add-keep" data-id="${esc(id)}" title="Add to your library and keep it on this PC">Available Offline</button>`;
      }
      row.appendChild(span);
    }
    const n = b.selected.size;
    const importBtn = host.querySelector('[data-act="cloud-import-selected"]');
    if (importBtn) {
      const text = 'Add selected (' + n + ')';
      if (importBtn.textContent !== text) importBtn.textContent = text;
      importBtn.title = 'Add the checked songs to your library (Internet Required)';
      let keepBtn = host.querySelector('[data-vtd-cloud="add-keep-selected"]');
      if (!keepBtn) {
        keepBtn = root.document.createElement('button');
        keepBtn.type = 'button';
        keepBtn.setAttribute('data-vtd-cloud', 'add-keep-selected');
        importBtn.after(keepBtn);
      }
      const keepText = 'Keep selected offline (' + n + ')';
      if (keepBtn.textContent !== keepText) keepBtn.textContent = keepText;
    }
  }

  function onClickCapture(e) {
    const t = e.target && e.target.closest ? e.target : null;
    if (!t) return;
    const table = t.closest('[data-vtd-cloud-keep]');
    const el = table || t.closest('button[data-vtd-cloud]');
    if (!el) return;
    const s = studio();
    if (!s) return;
    e.stopPropagation();
    e.preventDefault();
    if (table) { keep([table.getAttribute('data-id')], table.getAttribute('data-vtd-cloud-keep') === '1'); return; }
    const act = el.getAttribute('data-vtd-cloud');
    const { b } = browserEntries(s);
    const provider = b && b.provider;
    const id = el.getAttribute('data-id');
    if (!provider) return;
    if (act === 'keep' || act === 'unkeep') {
      const f = (known.get(provider) || {})[id];
      if (f) keep([f.id], act === 'keep');
    } else if (act === 'add' || act === 'add-keep') {
      const entry = entryOf(s, id);
      if (entry) add(provider, [entry], act === 'add-keep');
    } else if (act === 'add-keep-selected') {
      add(provider, selectedEntries(s), true).then((ids) => {
        if (ids.length && b) { b.selected = new Set(); rerenderStudio(); }
      });
    }
  }

  // ---- studio patches --------------------------------------------------------------------

  function patchStudio(C) {
    const P = C.prototype;
    B.wrapOnce(P, '_renderCloudView', (own) => function (list) {
      const r = own.apply(this, arguments);
      try { decorate(this, list); } catch (e) { console.error('[desktop cloud]', e); }
      return r;
    });
    B.wrapOnce(P, 'cloudConnect', () => function (provider) { return connect(this, provider); });
    B.wrapOnce(P, 'cloudOpenBrowser', (own) => function (provider, folderId, name, options) {
      if (provider === 'google' && (!folderId || (options && options.reset))) return own.call(this, 'google', 'root', 'My Drive', { reset: true, push: true });
      return own.apply(this, arguments);
    });
    B.wrapOnce(P, 'cloudBrowseGooglePicker', () => function () { return this.cloudOpenBrowser('google', '', 'Home', { reset: true }); });
    B.wrapOnce(P, 'cloudImportOne', () => function (provider, id) {
      const entry = entryOf(this, id);
      return add(provider, entry ? [entry] : [], false);
    });
    B.wrapOnce(P, 'cloudImportSelected', () => async function (provider) {
      const ids = await add(provider, selectedEntries(this), false);
      const b = this._cloudState().browser;
      if (ids.length && b) { b.selected = new Set(); rerenderStudio(); }
      return ids;
    });
    B.wrapOnce(P, 'cloudSyncNow', () => function (provider) { return syncNow(this, provider); });
  }

  function boot() {
    const C = root.VantzStudioController;
    if (!C || typeof C.prototype._renderCloudView !== 'function') { setTimeout(boot, 250); return; }
    patchStudio(C);
    if (root.document) root.document.addEventListener('click', onClickCapture, true);
    poll();
  }

  root.VantzDesktopCloud = {
    status: () => state.last, add, keep, stats: () => ({ ...stats }),
    _internal: { toEntry, folderPath, sizeText, wholeSize, rfc3339, poll, progress, state, known, watching },
  };
  if (typeof root.fetch === 'function') boot();
})(typeof window !== 'undefined' ? window : globalThis);
