// The sampler's service: loads samples onto pads (the user's own files,
// which never leave the device, or the web service's sample library), keeps
// pads and banks in the page's database, and draws the sampler panel and the
// server-library drawer. Every failure ends as a sentence on the studio's
// status line; nothing throws out of the UI handlers.
(function (root) {
  'use strict';

  const SERVICE_ID = 'vantz-sampler-service-v1';
  const PADS_PER_PAGE = 8;
  const SAVE_DELAY_MS = 250;
  const PREVIEW_GAIN = 0.7;
  const ACCEPT = 'audio/*,.mp3,.wav,.flac,.ogg,.m4a,.aac,.aiff,.aif';
  const DRAWER_ID = 'vantz-sampler-library';
  const UNAVAILABLE_NOTE = 'Load Your Own still works. Pads you already loaded stay available.';
  const SOURCE_FIELDS = ['sourceType', 'serverSampleId', 'relativePath', 'displayName', 'folderName', 'mimeType', 'fileSize'];

  const esc = VantzHtml.escape;
  const finite = (v) => typeof v === 'number' && Number.isFinite(v);
  const withoutExt = (name) => String(name || '').replace(/\.[^./\\]+$/, '');
  const cut = (s, n) => String(s == null ? '' : s).slice(0, n);

  function engine() { return root.VantzSampler || null; }
  function db() { return root.VantzLocalDb || null; }

  const state = {
    studio: null,
    assignMode: false,
    libraryOpen: false,
    tree: null,
    treePromise: null,
    treeError: null,
    unavailable: false,
    folderPath: '',
    filter: '',
    selectedId: null,
    targetPad: 0,
    serverBuffers: new Map(),
    saveTimer: null,
    restored: null,
    restoreDone: false,
    unsubscribe: null,
  };

  function say(text) {
    const s = state.studio || root.__vantzStudio;
    if (!s) return;
    s.statusMsg = text;
    if (s.engine && typeof s.engine.emit === 'function') s.engine.emit();
  }

  // ---- pad indices and keys ------------------------------------------------------

  // Base 0 unless the caller counts from 1: `padIndexBase` 1, a controller,
  // or the "sampler.trigger" action with an index of at least 1.
  function normalizePadIndex(padIndex, params) {
    const p = params || {};
    const n = Math.trunc(Number(padIndex));
    if (!Number.isFinite(n)) return 0;
    let base = 0;
    if (p.padIndexBase === 0) base = 0;
    else if (p.padIndexBase === 1 || p.fromController === true) base = 1;
    else if (p.action === 'sampler.trigger' && n >= 1) base = 1;
    return Math.max(0, n - base);
  }

  function slug(name) {
    const s = String(name || '').toLowerCase().replace(/[^a-z0-9]+/g, '_').replace(/^_+|_+$/g, '').slice(0, 40);
    return s || 'pad';
  }
  function localSampleKey(padIndex, fileName, now) {
    return 'smp_' + (now || Date.now()).toString(36) + '_' + padIndex + '_' + slug(fileName);
  }

  // ---- decoding --------------------------------------------------------------------

  async function decode(bytes) {
    const e = engine();
    const ctx = e && e.ctx;
    if (!bytes || !bytes.byteLength) throw new Error('No audio data');
    if (!ctx || typeof ctx.decodeAudioData !== 'function') throw new Error('Audio engine is not ready — start audio first');
    if (ctx.state === 'suspended' && typeof ctx.resume === 'function') { try { await ctx.resume(); } catch (_) { /* decodes anyway */ } }
    let buffer;
    try { buffer = await ctx.decodeAudioData(bytes.slice(0)); } catch (_) { throw new Error('Unsupported or corrupt audio file'); }
    if (!buffer || !buffer.length) throw new Error('Sample failed to decode');
    return buffer;
  }

  function readBytes(file) {
    if (file && typeof file.arrayBuffer === 'function') return file.arrayBuffer();
    return Promise.resolve(null);
  }

  // ---- loading onto pads -----------------------------------------------------------

  function needEngine() {
    const e = engine();
    if (!e) throw new Error('Sampler unavailable');
    if (!e.ctx) throw new Error('AudioContext cannot start yet — interact with the studio first');
    return e;
  }

  async function loadFileToPad(padIndex, file) {
    try {
      const e = needEngine();
      if (!file) throw new Error('No audio file selected');
      const bytes = await readBytes(file);
      const buffer = await decode(bytes);
      const abs = e.absoluteIndex(padIndex);
      const key = localSampleKey(abs, file.name);
      e.setBuffer(key, buffer);
      e.assignPad(abs, key, cut(withoutExt(file.name), 40));
      const pad = e.pad(abs);
      const facts = { sourceType: 'local', serverSampleId: null, relativePath: file.webkitRelativePath || null, displayName: file.name || null,
        folderName: null, mimeType: file.type || null, fileSize: finite(file.size) ? file.size : bytes.byteLength };
      Object.assign(pad, facts);
      const store = db();
      if (store) {
        await Promise.resolve(store.put('samplerItems', { id: key, name: file.name || key, type: file.type || '', duration: buffer.duration,
          byteLength: bytes.byteLength, data: bytes, ...facts, updatedAt: Date.now() })).catch(() => null);
      }
      await persistActiveBank();
      syncAllUi();
      say('Sampler pad ' + (abs + 1) + ' loaded — ' + file.name);
      return { ok: true, key };
    } catch (err) {
      const text = (err && err.message) || 'Could not load sample';
      say(text);
      return { ok: false, error: text };
    }
  }

  function pickFileForPad(padIndex) {
    const doc = root.document;
    if (!doc) return false;
    const input = doc.createElement('input');
    input.type = 'file';
    input.accept = ACCEPT;
    input.style.display = 'none';
    input.addEventListener('change', () => {
      const file = input.files && input.files[0];
      input.remove();
      if (file) loadFileToPad(padIndex, file);
    });
    doc.body.appendChild(input);
    input.click();
    return true;
  }

  function clearPad(padIndex) {
    const e = engine();
    if (!e) { say('Sampler unavailable'); return false; }
    const abs = e.absoluteIndex(padIndex);
    e.clearPad(abs);
    schedulePersist();
    syncAllUi();
    say('Sampler pad ' + (abs + 1) + ' cleared');
    return true;
  }

  // ---- the server library ------------------------------------------------------------

  const ABSOLUTE_PATH = /(^|["'\s])(\/(home|users|var|srv|mnt|tmp|etc)\/|[a-z]:\\)/i;

  function fetchTree() {
    if (state.treePromise) return state.treePromise;
    state.treeError = null;
    state.treePromise = (async () => {
      let res;
      try {
        res = await root.fetch('/api/samples/library', { credentials: 'same-origin', cache: 'no-store' });
      } catch (_) {
        state.treeError = 'Could not load sample library';
        return null;
      }
      let text = '';
      try { text = await res.text(); } catch (_) { text = ''; }
      let body = null;
      try { body = JSON.parse(text); } catch (_) { body = null; }
      if (res.status === 401) { state.treeError = 'Sign in to browse the sample library'; return null; }
      if (res.status === 403 && body && body.code === 'SAMPLE_LIBRARY_PATH_ESCAPED') { state.treeError = 'Unable to open that sample path.'; return null; }
      if (res.status === 503) {
        state.unavailable = true;
        state.treeError = (body && typeof body.message === 'string' && body.message) || 'Server sample library is temporarily unavailable.';
        return null;
      }
      if (!res.ok || !body || typeof body !== 'object') { state.treeError = 'Could not load sample library'; return null; }
      if (ABSOLUTE_PATH.test(text)) console.warn('[vantz] sample library answer holds absolute paths');
      state.tree = body.library && typeof body.library === 'object' ? body.library : body;
      return state.tree;
    })().finally(() => { state.treePromise = null; renderDrawer(); });
    return state.treePromise;
  }

  async function ensureServerBuffer(sampleId, meta) {
    const id = String(sampleId || '');
    if (!id) throw new Error('No server sample selected');
    if (state.serverBuffers.has(id)) return state.serverBuffers.get(id);
    let res;
    try {
      res = await root.fetch('/api/samples/library/file?id=' + encodeURIComponent(id), { credentials: 'same-origin' });
    } catch (_) {
      throw new Error('Could not download server sample');
    }
    if (res.status === 401) throw new Error('Sign in to use the sample library');
    if (res.status === 403) {
      let body = null;
      try { body = await res.json(); } catch (_) { body = null; }
      throw new Error((body && typeof body.error === 'string' && body.error) || 'Could not download server sample');
    }
    if (res.status === 404) throw new Error('Server sample unavailable (removed or renamed)');
    if (!res.ok) throw new Error('Could not download server sample');
    const buffer = await decode(await res.arrayBuffer());
    state.serverBuffers.set(id, buffer);
    void meta;
    return buffer;
  }

  async function loadServerSampleToPad(padIndex, sample) {
    try {
      const e = needEngine();
      if (!sample || !sample.id) throw new Error('No server sample selected');
      const buffer = await ensureServerBuffer(sample.id, sample);
      const abs = e.absoluteIndex(padIndex);
      const key = 'srv_' + sample.id;
      e.setBuffer(key, buffer);
      e.assignPad(abs, key, cut(sample.title || withoutExt(sample.name), 40));
      const facts = { sourceType: 'server', serverSampleId: String(sample.id), relativePath: sample.path || null, displayName: sample.name || null,
        folderName: sample.folder || null, mimeType: sample.mimeType || null, fileSize: finite(sample.size) ? sample.size : null };
      Object.assign(e.pad(abs), facts);
      const store = db();
      if (store) {
        await Promise.resolve(store.put('samplerItems', { id: key, name: sample.title || sample.name || key, type: sample.mimeType || '',
          duration: buffer.duration, byteLength: 0, data: null, ...facts, updatedAt: Date.now() })).catch(() => null);
      }
      await persistActiveBank();
      syncAllUi();
      return { ok: true, key, pad: abs };
    } catch (err) {
      return { ok: false, error: (err && err.message) || 'Assign failed' };
    }
  }

  // ---- persistence ------------------------------------------------------------------

  function bankRecord() {
    const e = engine();
    const bank = e && e.bank();
    if (!bank) return null;
    return {
      id: bank.id, name: bank.name, page: e.page, volume: e.volume, updatedAt: Date.now(),
      pads: bank.pads.map((p) => {
        const out = { index: p.index, label: p.label, sampleKey: p.sampleKey || null, sampleId: p.sampleKey || null, color: p.color,
          gain: p.gain, oneShot: p.oneShot !== false };
        for (const f of SOURCE_FIELDS) out[f] = p[f] === undefined ? null : p[f];
        return out;
      }),
    };
  }

  async function persistActiveBank() {
    clearTimeout(state.saveTimer);
    state.saveTimer = null;
    const record = bankRecord();
    const store = db();
    if (!record || !store) return false;
    try { await store.put('samplerBanks', record); return true; } catch (_) { return false; }
  }

  function schedulePersist() {
    clearTimeout(state.saveTimer);
    state.saveTimer = setTimeout(() => { persistActiveBank(); }, SAVE_DELAY_MS);
  }

  async function reloadPad(e, pad) {
    const n = pad.index + 1;
    if (pad.sourceType === 'server') {
      try {
        e.setBuffer(pad.sampleKey, await ensureServerBuffer(pad.serverSampleId || String(pad.sampleKey).replace(/^srv_/, '')));
      } catch (_) {
        pad.error = 'missing';
        say('Sampler pad ' + n + ': server sample unavailable');
      }
      return;
    }
    try {
      const store = db();
      const item = store ? await store.get('samplerItems', pad.sampleKey) : null;
      if (!item || !item.data) throw new Error('missing');
      e.setBuffer(pad.sampleKey, await decode(item.data));
    } catch (_) {
      pad.error = 'missing';
    }
  }

  // Once per page: the newest stored bank, then the buffers its pads need.
  function restoreFromDb() {
    if (state.restored) return state.restored;
    state.restored = (async () => {
      const e = engine();
      const store = db();
      if (!e || !store) return false;
      let banks = [];
      try { banks = (await store.getAll('samplerBanks')) || []; } catch (_) { banks = []; }
      const newest = banks.filter((b) => b && typeof b === 'object').sort((a, b) => (Number(b.updatedAt) || 0) - (Number(a.updatedAt) || 0))[0];
      if (!newest || !e.loadBank(newest)) return false;
      if (finite(newest.volume)) e.setVolume(newest.volume);
      const bank = e.bank();
      for (const raw of Array.isArray(newest.pads) ? newest.pads : []) {
        const pad = raw && bank.pads[raw.index];
        if (!pad) continue;
        for (const f of SOURCE_FIELDS) if (raw[f] !== undefined && raw[f] !== null) pad[f] = raw[f];
      }
      if (e.ctx) {
        for (const pad of bank.pads) if (pad.sampleKey && !e._buffers.has(pad.sampleKey)) await reloadPad(e, pad);
      }
      e._emit();
      syncAllUi();
      return true;
    })().catch(() => false).then((done) => { state.restoreDone = true; return done; });
    return state.restored;
  }

  function bindStudio(studio) {
    if (studio) state.studio = studio;
    const e = engine();
    if (e && !state.unsubscribe) {
      state.unsubscribe = e.subscribe(() => {
        syncAllUi();
        // Until the stored bank is back, the bank in memory is no choice of
        // the user's: saving it would replace the stored one.
        if (state.restoreDone) schedulePersist();
      });
    }
    return true;
  }

  function ensureReady(studio) {
    bindStudio(studio);
    return restoreFromDb();
  }

  // ---- panel ---------------------------------------------------------------------

  function padClasses(p) {
    const cls = ['sampler-pad'];
    if (p.error) cls.push('is-error');
    cls.push(p.loaded ? 'is-loaded' : 'is-empty');
    if (p.playing) cls.push('is-playing');
    return cls.join(' ');
  }

  function visiblePads(snap) {
    const pads = (snap.bank && snap.bank.pads) || [];
    const e = engine();
    const lit = (i) => !!(e && typeof e._padPlaying === 'function' && e._padPlaying(i));
    return pads.slice(snap.page * PADS_PER_PAGE, snap.page * PADS_PER_PAGE + PADS_PER_PAGE).map((p, i) => {
      const abs = snap.page * PADS_PER_PAGE + i;
      return { ...p, abs, onPage: i, playing: p.playing || lit(abs) };
    });
  }

  function renderPanelHtml(opts) {
    const e = engine();
    const o = opts || {};
    if (!e) return '<div class="sampler-panel is-unavailable">Sampler unavailable</div>';
    const snap = e.snapshot();
    const pads = visiblePads(snap).map((p) => `<span class="sampler-pad-slot"><button type="button" data-act="sampler-pad" data-pad="${p.onPage}" class="${padClasses(p)}"`
      + ` style="--pad-color:${esc(p.color)}" title="${esc(p.label)}">${esc(cut(p.label, 18))}</button>`
      + (p.sampleKey ? `<button type="button" class="sampler-clear" data-act="sampler-clear-pad" data-pad="${p.onPage}" title="Clear pad ${p.abs + 1}">×</button>` : '')
      + '</span>').join('');
    return `<div class="sampler-panel${o.compact ? ' is-compact' : ''}" data-el="sampler-root">`
      + '<div class="sampler-head">'
      + '<button type="button" data-act="sampler-bank-prev" title="Previous bank">‹</button>'
      + `<span class="sampler-bank" data-el="sampler-bank">${esc(snap.bank ? snap.bank.name : '—')}</span>`
      + '<button type="button" data-act="sampler-bank-next" title="Next bank">›</button>'
      + `<button type="button" data-act="sampler-assign-mode" aria-pressed="${state.assignMode}">Load Your Own</button>`
      + '<button type="button" data-act="sampler-browse-library">Server Library</button>'
      + '<button type="button" data-act="sampler-stop-all">Stop</button>'
      + `<input type="range" data-act="sampler-volume" min="0" max="1" step="0.01" value="${snap.volume}" aria-label="Sampler volume">`
      + '</div>'
      + `<div class="sampler-pads" data-el="sampler-pads">${pads}</div></div>`;
  }

  // Updates the pads in place: classes, labels and the clear buttons.
  function syncPadButtons(rootEl) {
    const e = engine();
    if (!e || !rootEl) return;
    const snap = e.snapshot();
    const pads = visiblePads(snap);
    const host = rootEl.querySelector('[data-el="sampler-pads"]');
    if (!host) return;
    const key = pads.map((p) => p.label + '\u0000' + (p.sampleKey || '')).join('\u0001') + '|' + snap.page;
    if (host.__vantzKey !== key) {
      host.__vantzKey = key;
      const holder = rootEl.ownerDocument.createElement('div');
      holder.innerHTML = renderPanelHtml();
      const fresh = holder.querySelector('[data-el="sampler-pads"]');
      if (fresh) host.innerHTML = fresh.innerHTML;
    }
    for (const btn of host.querySelectorAll('[data-act="sampler-pad"]')) {
      const p = pads[Number(btn.getAttribute('data-pad'))];
      if (p && btn.className !== padClasses(p)) btn.className = padClasses(p);
    }
    const bank = rootEl.querySelector('[data-el="sampler-bank"]');
    if (bank && snap.bank && bank.textContent !== snap.bank.name) bank.textContent = snap.bank.name;
    const vol = rootEl.querySelector('[data-act="sampler-volume"]');
    if (vol && vol !== rootEl.ownerDocument.activeElement && Number(vol.value) !== snap.volume) vol.value = String(snap.volume);
  }

  function syncAllUi() {
    const doc = root.document;
    if (!doc || typeof doc.querySelectorAll !== 'function') return;
    for (const el of doc.querySelectorAll('[data-el="sampler-root"]')) syncPadButtons(el);
    // A screen may draw the mode's button outside the panel (the neon's pad tools).
    for (const b of doc.querySelectorAll('[data-act="sampler-assign-mode"]')) b.setAttribute('aria-pressed', String(state.assignMode));
  }

  function setAssignMode(on) {
    state.assignMode = !!on;
    syncAllUi();
    say(state.assignMode ? 'Load Your Own — click a pad to choose a file from your device' : 'Sampler play mode');
    return state.assignMode;
  }
  function toggleAssignMode() { return setAssignMode(!state.assignMode); }

  // ---- drawer ---------------------------------------------------------------------

  function folderAt(path) {
    let node = state.tree;
    if (!node) return null;
    for (const part of String(path || '').split('/').filter(Boolean)) {
      const next = (node.folders || []).find((f) => f && f.name === part);
      if (!next) return null;
      node = next;
    }
    return node;
  }
  const byName = (a, b) => String(a.name || '').toLowerCase().localeCompare(String(b.name || '').toLowerCase());
  function sizeText(n) {
    if (!finite(n)) return '';
    if (n < 1024) return n + ' B';
    if (n < 1024 * 1024) return (n / 1024).toFixed(1) + ' KB';
    return (n / (1024 * 1024)).toFixed(1) + ' MB';
  }
  function selectedFile() {
    const folder = folderAt(state.folderPath);
    return folder && state.selectedId ? (folder.files || []).find((f) => f && String(f.id) === state.selectedId) || null : null;
  }

  function drawerBodyHtml() {
    if (state.treePromise && !state.tree) return '<p class="sampler-lib-note">Loading…</p>';
    if (state.treeError && !state.tree) {
      return `<p class="sampler-lib-error" role="alert">${esc(state.treeError)}</p><p class="sampler-lib-note">${esc(UNAVAILABLE_NOTE)}</p>`
        + '<button type="button" data-act="sampler-library-retry">Retry</button>';
    }
    const folder = folderAt(state.folderPath);
    if (!folder) return '<p class="sampler-lib-note">This folder is empty.</p>';
    const parts = String(state.folderPath).split('/').filter(Boolean);
    let crumbs = '<button type="button" data-act="sampler-library-folder" data-path="">Library</button>';
    parts.forEach((p, i) => { crumbs += ' › ' + `<button type="button" data-act="sampler-library-folder" data-path="${esc(parts.slice(0, i + 1).join('/'))}">${esc(p)}</button>`; });
    const q = state.filter.trim().toLowerCase();
    const folders = (folder.folders || []).filter(Boolean).slice().sort(byName);
    const files = (folder.files || []).filter((f) => f && (!q || String(f.name || '').toLowerCase().includes(q) || String(f.title || '').toLowerCase().includes(q)))
      .slice().sort(byName);
    let rows = '';
    if (parts.length) rows += `<li><button type="button" data-act="sampler-library-folder" data-path="${esc(parts.slice(0, -1).join('/'))}">..</button></li>`;
    for (const f of folders) {
      rows += `<li><button type="button" data-act="sampler-library-folder" data-path="${esc(parts.concat(f.name).join('/'))}">📁 ${esc(f.name)}</button></li>`;
    }
    for (const f of files) {
      const on = String(f.id) === state.selectedId;
      rows += `<li><button type="button" data-act="sampler-library-select" data-id="${esc(f.id)}" aria-pressed="${on}"${on ? ' class="is-selected"' : ''}>`
        + `${esc(f.title || withoutExt(f.name))} <small>${esc(String(f.extension || '').toUpperCase())} · ${esc(sizeText(f.size))}</small></button></li>`;
    }
    if (!folders.length && !files.length) rows += '<li class="sampler-lib-note">This folder is empty.</li>';
    return `<nav class="sampler-lib-crumbs">${crumbs}</nav><ul class="sampler-lib-list">${rows}</ul>`;
  }

  function drawerHtml() {
    const pads = Array.from({ length: PADS_PER_PAGE }, (_, i) => `<option value="${i}"${i === state.targetPad ? ' selected' : ''}>Pad ${i + 1}</option>`).join('');
    const e = engine();
    return '<div class="sampler-lib-backdrop" data-act="sampler-library-close"></div>'
      + '<section class="sampler-lib" role="dialog" aria-label="Server Library">'
      + '<header><h3>Server Library</h3><button type="button" data-act="sampler-library-close" aria-label="Close">×</button></header>'
      + '<p class="sampler-lib-note">Provided by Vantz Tolve — not uploaded from your device.</p>'
      + `<input type="search" data-act="sampler-library-filter" placeholder="Filter samples" value="${esc(state.filter)}">`
      + `<div data-el="sampler-library-body">${drawerBodyHtml()}</div>`
      + `<footer><select data-act="sampler-library-pad">${pads}</select>`
      + `<button type="button" data-act="sampler-library-preview">${e && e.isPreviewing ? 'Stop Preview' : 'Play Preview'}</button>`
      + '<button type="button" data-act="sampler-library-assign">Assign to Pad</button></footer></section>';
  }

  function drawerEl() { const doc = root.document; return doc && typeof doc.getElementById === 'function' ? doc.getElementById(DRAWER_ID) : null; }

  function renderDrawer() {
    const el = drawerEl();
    if (!el) return;
    const body = el.querySelector('[data-el="sampler-library-body"]');
    if (body) body.innerHTML = drawerBodyHtml();
    const e = engine();
    const prev = el.querySelector('[data-act="sampler-library-preview"]');
    if (prev) prev.textContent = e && e.isPreviewing ? 'Stop Preview' : 'Play Preview';
  }

  function onDrawerEvent(ev) {
    const t = ev.target && ev.target.closest ? ev.target.closest('[data-act]') : null;
    if (!t) return;
    const act = t.getAttribute('data-act');
    if (ev.type === 'click' && (act === 'sampler-library-filter' || act === 'sampler-library-pad')) return;
    if (ev.type !== 'click' && act !== 'sampler-library-filter' && act !== 'sampler-library-pad') return;
    handleUiAction(act, t, state.studio);
  }

  function openLibraryBrowser(opts) {
    const doc = root.document;
    if (opts && Number.isInteger(opts.pad)) state.targetPad = Math.max(0, Math.min(PADS_PER_PAGE - 1, opts.pad));
    state.libraryOpen = true;
    if (doc && doc.body && !drawerEl()) {
      const el = doc.createElement('div');
      el.id = DRAWER_ID;
      el.className = 'sampler-lib-layer';
      el.innerHTML = drawerHtml();
      for (const type of ['click', 'input', 'change']) el.addEventListener(type, onDrawerEvent);
      doc.body.appendChild(el);
    }
    // After a 503 the library waits for Retry.
    if (!state.tree && !state.unavailable) fetchTree();
    renderDrawer();
    return true;
  }

  function closeLibraryBrowser() {
    const e = engine();
    if (e) e.stopPreview();
    state.libraryOpen = false;
    const el = drawerEl();
    if (el) el.remove();
    return true;
  }

  async function previewSelected() {
    const e = engine();
    if (!e) { say('Preview failed'); return; }
    if (e.isPreviewing) { e.stopPreview(); renderDrawer(); say('Preview stopped'); return; }
    const file = selectedFile();
    if (!file) { say('No server sample selected'); return; }
    try {
      const buffer = await ensureServerBuffer(file.id, file);
      const r = e.previewBuffer(buffer, PREVIEW_GAIN);
      if (!r.ok) throw new Error(r.error);
      renderDrawer();
      say('Previewing ' + (file.title || withoutExt(file.name)));
    } catch (err) {
      say((err && err.message) || 'Preview failed');
    }
  }

  async function assignSelected() {
    const r = await loadServerSampleToPad(state.targetPad, selectedFile());
    const e = engine();
    say(r.ok ? 'Assigned to pad ' + (r.pad + 1) : (r.error || 'Assign failed'));
    if (e) e._emit();
  }

  // ---- actions --------------------------------------------------------------------

  function padOf(btn) { return Math.max(0, Math.trunc(Number(btn && btn.getAttribute ? btn.getAttribute('data-pad') : 0) || 0)); }

  function handleUiAction(act, btn, studio) {
    if (studio) state.studio = studio;
    const e = engine();
    try {
      switch (act) {
        case 'sampler-pad': {
          const pad = padOf(btn);
          if (state.assignMode) { pickFileForPad(pad); return true; }
          if (!e) { say('Sampler unavailable'); return true; }
          const r = e.trigger(pad, { velocity: 1 });
          if (!r.ok) say('Sampler: ' + (r.error || 'start failed'));
          else if (r.deferred) say(r.detail);
          else say('Sampler pad ' + (e.absoluteIndex(pad) + 1) + ' — ' + r.detail);
          return true;
        }
        case 'sampler-bank-prev': if (e) e.bankPrev(); say(e ? 'Sampler ' + e.bank().name : 'Sampler unavailable'); return true;
        case 'sampler-bank-next': if (e) e.bankNext(); say(e ? 'Sampler ' + e.bank().name : 'Sampler unavailable'); return true;
        case 'sampler-browse-library': openLibraryBrowser(); say('Server Library'); return true;
        case 'sampler-assign-mode': toggleAssignMode(); return true;
        case 'sampler-stop-all': if (e) { e.stopPreview(); e.stopAll(); } say('Sampler stopped'); return true;
        case 'sampler-volume': {
          const v = Number(btn && btn.value);
          if (e && Number.isFinite(v)) e.setVolume(v);
          say('Sampler volume ' + Math.round((e ? e.volume : 0) * 100) + ' %');
          return true;
        }
        case 'sampler-clear-pad': clearPad(padOf(btn)); return true;
        case 'sampler-library-close': closeLibraryBrowser(); say('Server Library closed'); return true;
        case 'sampler-library-retry': state.unavailable = false; state.treeError = null; fetchTree(); renderDrawer(); say('Loading the sample library…'); return true;
        case 'sampler-library-folder': state.folderPath = String(btn.getAttribute('data-path') || ''); state.selectedId = null; renderDrawer(); say('Server Library'); return true;
        case 'sampler-library-filter': state.filter = String(btn.value || ''); renderDrawer(); return true;
        case 'sampler-library-pad': state.targetPad = Math.max(0, Math.min(PADS_PER_PAGE - 1, Number(btn.value) || 0)); return true;
        case 'sampler-library-select': state.selectedId = String(btn.getAttribute('data-id')); renderDrawer(); return true;
        case 'sampler-library-preview': previewSelected(); return true;
        case 'sampler-library-assign': assignSelected(); return true;
        default: return false;
      }
    } catch (err) {
      say((err && err.message) || 'Sampler error');
      return true;
    }
  }

  root.VantzSamplerService = {
    id: SERVICE_ID,
    normalizePadIndex, loadFileToPad, loadServerSampleToPad, pickFileForPad, clearPad, ensureServerBuffer,
    persistActiveBank, restoreFromDb, ensureReady, bindStudio, renderPanelHtml, syncPadButtons, syncAllUi,
    setAssignMode, toggleAssignMode, handleUiAction, openLibraryBrowser, closeLibraryBrowser,
    get assignMode() { return state.assignMode; },
    get libraryOpen() { return state.libraryOpen; },
    get serverBufferCacheSize() { return state.serverBuffers.size; },
    _internal: { state, localSampleKey, fetchTree, drawerBodyHtml, sizeText },
  };
})(typeof window !== 'undefined' ? window : globalThis);
