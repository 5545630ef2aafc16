// Picking songs straight from a cloud drive's own picker: Google Drive's
// (with a token from the web service, or from a Google sign-in of the page),
// Dropbox's chooser and OneDrive's picker, each loaded from its own site on
// first use. Every pick becomes Files tagged with the drive and the file's id
// (vantzCloudProvider, vantzCloudFileId, vantzCloudResourceKey), so the song
// can be fetched again later. The desktop program does not use these: its
// cloud library goes through the web service.
(function (root) {
  'use strict';

  const AUDIO_NAME = /\.(mp3|wav|flac|ogg|oga|m4a|aac|aiff|aif)$/i;
  const AUDIO_MIME = ['audio/mpeg', 'audio/mp3', 'audio/wav', 'audio/x-wav', 'audio/flac', 'audio/ogg', 'audio/mp4', 'audio/x-m4a',
    'audio/aac', 'audio/aiff', 'audio/x-aiff'];
  const FOLDER_MIME = 'application/vnd.google-apps.folder';
  const SHORTCUT_MIME = 'application/vnd.google-apps.shortcut';
  const GOOGLE_DOC = /^application\/vnd\.google-apps\./;
  const DRIVE_API = 'https://www.googleapis.com/drive/v3/files';
  const MAX_DEPTH = 4;
  const MAX_AUDIO = 250;
  const PAGE_SIZE = 100;
  const SCRIPTS = {
    gapi: 'https://apis.google.com/js/api.js',
    gis: 'https://accounts.google.com/gsi/client',
    dropbox: 'https://www.dropbox.com/static/api/2/dropins.js',
    onedrive: 'https://js.live.net/v7.2/OneDrive.js',
  };
  const NO_AUDIO = 'No supported audio files were selected (mp3, wav, flac, ogg, m4a, aac, aiff). Pick songs or a folder from My Drive.';

  function typeForName(name) {
    const ext = (/\.([^.]+)$/.exec(String(name || '')) || [])[1];
    switch (String(ext || '').toLowerCase()) {
      case 'mp3': return 'audio/mpeg';
      case 'wav': return 'audio/wav';
      case 'flac': return 'audio/flac';
      case 'ogg': case 'oga': return 'audio/ogg';
      case 'm4a': case 'aac': return 'audio/mp4';
      case 'aiff': case 'aif': return 'audio/aiff';
      default: return 'audio/*';
    }
  }
  const isAudioName = (name) => AUDIO_NAME.test(String(name || ''));

  // A File of a drive's song, tagged with where it came from.
  function cloudFile(bytes, name, provider, id, resourceKey, lastModified) {
    const file = new root.File([bytes], name, { type: typeForName(name), lastModified: Number(lastModified) || 0 });
    try {
      Object.defineProperty(file, 'vantzCloudProvider', { value: provider, enumerable: true });
      Object.defineProperty(file, 'vantzCloudFileId', { value: String(id || ''), enumerable: true });
      Object.defineProperty(file, 'vantzCloudResourceKey', { value: resourceKey || null, enumerable: true });
    } catch (_) { /* a frozen File: the caller keeps the identity itself */ }
    return file;
  }

  function failure(message, status) {
    const e = new Error(message);
    if (status) e.status = status;
    return e;
  }

  const scripts = new Map();
  function loadScript(src, attrs) {
    if (scripts.has(src)) return scripts.get(src);
    const p = new Promise((resolve, reject) => {
      const el = root.document.createElement('script');
      el.src = src;
      el.async = true;
      for (const [k, v] of Object.entries(attrs || {})) el.setAttribute(k, v);
      el.onload = () => resolve();
      el.onerror = () => { scripts.delete(src); reject(failure('Could not load ' + src)); };
      root.document.head.appendChild(el);
    });
    scripts.set(src, p);
    return p;
  }

  let configPromise = null;
  // The integrations configuration, fetched once (a failure is asked again).
  function config() {
    if (!configPromise) {
      configPromise = root.fetch('/api/integrations/config', { credentials: 'same-origin' })
        .then((res) => (res.ok ? res.json() : {}))
        .catch(() => ({}))
        .then((c) => {
          if (!c || !Object.keys(c).length) configPromise = null;
          return c || {};
        });
    }
    return configPromise;
  }

  // ---- Google Drive ----------------------------------------------------------

  function appIdFromClientId(clientId) {
    const m = /^(\d+)-/.exec(String(clientId || ''));
    return m ? m[1] : '';
  }

  async function driveJson(url, token) {
    const res = await root.fetch(url, { headers: { Authorization: 'Bearer ' + token } });
    if (!res.ok) throw failure('Google Drive answered ' + res.status, res.status);
    return res.json();
  }

  // The audio below a picked folder: children not trashed, folders first,
  // down to four levels, at most 250 songs.
  async function listGoogleFolder(folder, token, onProgress, found) {
    const walk = async (id, path, depth) => {
      let pageToken = '';
      do {
        const qs = new URLSearchParams({ q: "'" + String(id).replace(/'/g, "\\'") + "' in parents and trashed = false", pageSize: String(PAGE_SIZE),
          orderBy: 'folder,name', fields: 'nextPageToken,files(id,name,mimeType,resourceKey,size,modifiedTime,shortcutDetails)',
          supportsAllDrives: 'true', includeItemsFromAllDrives: 'true' });
        if (pageToken) qs.set('pageToken', pageToken);
        const page = await driveJson(DRIVE_API + '?' + qs.toString(), token);
        for (const f of page.files || []) {
          if (found.length >= MAX_AUDIO) return;
          if (f.mimeType === FOLDER_MIME) {
            if (depth < MAX_DEPTH) await walk(f.id, path + ' / ' + f.name, depth + 1);
            continue;
          }
          if (f.mimeType === SHORTCUT_MIME ? !isAudioName(f.name) : (GOOGLE_DOC.test(f.mimeType) || !isAudioName(f.name))) continue;
          found.push(f);
          if (onProgress) onProgress('Scanning “' + path + '”… (' + found.length + ' audio file' + (found.length === 1 ? '' : 's') + ')');
        }
        pageToken = page.nextPageToken || '';
      } while (pageToken && found.length < MAX_AUDIO);
    };
    await walk(folder.id, folder.name, 1);
    return found;
  }

  async function downloadGoogle(doc, token, onProgress) {
    const name = doc.name || 'track';
    const qs = new URLSearchParams({ name });
    if (doc.resourceKey) qs.set('resourceKey', doc.resourceKey);
    try {
      const res = await root.fetch('/api/cloud/google/files/' + encodeURIComponent(doc.id) + '/content?' + qs.toString(), { credentials: 'same-origin' });
      if (res.ok) return cloudFile(await res.arrayBuffer(), name, 'google', doc.id, doc.resourceKey, Date.parse(doc.modifiedTime));
    } catch (_) { /* straight from the drive next */ }
    if (onProgress) onProgress('Retrying direct download: ' + name);
    let target = doc;
    if (doc.mimeType === SHORTCUT_MIME) {
      const meta = doc.shortcutDetails && doc.shortcutDetails.targetId ? doc.shortcutDetails
        : (await driveJson(DRIVE_API + '/' + encodeURIComponent(doc.id) + '?fields=shortcutDetails&supportsAllDrives=true', token)).shortcutDetails || {};
      target = { ...doc, id: meta.targetId || doc.id, mimeType: meta.targetMimeType || '' };
    }
    if (GOOGLE_DOC.test(target.mimeType || '')) throw failure('"' + name + '" is a Google Docs/Drive file, not a downloadable audio file. Export or upload a real mp3/wav instead.');
    if (!isAudioName(name) && !/^audio\//.test(target.mimeType || '')) throw failure('"' + name + '" is not a supported audio file.');
    const headers = { Authorization: 'Bearer ' + token };
    if (target.resourceKey) headers['X-Goog-Drive-Resource-Keys'] = target.id + '/' + target.resourceKey;
    const res = await root.fetch(DRIVE_API + '/' + encodeURIComponent(target.id) + '?alt=media&supportsAllDrives=true', { headers });
    if (res.status === 404) throw failure('Google Drive could not find "' + name + '". Reconnect Google Drive, then pick the file again from My Drive.', 404);
    if (!res.ok) throw failure('Download failed (' + res.status + '): ' + name, res.status);
    return cloudFile(await res.arrayBuffer(), name, 'google', doc.id, doc.resourceKey, Date.parse(doc.modifiedTime));
  }

  // Google's picker: songs or folders from My Drive; null when cancelled.
  function openGooglePicker(token, apiKey, appId, accountEmail) {
    return new Promise((resolve, reject) => {
      const gp = root.google && root.google.picker;
      if (!gp) { reject(failure('Google Picker could not load')); return; }
      const Action = gp.Action || { PICKED: 'picked', CANCEL: 'cancel' };
      const list = new gp.DocsView(gp.ViewId ? gp.ViewId.DOCS : undefined);
      if (list.setMimeTypes) list.setMimeTypes(AUDIO_MIME.concat([FOLDER_MIME]).join(','));
      if (list.setIncludeFolders) list.setIncludeFolders(true);
      if (list.setSelectFolderEnabled) list.setSelectFolderEnabled(true);
      if (list.setMode && gp.DocsViewMode) list.setMode(gp.DocsViewMode.LIST);
      const folders = new gp.DocsView(gp.ViewId ? gp.ViewId.FOLDERS : undefined);
      if (folders.setSelectFolderEnabled) folders.setSelectFolderEnabled(true);
      let builder = new gp.PickerBuilder().addView(list).addView(folders).setOAuthToken(token).setDeveloperKey(apiKey).setAppId(appId)
        .setTitle(accountEmail ? 'Select songs or a folder (' + accountEmail + ')' : 'Select songs or a music folder from Google Drive')
        .setCallback((data) => {
          const action = data && (data.action || data[gp.Response ? gp.Response.ACTION : 'action']);
          if (action === Action.PICKED) resolve((data.docs || data[gp.Response ? gp.Response.DOCUMENTS : 'docs'] || []).slice());
          else if (action === Action.CANCEL) resolve(null);
        });
      if (gp.Feature && builder.enableFeature) builder = builder.enableFeature(gp.Feature.MULTISELECT_ENABLED);
      builder.build().setVisible(true);
    });
  }

  async function pickGoogleWithToken(accessToken, apiKey, options) {
    const o = options || {};
    if (!accessToken) throw failure('Google Picker session incomplete — reconnect Google Drive or ask admin to set the Picker API key.');
    if (!apiKey) throw failure('Google Picker API key is missing. Admin → Settings → Cloud → Google Picker API key.');
    if (!o.appId) throw failure('Google Drive App ID (Cloud project number) is missing. Admin → Settings → Cloud → set Google Drive App ID, or ensure the Drive client ID starts with the project number.');
    if (!(root.google && root.google.picker)) {
      if (!root.gapi) await loadScript(SCRIPTS.gapi);
      await new Promise((resolve, reject) => root.gapi.load('picker', { callback: resolve, onerror: () => reject(failure('Google Picker could not load')) }));
    }
    const picked = await openGooglePicker(accessToken, apiKey, o.appId, o.accountEmail);
    if (!picked) { const none = []; none.cancelled = true; return none; }
    const seen = new Set();
    const docs = [];
    const take = (d) => { if (d && d.id && !seen.has(d.id)) { seen.add(d.id); docs.push(d); } };
    for (const d of picked) {
      if (d.mimeType === FOLDER_MIME || d.type === 'folder') {
        const found = await listGoogleFolder({ id: d.id, name: d.name || 'Folder' }, accessToken, o.onProgress, []);
        if (!found.length) {
          throw failure('Folder “' + (d.name || 'Folder') + '” has no supported audio files (mp3, wav, flac, ogg, m4a, aac, aiff), or Drive did not grant access to its contents. Open the folder and select songs, or reconnect Google Drive.');
        }
        found.forEach(take);
      } else take(d);
      if (docs.length >= MAX_AUDIO) break;
    }
    const audio = docs.filter((d) => isAudioName(d.name) || /^audio\//.test(d.mimeType || '') || d.mimeType === SHORTCUT_MIME).slice(0, MAX_AUDIO);
    if (!audio.length) throw failure(NO_AUDIO);
    const files = [];
    for (let i = 0; i < audio.length; i++) {
      if (o.onProgress) o.onProgress('Downloading ' + (i + 1) + '/' + audio.length + ': ' + audio[i].name);
      try { files.push(await downloadGoogle(audio[i], accessToken, o.onProgress)); } catch (e) {
        if (o.onProgress) o.onProgress(e.message);
        if (audio.length === 1) throw e;
      }
    }
    return files;
  }

  async function pickGoogle(options) {
    const c = (await config()).google || {};
    if (!c.apiKey || !c.clientId) throw failure('Google Drive isn\'t configured yet. Ask the admin to add the Picker API key and Drive client ID.');
    if (!(root.google && root.google.accounts && root.google.accounts.oauth2)) await loadScript(SCRIPTS.gis);
    const token = await new Promise((resolve, reject) => {
      const client = root.google.accounts.oauth2.initTokenClient({
        client_id: c.clientId,
        scope: 'https://www.googleapis.com/auth/drive.file',
        callback: (r) => (r && r.access_token ? resolve(r.access_token) : reject(failure((r && r.error) || 'Google sign-in was cancelled'))),
      });
      client.requestAccessToken();
    });
    return pickGoogleWithToken(token, c.apiKey, { ...(options || {}), appId: c.appId || appIdFromClientId(c.clientId) });
  }

  // ---- Dropbox and OneDrive ----------------------------------------------------

  async function downloadLinks(items, provider, onProgress) {
    const files = [];
    for (let i = 0; i < items.length; i++) {
      const it = items[i];
      if (onProgress) onProgress('Downloading ' + (i + 1) + '/' + items.length + ': ' + it.name);
      const res = await root.fetch(it.link);
      if (!res.ok) throw failure('Download failed (' + res.status + '): ' + it.name, res.status);
      files.push(cloudFile(await res.arrayBuffer(), it.name, provider, it.id, null, it.modified));
    }
    return files;
  }

  async function pickDropbox(options) {
    const o = options || {};
    const c = (await config()).dropbox || {};
    if (!c.appKey) throw failure('Dropbox isn\'t configured yet. Ask the admin to add a Dropbox app key.');
    if (!root.Dropbox) await loadScript(SCRIPTS.dropbox, { id: 'dropboxjs', 'data-app-key': c.appKey });
    const picked = await new Promise((resolve) => {
      root.Dropbox.choose({
        multiselect: true, linkType: 'direct', extensions: ['.mp3', '.wav', '.flac', '.ogg', '.oga', '.m4a', '.aac', '.aiff', '.aif'],
        success: (list) => resolve(list || []), cancel: () => resolve([]),
      });
    });
    return downloadLinks(picked.map((f) => ({ name: f.name, link: f.link, id: f.id })), 'dropbox', o.onProgress);
  }

  async function pickOneDrive(options) {
    const o = options || {};
    const c = (await config()).onedrive || {};
    if (!c.clientId) throw failure('OneDrive isn\'t configured yet. Ask the admin to add a OneDrive client ID.');
    if (!root.OneDrive) await loadScript(SCRIPTS.onedrive);
    const picked = await new Promise((resolve, reject) => {
      root.OneDrive.open({
        clientId: c.clientId, action: 'download', multiSelect: true,
        advanced: { filter: 'folder,.mp3,.wav,.flac,.ogg,.oga,.m4a,.aac,.aiff,.aif' },
        success: (r) => resolve((r && r.value) || []), cancel: () => resolve([]), error: (e) => reject(failure((e && e.message) || 'OneDrive picker failed')),
      });
    });
    return downloadLinks(picked.map((f) => ({ name: f.name, link: f['@microsoft.graph.downloadUrl'], id: f.id,
      modified: Date.parse(f.lastModifiedDateTime) })), 'microsoft', o.onProgress);
  }

  function pick(provider, options) {
    switch (provider) {
      case 'google': return pickGoogle(options);
      case 'dropbox': return pickDropbox(options);
      case 'microsoft': case 'onedrive': return pickOneDrive(options);
      default: return Promise.reject(failure('Unknown provider: ' + provider));
    }
  }

  root.VantzCloud = {
    config, pick, pickDropbox, pickGoogle, pickGoogleWithToken, pickOneDrive,
    typeForName, isAudioName, cloudFile, appIdFromClientId, NO_AUDIO,
  };
})(typeof window !== 'undefined' ? window : globalThis);
