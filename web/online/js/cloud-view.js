// The studio's cloud drives: the providers and their connections, the
// connect hand-over (pop-up or same window, ending in a message, a storage
// record or a return address), the drive browser with search and paging,
// importing, sync folders, new folders, uploads and Google Drive's picker.
// The web service holds the connections; the page reaches it under
// "/api/cloud/". A downloaded song becomes a File in memory and a library
// song that remembers where it came from. Each browser request carries an
// increasing token and an abort signal: an older answer changes nothing.
(function (root) {
  'use strict';

  const PROVIDERS = [['google', 'Google Drive'], ['dropbox', 'Dropbox'], ['microsoft', 'OneDrive']];
  const RESULT_KEY = 'vantz.cloudResult';
  const RETURN_KEY = 'vantz.cloudReturn';
  const RESULT_MAX_AGE_MS = 120000;
  const SUCCESS_ONCE_MS = 4000;
  const TICK_MS = 1000;
  const MAX_TICKS = 225;
  const SEARCH_WAIT_MS = 350;
  const HOME = { id: '', name: 'Home' };
  const UPLOAD_ACCEPT = 'audio/*,.mp3,.wav,.flac,.ogg,.oga,.m4a,.aac,.aiff,.aif';

  const esc = VantzHtml.escape;
  const store = () => root.VantzLocalDb || null;
  const labelOf = (p) => (PROVIDERS.find(([k]) => k === p) || [null, 'your cloud drive'])[1];
  const isAudio = (name) => (root.VantzCloud ? root.VantzCloud.isAudioName(name) : /\.(mp3|wav|flac|ogg|oga|m4a|aac|aiff|aif)$/i.test(String(name || '')));
  const storage = {
    get(k) { try { return root.localStorage.getItem(k); } catch (_) { return null; } },
    del(k) { try { root.localStorage.removeItem(k); } catch (_) { /* storage off */ } },
    session(k, v) { try { root.sessionStorage.setItem(k, v); } catch (_) { /* storage off */ } },
  };

  function defaults() {
    return PROVIDERS.map(([provider, label]) => ({ provider, label, enabled: true, configured: null, connection: null }));
  }

  // The service's list in the fixed order, unknown drives filled in.
  function orderProviders(list) {
    const given = new Map((Array.isArray(list) ? list : []).filter((p) => p && p.provider).map((p) => [p.provider, p]));
    return defaults().map((d) => ({ ...d, ...(given.get(d.provider) || {}) }));
  }

  // A drive row: its state word, the button's action and title.
  function driveRow(p) {
    const status = p.connection && p.connection.status;
    if (status === 'connected') return { word: 'Connected', act: 'cloud-drive-open', title: 'Open your ' + p.label + ' files' };
    if (status === 'reauth_required') return { word: 'Reconnect', act: 'cloud-reauth', title: 'Reconnect ' + p.label };
    if (p.configured === false || p.enabled === false) return { word: 'Not set up', act: null, title: p.label + ' is not set up' };
    return { word: 'Connect', act: 'cloud-connect', title: 'Connect ' + p.label + ' — you sign in on ' + p.label + '\'s own page' };
  }

  // The sentence for a failed folder listing.
  function browseError(label, status, body) {
    const code = body && body.code;
    const msg = body && (body.message || body.error);
    if (code === 'reauth' || code === 'invalid_token' || status === 401) return { code: 'reauth', text: 'Your ' + label + ' connection has expired. Please reconnect ' + label + '.' };
    if (code === 'missing_scope') return { code, text: msg || label + ' needs updated file-access permission. Disconnect and reconnect your ' + label + ' account.' };
    if (code === 'rate_limited') return { code, text: label + ' is temporarily limiting requests. Please wait and try again.' };
    return { code: code || 'error', text: msg || 'We couldn\'t load this ' + label + ' folder. Please try again.' };
  }

  // A stored hand-over record, when it is recent enough to trust.
  function freshResult(text, now) {
    let r;
    try { r = JSON.parse(text || 'null'); } catch (_) { return null; }
    if (!r || typeof r !== 'object' || !r.vantzCloud || !r.provider) return null;
    const at = Number(r.at);
    if (!Number.isFinite(at) || now - at > RESULT_MAX_AGE_MS || at - now > RESULT_MAX_AGE_MS) return null;
    return r;
  }

  async function jsonOf(res) { try { return await res.json(); } catch (_) { return {}; } }
  const api = (p) => root.fetch(p.url, { credentials: 'same-origin', ...p.init });
  const post = (url, body, extra) => api({ url, init: { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body || {}), ...(extra || {}) } });

  // The page a drive's sign-in returns to. Opened as the studio's pop-up, it
  // hands the result to the studio that opened it (a message and the stored
  // record) and closes; in the same window it goes back to the page the
  // sign-in started from, where the mount reads the result.
  function landFromSignIn() {
    let url;
    try { url = new URL(String(root.location.href)); } catch (_) { return; }
    const kind = url.searchParams.get('cloud');
    const provider = url.searchParams.get('provider');
    if (!kind || !provider) return;
    let opener = null;
    try { opener = root.opener && root.opener !== root && root.opener.location.origin === root.location.origin ? root.opener : null; } catch (_) { opener = null; }
    if (opener) {
      const result = { vantzCloud: kind, provider, message: url.searchParams.get('msg') || '' };
      try { root.localStorage.setItem(RESULT_KEY, JSON.stringify({ ...result, at: Date.now() })); } catch (_) { /* the message still goes */ }
      try { opener.postMessage(result, root.location.origin); } catch (_) { /* the record still waits */ }
      try { root.close(); } catch (_) { /* left open */ }
      return;
    }
    let back = null;
    try { back = root.sessionStorage.getItem(RETURN_KEY); root.sessionStorage.removeItem(RETURN_KEY); } catch (_) { back = null; }
    if (!back) return;
    try {
      const to = new URL(back, url.href);
      if (to.origin !== url.origin || to.pathname === url.pathname) return;
      for (const k of ['cloud', 'provider', 'msg']) if (url.searchParams.has(k)) to.searchParams.set(k, url.searchParams.get(k));
      root.location.replace(to.href);
    } catch (_) { /* stays here */ }
  }

  const methods = {
    _cloudState() {
      if (!this._cloud) this._cloud = { providers: defaults(), loaded: false, loading: null, limits: null, error: null, browser: null, handled: {} };
      return this._cloud;
    },
    _cloudProvider(provider) { return this._cloudState().providers.find((p) => p.provider === provider) || { provider, label: labelOf(provider), connection: null }; },
    _cloudConnectedCount() { return this._cloudState().providers.filter((p) => p.connection && p.connection.status === 'connected').length; },

    // The providers, once (or again when forced).
    _cloudLoadProviders(force) {
      const st = this._cloudState();
      if (st.loading) return st.loading;
      if (st.loaded && !force) return Promise.resolve(st.providers);
      st.loading = (async () => {
        try {
          const res = await api({ url: '/api/cloud/providers' });
          const body = await jsonOf(res);
          if (res.status === 401) { st.providers = defaults(); st.error = 'Please sign in to connect cloud storage.'; } else if (!res.ok) {
            st.error = 'Could not load cloud providers.';
          } else {
            st.providers = orderProviders(body.providers);
            st.limits = body.limits || null;
            st.error = null;
          }
        } catch (_) { st.error = 'Could not load cloud providers.'; }
        st.loaded = true;
        st.loading = null;
        this._cloudRedraw();
        return st.providers;
      })();
      return st.loading;
    },

    // ---- drawing ------------------------------------------------------------------

    // Draws the view into the library's list, in place when it is there: a
    // part holding the focused control is left alone.
    _renderCloudView(list) {
      const st = this._cloudState();
      if (!st.loaded && !st.loading) this._cloudLoadProviders(false);
      let view = Array.from(list.children).find((c) => c.getAttribute('data-el') === 'cloud-view');
      if (!view) {
        list.innerHTML = '<li class="cloud-view" data-el="cloud-view"><div data-el="cloud-drives"></div><div data-el="cloud-browser"></div></li>';
        view = list.firstElementChild;
      }
      this._cloudPaint(view);
    },

    _cloudRedraw() {
      // The panel's list, else the docked browser's table on the studio screens.
      const list = this.root && (this.root.querySelector('[data-el="library-list"]') || this.root.querySelector('[data-el="lc-own-table"]'));
      if (list && this.libraryView === 'cloud') this._renderCloudView(list);
      else if (typeof this._libTabsHtml === 'function' && this.root) {
        const tabs = this.root.querySelector('[data-el="lib-tabs"]');
        if (tabs) tabs.innerHTML = this._libTabsHtml();
      }
    },

    _cloudPaint(view) {
      const st = this._cloudState();
      const active = root.document && root.document.activeElement;
      // Buttons may be redrawn under the pointer; a menu or a text box being used may not.
      const typing = active && (active.tagName === 'SELECT' || (active.tagName === 'INPUT' && active.type !== 'checkbox' && active.type !== 'file'));
      const put = (el, html) => { if (el && el.__vantzHtml !== html && !(typing && el.contains(active))) { el.__vantzHtml = html; el.innerHTML = html; } };
      const drives = st.providers.map((p) => {
        const row = driveRow(p);
        const btn = row.act ? `<button type="button" data-act="${row.act}" data-provider="${esc(p.provider)}" title="${esc(row.title)}">${esc(row.word)}</button>`
          : `<span class="cloud-off" title="${esc(row.title)}">${esc(row.word)}</span>`;
        const off = p.connection && p.connection.status === 'connected'
          ? `<button type="button" data-act="cloud-disconnect" data-provider="${esc(p.provider)}">Disconnect</button>` : '';
        return `<div class="cloud-drive" data-el="cloud-drive" data-provider="${esc(p.provider)}"><strong>${esc(p.label)}</strong>${btn}${off}</div>`;
      }).join('');
      put(view.querySelector('[data-el="cloud-drives"]'), (st.error ? `<p class="cloud-error" data-el="cloud-error">${esc(st.error)}</p>` : '') + drives);
      const host = view.querySelector('[data-el="cloud-browser"]');
      const b = st.browser;
      if (!b) { put(host, ''); return; }
      if (host.__vantzFor !== b) {
        host.__vantzFor = b;
        host.__vantzHtml = '';
        host.innerHTML = `<div data-el="cloud-crumbs"></div><div class="cloud-tools" data-el="cloud-tools"></div>
<input type="search" data-act="cloud-q" data-el="cloud-q" placeholder="Search ${esc(labelOf(b.provider))}…" aria-label="Search the drive">
<div data-el="cloud-body"></div>`;
      }
      const q = host.querySelector('[data-el="cloud-q"]');
      if (q && q !== active && q.value !== b.q) q.value = b.q;
      put(host.querySelector('[data-el="cloud-crumbs"]'), b.stack.map((c, i) => `<button type="button" data-act="cloud-crumb" data-index="${i}">${esc(c.name)}</button>`).join(' / '));
      const n = b.selected.size;
      put(host.querySelector('[data-el="cloud-tools"]'), `<button type="button" data-act="cloud-import-selected" data-el="cloud-import-selected">Import selected (${n})</button>
<button type="button" data-act="cloud-select-folder">Mark this folder for Sync Now</button><button type="button" data-act="cloud-sync">Sync Now</button>
<button type="button" data-act="cloud-new-folder">New folder</button><button type="button" data-act="cloud-upload">Upload</button>
<input type="file" accept="${UPLOAD_ACCEPT}" hidden data-act="cloud-upload-file" data-el="cloud-upload-file">
<button type="button" data-act="cloud-close-browser">Close</button>`);
      let body = '';
      if (b.error) {
        body = `<p class="cloud-error" data-el="cloud-browser-error">${esc(b.error)}</p><button type="button" data-act="cloud-retry">Retry</button>`
          + (b.errorCode === 'reauth' || b.errorCode === 'missing_scope' ? `<button type="button" data-act="cloud-reauth" data-provider="${esc(b.provider)}">Reconnect</button>` : '');
      }
      const rows = b.entries.map((e) => {
        const id = esc(e.id);
        if (e.isFolder) return `<li class="cloud-entry is-folder" data-el="cloud-entry" data-id="${id}"><button type="button" data-act="cloud-enter" data-id="${id}">📁 ${esc(e.name)}</button></li>`;
        return `<li class="cloud-entry" data-el="cloud-entry" data-id="${id}"><input type="checkbox" data-act="cloud-select" data-id="${id}"${b.selected.has(e.id) ? ' checked' : ''}>`
          + `<span class="cloud-name" data-el="cloud-name">${esc(e.name)}</span><button type="button" data-act="cloud-import-one" data-id="${id}">Import</button></li>`;
      }).join('');
      body += `<ul class="cloud-entries" data-el="cloud-entries">${rows}</ul>`;
      if (b.loading) body += '<p class="cloud-loading">Loading…</p>';
      else if (b.nextPageToken) body += '<button type="button" data-act="cloud-more">Load more</button>';
      put(host.querySelector('[data-el="cloud-body"]'), body);
    },

    // ---- connecting -----------------------------------------------------------------

    async cloudConnect(provider) {
      const p = this._cloudProvider(provider);
      const label = p.label || labelOf(provider);
      storage.del(RESULT_KEY);
      this._cloudListen();
      const url = '/api/cloud/' + encodeURIComponent(provider) + '/connect';
      const narrow = this.shell === 'mobile' || (root.matchMedia && root.matchMedia('(pointer: coarse)').matches) || (Number(root.innerWidth) || 1024) <= 900;
      let popup = null;
      if (!narrow) {
        const w = 620;
        const h = 760;
        const left = Math.max(0, (Number(root.screenX) || 0) + ((Number(root.outerWidth) || w) - w) / 2);
        const top = Math.max(0, (Number(root.screenY) || 0) + ((Number(root.outerHeight) || h) - h) / 2);
        try { popup = root.open(url, 'vantz-cloud-' + provider, `width=${w},height=${h},left=${Math.round(left)},top=${Math.round(top)}`); } catch (_) { popup = null; }
      }
      if (!popup) {
        storage.session(RETURN_KEY, String(root.location.href));
        this._say('Opening ' + label + ' sign-in…');
        root.location.assign(url);
        return;
      }
      this._say('Opening ' + label + ' sign-in… finish in the popup, then return here.');
      this._cloudConnecting = provider;
      const outcome = await this._cloudAwaitOutcome(provider, popup);
      if (this._cloudConnecting === provider) this._cloudConnecting = false;
      if (outcome.kind === 'closed' || outcome.kind === 'timeout') await this._onCloudConnected(provider, true, outcome.kind);
    },

    // The hand-over's signals, for as long as the studio lives: a message
    // from this page's own origin and the stored record's storage event.
    // Each success goes to _onCloudConnected, which takes one per drive.
    _cloudListen() {
      if (this._cloudListening) return;
      this._cloudListening = true;
      root.addEventListener('message', (e) => {
        const d = e && e.data;
        if (e.origin !== root.location.origin || !d || !d.provider || (d.vantzCloud !== 'connected' && d.vantzCloud !== 'error')) return;
        this._cloudSignal(d.provider, { kind: d.vantzCloud, message: d.message });
      });
      root.addEventListener('storage', (e) => { if (e && e.key === RESULT_KEY) this._cloudTakeRecord(); });
    },

    _cloudTakeRecord(provider) {
      const r = freshResult(storage.get(RESULT_KEY), Date.now());
      if (!r || (provider && r.provider !== provider)) return;
      storage.del(RESULT_KEY);
      this._cloudSignal(r.provider, { kind: r.vantzCloud, message: r.message });
    },

    _cloudSignal(provider, outcome) {
      const wait = this._cloudWait;
      if (wait && wait.provider === provider) wait.finish(outcome);
      this._cloudHandleOutcome(provider, outcome).catch(() => null);
    },

    // Until one of: a signal above, the record polled every second, a
    // provider reload (every second tick) showing the drive connected, the
    // pop-up closed, or 225 ticks.
    _cloudAwaitOutcome(provider, popup) {
      return new Promise((resolve) => {
        let ticks = 0;
        const wait = {
          provider,
          finish: (o) => {
            if (this._cloudWait !== wait) return;
            this._cloudWait = null;
            clearInterval(timer);
            resolve(o);
          },
        };
        if (this._cloudWait) this._cloudWait.finish({ kind: 'superseded' });
        this._cloudWait = wait;
        const timer = setInterval(async () => {
          ticks++;
          this._cloudTakeRecord(provider);
          if (this._cloudWait !== wait) return;
          if (ticks % 2 === 0) {
            await this._cloudLoadProviders(true);
            const c = this._cloudProvider(provider).connection;
            if (this._cloudWait === wait && c && c.status === 'connected') {
              wait.finish({ kind: 'connected' });
              this._onCloudConnected(provider, false).catch(() => null);
              return;
            }
          }
          if (popup && popup.closed) wait.finish({ kind: 'closed' });
          else if (ticks >= MAX_TICKS) wait.finish({ kind: 'timeout' });
        }, TICK_MS);
      });
    },

    async _cloudHandleOutcome(provider, outcome) {
      if (outcome.kind === 'error') { this._say(outcome.message || 'Cloud connection failed'); return; }
      await this._onCloudConnected(provider, true, outcome.kind);
    },

    // A drive's connection succeeded (or may have): at most once per drive
    // within four seconds.
    async _onCloudConnected(provider, reload, how) {
      const st = this._cloudState();
      const last = st.handled[provider] || 0;
      if (Date.now() - last < SUCCESS_ONCE_MS) return false;
      if (reload !== false) await this._cloudLoadProviders(true);
      const p = this._cloudProvider(provider);
      const status = p.connection && p.connection.status;
      if (status === 'connected') {
        if (Date.now() - (st.handled[provider] || 0) < SUCCESS_ONCE_MS) return false;
        st.handled[provider] = Date.now();
        this._say('Connected ' + p.label + ' \u2713 — choose folders to import');
        if (this.libraryView !== 'cloud' && typeof this.setLibraryView === 'function') this.setLibraryView('cloud');
        if (provider === 'google') await this.cloudBrowseGooglePicker();
        else await this.cloudOpenBrowser(provider, '', HOME.name, { reset: true });
        return true;
      }
      if (status === 'reauth_required') {
        this._say((p.connection && p.connection.lastErrorMessage) || p.label + ' needs to be reconnected with updated permissions — click Reconnect ' + p.label + '.');
      } else if (how !== 'closed' && how !== 'timeout') this._say('Could not confirm ' + p.label + ' connection — please try again.');
      return false;
    },

    // At mount: the result of a same-window sign-in, in the address or left in storage.
    _cloudFinishReturn() {
      let url;
      try { url = new URL(String(root.location.href)); } catch (_) { return; }
      const kind = url.searchParams.get('cloud');
      const provider = url.searchParams.get('provider');
      const msg = url.searchParams.get('msg');
      const stored = freshResult(storage.get(RESULT_KEY), Date.now());
      storage.del(RESULT_KEY);
      if (kind) {
        for (const k of ['cloud', 'provider', 'msg']) url.searchParams.delete(k);
        try { root.history.replaceState(root.history.state, '', url.pathname + (url.search || '') + url.hash); } catch (_) { /* the address stays */ }
      }
      this._cloudListen();
      const o = kind && provider ? { kind, provider, message: msg } : stored ? { kind: stored.vantzCloud, provider: stored.provider, message: stored.message } : null;
      if (!o || (o.kind !== 'connected' && o.kind !== 'error')) return;
      // After the session restore: it ends by saying its own status, which
      // would hide this outcome from the DJ.
      Promise.resolve(this._restoreEnded).then(() => this._cloudHandleOutcome(o.provider, { kind: o.kind, message: o.message })).catch(() => null);
    },

    async cloudDisconnect(provider) {
      const p = this._cloudProvider(provider);
      if (!root.confirm('Disconnect ' + p.label + '?\n\nYour stored tokens are deleted. Tracks you already imported stay in your library.')) return;
      try {
        const res = await post('/api/cloud/' + encodeURIComponent(provider) + '/disconnect');
        if (!res.ok) throw new Error('HTTP ' + res.status);
        const st = this._cloudState();
        if (st.browser && st.browser.provider === provider) this._cloudCloseBrowser();
        await this._cloudLoadProviders(true);
        this._say(p.label + ' disconnected');
      } catch (_) { this._say('Could not disconnect'); }
    },

    cloudReauthorize(provider) {
      const p = this._cloudProvider(provider);
      post('/api/cloud/' + encodeURIComponent(provider) + '/reauthorize').catch(() => null);
      this._say('Reconnecting ' + p.label + ' — approve access in the popup, then return here.');
      return this.cloudConnect(provider);
    },

    // ---- browsing ---------------------------------------------------------------------

    async cloudOpenBrowser(provider, folderId, name, options) {
      const o = options || {};
      const st = this._cloudState();
      const label = labelOf(provider);
      let b = st.browser;
      if (!b || b.provider !== provider || o.reset) {
        this._cloudCloseBrowser();
        b = { provider, stack: [HOME], entries: [], nextPageToken: null, loading: false, error: null, errorCode: null, selected: new Set(), q: '', token: 0, abort: null };
        st.browser = b;
        this._say('Opening ' + label + '…');
        if (folderId) b.stack.push({ id: folderId, name: name || folderId });
      } else if (o.push || folderId) {
        b.stack.push({ id: folderId, name: name || folderId });
      }
      b.selected = new Set();
      b.q = '';
      const fresh = b.stack.length === 1 || o.reset;
      return this._cloudLoadFolder({ fresh });
    },

    _cloudCloseBrowser() {
      const st = this._cloudState();
      const b = st.browser;
      if (b) { clearTimeout(b.searchTimer); if (b.abort) b.abort.abort(); }
      st.browser = null;
      this._cloudRedraw();
    },

    async _cloudLoadFolder(o) {
      const st = this._cloudState();
      const b = st.browser;
      if (!b) return null;
      const more = !!(o && o.more);
      const token = ++b.token;
      if (b.abort) b.abort.abort();
      const ctl = new root.AbortController();
      b.abort = ctl;
      b.loading = true;
      b.error = null;
      if (!more) { b.entries = []; b.nextPageToken = null; }
      this._cloudRedraw();
      const label = labelOf(b.provider);
      const folder = b.stack[b.stack.length - 1];
      const qs = new URLSearchParams({ folderId: folder.id || '', q: b.q || '' });
      if (more && b.nextPageToken) qs.set('pageToken', b.nextPageToken);
      let res;
      let body;
      try {
        res = await api({ url: '/api/cloud/' + encodeURIComponent(b.provider) + '/files?' + qs.toString(), init: { signal: ctl.signal } });
        body = await jsonOf(res);
      } catch (e) {
        if (token !== b.token || st.browser !== b) return null;
        b.loading = false;
        b.error = browseError(label, 0, null).text;
        b.errorCode = 'error';
        this._say(b.error);
        this._cloudRedraw();
        return null;
      }
      if (token !== b.token || st.browser !== b) return null;
      b.loading = false;
      if (!res.ok || body.code) {
        const err = browseError(label, res.status, body);
        b.error = err.text;
        b.errorCode = err.code;
        if (err.code === 'reauth') this._cloudLoadProviders(true);
        this._say(err.text);
        this._cloudRedraw();
        return null;
      }
      const entries = (Array.isArray(body.entries) ? body.entries : []).filter((e) => e && e.id);
      b.entries = more ? b.entries.concat(entries) : entries;
      b.nextPageToken = body.nextPageToken || null;
      if (o && o.fresh) this._say(b.entries.length ? label + ': ' + b.entries.length + ' item(s) — tick songs, then Import selected' : label + ' is connected, but this folder is empty');
      this._cloudRedraw();
      return b.entries;
    },

    // Search reloads the folder once typing pauses.
    _cloudSearch(text) {
      const b = this._cloudState().browser;
      if (!b) return;
      b.q = String(text || '');
      clearTimeout(b.searchTimer);
      b.searchTimer = setTimeout(() => { if (this._cloudState().browser === b) this._cloudLoadFolder({}); }, SEARCH_WAIT_MS);
    },

    // ---- importing -------------------------------------------------------------------

    // One drive file as a File, through the web service.
    async _cloudDownload(provider, entry, opts) {
      const qs = new URLSearchParams({ name: entry.name || 'track' });
      if (provider === 'google' && entry.resourceKey) qs.set('resourceKey', entry.resourceKey);
      const res = await api({ url: '/api/cloud/' + encodeURIComponent(provider) + '/files/' + encodeURIComponent(entry.id) + '/content?' + qs.toString(),
        init: { signal: opts && opts.signal } });
      if (!res.ok) {
        const body = await jsonOf(res);
        const e = new Error(body.error || 'Import failed (' + res.status + ')');
        e.status = res.status;
        throw e;
      }
      const bytes = await res.arrayBuffer();
      return root.VantzCloud.cloudFile(bytes, entry.name || 'track', provider, entry.id, entry.resourceKey || null, Date.parse(entry.modified) || 0);
    },

    // Files of a drive join the library as cloud songs, pinned in Quick Load.
    async _cloudAddFiles(files, provider) {
      const db = store();
      let tracks = [];
      if (db) { try { tracks = await db.addCloudFiles(files, provider); } catch (_) { tracks = []; } }
      if (!tracks.length && files.length) {
        tracks = files.map((f) => ({ id: 'cloud_' + provider + '_' + f.vantzCloudFileId, name: f.name.replace(/\.[^.]+$/, ''), fileName: f.name, size: f.size,
          lastModified: f.lastModified, type: f.type, source: 'cloud-' + provider, availability: 'ready', cloudProvider: provider,
          cloudFileId: f.vantzCloudFileId, cloudResourceKey: f.vantzCloudResourceKey || null, file: f }));
      }
      this._mergeLibraryTracks(tracks);
      const ids = new Set(tracks.map((t) => t.id));
      this.prepareTracks = tracks.map((t) => this.libraryTracks.find((x) => x.id === t.id)).filter(Boolean)
        .concat(this.prepareTracks.filter((t) => t && !ids.has(t.id)));
      return tracks;
    },

    async cloudImportSelected(provider) {
      const b = this._cloudState().browser;
      const label = labelOf(provider);
      const chosen = b ? b.entries.filter((e) => b.selected.has(e.id) && !e.isFolder) : [];
      if (!chosen.length) { this._say('Select one or more files to import'); return 0; }
      const files = [];
      for (let i = 0; i < chosen.length; i++) {
        this._say('Importing ' + (i + 1) + '/' + chosen.length + ': ' + chosen[i].name);
        try { files.push(await this._cloudDownload(provider, chosen[i])); } catch (e) { this._say(e.message); }
      }
      if (!files.length) return 0;
      await this._cloudAddFiles(files, provider);
      b.selected = new Set();
      this._say('Imported ' + files.length + ' track(s) from ' + label + ' (in your browser only)');
      this._cloudShowAllMusic();
      return files.length;
    },

    async cloudImportOne(provider, id) {
      const b = this._cloudState().browser;
      const entry = b && b.entries.find((e) => e.id === id);
      if (!entry) return 0;
      this._say('Importing ' + entry.name + '…');
      try {
        const file = await this._cloudDownload(provider, entry);
        await this._cloudAddFiles([file], provider);
        this._say('Imported 1 track from ' + labelOf(provider));
        this._cloudShowAllMusic();
        return 1;
      } catch (e) {
        if (e.status === 401) this._cloudLoadProviders(true);
        this._say(e.message);
        return 0;
      }
    },

    _cloudShowAllMusic() {
      if (typeof this.setLibraryView === 'function') this.setLibraryView('all');
      this.scheduleSave();
    },

    // ---- sync folders, new folders, uploads -----------------------------------------

    async cloudSelectFolder(provider) {
      const b = this._cloudState().browser;
      if (!b) return;
      const folder = b.stack[b.stack.length - 1];
      const c = this._cloudProvider(provider).connection || {};
      const folders = (Array.isArray(c.selectedFolders) ? c.selectedFolders : []).filter((f) => f && f.id !== folder.id).concat([{ id: folder.id, name: folder.name }]);
      try {
        const res = await post('/api/cloud/' + encodeURIComponent(provider) + '/select-folders', { folders });
        if (!res.ok) throw new Error('HTTP ' + res.status);
        this._say('“' + folder.name + '” added to sync folders');
        await this._cloudLoadProviders(true);
      } catch (_) { this._say('Could not save sync folder'); }
    },

    async cloudSyncNow(provider) {
      const label = labelOf(provider);
      this._say('Syncing ' + label + '…');
      try {
        const res = await post('/api/cloud/' + encodeURIComponent(provider) + '/sync');
        const body = await jsonOf(res);
        if (!res.ok || body.code) {
          if (body.code === 'reauth') this._cloudLoadProviders(true);
          this._say(body.error || 'Sync failed');
          return 0;
        }
        const list = (Array.isArray(body.files) ? body.files : []).filter((f) => f && f.id && isAudio(f.name));
        if (!list.length) { this._say('Sync complete — no new audio in selected folders'); return 0; }
        const files = [];
        for (let i = 0; i < list.length; i++) {
          this._say('Sync ' + (i + 1) + '/' + list.length + ': ' + list[i].name);
          try { files.push(await this._cloudDownload(provider, list[i])); } catch (e) { this._say(e.message); }
        }
        if (files.length) await this._cloudAddFiles(files, provider);
        this._say('Synced ' + files.length + ' track(s) from ' + label);
        this.renderLibrary();
        return files.length;
      } catch (_) {
        this._say('Sync failed');
        return 0;
      }
    },

    async cloudNewFolder(provider) {
      const b = this._cloudState().browser;
      if (!b) return;
      const raw = root.prompt('New folder name:');
      if (raw === null) return;
      const name = String(raw).trim();
      if (!name) return;
      try {
        const res = await post('/api/cloud/' + encodeURIComponent(provider) + '/folders', { parentId: b.stack[b.stack.length - 1].id, name });
        const body = await jsonOf(res);
        if (!res.ok) throw new Error(body.error || 'Could not create folder');
        this._say('Created “' + name + '”');
        await this._cloudLoadFolder({});
      } catch (e) { this._say(e.message || 'Could not create folder'); }
    },

    async cloudUpload(provider, file) {
      const b = this._cloudState().browser;
      if (!b || !file) return;
      this._say('Uploading ' + file.name + '…');
      const form = new root.FormData();
      form.append('file', file, file.name);
      form.append('name', file.name);
      form.append('parentId', b.stack[b.stack.length - 1].id);
      try {
        const res = await api({ url: '/api/cloud/' + encodeURIComponent(provider) + '/upload', init: { method: 'POST', body: form } });
        const body = await jsonOf(res);
        if (!res.ok) throw new Error(body.error || 'Upload failed');
        this._say('Uploaded ' + file.name + ' to ' + labelOf(provider));
        await this._cloudLoadFolder({});
      } catch (e) { this._say(e.message || 'Upload failed'); }
    },

    // ---- Google Drive's picker --------------------------------------------------------

    async cloudBrowseGooglePicker() {
      let session;
      try {
        const res = await api({ url: '/api/cloud/google/picker-session' });
        session = await jsonOf(res);
        if (!res.ok) { this._say(session.error || 'Could not open Google Drive (' + res.status + ')'); return 0; }
      } catch (_) { this._say('Could not open Google Drive (0)'); return 0; }
      if (!session.accessToken || !session.apiKey) {
        this._say('Google Picker session incomplete — reconnect Google Drive or ask admin to set the Picker API key.');
        return 0;
      }
      this._say('Choose songs or a folder from My Drive' + (session.accountEmail ? ' as ' + session.accountEmail : '') + '…');
      let files;
      try {
        files = await root.VantzCloud.pickGoogleWithToken(session.accessToken, session.apiKey,
          { accountEmail: session.accountEmail, appId: session.appId, onProgress: (text) => this._say(text) });
      } catch (e) { this._say(e.message); return 0; }
      if (!files.length) { this._say('No files selected'); return 0; }
      await this._cloudAddFiles(files, 'google');
      this._say('Imported ' + files.length + ' track(s) from Google Drive (in your browser only)');
      this._cloudShowAllMusic();
      return files.length;
    },

    // ---- reconnecting a cloud song (the music folders flows ask) ---------------------

    _cloudFetchTrack(track, opts) {
      return this._cloudDownload(track.cloudProvider, { id: track.cloudFileId, name: track.fileName || track.name, resourceKey: track.cloudResourceKey,
        modified: track.lastModified ? new Date(track.lastModified).toISOString() : null }, opts);
    },

    // The song from its drive again: fetched by its id, else picked anew.
    async _cloudReconnectTrack(track) {
      const provider = track.cloudProvider || String(track.source || '').replace(/^cloud-?/, '');
      const label = labelOf(provider);
      const name = track.name || track.fileName || 'Track';
      if (track.cloudFileId) {
        this._say('Reconnecting “' + name + '” from ' + label + '…');
        try { return { file: await this._cloudFetchTrack(track) }; } catch (e) {
          if (e.status === 401) {
            await this._cloudLoadProviders(true);
            this._say(label + ' needs to be reconnected — click Reconnect ' + label + ', then try again.');
            return null;
          }
        }
      }
      let files;
      try {
        if (provider === 'google') {
          const res = await api({ url: '/api/cloud/google/picker-session' });
          const s = await jsonOf(res);
          if (!res.ok) { this._say(s.error || 'Could not open Google Drive (' + res.status + ')'); return null; }
          files = await root.VantzCloud.pickGoogleWithToken(s.accessToken, s.apiKey, { accountEmail: s.accountEmail, appId: s.appId });
        } else files = await root.VantzCloud.pick(provider);
      } catch (e) { this._say(e.message); return null; }
      if (!files || !files.length) { this._say('Reconnect cancelled'); return null; }
      const want = String(track.fileName || track.name || '').toLowerCase().replace(/\.[^.]+$/, '');
      const base = (f) => String(f.name || '').toLowerCase().replace(/\.[^.]+$/, '');
      const best = files.find((f) => base(f) === want) || files.find((f) => base(f).includes(want) || want.includes(base(f))) || files[0];
      if (!isAudio(best.name)) { this._say('That file is not a supported audio type'); return null; }
      return { file: best };
    },

    // ---- actions -------------------------------------------------------------------

    _onCloudAction(act, el) {
      const attr = (k) => (el && el.getAttribute(k)) || '';
      const b = this._cloudState().browser;
      const provider = attr('data-provider') || (b && b.provider) || '';
      switch (act) {
        case 'add-music-cloud': case 'cloud-open':
          this._setAddMusicModalOpen(false);
          if (typeof this.setLibraryView === 'function') this.setLibraryView('cloud');
          if (typeof this._showPanel === 'function') this._showPanel('library');
          this._cloudLoadProviders(true);
          return true;
        case 'cloud-drive-open': case 'cloud-browse':
          if (provider === 'google') this.cloudBrowseGooglePicker(); else this.cloudOpenBrowser(provider, '', HOME.name, { reset: true });
          return true;
        case 'cloud-connect': this.cloudConnect(provider); return true;
        case 'cloud-reauth': this.cloudReauthorize(provider); return true;
        case 'cloud-disconnect': this.cloudDisconnect(provider); return true;
        case 'cloud-enter': {
          const e = b && b.entries.find((x) => x.id === attr('data-id'));
          if (e) this.cloudOpenBrowser(b.provider, e.id, e.name, { push: true });
          return true;
        }
        case 'cloud-crumb':
          if (b) {
            b.stack = b.stack.slice(0, Math.max(1, Number(attr('data-index')) + 1));
            b.selected = new Set();
            b.q = '';
            this._cloudLoadFolder({});
          }
          return true;
        case 'cloud-select':
          if (b) { if (el.checked) b.selected.add(attr('data-id')); else b.selected.delete(attr('data-id')); this._cloudRedraw(); }
          return true;
        case 'cloud-import-selected': if (b) this.cloudImportSelected(b.provider); return true;
        case 'cloud-import-one': if (b) this.cloudImportOne(b.provider, attr('data-id')); return true;
        case 'cloud-select-folder': if (b) this.cloudSelectFolder(b.provider); return true;
        case 'cloud-sync': if (provider) this.cloudSyncNow(provider); return true;
        case 'cloud-new-folder': if (b) this.cloudNewFolder(b.provider); return true;
        case 'cloud-upload': {
          const input = this.root && this.root.querySelector('[data-el="cloud-upload-file"]');
          if (input) input.click();
          return true;
        }
        case 'cloud-more': if (b && b.nextPageToken) this._cloudLoadFolder({ more: true }); return true;
        case 'cloud-retry': if (b) this._cloudLoadFolder({}); return true;
        case 'cloud-close-browser': this._cloudCloseBrowser(); return true;
        default: return false;
      }
    },

    _onCloudControl(act, value, el) {
      if (act === 'cloud-q') { this._cloudSearch(value); return true; }
      if (act === 'cloud-upload-file') {
        const file = el && el.files && el.files[0];
        if (el) el.value = '';
        const b = this._cloudState().browser;
        if (file && b) this.cloudUpload(b.provider, file);
        return true;
      }
      return false;
    },
  };

  function install(Controller) {
    if (!Controller || Controller.prototype._cloudViewInstalled) return;
    for (const [name, fn] of Object.entries(methods)) Controller.prototype[name] = fn;
    Controller.prototype._cloudViewInstalled = true;
  }

  if (root.document) landFromSignIn();
  root.VantzCloudView = { PROVIDERS: PROVIDERS.map(([k, l]) => ({ provider: k, label: l })), orderProviders, driveRow, browseError, freshResult, install };
})(typeof window !== 'undefined' ? window : globalThis);
