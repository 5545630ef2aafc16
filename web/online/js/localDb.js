// The studio's song store: one IndexedDB database holding what the page
// remembers about songs, folders, playlists, crates, analysis and the saved
// workspace. Audio bytes are never written; a song is kept as metadata, a
// fingerprint and the browser handles that let it be read again.
// Every operation opens the database, runs one transaction and closes it, so
// no connection outlives a call and another tab's upgrade is never blocked.
(function (root) {
  'use strict';

  const DB_NAME = 'VantzTolveOnlineDB';
  const DB_VERSION = 1;
  // [name, keyPath, autoIncrement, indexes]; created in this order on upgrade.
  const STORES = [
    ['settings', 'key'],
    ['fileHandles', 'id'],
    ['directoryHandles', 'id'],
    ['tracks', 'id', false, ['availability', 'name']],
    ['trackFingerprints', 'trackId'],
    ['playlists', 'id'],
    ['playlistItems', 'id', false, ['playlistId']],
    ['crates', 'id'],
    ['smartCrates', 'id'],
    ['history', 'id', true, ['updatedAt']],
    ['deckSessions', 'deckId'],
    ['cuePoints', 'id'],
    ['savedLoops', 'id'],
    ['beatGrids', 'id'],
    ['waveformCache', 'id'],
    ['bpmAnalysis', 'id'],
    ['controllerMappings', 'id'],
    ['keyboardMappings', 'id'],
    ['effectPresets', 'id'],
    ['samplerBanks', 'id'],
    ['samplerItems', 'id'],
    ['uiLayouts', 'id'],
    ['recordingMetadata', 'id'],
    ['recentFiles', 'id', true, ['updatedAt']],
    ['recentFolders', 'id', true, ['updatedAt']],
    ['sessionRecovery', 'key'],
    ['schemaMetadata', 'key'],
  ];
  const STORE_NAMES = STORES.map((s) => s[0]);
  const PER_TRACK_STORES = ['bpmAnalysis', 'cuePoints', 'savedLoops', 'beatGrids', 'waveformCache'];
  const SONG_EXT = /\.(mp3|wav|flac|ogg|m4a|aac|aiff|aif|wma|opus)$/i;
  const PICKER_EXTS = ['.mp3', '.wav', '.flac', '.ogg', '.m4a', '.aac', '.aiff', '.aif'];
  const ROOT_FOLDER = 'music-root';
  const HEAD_BYTES = 65536;
  const MAX_FAVOURITES = 5000;
  const MAX_IMPORT_ROWS = 5000;
  const TRACK_FIELDS = ['id', 'name', 'fileName', 'relativePath', 'size', 'lastModified', 'type', 'source', 'availability',
    'handleKind', 'directoryHandleId', 'inAllMusic', 'userDisconnected', 'cloudProvider', 'cloudFileId', 'cloudResourceKey', 'updatedAt'];
  const ANALYSIS_FIELDS = ['bpm', 'firstBeatSeconds', 'confidence', 'rawDetectedBpm', 'normalizedBpm', 'beatGridOffset',
    'manualBpmOverride', 'analysisVersion', 'downbeatSeconds', 'downbeatSource', 'userDownbeatSeconds', 'beatsPerBar',
    'barGridBeats', 'downbeatConfidence', 'meterConfidence', 'rhythm', 'keyText'];
  const DEFAULT_CRATES = ['My Favorites', 'Wedding Music', 'Old School R&B', 'Hip-Hop'];

  const now = () => Date.now();
  const isSongName = (name) => SONG_EXT.test(String(name || ''));
  const blank = (v) => v === undefined || v === null || v === '';
  function named(name, message, code) {
    const e = new Error(message);
    e.name = name;
    if (code) e.code = code;
    return e;
  }
  function randomText(n, radix) {
    let s = '';
    for (let i = 0; i < n; i++) s += Math.floor(Math.random() * radix).toString(radix);
    return s;
  }
  // Creation times strictly increase within the page, so "oldest first" is
  // the order of creation even for rows made in the same millisecond.
  let lastStamp = 0;
  function stamp() { const t = now(); lastStamp = t > lastStamp ? t : lastStamp + 1; return lastStamp; }
  const makeId = (prefix) => prefix + '_' + now().toString(36) + '_' + randomText(6, 16);
  const cleanName = (name, fallback) => String(name == null ? '' : name).trim().slice(0, 120) || fallback;
  const folderOf = (row) => (row && row.directoryHandleId) || ROOT_FOLDER;

  // ---- database access -----------------------------------------------------------

  function idb() {
    try { return root.indexedDB || null; } catch (_) { return null; }
  }

  function upgrade(db, tx) {
    for (const [name, keyPath, autoIncrement, indexes] of STORES) {
      if (db.objectStoreNames.contains(name)) continue;
      const store = db.createObjectStore(name, { keyPath, autoIncrement: !!autoIncrement });
      for (const index of indexes || []) store.createIndex(index, index, { unique: false });
    }
    tx.objectStore('schemaMetadata').put({ key: 'schema', version: DB_VERSION, stores: STORE_NAMES.slice(), updatedAt: now(),
      privacy: 'local-only-no-upload' });
  }

  // The first opening while the runtime performance recorder measures is
  // the one it times (every operation opens the database).
  let openTimed = false;
  function openMark() {
    const perf = root.VantzRuntimePerf;
    if (openTimed || !perf || !perf.enabled || typeof perf.mark !== 'function') return () => {};
    openTimed = true;
    const mark = (name) => { try { perf.mark(name, { db: DB_NAME }); } catch (_) { /* diagnostics only */ } };
    mark('boot.indexeddb_open_started');
    return () => mark('boot.indexeddb_open_complete');
  }

  function openDb() {
    return new Promise((resolve, reject) => {
      const factory = idb();
      if (!factory) { reject(new Error('IndexedDB open failed')); return; }
      const opened = openMark();
      let request;
      try { request = factory.open(DB_NAME, DB_VERSION); } catch (e) { reject(e || new Error('IndexedDB open failed')); return; }
      request.onupgradeneeded = () => {
        try { upgrade(request.result, request.transaction); } catch (e) { try { request.transaction.abort(); } catch (_) { /* already over */ } }
      };
      request.onsuccess = () => { opened(); resolve(request.result); };
      request.onerror = () => reject(request.error || new Error('IndexedDB open failed'));
      request.onblocked = () => { /* another tab holds an older version; open completes when it closes */ };
    });
  }

  const ask = (request) => new Promise((resolve, reject) => {
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error || new Error('IndexedDB aborted'));
  });

  // Runs body(tx) in one transaction and resolves with its result once the
  // transaction committed; a throw inside body aborts everything it wrote.
  async function run(names, mode, body) {
    const db = await openDb();
    try {
      return await new Promise((resolve, reject) => {
        let tx;
        try { tx = db.transaction(names, mode); } catch (e) { reject(e); return; }
        let result;
        let failure = null;
        tx.oncomplete = () => resolve(result);
        tx.onabort = () => reject(failure || tx.error || new Error('IndexedDB aborted'));
        let pending;
        try { pending = body(tx); } catch (e) { pending = Promise.reject(e); }
        Promise.resolve(pending).then((v) => { result = v; }, (e) => {
          failure = e || new Error('IndexedDB aborted');
          try { tx.abort(); } catch (_) { reject(failure); }
        });
      });
    } finally {
      db.close();
    }
  }

  const put = (store, value) => run([store], 'readwrite', (tx) => ask(tx.objectStore(store).put(value)));
  const get = (store, key) => run([store], 'readonly', (tx) => ask(tx.objectStore(store).get(key))).then((v) => (v === undefined ? null : v));
  const getAll = (store) => run([store], 'readonly', (tx) => ask(tx.objectStore(store).getAll()));
  const del = (store, key) => run([store], 'readwrite', (tx) => ask(tx.objectStore(store).delete(key))).then(() => true);
  const clearStore = (store) => run([store], 'readwrite', (tx) => ask(tx.objectStore(store).clear())).then(() => true);

  async function getSetting(key) { return get('settings', key); }
  function putSetting(key, fields) { return put('settings', { ...fields, key }); }

  // ---- fingerprints and ids ------------------------------------------------------

  function toHex(buffer) {
    return Array.from(new Uint8Array(buffer), (b) => b.toString(16).padStart(2, '0')).join('');
  }

  async function fingerprintFile(file) {
    const size = Number(file && file.size) || 0;
    const fp = { name: String((file && file.name) || ''), size, lastModified: Number(file && file.lastModified) || 0,
      type: String((file && file.type) || ''), headSha256: '' };
    try {
      const subtle = root.crypto && root.crypto.subtle;
      if (subtle && file && typeof file.slice === 'function') {
        const head = await file.slice(0, Math.min(HEAD_BYTES, size)).arrayBuffer();
        fp.headSha256 = toHex(await subtle.digest('SHA-256', head));
      }
    } catch (_) { fp.headSha256 = ''; }
    return fp;
  }

  function fnv1a(text) {
    let h = 2166136261;
    for (let i = 0; i < text.length; i++) {
      h ^= text.charCodeAt(i);
      h = Math.imul(h, 16777619) >>> 0;
    }
    return h >>> 0;
  }

  function trackIdFromFingerprint(fp) {
    const f = fp || {};
    const size = Number(f.size) || 0;
    const text = [f.name || '', size, Number(f.lastModified) || 0, f.headSha256 || ''].join('|');
    return 't_' + fnv1a(text).toString(16) + '_' + size.toString(16);
  }

  // ---- track rows ----------------------------------------------------------------

  function cloudIdentity(track) {
    const file = track && track.file;
    const pick = (key, fileKey) => (!blank(track[key]) ? track[key] : file && !blank(file[fileKey]) ? file[fileKey] : undefined);
    const out = {
      cloudProvider: pick('cloudProvider', 'vantzCloudProvider'),
      cloudFileId: pick('cloudFileId', 'vantzCloudFileId'),
      cloudResourceKey: pick('cloudResourceKey', 'vantzCloudResourceKey'),
    };
    const src = String(track.source || '');
    if (blank(out.cloudProvider) && src.startsWith('cloud-')) out.cloudProvider = src.slice(6);
    return out;
  }

  function stripExtension(name) { return String(name || '').replace(/\.[^./\\]+$/, ''); }

  // Merges an incoming track over the stored row: an empty or missing field
  // never erases what is stored.
  function mergeTrackRow(incoming, stored) {
    const base = stored || {};
    const inc = { ...incoming, ...cloudIdentity(incoming || {}) };
    const row = {};
    for (const field of TRACK_FIELDS) {
      if (field === 'userDisconnected' || field === 'inAllMusic' || field === 'updatedAt') continue;
      const v = !blank(inc[field]) ? inc[field] : base[field];
      if (!blank(v)) row[field] = v;
    }
    const fileName = inc.file && inc.file.name;
    if (blank(row.fileName) && fileName) row.fileName = fileName;
    if (blank(row.name)) row.name = stripExtension(row.fileName) || 'Track';
    if (blank(row.fileName)) row.fileName = row.name + '.audio';
    if (blank(row.relativePath)) row.relativePath = null;
    row.size = Number(row.size) || Number(inc.file && inc.file.size) || 0;
    row.lastModified = Number(row.lastModified) || Number(inc.file && inc.file.lastModified) || 0;
    if (blank(row.type)) row.type = (inc.file && inc.file.type) || 'audio/*';
    if (blank(row.source)) row.source = 'session-import';
    if (blank(incoming.availability)) row.availability = inc.file ? 'ready' : (base.availability || 'needs-reconnect');
    if (blank(row.handleKind)) row.handleKind = null;
    if (inc.inAllMusic === true || base.inAllMusic === true) row.inAllMusic = true;
    const disconnected = inc.userDisconnected === true || (inc.userDisconnected !== false && base.userDisconnected === true);
    if (disconnected) row.userDisconnected = true;
    row.updatedAt = now();
    return row;
  }

  function fingerprintRow(trackId, fp) {
    return { trackId, name: fp.name, size: fp.size, lastModified: fp.lastModified, type: fp.type, headSha256: fp.headSha256 || '', updatedAt: now() };
  }

  // Songs deleted from the library: a session save, whose song list the
  // studio may have read before the delete, never writes them back; a song
  // added again (any other write of its row) is saved again.
  const removedIds = new Set();
  const trackList = (tracks) => (Array.isArray(tracks) ? tracks : [tracks]).filter((t) => t && t.id);

  // Writes track rows (merged over what is stored) and, for tracks carrying a
  // fingerprint, their fingerprint rows. Resolves with the stored rows.
  function persistTrackMetadata(tracks) {
    const list = trackList(tracks);
    for (const t of list) removedIds.delete(t.id);
    return writeTrackRows(list);
  }
  // The same write without taking the songs back into the library.
  function writeTrackRows(tracks) {
    const list = trackList(tracks);
    if (!list.length) return Promise.resolve([]);
    return run(['tracks', 'trackFingerprints'], 'readwrite', async (tx) => {
      const store = tx.objectStore('tracks');
      const fps = tx.objectStore('trackFingerprints');
      const rows = [];
      for (const t of list) {
        const row = mergeTrackRow(t, await ask(store.get(t.id)));
        store.put(row);
        if (t.fingerprint) fps.put(fingerprintRow(t.id, t.fingerprint));
        rows.push(row);
      }
      return rows;
    });
  }

  const loadAllTrackMetadata = () => getAll('tracks');

  function markTracksNeedsReconnect(ids) {
    const list = (ids || []).filter(Boolean);
    return run(['tracks'], 'readwrite', async (tx) => {
      const store = tx.objectStore('tracks');
      let n = 0;
      for (const id of list) {
        const row = await ask(store.get(id));
        if (!row) continue;
        store.put({ ...row, availability: 'needs-reconnect', updatedAt: now() });
        n++;
      }
      return n;
    });
  }

  // In-memory song from a stored row plus the File and handle in hand.
  function liveTrack(row, file, handle, fingerprint) {
    const t = { ...row };
    if (file) t.file = file;
    if (handle) t.handle = handle;
    if (fingerprint) t.fingerprint = fingerprint;
    return t;
  }

  // ---- file handles and permissions ----------------------------------------------

  const saveFileHandle = (trackId, handle) => put('fileHandles', { id: trackId, kind: 'file', handle,
    name: (handle && handle.name) || '', updatedAt: now() });
  const loadFileHandle = (trackId) => get('fileHandles', trackId).then((row) => (row && row.handle) || null);
  const clearFileHandle = (trackId) => del('fileHandles', trackId);

  async function queryHandlePermission(handle, mode) {
    if (!handle || typeof handle.queryPermission !== 'function') return 'prompt';
    try { return (await handle.queryPermission({ mode: mode || 'read' })) || 'prompt'; } catch (_) { return 'prompt'; }
  }
  async function requestHandlePermission(handle, mode) {
    if (!handle || typeof handle.requestPermission !== 'function') return 'denied';
    try { return (await handle.requestPermission({ mode: mode || 'read' })) || 'denied'; } catch (_) { return 'denied'; }
  }
  // Asking needs a user gesture; a granted handle is never asked again.
  async function ensureReadable(handle) {
    const state = await queryHandlePermission(handle);
    if (state === 'granted') return true;
    if (state !== 'prompt') return false;
    return (await requestHandlePermission(handle)) === 'granted';
  }

  function isUsableDirectoryHandle(h) {
    if (!h || typeof h !== 'object') return false;
    const isDir = h.kind === 'directory' || typeof h.getDirectoryHandle === 'function' || typeof h.entries === 'function';
    return isDir && (typeof h.queryPermission === 'function' || typeof h.getFileHandle === 'function');
  }

  // Walks "a/b/c.mp3" from a folder handle.
  async function getFileByRelativePath(dirHandle, relativePath) {
    const parts = String(relativePath || '').split(/[/\\]/).filter(Boolean);
    if (!dirHandle || !parts.length) return null;
    let dir = dirHandle;
    for (const part of parts.slice(0, -1)) dir = await dir.getDirectoryHandle(part);
    const fileHandle = await dir.getFileHandle(parts[parts.length - 1]);
    return fileHandle.getFile();
  }

  // ---- folders -------------------------------------------------------------------

  const listFolderRows = () => getAll('directoryHandles');
  const getFolderRow = (id) => get('directoryHandles', id || ROOT_FOLDER);

  // A null handle never replaces a stored one.
  function saveMusicDirectoryHandle(handle, options) {
    const opts = options || {};
    const id = opts.id || ROOT_FOLDER;
    return run(['directoryHandles'], 'readwrite', async (tx) => {
      const store = tx.objectStore('directoryHandles');
      const stored = await ask(store.get(id));
      const kept = handle || (stored && stored.handle) || null;
      const row = { id, kind: 'directory', label: opts.label || (stored && stored.label) || (handle && handle.name) || 'Music folder',
        handle: kept, accessMode: kept ? 'fsa' : 'input', updatedAt: now() };
      store.put(row);
      return row;
    });
  }

  async function loadMusicDirectoryHandle() {
    const rows = await listFolderRows();
    const row = rows.find((r) => r.id === ROOT_FOLDER) || rows[0];
    return (row && row.handle) || null;
  }

  async function loadRememberedDirectoryHandles() {
    const rows = await listFolderRows();
    return rows.filter((r) => r.handle).map((r) => ({ id: r.id, label: r.label, handle: r.handle }));
  }

  function compareEntries(a, b) {
    if (a.kind !== b.kind) return a.kind === 'folder' ? -1 : 1;
    return String(a.name).localeCompare(String(b.name), undefined, { numeric: true, sensitivity: 'base' });
  }

  // Flattens a tree {name, kind, children} into summary rows, folders first.
  function summaryFromTree(tree) {
    const rows = [];
    let truncated = false;
    const totals = { songs: 0, others: 0, folders: 0 };
    const count = (node) => {
      if (node.kind === 'file') return node.audio ? 1 : 0;
      node.songs = node.children.reduce((n, c) => n + count(c), 0);
      return node.songs;
    };
    count(tree);
    const visit = (node, prefix, depth) => {
      for (const child of node.children.slice().sort(compareEntries)) {
        const path = prefix ? prefix + '/' + child.name : child.name;
        if (child.kind === 'folder') totals.folders++;
        else if (child.audio) totals.songs++;
        else totals.others++;
        if (rows.length < 3000) {
          rows.push(child.kind === 'folder' ? { path, name: child.name, kind: 'folder', depth, songs: child.songs }
            : { path, name: child.name, kind: 'file', depth, audio: child.audio });
        } else truncated = true;
        if (child.kind === 'folder') visit(child, path, depth + 1);
      }
    };
    visit(tree, '', 0);
    return { name: tree.name, rows, songs: totals.songs, others: totals.others, folders: totals.folders, truncated };
  }

  // Lists names only; nothing is read.
  async function summarizeDirectoryHandle(handle) {
    const walk = async (dir, name) => {
      const node = { name, kind: 'folder', children: [] };
      for await (const [childName, child] of dir.entries()) {
        if (child.kind === 'directory') node.children.push(await walk(child, childName));
        else node.children.push({ name: childName, kind: 'file', audio: isSongName(childName) });
      }
      return node;
    };
    return summaryFromTree(await walk(handle, (handle && handle.name) || 'Music folder'));
  }

  function summarizeFileList(files) {
    const list = Array.from(files || []);
    const first = list[0] && String(list[0].webkitRelativePath || '').split('/')[0];
    const tree = { name: first || 'Music folder', kind: 'folder', children: [] };
    for (const file of list) {
      const parts = String(file.webkitRelativePath || file.name || '').replace(/\\/g, '/').split('/').filter(Boolean);
      if (parts.length > 1) parts.shift();
      let node = tree;
      for (const part of parts.slice(0, -1)) {
        let next = node.children.find((c) => c.kind === 'folder' && c.name === part);
        if (!next) { next = { name: part, kind: 'folder', children: [] }; node.children.push(next); }
        node = next;
      }
      const leaf = parts[parts.length - 1] || file.name;
      node.children.push({ name: leaf, kind: 'file', audio: isSongName(leaf) });
    }
    return summaryFromTree(tree);
  }

  // Writes the songs found in one visit of a folder: collected songs are
  // written (keeping a promotion to All Music), songs of this folder that were
  // not found become "missing", disconnected songs stay disconnected.
  async function writeFolderVisit(folderId, found) {
    return run(['tracks', 'trackFingerprints', 'fileHandles'], 'readwrite', async (tx) => {
      const store = tx.objectStore('tracks');
      const stored = await ask(store.getAll());
      const byId = new Map(stored.map((r) => [r.id, r]));
      const seen = new Set(found.map((f) => f.row.id));
      for (const row of stored) {
        if (row.source === 'directory' && folderOf(row) === folderId && !seen.has(row.id) && row.availability !== 'missing') {
          store.put({ ...row, availability: 'missing', updatedAt: now() });
        }
      }
      const fps = tx.objectStore('trackFingerprints');
      const handles = tx.objectStore('fileHandles');
      const out = [];
      for (const f of found) {
        const before = byId.get(f.row.id);
        fps.put(fingerprintRow(f.row.id, f.fingerprint));
        let row = mergeTrackRow(f.row, before);
        // A fresh visit settles availability; the merge would keep a stale one.
        row.availability = 'ready';
        let file = f.file;
        let handle = f.handle;
        if (before && before.userDisconnected) {
          row = { ...row, availability: 'needs-reconnect', userDisconnected: true };
          file = null;
          handle = null;
          handles.delete(row.id);
        } else if (handle) {
          handles.put({ id: row.id, kind: 'file', handle, name: handle.name || '', updatedAt: now() });
        }
        store.put(row);
        out.push(liveTrack(row, file, handle, f.fingerprint));
      }
      return out;
    });
  }

  async function songEntry(file, extra) {
    const fingerprint = await fingerprintFile(file);
    const id = trackIdFromFingerprint(fingerprint);
    const row = { id, name: stripExtension(file.name), fileName: file.name, size: fingerprint.size,
      lastModified: fingerprint.lastModified, type: file.type || 'audio/*', ...extra };
    return { row, file, fingerprint };
  }

  async function indexDirectoryHandle(handle, options) {
    const opts = options || {};
    const folderId = opts.folderId || ROOT_FOLDER;
    const maxFiles = Number(opts.maxFiles) > 0 ? Number(opts.maxFiles) : 5000;
    const found = [];
    const walk = async (dir, prefix) => {
      for await (const [name, child] of dir.entries()) {
        if (found.length >= maxFiles) return;
        const path = prefix ? prefix + '/' + name : name;
        if (child.kind === 'directory') { await walk(child, path); continue; }
        if (!isSongName(name)) continue;
        try {
          const file = await child.getFile();
          const entry = await songEntry(file, { source: 'directory', availability: 'ready', handleKind: 'directory-child',
            directoryHandleId: folderId, relativePath: path });
          entry.handle = child;
          found.push(entry);
        } catch (_) { /* unreadable file: skip it */ }
      }
    };
    await walk(handle, '');
    return writeFolderVisit(folderId, found);
  }

  // The same on a folder picked through a file input: no handles, paths from
  // the files' relative paths without the picked folder's own name.
  async function indexFileList(files, options) {
    const opts = options || {};
    const folderId = opts.folderId || ROOT_FOLDER;
    const maxFiles = Number(opts.maxFiles) > 0 ? Number(opts.maxFiles) : 5000;
    const found = [];
    for (const file of Array.from(files || [])) {
      if (found.length >= maxFiles) break;
      if (!isSongName(file.name)) continue;
      const parts = String(file.webkitRelativePath || file.name).replace(/\\/g, '/').split('/').filter(Boolean);
      if (parts.length > 1) parts.shift();
      try {
        found.push(await songEntry(file, { source: 'directory', availability: 'ready', handleKind: 'directory-file',
          directoryHandleId: folderId, relativePath: parts.join('/') }));
      } catch (_) { /* unreadable file: skip it */ }
    }
    return writeFolderVisit(folderId, found);
  }

  const supportsDirectoryPicker = () => typeof root.showDirectoryPicker === 'function';
  const supportsOpenFilePicker = () => typeof root.showOpenFilePicker === 'function';
  const libraryMode = () => (supportsDirectoryPicker() ? 'persistent' : 'session-import');

  const isMobileAgent = () => /Android|iPhone|iPad|iPod/i.test(String((root.navigator && root.navigator.userAgent) || ''));

  // A hidden directory-mode file input. Settles on cancel, on change, or after
  // a long quiet once focus returned without a change.
  function pickFolderThroughInput() {
    const doc = root.document;
    return new Promise((resolve, reject) => {
      const input = doc.createElement('input');
      input.type = 'file';
      input.multiple = true;
      input.webkitdirectory = true;
      input.setAttribute('webkitdirectory', '');
      input.hidden = true;
      doc.body.appendChild(input);
      let done = false;
      const timers = [];
      const finish = (fn, value) => {
        if (done) return;
        done = true;
        timers.forEach((t) => clearTimeout(t));
        root.removeEventListener('focus', onFocus);
        input.remove();
        fn(value);
      };
      const cancelled = () => finish(reject, named('AbortError', 'Folder selection cancelled'));
      const onFocus = () => {
        timers.push(setTimeout(() => {
          const focused = !doc.hasFocus || doc.hasFocus();
          if (!done && focused && !(input.files && input.files.length)) cancelled();
        }, 10000));
      };
      input.addEventListener('cancel', cancelled);
      input.addEventListener('change', () => {
        const files = Array.from(input.files || []);
        if (!files.length) { cancelled(); return; }
        const folderName = String(files[0].webkitRelativePath || '').split('/')[0] || 'Music folder';
        finish(resolve, { files, folderName });
      });
      root.addEventListener('focus', onFocus);
      if (isMobileAgent()) {
        timers.push(setTimeout(() => {
          if (!doc.hasFocus || doc.hasFocus()) {
            finish(reject, named('NotSupportedError', 'Folder picking isn\'t supported on this device — use Choose Music Files instead.'));
          }
        }, 1500));
      }
      input.click();
    });
  }

  function folderDisplayName(label, folderName) {
    const untitled = (s) => /^untitled folder$/i.test(String(s || '').trim());
    let name = String(label || '').trim() || String(folderName || '').trim() || 'Music folder';
    if (untitled(name)) name = folderName && !untitled(folderName) ? folderName : 'Music folder';
    return name;
  }

  async function askPreview(preview, summary) {
    if (typeof preview !== 'function') return 'add';
    const answer = await preview(summary);
    if (answer === 'cancel') throw named('AbortError', 'Folder selection was cancelled.');
    return answer === 'again' ? 'again' : 'add';
  }

  async function pickFolderHandle(preview, startIn) {
    for (;;) {
      let handle = null;
      try {
        const opts = { id: 'vantz-music-folder', mode: 'read' };
        if (startIn) opts.startIn = startIn;
        handle = await root.showDirectoryPicker(opts);
      } catch (e) {
        if (e && e.name === 'AbortError') throw e;
        handle = null;
      }
      // With a directory picker an empty pick never falls back to the input.
      if (!handle) throw named('AbortError', 'Folder selection was cancelled.');
      if (!(await ensureReadable(handle))) throw named('NotAllowedError', 'Folder access was not allowed. Click Allow, then try again.');
      if (preview && (await askPreview(preview, await summarizeDirectoryHandle(handle))) === 'again') continue;
      return handle;
    }
  }

  async function pickFolderFiles(preview) {
    for (;;) {
      const picked = await pickFolderThroughInput();
      if (preview && (await askPreview(preview, summarizeFileList(picked.files))) === 'again') continue;
      return picked;
    }
  }

  async function rememberFolder(id, label, handle) {
    const row = await saveMusicDirectoryHandle(handle, { id, label });
    await put('recentFolders', { id: 'recent-' + now(), name: label, handleId: id, updatedAt: now() });
    await putSetting('library', { mode: libraryMode(), directoryHandleId: id, updatedAt: now() });
    return row;
  }

  // Must run from a user gesture: the picker and the permission need it.
  async function addMusicFolder(label, options) {
    const opts = options || {};
    let handle = null;
    let files = null;
    let folderName;
    if (supportsDirectoryPicker()) {
      handle = await pickFolderHandle(opts.preview);
      folderName = handle.name;
    } else {
      const picked = await pickFolderFiles(opts.preview);
      files = picked.files;
      folderName = picked.folderName;
    }
    const name = folderDisplayName(label, folderName);
    const rows = await listFolderRows();
    const same = rows.find((r) => String(r.label || '').toLowerCase() === name.toLowerCase());
    const id = same ? same.id : (rows.length ? 'folder-' + now().toString(36) + '-' + randomText(6, 36) : ROOT_FOLDER);
    const row = await rememberFolder(id, name, handle);
    const tracks = handle ? await indexDirectoryHandle(handle, { folderId: id }) : await indexFileList(files, { folderId: id });
    await refreshLibraryMemory().catch(() => null);
    return { id, handle: row.handle, name, tracks, existed: !!same, accessMode: row.accessMode };
  }
  const pickMusicFolder = () => addMusicFolder();

  async function removeMusicFolder(id) {
    const folderId = id || ROOT_FOLDER;
    const removed = await run(['directoryHandles', 'tracks', 'fileHandles', 'trackFingerprints'], 'readwrite', async (tx) => {
      tx.objectStore('directoryHandles').delete(folderId);
      const tracks = tx.objectStore('tracks');
      const rows = await ask(tracks.getAll());
      let n = 0;
      for (const row of rows) {
        if (row.source !== 'directory' || folderOf(row) !== folderId) continue;
        tracks.delete(row.id);
        tx.objectStore('fileHandles').delete(row.id);
        tx.objectStore('trackFingerprints').delete(row.id);
        n++;
      }
      return n;
    });
    await refreshLibraryMemory().catch(() => null);
    return { removed };
  }

  async function scanFolderHandleAndRestore(handle, folderId) {
    if (!isUsableDirectoryHandle(handle)) throw named('Error', 'Invalid directory handle', 'invalid-handle');
    if ((await queryHandlePermission(handle)) !== 'granted') throw named('Error', 'Folder permission is not granted', 'permission-not-granted');
    return indexDirectoryHandle(handle, { folderId: folderId || ROOT_FOLDER });
  }

  async function reconnectOneFolder(row) {
    if (supportsDirectoryPicker()) {
      const stored = isUsableDirectoryHandle(row.handle) ? row.handle : null;
      if (stored && (await ensureReadable(stored))) return indexDirectoryHandle(stored, { folderId: row.id });
      const handle = await pickFolderHandle(null, stored || undefined);
      await saveMusicDirectoryHandle(handle, { id: row.id, label: row.label });
      return indexDirectoryHandle(handle, { folderId: row.id });
    }
    const picked = await pickFolderFiles(null);
    await saveMusicDirectoryHandle(null, { id: row.id, label: row.label });
    return indexFileList(picked.files, { folderId: row.id });
  }

  async function reconnectMusicFolder(id, options) {
    const opts = options || {};
    const rows = await listFolderRows();
    if (!rows.length) return addMusicFolder();
    if (id) {
      const row = rows.find((r) => r.id === id);
      if (!row) throw named('Error', 'Folder not found — add it again.', 'not-found');
      const tracks = await reconnectOneFolder(row);
      await refreshLibraryMemory().catch(() => null);
      return { id: row.id, name: row.label, tracks };
    }
    const tracks = await loadAllTrackMetadata().catch(() => []);
    const scored = [];
    for (const row of rows) {
      const granted = (await queryHandlePermission(row.handle)) === 'granted';
      const songs = tracks.filter((t) => folderOf(t) === row.id && t.availability !== 'missing').length;
      scored.push({ row, granted, songs });
    }
    scored.sort((a, b) => (a.granted === b.granted ? b.songs - a.songs : a.granted ? 1 : -1));
    let joined = [];
    if (opts.all) {
      for (const s of scored) joined = joined.concat(await reconnectOneFolder(s.row));
    } else {
      joined = await reconnectOneFolder(scored[0].row);
      for (const s of scored.slice(1)) {
        if (!s.granted || !s.row.handle) continue;
        try { joined = joined.concat(await indexDirectoryHandle(s.row.handle, { folderId: s.row.id })); } catch (_) { /* next folder */ }
      }
    }
    await refreshLibraryMemory().catch(() => null);
    return { id: scored[0].row.id, name: scored[0].row.label, tracks: joined };
  }

  // The first permission request must come before any other wait, or the
  // click that allows it is used up.
  async function grantSavedFolderAccess(handles) {
    let list = Array.isArray(handles) ? handles.filter(Boolean) : [];
    if (!list.length) list = (await loadRememberedDirectoryHandles()).map((r) => r.handle);
    const answers = await Promise.all(list.map((h) => requestHandlePermission(h)));
    return answers.filter((a) => a === 'granted').length;
  }

  // Rescans every remembered folder that is already granted, without asking.
  async function reconnectFoldersFromMemory() {
    let tracks = [];
    for (const r of await loadRememberedDirectoryHandles()) {
      if ((await queryHandlePermission(r.handle)) !== 'granted') continue;
      try { tracks = tracks.concat(await indexDirectoryHandle(r.handle, { folderId: r.id })); } catch (_) { /* next folder */ }
    }
    return tracks;
  }

  // ---- library memory and status -------------------------------------------------

  const saveLibraryMemory = (record) => putSetting('libraryMemory', { ...record, updatedAt: now() });
  const loadLibraryMemory = () => getSetting('libraryMemory');

  async function refreshLibraryMemory() {
    const [folders, tracks] = await Promise.all([listFolderRows(), loadAllTrackMetadata()]);
    const record = {
      folderCount: folders.length,
      folders: folders.map((f) => ({ id: f.id, label: f.label, accessMode: f.accessMode, hasHandle: !!f.handle,
        trackCount: tracks.filter((t) => folderOf(t) === f.id && t.source === 'directory').length })),
      trackCount: tracks.length,
      locatedCount: tracks.filter((t) => !blank(t.relativePath) || !blank(t.cloudFileId)).length,
      durable: folders.some((f) => !!f.handle),
    };
    await saveLibraryMemory(record);
    return record;
  }

  async function folderStatuses(rows, tracks) {
    const out = [];
    for (const f of rows) {
      const songs = tracks.filter((t) => t.source === 'directory' && folderOf(t) === f.id);
      const notMissing = songs.filter((t) => t.availability !== 'missing');
      let permission;
      if (f.handle) permission = await queryHandlePermission(f.handle);
      else permission = notMissing.length ? 'prompt' : 'none';
      out.push({ id: f.id, label: f.label, handle: f.handle || null, permission, connected: permission === 'granted',
        trackCount: notMissing.length, readyCount: songs.filter((t) => t.availability === 'ready').length,
        accessMode: f.accessMode, updatedAt: f.updatedAt || 0 });
    }
    return out.sort((a, b) => b.updatedAt - a.updatedAt);
  }

  function primaryFolder(folders) {
    return folders.find((f) => f.connected && f.trackCount > 0) || folders.find((f) => f.trackCount > 0)
      || folders.find((f) => f.connected) || folders[0] || null;
  }

  async function getLibraryStatus() {
    let rows = [];
    let tracks = [];
    try { [rows, tracks] = await Promise.all([listFolderRows(), loadAllTrackMetadata()]); } catch (_) { /* counts as empty */ }
    const folders = await folderStatuses(rows, tracks);
    const primary = primaryFolder(folders);
    const count = (a) => tracks.filter((t) => t.availability === a).length;
    return {
      mode: libraryMode(), supportsDirectoryPicker: supportsDirectoryPicker(), supportsOpenFilePicker: supportsOpenFilePicker(),
      hasSavedFolder: folders.length > 0, folderCount: folders.length,
      folders: folders.map(({ handle, ...f }) => f),
      folderName: primary ? primary.label : null, permission: primary ? primary.permission : 'none',
      connected: folders.some((f) => f.connected),
      trackCounts: { total: tracks.length, ready: count('ready'), needsReconnect: count('needs-reconnect'), missing: count('missing') },
    };
  }

  // ---- picked files and cloud files ----------------------------------------------

  async function pickMusicFiles(multiple) {
    if (!supportsOpenFilePicker()) throw named('NotSupportedError', 'This browser has no file picker');
    const handles = await root.showOpenFilePicker({ multiple: multiple !== false, excludeAcceptAllOption: false,
      types: [{ description: 'Audio', accept: { 'audio/*': PICKER_EXTS } }] });
    const entries = [];
    for (const handle of handles || []) {
      try {
        const file = await handle.getFile();
        const entry = await songEntry(file, { source: 'file-handle', availability: 'ready', handleKind: 'file' });
        entry.handle = handle;
        entries.push(entry);
      } catch (_) { /* unreadable pick: skip it */ }
    }
    const rows = await persistTrackMetadata(entries.map((e) => ({ ...e.row, fingerprint: e.fingerprint, userDisconnected: false })));
    for (const e of entries) await saveFileHandle(e.row.id, e.handle).catch(() => null);
    return rows.map((row, i) => liveTrack(row, entries[i].file, entries[i].handle, entries[i].fingerprint));
  }

  // Files from a plain file input or a drop: kept for this visit only.
  async function addPickedFiles(files, extra) {
    const entries = [];
    for (const file of Array.from(files || [])) entries.push(await songEntry(file, { source: 'session-import', availability: 'ready', ...extra }));
    const rows = await persistTrackMetadata(entries.map((e) => ({ ...e.row, file: e.file, fingerprint: e.fingerprint })));
    return rows.map((row, i) => liveTrack(row, entries[i].file, null, entries[i].fingerprint));
  }

  function addCloudFiles(files, provider) {
    const p = String(provider || '').trim();
    return addPickedFiles(files, { source: p ? 'cloud-' + p : 'cloud', cloudProvider: p || undefined });
  }

  async function matchReselectedFiles(files) {
    const stored = await loadAllTrackMetadata().catch(() => []);
    const fps = await getAll('trackFingerprints').catch(() => []);
    const byStat = new Map();
    const byHead = new Map();
    const rows = new Map(stored.map((r) => [r.id, r]));
    for (const fp of fps) {
      if (!rows.has(fp.trackId)) continue;
      byStat.set([fp.name, fp.size, fp.lastModified].join('|'), fp.trackId);
      if (fp.headSha256) byHead.set('sha:' + fp.headSha256 + '|' + fp.size, fp.trackId);
    }
    const matched = [];
    const unmatched = [];
    const updates = [];
    for (const file of Array.from(files || [])) {
      const fp = await fingerprintFile(file);
      const id = byStat.get([fp.name, fp.size, fp.lastModified].join('|')) || (fp.headSha256 && byHead.get('sha:' + fp.headSha256 + '|' + fp.size));
      if (!id) { unmatched.push(file); continue; }
      const row = rows.get(id);
      updates.push({ ...row, fileName: file.name, size: fp.size, lastModified: fp.lastModified, type: file.type || row.type,
        availability: 'ready', fingerprint: fp });
      matched.push({ id, file, fingerprint: fp });
    }
    if (updates.length) await persistTrackMetadata(updates);
    return { matched, unmatched };
  }

  // ---- resolving a song's file ---------------------------------------------------

  async function resolveDirectoryHandleForTrack(track) {
    const rows = await listFolderRows().catch(() => []);
    const own = rows.find((r) => r.id === folderOf(track) && r.handle);
    if (own) return own.handle;
    const tracks = await loadAllTrackMetadata().catch(() => []);
    const primary = primaryFolder(await folderStatuses(rows.filter((r) => r.handle), tracks));
    return primary ? primary.handle : null;
  }

  async function resolveTrackFile(track, options) {
    const opts = options || {};
    if (!track) return null;
    if (track.userDisconnected && !opts.force) return null;
    if (track.file && typeof track.file.slice === 'function') return track.file;
    const silent = !!opts.silent;
    const allowed = silent ? async (h) => (await queryHandlePermission(h)) === 'granted' : ensureReadable;
    try {
      if (opts.dirHandle && !silent) await ensureReadable(opts.dirHandle);
      const handle = track.handle || (track.id ? await loadFileHandle(track.id) : null);
      if (handle && typeof handle.getFile === 'function' && (await allowed(handle))) return await handle.getFile();
    } catch (_) { /* try the folder next */ }
    try {
      if (!blank(track.relativePath)) {
        const dir = opts.dirHandle || (await resolveDirectoryHandleForTrack(track));
        if (dir && (await allowed(dir))) return await getFileByRelativePath(dir, track.relativePath);
      }
    } catch (_) { /* not readable */ }
    if (!silent && track.id) await markTracksNeedsReconnect([track.id]).catch(() => 0);
    return null;
  }
  const resolveTrackFileSilent = (track, options) => resolveTrackFile(track, { ...(options || {}), silent: true });

  // ---- analysis ------------------------------------------------------------------

  function buildBpmAnalysisRecord(input) {
    const src = input || {};
    const id = src.trackId || src.id;
    if (!id) throw named('DataError', 'bpmAnalysis requires trackId');
    const row = { id, trackId: id, updatedAt: now() };
    for (const f of ANALYSIS_FIELDS) if (src[f] !== undefined) row[f] = src[f];
    return row;
  }

  // Merged over the stored row, so a correction or a key written by another
  // writer survives a later analysis.
  async function putBpmAnalysis(input) {
    const row = buildBpmAnalysisRecord(input);
    return run(['bpmAnalysis'], 'readwrite', async (tx) => {
      const store = tx.objectStore('bpmAnalysis');
      const merged = { ...((await ask(store.get(row.id))) || {}), ...row };
      store.put(merged);
      return merged;
    });
  }

  function isStaleBpmAnalysisWrite(trackId, options) {
    const opts = options || {};
    const decks = Array.isArray(opts.decks) ? opts.decks : Object.values(opts.decks || {});
    const holding = decks.filter((d) => d && d.loaded && d.trackId === trackId);
    if (!trackId || !holding.length) return true;
    for (const d of holding) {
      const snap = typeof opts.getReconnectSnap === 'function' ? opts.getReconnectSnap(d.id || d.deckId) : null;
      if (snap && (snap.aborted || (snap.trackId && snap.trackId !== trackId))) return true;
    }
    return false;
  }

  // ---- settings rows -------------------------------------------------------------

  const saveSessionRecovery = (key, record) => put('sessionRecovery', { ...record, key: key || 'local', updatedAt: now(), privacy: 'metadata-only' });
  const loadSessionRecovery = (key) => get('sessionRecovery', key || 'local');

  async function saveUiSettings(partial, userKey) {
    const key = userKey ? 'ui:' + userKey : 'ui';
    // The previous row is the one a load would give: the user's, else the shared one.
    const before = (await getSetting(key)) || (userKey && (await getSetting('ui'))) || {};
    const { key: _k, ...prev } = before;
    const record = { ...prev, ...(partial || {}), updatedAt: now() };
    await putSetting(key, record);
    if (userKey) await putSetting('ui', record);
    return record;
  }
  async function loadUiSettings(userKey) {
    const row = (userKey && (await getSetting('ui:' + userKey))) || (await getSetting('ui'));
    if (!row) return null;
    const { key, ...rest } = row;
    return rest;
  }

  async function loadFavoriteTrackIds() {
    const row = await getSetting('favoriteTrackIds');
    return Array.isArray(row && row.ids) ? row.ids.filter((id) => typeof id === 'string') : [];
  }
  const saveFavoriteTrackIds = (ids) => putSetting('favoriteTrackIds', { ids: Array.from(ids || []).slice(0, MAX_FAVOURITES), updatedAt: now() });

  // ---- playlists -----------------------------------------------------------------

  async function createPlaylist(name) {
    const row = { id: makeId('pl'), name: cleanName(name, 'Untitled playlist'), createdAt: stamp(), updatedAt: now() };
    await put('playlists', row);
    return row;
  }

  function listPlaylists() {
    return run(['playlists', 'playlistItems'], 'readonly', async (tx) => {
      const [lists, items] = await Promise.all([ask(tx.objectStore('playlists').getAll()), ask(tx.objectStore('playlistItems').getAll())]);
      return lists.map((p) => ({ ...p, itemCount: items.filter((i) => i.playlistId === p.id).length }))
        .sort((a, b) => (a.createdAt || 0) - (b.createdAt || 0));
    });
  }

  function renameRow(store, id, name, fallback) {
    return run([store], 'readwrite', async (tx) => {
      const s = tx.objectStore(store);
      const row = await ask(s.get(id));
      if (!row) return null;
      const next = { ...row, name: cleanName(name, fallback), updatedAt: now() };
      s.put(next);
      return next;
    });
  }
  const renamePlaylist = (id, name) => renameRow('playlists', id, name, 'Untitled playlist');

  // Items first, so an interrupted delete never leaves items without a list.
  function deletePlaylist(id) {
    return run(['playlists', 'playlistItems'], 'readwrite', async (tx) => {
      const items = await ask(tx.objectStore('playlistItems').index('playlistId').getAllKeys(id));
      for (const key of items) tx.objectStore('playlistItems').delete(key);
      tx.objectStore('playlists').delete(id);
      return true;
    });
  }

  function addTrackToPlaylist(playlistId, trackId) {
    return run(['playlists', 'playlistItems'], 'readwrite', async (tx) => {
      if (!(await ask(tx.objectStore('playlists').get(playlistId)))) throw named('NotFoundError', 'Playlist not found');
      const store = tx.objectStore('playlistItems');
      const items = await ask(store.index('playlistId').getAll(playlistId));
      const existing = items.find((i) => i.trackId === trackId);
      if (existing) return { added: false, item: existing };
      const item = { id: makeId('pli'), playlistId, trackId, position: items.length, addedAt: now() };
      store.put(item);
      return { added: true, item };
    });
  }

  function removeTrackFromPlaylist(playlistId, trackId) {
    return run(['playlistItems'], 'readwrite', async (tx) => {
      const store = tx.objectStore('playlistItems');
      const items = await ask(store.index('playlistId').getAll(playlistId));
      let n = 0;
      for (const i of items) if (i.trackId === trackId) { store.delete(i.id); n++; }
      return n;
    });
  }

  async function getPlaylistTrackIds(playlistId) {
    const items = await run(['playlistItems'], 'readonly', (tx) => ask(tx.objectStore('playlistItems').index('playlistId').getAll(playlistId)));
    return items.sort((a, b) => (a.position - b.position) || (a.addedAt - b.addedAt)).map((i) => i.trackId);
  }

  // ---- crates --------------------------------------------------------------------

  // Crates hold references only; anything that looks like a path is dropped.
  function validRef(id) {
    if (typeof id !== 'string') return false;
    const t = id.trim();
    if (!t || t.length > 128) return false;
    if (/[/\\]/.test(t) && !/^(t_|pl_|pli_)/.test(t)) return false;
    return true;
  }
  const cleanRefs = (list) => Array.from(new Set((Array.isArray(list) ? list : []).filter(validRef)));
  function cleanCrate(row) {
    if (!row) return null;
    return { ...row, trackIds: cleanRefs(row.trackIds), playlistIds: cleanRefs(row.playlistIds) };
  }

  async function createCrate(name, options) {
    const opts = options || {};
    const row = { id: makeId('cr'), name: cleanName(name, opts.smart ? 'Smart crate' : 'Untitled crate'), trackIds: [], playlistIds: [],
      createdAt: stamp(), updatedAt: now() };
    if (opts.smart) { row.smart = true; row.rules = { ...(opts.rules || {}) }; }
    await put('crates', row);
    return row;
  }
  const createSmartCrate = (name, rules) => createCrate(name, { smart: true, rules });

  function updateCrate(id, change) {
    return run(['crates'], 'readwrite', async (tx) => {
      const store = tx.objectStore('crates');
      const row = cleanCrate(await ask(store.get(id)));
      if (!row) throw named('NotFoundError', 'Crate not found');
      const next = cleanCrate({ ...change(row), updatedAt: now() });
      store.put(next);
      return next;
    });
  }

  const setCrateRules = (id, rules) => updateCrate(id, (c) => ({ ...c, smart: true, rules: { ...(rules || {}) } }));
  const getCrate = (id) => get('crates', id).then(cleanCrate);
  const renameCrate = (id, name) => updateCrate(id, (c) => ({ ...c, name: cleanName(name, c.smart ? 'Smart crate' : 'Untitled crate') }));
  const deleteCrate = (id) => del('crates', id);
  function refusingSmart(c) { if (c.smart) throw named('InvalidStateError', 'Smart crates fill themselves from their rules'); }
  const addTrackToCrate = (id, trackId) => updateCrate(id, (c) => { refusingSmart(c); return { ...c, trackIds: c.trackIds.concat([trackId]) }; });
  const removeTrackFromCrate = (id, trackId) => updateCrate(id, (c) => ({ ...c, trackIds: c.trackIds.filter((t) => t !== trackId) }));
  const addPlaylistToCrate = (id, playlistId) => updateCrate(id, (c) => { refusingSmart(c); return { ...c, playlistIds: c.playlistIds.concat([playlistId]) }; });
  const removePlaylistFromCrate = (id, playlistId) => updateCrate(id, (c) => ({ ...c, playlistIds: c.playlistIds.filter((p) => p !== playlistId) }));

  async function listCrates() {
    const rows = (await getAll('crates')).map(cleanCrate);
    return rows.map((c) => ({ ...c, trackCount: c.trackIds.length, playlistCount: c.playlistIds.length }))
      .sort((a, b) => (a.createdAt || 0) - (b.createdAt || 0));
  }

  async function getCrateTrackIds(id) {
    const crate = await getCrate(id);
    if (!crate) return [];
    const out = [];
    const seen = new Set();
    const take = (t) => { if (!seen.has(t)) { seen.add(t); out.push(t); } };
    crate.trackIds.forEach(take);
    for (const pl of crate.playlistIds) (await getPlaylistTrackIds(pl)).forEach(take);
    return out;
  }

  async function ensureDefaultCrates() {
    const seeded = await getSetting('crates');
    if (!(seeded && seeded.seeded)) {
      const existing = await getAll('crates');
      if (!existing.length) for (const name of DEFAULT_CRATES) await createCrate(name);
      await putSetting('crates', { seeded: true, updatedAt: now() });
    }
    return listCrates();
  }

  // ---- deleting and clearing -----------------------------------------------------

  // The file on disk is never touched.
  function deleteTrackFromLibrary(trackId) {
    removedIds.add(trackId);
    const names = ['tracks', 'trackFingerprints', 'playlistItems', 'crates'].concat(PER_TRACK_STORES);
    return run(names, 'readwrite', async (tx) => {
      tx.objectStore('tracks').delete(trackId);
      tx.objectStore('trackFingerprints').delete(trackId);
      for (const s of PER_TRACK_STORES) tx.objectStore(s).delete(trackId);
      const items = tx.objectStore('playlistItems');
      for (const i of await ask(items.getAll())) if (i.trackId === trackId) items.delete(i.id);
      const crates = tx.objectStore('crates');
      for (const c of await ask(crates.getAll())) {
        if (Array.isArray(c.trackIds) && c.trackIds.includes(trackId)) crates.put({ ...c, trackIds: c.trackIds.filter((t) => t !== trackId), updatedAt: now() });
      }
      return true;
    });
  }

  // Keeps folders, crates and settings.
  function clearLibraryHistory() {
    const names = ['tracks', 'fileHandles', 'trackFingerprints', 'playlists', 'playlistItems', 'history', 'recentFiles', 'recentFolders'];
    return run(names, 'readwrite', (tx) => { for (const n of names) tx.objectStore(n).clear(); return true; });
  }

  // ---- account mirror ------------------------------------------------------------

  const SECRET_KEYS = new Set(['file', 'blob', 'handle', '_file', '_handle', 'token', 'accesstoken', 'refreshtoken', 'password', 'secret']);
  const ACCOUNT_TRACK_FIELDS = ['id', 'name', 'fileName', 'size', 'lastModified', 'type', 'source', 'availability', 'relativePath',
    'handleKind', 'directoryHandleId', 'inAllMusic', 'userDisconnected', 'cloudProvider', 'cloudFileId', 'cloudResourceKey', 'fingerprint'];
  const MAX_ACCOUNT_TRACKS = 2000;
  const MAX_ACCOUNT_BODY = 850 * 1024;
  const KEEPALIVE_BODY = 60 * 1024;
  const SIGNED_OUT_PAUSE_MS = 5 * 60 * 1000;
  const sync = { state: 'idle', lastSavedAt: 0, lastLoadedAt: 0, lastError: null, source: null, pausedUntil: 0 };

  function scrub(value) {
    if (Array.isArray(value)) return value.map(scrub);
    if (!value || typeof value !== 'object') return value;
    if (typeof root.Blob === 'function' && value instanceof root.Blob) return undefined;
    const out = {};
    for (const [k, v] of Object.entries(value)) {
      if (SECRET_KEYS.has(k.toLowerCase()) || typeof v === 'function') continue;
      const s = scrub(v);
      if (s !== undefined) out[k] = s;
    }
    return out;
  }

  function accountDeviceId() {
    try {
      const ls = root.localStorage;
      let id = ls.getItem('vantz.accountWorkspaceDeviceId');
      if (!id) {
        id = root.crypto && typeof root.crypto.randomUUID === 'function' ? root.crypto.randomUUID()
          : 'dev-' + now().toString(36) + '-' + randomText(12, 36);
        ls.setItem('vantz.accountWorkspaceDeviceId', id);
      }
      return id;
    } catch (_) { return 'browser-device'; }
  }

  function buildAccountWorkspace({ tracks, state }) {
    const list = (tracks || []).map((t) => {
      const out = {};
      for (const f of ACCOUNT_TRACK_FIELDS) if (t && t[f] !== undefined && t[f] !== null) out[f] = t[f];
      return out;
    });
    if (list.length > MAX_ACCOUNT_TRACKS) return { error: named('Error', 'Too many remembered tracks for account sync', 'workspace_track_limit') };
    const workspace = scrub({ schemaVersion: 1, savedAt: now(), deviceId: accountDeviceId(), state: state || {}, tracks: list });
    const body = JSON.stringify(workspace);
    if (body.length > MAX_ACCOUNT_BODY) return { error: named('Error', 'Remembered library metadata is too large for account sync', 'workspace_too_large') };
    return { workspace, body };
  }

  function failSync(status, error) {
    if (status === 401 || status === 403) {
      sync.state = 'signed-out';
      sync.pausedUntil = now() + SIGNED_OUT_PAUSE_MS;
    } else {
      sync.state = 'offline';
    }
    sync.lastError = error ? String(error.message || error) : null;
  }

  async function accountFetch(method, body) {
    const init = { method, credentials: 'same-origin', headers: { Accept: 'application/json' } };
    if (body !== undefined) {
      init.body = body;
      init.headers['Content-Type'] = 'application/json';
      if (body.length < KEEPALIVE_BODY) init.keepalive = true;
    }
    const res = await root.fetch('/api/dj/workspace', init);
    let json = null;
    try { json = await res.json(); } catch (_) { json = null; }
    return { status: res.status, ok: res.ok, json };
  }

  async function accountLoad() {
    if (typeof root.fetch !== 'function') { failSync(0, 'offline'); return null; }
    sync.state = 'loading';
    try {
      const res = await accountFetch('GET');
      if (!res.ok) { failSync(res.status, (res.json && res.json.error) || 'HTTP ' + res.status); return null; }
      sync.state = 'ready';
      sync.lastLoadedAt = now();
      sync.lastError = null;
      return (res.json && res.json.workspace) || null;
    } catch (e) { failSync(0, e); return null; }
  }

  async function accountSave(payload) {
    if (sync.pausedUntil > now()) return null;
    const built = buildAccountWorkspace(payload || {});
    if (built.error) { sync.state = 'device-only'; sync.lastError = built.error.message; return null; }
    if (typeof root.fetch !== 'function') { failSync(0, 'offline'); return null; }
    sync.state = 'saving';
    try {
      const res = await accountFetch('PUT', built.body);
      if (!res.ok) { failSync(res.status, (res.json && res.json.error) || 'HTTP ' + res.status); return null; }
      sync.state = 'synced';
      sync.lastSavedAt = now();
      sync.lastError = null;
      return res.json || {};
    } catch (e) { failSync(0, e); return null; }
  }

  const latestOf = (ws) => Math.max(Number(ws.updatedAt) || 0, Number(ws.clientSavedAt) || 0, Number(ws.savedAt) || 0,
    Date.parse(ws.updatedAt) || 0);

  function accountWorkspaceNeedsImport(workspace, local) {
    if (!workspace) return false;
    const mine = Number(local && local.accountRevision) || 0;
    const theirs = Number(workspace.revision) || 0;
    if (mine > 0 && theirs > 0 && mine === theirs) return false;
    return latestOf(workspace) > ((local && Number(local.updatedAt)) || 0);
  }
  function chooseNewestSession(workspace, local) {
    return accountWorkspaceNeedsImport(workspace, local) ? 'account' : 'device';
  }
  // Songs on decks first, so they are the first to come back.
  function priorityTrackIds(state) {
    const decks = (state && state.decks) || {};
    return Object.values(decks).map((d) => d && d.trackId).filter(Boolean);
  }

  const AccountWorkspaceSync = {
    status: () => ({ state: sync.state, lastSavedAt: sync.lastSavedAt, lastLoadedAt: sync.lastLoadedAt, lastError: sync.lastError, source: sync.source }),
    chooseNewestSession, accountWorkspaceNeedsImport, priorityTrackIds, buildAccountWorkspace,
    load: accountLoad,
    save: accountSave,
    _reset() { Object.assign(sync, { state: 'idle', lastSavedAt: 0, lastLoadedAt: 0, lastError: null, source: null, pausedUntil: 0 }); },
  };

  const ACCOUNT_STORES = ['playlists', 'playlistItems', 'crates', 'smartCrates', 'cuePoints', 'savedLoops', 'bpmAnalysis'];

  // A newer account copy replaces the songs, playlists, crates, cue points,
  // saved loops and analysis: a song it does not list was removed on another
  // device, and leaves this one with all it had here. Folder songs stay, being
  // this device's own scan of its folders. A store the copy names no list for
  // (an older copy) is left as it is.
  async function importAccountWorkspace(key, workspace) {
    // The studio's workspace state carries the rows as accountLibrary.
    const lib = (workspace.state && workspace.state.accountLibrary) || {};
    const incoming = (workspace.tracks || []).filter((t) => t && t.id && t.source !== 'directory');
    const listed = new Set(incoming.map((t) => t.id));
    const rowsOf = (name) => (Array.isArray(lib[name]) ? lib[name] : []).slice(0, MAX_IMPORT_ROWS).filter((r) => r && typeof r === 'object');
    const names = [...new Set(['tracks', 'trackFingerprints'].concat(PER_TRACK_STORES, ACCOUNT_STORES))];
    await run(names, 'readwrite', async (tx) => {
      const tracks = tx.objectStore('tracks');
      for (const row of await ask(tracks.getAll())) {
        if (!row || row.source === 'directory' || listed.has(row.id)) continue;
        tracks.delete(row.id);
        tx.objectStore('trackFingerprints').delete(row.id);
        for (const name of PER_TRACK_STORES) tx.objectStore(name).delete(row.id);
      }
      for (const t of incoming) {
        const merged = mergeTrackRow({ ...t, availability: t.availability === 'ready' ? 'needs-reconnect' : t.availability }, await ask(tracks.get(t.id)));
        tracks.put(merged);
      }
      for (const name of ACCOUNT_STORES) {
        if (!Array.isArray(lib[name])) continue;
        const store = tx.objectStore(name);
        store.clear();
        for (const r of rowsOf(name)) if (r.id) store.put(name === 'crates' ? cleanCrate(r) : r);
      }
      return true;
    });
    if (Array.isArray(lib.favoriteTrackIds)) await saveFavoriteTrackIds(lib.favoriteTrackIds);
    const { accountLibrary, ...state } = workspace.state || {};
    await saveSessionRecovery(key, { state, trackIds: incoming.map((t) => t.id), accountRevision: Number(workspace.revision) || 1,
      accountServerUpdatedAt: workspace.updatedAt || null, accountClientSavedAt: workspace.clientSavedAt || null });
  }

  // ---- workspace save and load ---------------------------------------------------

  async function saveSession(userKey, payload) {
    const key = userKey || 'local';
    const tracks = Array.isArray(payload && payload.tracks) ? payload.tracks : [];
    const state = (payload && payload.state) || {};
    const trackIds = tracks.map((t) => (t && t.id) || 't_' + now());
    await saveSessionRecovery(key, { state, trackIds, accountSaveAt: now() });
    await putSetting('user:' + key, { lastSessionAt: now() }).catch(() => null);
    for (const t of tracks) {
      if (!t || !t.id || (t.source === 'directory' && !t.forcePersist)) continue;
      const removed = () => removedIds.has(t.id);
      try {
        let fingerprint = t.fingerprint;
        if (!removed() && !fingerprint && t.file) fingerprint = await fingerprintFile(t.file);
        if (removed()) continue;
        await writeTrackRows([{ ...t, fingerprint, availability: t.file ? 'ready' : t.availability }]);
        if (t.handle && !t.userDisconnected) await saveFileHandle(t.id, t.handle);
      } catch (_) { /* one bad song never stops the save */ }
    }
    const answer = await accountSave({ tracks, state });
    if (answer && Number(answer.revision) > 0) {
      const row = (await loadSessionRecovery(key).catch(() => null)) || { state, trackIds };
      const { key: _k, updatedAt, privacy, ...rest } = row;
      await saveSessionRecovery(key, { ...rest, accountRevision: Number(answer.revision), accountServerUpdatedAt: answer.updatedAt || null,
        accountClientSavedAt: answer.clientSavedAt || now() }).catch(() => null);
    }
    return true;
  }

  function legacyDbName(userKey) {
    const k = String(userKey || 'local').toLowerCase().replace(/[^a-z0-9@_.-]/g, '_').slice(0, 80);
    return 'vantz-online-session-' + k;
  }

  // Reads the per-user database of older builds once; any failure gives null.
  function migrateLegacySession(userKey) {
    return new Promise((resolve) => {
      const factory = idb();
      if (!factory) { resolve(null); return; }
      let req;
      try { req = factory.open(legacyDbName(userKey), 1); } catch (_) { resolve(null); return; }
      let created = false;
      req.onupgradeneeded = () => { created = true; try { req.transaction.abort(); } catch (_) { /* nothing to read */ } };
      req.onerror = () => resolve(null);
      req.onsuccess = () => {
        const db = req.result;
        const done = (v) => { try { db.close(); } catch (_) { /* closed */ } resolve(v); };
        if (created || !db.objectStoreNames.contains('tracks')) { done(null); return; }
        try {
          const names = ['tracks'].concat(db.objectStoreNames.contains('meta') ? ['meta'] : []);
          const tx = db.transaction(names, 'readonly');
          const tr = tx.objectStore('tracks').getAll();
          const meta = names.includes('meta') ? tx.objectStore('meta').get('session') : null;
          tx.oncomplete = () => {
            const tracks = (tr.result || []).map((t) => ({ ...t, source: 'legacy-blob' }));
            const m = meta && meta.result;
            done({ tracks, state: (m && (m.state || m)) || {} });
          };
          tx.onerror = () => done(null);
          tx.onabort = () => done(null);
        } catch (_) { done(null); }
      };
    });
  }

  async function loadSession(userKey) {
    const key = userKey || 'local';
    const [workspace, local] = await Promise.all([accountLoad(), loadSessionRecovery(key).catch(() => null)]);
    let source = 'device';
    if (workspace && accountWorkspaceNeedsImport(workspace, local)) {
      try { await importAccountWorkspace(key, workspace); source = 'account'; } catch (_) { source = 'device'; }
    }
    sync.source = source;
    const recovery = source === 'account' ? await loadSessionRecovery(key).catch(() => null) : local;
    const rows = await loadAllTrackMetadata().catch(() => []);
    if (!recovery && !rows.length) {
      const legacy = await migrateLegacySession(key);
      if (legacy) return { tracks: legacy.tracks.map((t) => ({ ...t, blob: t.blob || t.file || null })), state: legacy.state, updatedAt: 0,
        libraryStatus: await getLibraryStatus(), source: 'device' };
    }
    const folderRows = await listFolderRows().catch(() => []);
    const folderPerm = new Map();
    for (const f of folderRows) folderPerm.set(f.id, { row: f, permission: f.handle ? await queryHandlePermission(f.handle) : 'none' });
    const state = (recovery && recovery.state) || {};
    const onDeck = new Set(priorityTrackIds(state));
    const handles = new Map();
    for (const h of await getAll('fileHandles').catch(() => [])) handles.set(h.id, h.handle);
    const rewrite = [];
    const tracks = [];
    for (const row of rows) {
      let blob = null;
      let availability = row.availability;
      const folder = row.source === 'directory' ? folderPerm.get(folderOf(row)) : null;
      if (onDeck.has(row.id) && !row.userDisconnected) {
        try {
          const own = handles.get(row.id);
          if (own && (await queryHandlePermission(own)) === 'granted') blob = await own.getFile();
          else if (folder && folder.permission === 'granted' && folder.row.handle && row.relativePath) blob = await getFileByRelativePath(folder.row.handle, row.relativePath);
        } catch (_) { blob = null; }
      }
      if (row.userDisconnected) availability = 'needs-reconnect';
      else if (row.source === 'directory') {
        const granted = folder && folder.permission === 'granted' && folder.row.handle;
        availability = row.availability === 'missing' ? 'missing' : granted && (blob || !onDeck.has(row.id)) ? 'ready' : 'needs-reconnect';
        const inputOnly = !folder || !folder.row.handle;
        if (availability === 'needs-reconnect' && row.availability !== 'needs-reconnect'
          && (inputOnly || folder.permission === 'denied' || (granted && onDeck.has(row.id)))) rewrite.push(row.id);
      } else if (!blob) {
        availability = handles.has(row.id) || !blank(row.cloudFileId) || !blank(row.cloudProvider) ? row.availability === 'missing' ? 'missing' : 'ready' : 'needs-reconnect';
      } else availability = 'ready';
      tracks.push({ ...row, availability, blob, handle: handles.get(row.id) || undefined });
    }
    if (rewrite.length) await markTracksNeedsReconnect(rewrite).catch(() => 0);
    const libraryStatus = await getLibraryStatus();
    Promise.resolve().then(refreshLibraryMemory).catch(() => null);
    return { tracks, state, updatedAt: (recovery && recovery.updatedAt) || 0, libraryStatus, source };
  }

  async function clearSession(userKey) {
    await del('sessionRecovery', userKey || 'local').catch(() => false);
    if (typeof root.fetch === 'function') {
      try { await root.fetch('/api/dj/workspace', { method: 'DELETE', credentials: 'same-origin' }); } catch (_) { /* answer ignored */ }
    }
    return true;
  }

  root.VantzLocalDb = {
    DB_NAME, DB_VERSION, STORE_NAMES: STORE_NAMES.slice(),
    supportsDirectoryPicker, supportsOpenFilePicker, libraryMode, isSongName,
    fingerprintFile, trackIdFromFingerprint,
    openDb, put, get, getAll, del, clearStore,
    buildBpmAnalysisRecord, putBpmAnalysis, isStaleBpmAnalysisWrite,
    queryHandlePermission, requestHandlePermission, ensureReadable,
    saveMusicDirectoryHandle, loadMusicDirectoryHandle, listFolderRows, getFolderRow,
    addMusicFolder, pickMusicFolder, summarizeDirectoryHandle, summarizeFileList, removeMusicFolder, reconnectMusicFolder,
    saveFileHandle, loadFileHandle, clearFileHandle,
    indexDirectoryHandle, indexFileList, persistTrackMetadata,
    saveLibraryMemory, loadLibraryMemory, refreshLibraryMemory,
    saveSessionRecovery, loadSessionRecovery,
    saveUiSettings, loadUiSettings,
    loadFavoriteTrackIds, saveFavoriteTrackIds,
    getLibraryStatus,
    pickMusicFiles, addPickedFiles, addCloudFiles,
    resolveTrackFile, resolveTrackFileSilent, resolveDirectoryHandleForTrack,
    grantSavedFolderAccess, isUsableDirectoryHandle, loadRememberedDirectoryHandles, scanFolderHandleAndRestore, reconnectFoldersFromMemory,
    clearLibraryHistory, getFileByRelativePath, markTracksNeedsReconnect, matchReselectedFiles, loadAllTrackMetadata, migrateLegacySession,
    createPlaylist, listPlaylists, renamePlaylist, deletePlaylist, addTrackToPlaylist, removeTrackFromPlaylist, getPlaylistTrackIds,
    createCrate, createSmartCrate, setCrateRules, listCrates, getCrate, renameCrate, deleteCrate, addTrackToCrate, removeTrackFromCrate,
    addPlaylistToCrate, removePlaylistFromCrate, getCrateTrackIds, ensureDefaultCrates, isValidCrateRef: validRef,
    deleteTrackFromLibrary,
  };
  root.VantzSessionStore = { saveSession, loadSession, clearSession };
  root.VantzAccountWorkspaceSync = AccountWorkspaceSync;
})(typeof window !== 'undefined' ? window : globalThis);
