// What the studio needs to live well on the desktop: the restore question
// after the program closed unexpectedly (restoring never plays), pausing for
// sleep and saying so on waking, Help → Diagnostics, the "This PC" settings
// card, the controller support note, and the one-click update flow with its
// notice, top-bar button, menu item and "Updates" card, and the notice
// after the program reloaded a page whose web process ended. Texts that name
// the system say Linux's words on Linux. Loaded after the
// other bridge scripts; it wraps studio methods once and puts its controls
// back with one document observer, at most once per animation frame.
(function (root) {
  'use strict';
  const B = root.VantzDesktopBridge;
  if (!B) return;
  const { esc, requestJson: req } = B;

  const DECKS = ['deck1', 'deck2', 'deck3', 'deck4'];
  const SUPPORT_MS = 1500;
  const FLASH_MS = 6000;
  const READY_RENDER_MS = 2000;
  const NEVER_DURING_SET = 'Stop the decks and the recording first: the app never restarts during a set.';
  const READY_AT_CLOSE = 'The update is ready. It installs when you close Vantz Tolve DJ: the app never restarts during a set.';
  const NOT_CHECKED = 'Updates couldn\'t be checked.';

  const W = {
    prefs: null,
    restore: null,
    lastPower: null,
    sleep: null,
    diagnostics: null,
    lastExport: null,
    support: { current: null, key: '' },
    update: { st: null, dismissed: null, auto: false, flash: null },
    pageRestarted: null,
  };

  // The other bridges wrap these methods too: this script's wrappers carry a mark of their own.
  const MARK = '__vtdWinWrapped';
  const wrapOnce = (obj, name, make) => B.wrapOnce(obj, name, make, MARK);

  // The texts that name the system: Windows' own words, or the Linux
  // desktop's in the same shape.
  const LINUX = !!(root.VantzDesktopApp && root.VantzDesktopApp.platform === 'linux');
  const WORDS = LINUX ? {
    sleeping: 'The computer is going to sleep: the decks are paused',
    woke: 'The computer woke up: reopening the audio output and looking for your controllers.',
    systemRow: 'System',
    userFolder: 'your home folder',
    helpTitle: 'App, system, audio and controller details for support',
    eyebrow: 'Linux',
    card: 'This computer',
    cardLine: 'How Vantz Tolve DJ works with Linux while you perform.',
    keepAwake: 'Keep the computer awake while decks play or a recording runs',
    keepAwakeNote: 'The computer won\'t sleep or turn the screen off during a set (and for a minute after). Your power settings aren\'t changed.',
    notifications: 'Desktop notifications when the app is in the background',
    notifyShown: 'Test notification sent: look where your desktop shows its notifications.',
    notifyHidden: 'The desktop didn\'t show the notification: check its notification settings.',
  } : {
    sleeping: 'Windows is going to sleep: the decks are paused',
    woke: 'Windows woke up: reopening the audio output and looking for your controllers.',
    systemRow: 'Windows',
    userFolder: 'your Windows user folder',
    helpTitle: 'App, Windows, audio and controller details for support',
    eyebrow: 'Windows',
    card: 'This PC',
    cardLine: 'How Vantz Tolve DJ works with Windows while you perform.',
    keepAwake: 'Keep the PC awake while decks play or a recording runs',
    keepAwakeNote: 'Windows won\'t sleep or turn the screen off during a set (and for a minute after). Your power settings aren\'t changed.',
    notifications: 'Windows notifications when the app is in the background',
    notifyShown: 'Test notification sent: look at the bottom-right of the screen.',
    notifyHidden: 'Windows didn\'t show the notification: check Settings → System → Notifications.',
  };

  const studio = () => B.studio();
  const say = (text) => B.say(text);
  const doc = () => root.document || null;
  const decksOf = (s) => DECKS.map((id) => (s && s.engine && typeof s.engine.deck === 'function' ? s.engine.deck(id) : null)).filter(Boolean);

  // Pauses every playing deck; answers how many were playing.
  function pauseDecks(s) {
    let n = 0;
    for (const d of decksOf(s)) {
      if (!d.playing) continue;
      try { d.pause(); n++; } catch (_) { /* the others still pause */ }
    }
    return n;
  }

  // ---- restore after a crash ------------------------------------------------

  let sessionFacts = null;
  let firstSilentSeen = false;

  const deckHasSong = (d) => !!(d && typeof d === 'object' && (d.trackId || d.relativePath || d.cloudFileId || d.loaded || d.title));
  function songsOf(deckState) {
    const decks = deckState && typeof deckState === 'object' ? Object.values(deckState) : [];
    return decks.filter(deckHasSong);
  }
  const songNames = (deckState) => songsOf(deckState).map((d) => String(d.title || d.fileName || d.relativePath || '').split('/').pop()).filter(Boolean).slice(0, 4);

  function startedText(ms) {
    if (!Number.isFinite(ms) || ms <= 0) return '';
    try {
      return ' (the session started ' + new Date(ms).toLocaleString(undefined, { weekday: 'long', hour: 'numeric', minute: '2-digit' }) + ')';
    } catch (_) { return ''; }
  }

  // Whether the studio's start-up restore asks first.
  function shouldAsk(facts, deckState) {
    return !!(facts && facts.crashed === true && (facts.answer === null || facts.answer === undefined) && songsOf(deckState).length);
  }

  function wrapRestore() {
    const C = root.VantzStudioController;
    if (!C) return false;
    wrapOnce(C.prototype, '_applyDeckSessionState', (own) => async function (deckState, opts) {
      if (opts && opts.silent && !firstSilentSeen) {
        firstSilentSeen = true;
        const facts = await (sessionFacts || Promise.resolve({ crashed: false }));
        if (shouldAsk(facts, deckState)) {
          askRestore(this, own, { ...deckState }, opts, facts);
          // The question is open: its answer says what was restored.
          return { restored: 0, blocked: 0, asking: true };
        }
      }
      return own.apply(this, arguments);
    });
    return true;
  }

  async function answerRestore(s, own, deckState, opts, restore) {
    W.restore.answer = restore;
    closeModal('restore');
    req('/__desktop/session/answer', { method: 'POST', body: { restore } }).catch(() => { /* asked again next run at worst */ });
    if (!restore) {
      s._pendingDeckRestore = null;
      W.restore.report = { restored: 0, blocked: 0 };
      say('Started fresh: the decks are empty.');
      return;
    }
    let r = { restored: 0, blocked: 0 };
    try { r = await own.call(s, deckState, opts); } catch (_) { r = { restored: 0, blocked: songsOf(deckState).length }; }
    pauseDecks(s);
    W.restore.report = r;
    if (r.blocked) {
      s._pendingDeckRestore = { ...deckState };
      if (typeof s._syncMusicRestoreBanner === 'function') { try { s._syncMusicRestoreBanner(); } catch (_) { /* the banner is optional */ } }
      say('Session restored: ' + r.restored + ' deck(s) ready, ' + r.blocked + ' waiting for their music folder.');
    } else {
      say('Session restored — press Start on a deck to play');
    }
  }

  function askRestore(s, own, deckState, opts, facts) {
    W.restore = { asked: true, answer: null, report: null };
    const names = songNames(deckState);
    const el = modal('restore', 'Restore previous session?');
    el.body.innerHTML = '<p>' + esc('Vantz Tolve DJ didn\'t close properly last time' + startedText(facts.lastStarted)
      + '. You can put the same songs back on the decks, with their positions and mixer settings. Nothing will start playing.') + '</p>'
      + (names.length ? '<ul class="vtd-restore-songs">' + names.map((n) => '<li>' + esc(n) + '</li>').join('') + '</ul>' : '')
      + '<div class="vtd-modal-actions"><button type="button" class="btn-gold" data-vtd-restore="yes">Restore session</button>'
      + '<button type="button" data-vtd-restore="no">Start fresh</button></div>'
      + '<p class="vtd-modal-note">If it keeps happening, Help → Diagnostics saves a report you can send to support.</p>';
    el.onAnswer = (yes) => answerRestore(s, own, deckState, opts, yes);
    // The question has no dismissal but its two answers.
    el.dismissable = false;
    openModal(el);
    root.setTimeout(() => { const b = el.body.querySelector('[data-vtd-restore="yes"]'); if (b) b.focus(); }, 50);
  }

  // ---- modal dialogs --------------------------------------------------------

  const modals = {};
  function modal(name, title) {
    if (modals[name]) return modals[name];
    const d = doc();
    const layer = d.createElement('div');
    layer.className = 'vtd-modal-layer';
    layer.setAttribute('data-vtd-modal', name);
    layer.hidden = true;
    layer.innerHTML = '<div class="vtd-modal" role="dialog" aria-modal="true" aria-label="' + esc(title) + '">'
      + '<header class="vtd-modal-head"><h2>' + esc(title) + '</h2>'
      + (name === 'restore' ? '' : '<button type="button" class="vtd-modal-close" data-vtd-modal-close aria-label="Close">✕</button>')
      + '</header><div class="vtd-modal-body"></div></div>';
    d.body.appendChild(layer);
    const m = { name, layer, body: layer.querySelector('.vtd-modal-body'), dismissable: true, onAnswer: null };
    layer.addEventListener('click', (e) => {
      if (e.target === layer || (e.target.closest && e.target.closest('[data-vtd-modal-close]'))) { if (m.dismissable) closeModal(name); return; }
      const a = e.target.closest && e.target.closest('[data-vtd-restore]');
      if (a && m.onAnswer) m.onAnswer(a.getAttribute('data-vtd-restore') === 'yes');
    });
    // On the document: a button disabled while it works drops the focus out of the dialog.
    d.addEventListener('keydown', (e) => { if (e.key === 'Escape' && !layer.hidden && m.dismissable) { e.stopPropagation(); closeModal(name); } });
    modals[name] = m;
    return m;
  }
  function openModal(m) { m.layer.hidden = false; }
  function closeModal(name) { if (modals[name]) modals[name].layer.hidden = true; }

  // ---- sleep and wake -------------------------------------------------------

  function onPower(m) {
    if (!m || typeof m !== 'object') return;
    W.lastPower = m;
    const s = studio();
    if (m.type === 'suspend') {
      const paused = pauseDecks(s);
      const rec = !!(s && s.rec && s.rec.state === 'recording' && typeof s.recPause === 'function');
      W.sleep = { paused, rec, at: Date.now() };
      const text = WORDS.sleeping + (rec ? ' and the recording too.' : '.');
      say(text);
      if (rec) {
        // The recorder says its own "paused" when it has; ours comes back after it.
        let done;
        try { done = s.recPause(); } catch (_) { done = null; }
        Promise.resolve(done).then(() => say(text), () => say(text));
      }
    } else if (m.type === 'resume') {
      const was = W.sleep;
      W.sleep = null;
      say(WORDS.woke
        + (was && was.rec ? ' The recording is paused: press Resume to carry on in the same file.'
          : was && was.paused ? ' Press Start on a deck to play.' : ''));
    }
  }

  // ---- diagnostics ----------------------------------------------------------

  const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : null);
  function bytesText(n) {
    const v = num(n);
    if (v === null || v < 0) return '—';
    if (v >= 1e9) return (v / 1e9).toFixed(1) + ' GB';
    if (v >= 1e6) return Math.round(v / 1e6) + ' MB';
    return Math.round(v / 1e3) + ' KB';
  }
  const join = (parts) => parts.filter((p) => p !== null && p !== undefined && p !== '').join(' · ');

  // The dialog's rows: [label, text] for the report's fields.
  function diagnosticRows(report) {
    const r = report && typeof report === 'object' ? report : {};
    const o = (k) => (r[k] && typeof r[k] === 'object' ? r[k] : {});
    const app = o('app');
    const win = o('windows');
    const display = o('display');
    const audio = o('audio');
    const api = o('api');
    const lib = o('library');
    const rec = o('recording');
    const monitors = Array.isArray(display.monitors) ? display.monitors : [];
    const screen = (display.dpiAwareness || 'unknown') + ' DPI · ' + monitors.length + ' screen(s)'
      + (monitors.length ? ': ' + monitors.map((m) => join([m && m.size, m && num(m.scale) !== null ? Math.round(m.scale * 100) + ' %' : ''])).join(', ') : '');
    const out = Array.isArray(audio.outputs) && audio.outputs[0] ? audio.outputs[0] : null;
    const audioText = out ? join([
      out.device ? out.device + (out.driver ? ' (' + out.driver + ')' : '') : out.driver,
      num(out.sampleRate) !== null ? out.sampleRate + ' Hz' : '',
      num(out.bufferFrames) !== null ? out.bufferFrames + ' frames' + (num(out.bufferMs) !== null ? ' (' + out.bufferMs.toFixed(1) + ' ms)' : '') : '',
      num(out.latencyMs) !== null ? 'latency ' + out.latencyMs.toFixed(1) + ' ms' : '',
      num(out.dropouts) !== null ? out.dropouts + ' dropouts' : '',
    ]) : (audio.state || 'off');
    const controllers = (Array.isArray(r.controllers) ? r.controllers : []).filter((c) => c && c.direction !== 'output').map((c) => c.name).filter(Boolean);
    const folders = Array.isArray(lib.folders) ? lib.folders.length : num(lib.folders);
    return [
      ['App', join([app.version, app.build ? 'build ' + app.build : ''])],
      // Linux's report names no product: the system is the one the user agent names.
      LINUX ? [WORDS.systemRow, join([win.product, win.version]) || B.platformText(root.navigator && root.navigator.userAgent)]
        : [WORDS.systemRow, join([win.product, win.version, win.build ? 'build ' + win.build : ''])],
      ['Screen', screen],
      ['Audio output', audioText],
      ['Controllers', controllers.length ? controllers.join(', ') : 'None connected'],
      ['Connection', join([api.online ? 'Online' : 'Offline', api.site, 'signed in: ' + (api.signedIn ? 'yes' : 'no')])],
      ['Music library', join([num(lib.songs) !== null ? lib.songs + ' songs' : '', folders !== null ? folders + ' folder(s)' : '', lib.scan ? 'scan ' + lib.scan : ''])],
      ['Recordings', join([rec.folder, bytesText(rec.freeBytes) + (num(rec.freeBytes) !== null ? ' free' : '')])],
      ['Last session', r.lastSession && r.lastSession.crashed ? 'Didn\'t close properly' : 'Closed properly'],
    ];
  }

  const DIAG_NOTE = 'What Vantz Tolve support needs to help. The report holds no sign-in details, email, user name or passwords, '
    + 'and ' + WORDS.userFolder + ' shows as %USERPROFILE%. Nothing is sent: you choose where to save it and whether to share it.';

  function diagMessage(text) {
    const m = modals.diagnostics;
    const el = m && m.body.querySelector('[data-vtd-diag-msg]');
    if (el) el.textContent = text;
  }

  function drawDiagnostics() {
    const m = modals.diagnostics;
    const d = W.diagnostics;
    const rows = diagnosticRows(d && d.report).map(([k, v]) => '<dt>' + esc(k) + '</dt><dd>' + esc(v) + '</dd>').join('');
    m.body.innerHTML = '<p class="vtd-modal-note">' + esc(DIAG_NOTE) + '</p><dl class="vtd-diag-grid">' + rows + '</dl>'
      + '<details class="vtd-diag-full"><summary>Full report</summary><pre data-vtd-diag-text>' + esc((d && d.text) || '') + '</pre></details>'
      + '<div class="vtd-modal-actions"><button type="button" class="btn-gold" data-vtd-diag="export">Export Diagnostic Report…</button>'
      + '<button type="button" data-vtd-diag="copy">Copy</button><button type="button" data-vtd-diag="refresh">Refresh</button></div>'
      + '<p class="vtd-diag-msg" data-vtd-diag-msg role="status"></p>';
  }

  async function collectDiagnostics() {
    const m = modals.diagnostics;
    m.body.innerHTML = '<p>Collecting…</p>';
    try {
      const ans = await req('/__desktop/diagnostics', { cache: 'no-store' });
      W.diagnostics = { report: ans.report, text: typeof ans.text === 'string' ? ans.text : '' };
      drawDiagnostics();
    } catch (_) {
      m.body.innerHTML = '<p>The report couldn\'t be collected.</p>';
    }
    const close = m.layer.querySelector('[data-vtd-modal-close]');
    if (close && !m.layer.hidden) close.focus();
  }

  function diagnosticsDialog() {
    const first = !modals.diagnostics;
    const m = modal('diagnostics', 'Diagnostics');
    if (first) {
      m.body.addEventListener('click', (e) => {
        const b = e.target.closest && e.target.closest('[data-vtd-diag]');
        if (!b || b.disabled) return;
        const act = b.getAttribute('data-vtd-diag');
        if (act === 'export') exportReport(b);
        else if (act === 'copy') copyReport();
        else if (act === 'refresh') collectDiagnostics();
      });
    }
    return m;
  }

  function openDiagnostics() {
    const m = diagnosticsDialog();
    openModal(m);
    return collectDiagnostics();
  }
  function closeDiagnostics() { closeModal('diagnostics'); }

  async function exportReport(button) {
    const btn = button || (modals.diagnostics && modals.diagnostics.body.querySelector('[data-vtd-diag="export"]'));
    if (btn) btn.disabled = true;
    diagMessage('Choose where to save it…');
    let text;
    try {
      const ans = await req('/__desktop/diagnostics/export', { method: 'POST', body: {} }, 'It couldn\'t be saved.');
      W.lastExport = ans;
      if (ans.cancelled) text = '';
      else if (ans.ok) text = 'Saved as “' + (ans.file || '') + '”.';
      else text = ans.error || 'It couldn\'t be saved.';
    } catch (e) {
      W.lastExport = { error: e.message };
      text = e && e.status ? e.message : 'It couldn\'t be saved.';
    }
    if (btn) btn.disabled = false;
    diagMessage(text);
    return text;
  }

  async function copyReport() {
    const text = (W.diagnostics && W.diagnostics.text) || '';
    const clip = root.navigator && root.navigator.clipboard;
    try {
      if (!clip || typeof clip.writeText !== 'function') throw new Error('no clipboard');
      await clip.writeText(text);
      diagMessage('Copied.');
      return;
    } catch (_) { /* select it for the user instead */ }
    const m = modals.diagnostics;
    const details = m.body.querySelector('.vtd-diag-full');
    const pre = m.body.querySelector('[data-vtd-diag-text]');
    let copied = false;
    if (details && pre) {
      details.open = true;
      const range = doc().createRange();
      range.selectNodeContents(pre);
      const sel = root.getSelection();
      sel.removeAllRanges();
      sel.addRange(range);
      try { copied = !!doc().execCommand('copy'); } catch (_) { copied = false; }
    }
    diagMessage(copied ? 'Copied.' : 'Selected: press Ctrl+C to copy.');
  }

  // The Help Center's own button, before its close button.
  function placeHelpButton() {
    const hc = doc().querySelector('[data-el="help-center"]');
    if (!hc || hc.querySelector('[data-vtd-diag-open]')) return;
    const close = hc.querySelector('.hc-close, [data-help="close"]');
    if (!close) return;
    const b = doc().createElement('button');
    b.type = 'button';
    b.setAttribute('data-vtd-diag-open', '');
    b.title = WORDS.helpTitle;
    b.textContent = 'Diagnostics';
    close.parentNode.insertBefore(b, close);
  }
  function helpToDiagnostics() {
    const H = root.VantzHelpCenter;
    if (H && typeof H.close === 'function') H.close();
    else { const hc = doc().querySelector('[data-el="help-center"]'); if (hc) hc.hidden = true; }
    openDiagnostics();
  }

  // ---- settings: "This PC" --------------------------------------------------

  const prefOn = (key) => !W.prefs || W.prefs[key] !== false;
  function windowsCardHtml() {
    const box = (key, label, note) => '<label class="vtd-win-row"><input type="checkbox" data-vtd-win-pref="' + key + '"' + (prefOn(key) ? ' checked' : '') + '> '
      + esc(label) + '</label><p class="vtd-win-note">' + esc(note) + '</p>';
    return '<section class="settings-card vtd-win" data-vtd-win-card aria-label="' + esc(WORDS.card) + '"><p class="vtd-eyebrow">' + esc(WORDS.eyebrow)
      + '</p><h3>' + esc(WORDS.card) + '</h3><p>' + esc(WORDS.cardLine) + '</p>'
      + box('keepAwake', WORDS.keepAwake, WORDS.keepAwakeNote)
      + box('notifications', WORDS.notifications,
        'A finished library scan, a lost audio output, a recording that had to stop.')
      + '<div class="vtd-win-actions"><button type="button" data-vtd-win-act="notify-test">Send a test notification</button>'
      + '<button type="button" data-vtd-win-act="diagnostics">Diagnostics…</button></div></section>';
  }
  function syncPrefBoxes() {
    const d = doc();
    if (!d) return;
    d.querySelectorAll('[data-vtd-win-pref]').forEach((el) => {
      const on = prefOn(el.getAttribute('data-vtd-win-pref'));
      if (el.checked !== on) el.checked = on;
    });
  }
  function takePrefs(p) {
    if (p && typeof p === 'object') W.prefs = { keepAwake: p.keepAwake !== false, notifications: p.notifications !== false };
    syncPrefBoxes();
    return W.prefs;
  }
  const loadPrefs = () => req('/__desktop/prefs', { cache: 'no-store' }).then(takePrefs, () => W.prefs);
  async function setPref(key, on) {
    try { return takePrefs(await req('/__desktop/prefs', { method: 'POST', body: { [key]: !!on } })); } catch (_) { return loadPrefs(); }
  }
  async function notifyTest() {
    let shown = false;
    try { shown = !!(await req('/__desktop/notify/test', { method: 'POST', body: {} })).shown; } catch (_) { shown = false; }
    say(shown ? WORDS.notifyShown : WORDS.notifyHidden);
  }

  function wrapSettings() {
    const C = root.VantzStudioController;
    if (!C) return false;
    wrapOnce(C.prototype, '_audioScratchSettingsHtml', (own) => function () {
      return (own.apply(this, arguments) || '') + windowsCardHtml() + updatesCardHtml();
    });
    return true;
  }

  // ---- controller support note ----------------------------------------------

  function controllerInUse() {
    const S = root.VantzControllerSession;
    const M = root.VantzMidiMapper;
    let st = null;
    try { st = S && typeof S.getStatus === 'function' ? S.getStatus() : null; } catch (_) { st = null; }
    if (!st || !st.deviceName) return null;
    let prof = null;
    try { prof = M && typeof M.getProfile === 'function' ? M.getProfile() : null; } catch (_) { prof = null; }
    const maps = prof && prof.mappings;
    const count = Array.isArray(maps) ? maps.length : maps && typeof maps === 'object' ? Object.keys(maps).length : 0;
    return {
      device: String(st.deviceName),
      profileId: String((prof && prof.profileId) || st.profileId || ''),
      source: String((prof && (prof.source || prof.listTier)) || ''),
      mappings: count,
    };
  }

  let supportGen = 0;
  async function supportTick() {
    const c = controllerInUse();
    const key = c ? [c.device, c.profileId, c.source, c.mappings].join('|') : '';
    if (key === W.support.key) return;
    W.support.key = key;
    const gen = ++supportGen;
    let current = null;
    if (c) {
      const q = c.profileId
        ? 'profile=' + encodeURIComponent(c.profileId) + '&source=' + encodeURIComponent(c.source) + '&mappings=' + c.mappings
        : 'port=' + encodeURIComponent(c.device);
      try {
        const ans = await req('/__desktop/controller-support?' + q, { cache: 'no-store' });
        if (ans && ans.id && ans.name) current = { ...ans, device: c.device };
      } catch (_) { current = null; }
    }
    if (gen !== supportGen) return;
    W.support.current = current;
    placeSupportNote();
  }

  function supportText() {
    const c = W.support.current;
    return c ? c.name + ': ' + c.meaning : '';
  }

  function placeSupportNote() {
    const d = doc();
    if (!d) return;
    const c = W.support.current;
    d.querySelectorAll('#vantz-controllers-modal .ctrl-modal__body, .vantz-controllers-modal .ctrl-modal__body').forEach((body) => {
      let note = body.querySelector(':scope > [data-vtd-support]');
      if (!c) { if (note) note.remove(); return; }
      const html = '<span class="vtd-support-badge" data-level="' + esc(c.id) + '">' + esc(c.name) + '</span> '
        + esc(c.device + ' · ' + (c.meaning || '')) + (c.notTested ? '<br><small>' + esc(c.notTested) + '</small>' : '');
      if (!note) {
        note = d.createElement('div');
        note.className = 'vtd-support';
        note.setAttribute('role', 'note');
        note.setAttribute('data-vtd-support', '');
      }
      if (note.__vtdHtml !== html) { note.innerHTML = html; note.__vtdHtml = html; }
      if (body.firstChild !== note) body.insertBefore(note, body.firstChild);
    });
  }

  // ---- updates --------------------------------------------------------------

  const U = W.update;
  // The program's own refusal, else the caller's sentence (a request that never arrived says nothing useful).
  const said = (e, fallback) => (e && e.status && e.message ? e.message : fallback);
  const availableVersion = (st) => (st && st.available && st.available.version) || '';
  function progressPct(st) {
    const p = st && st.progress;
    return p && num(p.total) && p.total > 0 && num(p.received) !== null ? Math.floor(p.received / p.total * 100) : null;
  }
  function noticeKey(st) {
    const v = availableVersion(st);
    return v ? v + ':' + (st.state === 'ready' ? 'ready' : 'offer') : null;
  }

  function updateLine(st) {
    const s = st || {};
    const v = availableVersion(s);
    switch (s.state) {
      case 'checking': return 'Looking for updates…';
      case 'upToDate': return 'Vantz Tolve DJ ' + s.current + ' is up to date.';
      case 'available': return 'Vantz Tolve DJ ' + v + ' is available (you have ' + s.current + ').';
      case 'downloading': { const p = progressPct(s); return 'Downloading ' + v + '…' + (p === null ? '' : ' ' + p + ' %'); }
      case 'ready': return v + ' is downloaded and checked. It installs when you close Vantz Tolve DJ.';
      case 'error': return s.error || NOT_CHECKED;
      default: return 'You have ' + (s.current || '') + '.';
    }
  }

  function playingNow() {
    const s = studio();
    const rec = s && s.rec ? s.rec.state : '';
    return rec === 'recording' || rec === 'paused' || decksOf(s).some((d) => d.playing);
  }

  // Buttons of the notice ("notice") or the card ("card").
  function updateButtons(st, where) {
    const state = st && st.state;
    const b = (act, text, gold, extra) => '<button type="button" data-vtd-upd="' + act + '"' + (gold ? ' class="btn-gold"' : '') + (extra || '') + '>' + esc(text) + '</button>';
    let html = '';
    if (state === 'available') html += b('now', 'Update now', true);
    if (state === 'ready') {
      const busy = playingNow();
      html += b('restart', 'Restart now', !busy, busy ? ' disabled title="' + esc(NEVER_DURING_SET) + '"' : '');
    }
    if (where === 'notice' && state !== 'downloading') html += b('later', 'Later', false);
    if (where === 'card' && (!st || state === 'idle' || state === 'upToDate' || state === 'error')) html += b('now', 'Update to the latest version', true);
    return html;
  }

  const progressBar = (st) => {
    if (!st || st.state !== 'downloading') return '';
    const p = progressPct(st);
    return '<div class="vtd-upd-bar" role="progressbar" aria-valuemin="0" aria-valuemax="100"' + (p === null ? '' : ' aria-valuenow="' + p + '"')
      + '><span style="width:' + Math.max(3, p || 0) + '%"></span></div>';
  };

  function noticeShown() {
    if (U.flash) return true;
    const st = U.st;
    if (!studio() || !st || !['available', 'downloading', 'ready'].includes(st.state) || !availableVersion(st)) return false;
    return noticeKey(st) !== U.dismissed || U.auto;
  }

  function noticeHtml() {
    if (U.flash) return '<strong>Updates</strong><p>' + esc(U.flash.text) + '</p>';
    const st = U.st;
    const title = st.state === 'ready' ? 'Update ready' : st.state === 'downloading' ? 'Updating' : 'Update available';
    return '<strong>' + esc(title) + '</strong><p>' + esc(updateLine(st)) + '</p>' + progressBar(st)
      + '<div class="vtd-upd-actions">' + updateButtons(st, 'notice') + '</div>';
  }

  function renderNotice() {
    const d = doc();
    if (!d || !d.body) return;
    let el = d.querySelector('[data-vtd-upd-notice]');
    if (!noticeShown()) { if (el) el.hidden = true; return; }
    if (!el) {
      el = d.createElement('div');
      el.className = 'vtd-upd-notice';
      el.setAttribute('role', 'status');
      el.setAttribute('data-vtd-upd-notice', '');
      d.body.appendChild(el);
    }
    const html = noticeHtml();
    if (el.__vtdHtml !== html) { el.innerHTML = html; el.__vtdHtml = html; }
    el.hidden = false;
  }

  function updatesCardInner() {
    const st = U.st;
    const channel = st && st.channel === 'beta' ? 'beta' : 'stable';
    const auto = !st || st.autoCheck !== false;
    const radio = (v, text) => '<label><input type="radio" name="vtd-upd-channel" value="' + v + '" data-vtd-upd-channel' + (channel === v ? ' checked' : '') + '> ' + esc(text) + '</label>';
    return '<p class="vtd-eyebrow">Vantz Tolve DJ ' + esc((st && st.current) || '') + '</p><h3>Updates</h3>'
      + '<p>Updates come from the Vantz Tolve site and are signed by Vantz Tolve; they install when you close Vantz Tolve DJ, never during a set.</p>'
      + '<p class="vtd-upd-line" data-vtd-upd-line>' + esc(updateLine(st)) + '</p>' + progressBar(st)
      + '<div class="vtd-upd-actions">' + updateButtons(st, 'card') + '</div>'
      + '<fieldset class="vtd-upd-channel"><legend>Update channel</legend>' + radio('stable', 'Stable: tested releases') + radio('beta', 'Beta: new features first, for testers') + '</fieldset>'
      + '<p class="vtd-win-note">Going back to Stable keeps the version you have until a newer Stable release comes out.</p>'
      + '<label><input type="checkbox" data-vtd-upd-auto' + (auto ? ' checked' : '') + '> Update automatically (downloads in the background, installs when you close the app)</label>';
  }
  function updatesCardHtml() {
    return '<section class="settings-card vtd-upd-card" data-vtd-upd-card aria-label="Updates">' + updatesCardInner() + '</section>';
  }
  function renderCards() {
    const d = doc();
    if (!d) return;
    d.querySelectorAll('[data-vtd-upd-card]').forEach((el) => {
      if (el.contains(d.activeElement) && d.activeElement.tagName === 'INPUT') return;
      const html = updatesCardInner();
      if (el.__vtdHtml !== html) { el.innerHTML = html; el.__vtdHtml = html; }
    });
  }

  // The top-bar button's label, title and state for a status.
  function topButtonLook(st) {
    const s = st || {};
    const v = availableVersion(s);
    switch (s.state) {
      case 'checking': return { label: 'Checking…', title: 'Looking for the latest version', busy: true, hot: false };
      case 'downloading': { const p = progressPct(s); return { label: 'Updating' + (p === null ? '…' : ' ' + p + ' %'), title: 'Downloading ' + v, busy: true, hot: true }; }
      case 'ready': return { label: 'Update ready', title: v + ' is downloaded: restart to install it', busy: false, hot: true };
      case 'available': return { label: 'Update to ' + v, title: 'Download and install Vantz Tolve DJ ' + v, busy: false, hot: true };
      default: return { label: 'Update', title: 'Update Vantz Tolve DJ to the latest version', busy: false, hot: false };
    }
  }

  const shows = (el) => !!el && el.isConnected && el.getClientRects().length > 0;
  const ANCHORS = ['[data-act="controllers"]', '[data-act="open-controllers"]',
    '[data-act="panel"][data-panel="settings"]', '[data-act="set-panel"][data-panel="settings"]', '[data-el="nav-settings"]'];
  function topAnchor() {
    const d = doc();
    for (const sel of ANCHORS) {
      for (const el of d.querySelectorAll(sel)) {
        if (!el.closest('[data-el="top-bar"], .top-bar') || el.closest('.settings-card, [role="menu"], .top-more-menu, .top-more-panel')) continue;
        if (shows(el)) return el;
      }
    }
    return null;
  }

  function placeTopButton() {
    const d = doc();
    let btn = d.querySelector('[data-vtd-upd-top]');
    if (btn && !shows(btn)) { btn.remove(); btn = null; }
    if (!btn) {
      const anchor = topAnchor();
      if (!anchor) return;
      btn = d.createElement('button');
      btn.type = 'button';
      btn.setAttribute('data-vtd-upd', 'now');
      btn.setAttribute('data-vtd-upd-top', '');
      btn.__vtdBase = String(anchor.className || '').split(/\s+/).filter((c) => c && !['active', 'is-active', 'btn-gold'].includes(c));
      anchor.insertAdjacentElement('afterend', btn);
    }
    const look = topButtonLook(U.st);
    const cls = [...(btn.__vtdBase || []), 'vtd-upd-top', ...(look.hot ? ['btn-gold'] : []), ...(look.busy ? ['is-busy'] : [])].join(' ');
    if (btn.className !== cls) btn.className = cls;
    if (btn.textContent !== look.label) btn.textContent = look.label;
    if (btn.title !== look.title) btn.title = look.title;
    if (btn.disabled !== look.busy) btn.disabled = look.busy;
  }

  function placeMenuItem() {
    doc().querySelectorAll('[data-el="top-more-menu"], .top-bar .top-more-panel').forEach((menu) => {
      if (menu.querySelector('[data-vtd-upd-menu]')) return;
      const item = doc().createElement('button');
      item.type = 'button';
      item.setAttribute('role', 'menuitem');
      item.setAttribute('data-vtd-upd', 'now');
      item.setAttribute('data-vtd-upd-menu', '');
      item.textContent = 'Update Vantz Tolve DJ';
      menu.appendChild(item);
    });
  }

  function renderUpdate() {
    if (!doc()) return;
    renderNotice();
    renderCards();
    placeTopButton();
  }

  let flashTimer = null;
  function flash(text) {
    if (flashTimer !== null) root.clearTimeout(flashTimer);
    U.flash = { text, at: Date.now() };
    flashTimer = root.setTimeout(() => { flashTimer = null; U.flash = null; renderUpdate(); }, FLASH_MS);
    renderUpdate();
  }
  function clearFlash() {
    if (flashTimer !== null) root.clearTimeout(flashTimer);
    flashTimer = null;
    U.flash = null;
  }

  async function installNow() {
    U.auto = false;
    if (playingNow()) { flash(READY_AT_CLOSE); return; }
    try {
      const ans = await req('/__desktop/update/restart', { method: 'POST', body: {} });
      if (ans && ans.error) flash(ans.error);
    } catch (e) { flash(said(e, READY_AT_CLOSE)); }
  }

  let downloadAsked = false;
  async function download() {
    downloadAsked = true;
    try {
      const ans = await req('/__desktop/update/download', { method: 'POST', body: {} });
      if (ans && ans.state) takeStatus(ans);
    } catch (e) {
      if (U.auto) { U.auto = false; flash(said(e, 'The update didn\'t download.')); }
    }
  }

  // Every status passes here: the native side's message and every answer.
  function takeStatus(st) {
    if (!st || typeof st !== 'object' || typeof st.state !== 'string') return;
    U.st = st;
    if (U.auto) {
      if (st.state === 'ready') installNow();
      else if (st.state === 'error') { U.auto = false; flash(st.error || 'The update didn\'t download.'); }
      else if (st.state === 'available' && !downloadAsked) download();
      else if (st.state === 'upToDate') { U.auto = false; flash('Vantz Tolve DJ ' + st.current + ' is the latest version.'); }
    }
    renderUpdate();
  }

  async function updateNow() {
    clearFlash();
    let st = U.st;
    if (!st || st.state === 'idle' || st.state === 'upToDate' || st.state === 'error') {
      let ans;
      try { ans = await req('/__desktop/update/check', { method: 'POST', body: {} }); } catch (e) { flash(said(e, NOT_CHECKED)); return; }
      takeStatus(ans);
      st = U.st;
      if (!st) { flash(NOT_CHECKED); return; }
      if (st.state === 'upToDate') { flash('Vantz Tolve DJ ' + st.current + ' is the latest version.'); return; }
      if (st.state === 'error') { flash(st.error || NOT_CHECKED); return; }
    }
    downloadAsked = false;
    if (st.state === 'available') { U.auto = true; renderUpdate(); await download(); }
    else if (st.state === 'downloading' || st.state === 'checking') { U.auto = true; renderUpdate(); }
    else if (st.state === 'ready') await installNow();
  }

  async function restartButton() {
    if (playingNow()) { say(NEVER_DURING_SET); return; }
    try {
      const ans = await req('/__desktop/update/restart', { method: 'POST', body: {} });
      if (ans && ans.error) say(ans.error);
    } catch (e) { say(said(e, READY_AT_CLOSE)); }
  }

  async function updateSettings(body) {
    try { takeStatus(await req('/__desktop/update/settings', { method: 'POST', body })); } catch (_) { renderUpdate(); }
  }

  // ---- the page loaded again after its web process ended ---------------------

  const RESTARTED_TITLE = 'The studio was reloaded';
  const RESTARTED_TEXT = 'Its page stopped unexpectedly (the web engine ended it), so Vantz Tolve DJ loaded it again: '
    + 'your decks and library are back where they were, and a deck that was playing plays on. A paused deck starts with its play button (▶).';

  // The program runs its script in the page once the page is back (before or
  // after this one), and this notice stays until the DJ closes it.
  function showRestarted() {
    const d = doc();
    if (!d || !d.body || !root.__vtdPageRestarted) return;
    W.pageRestarted = root.__vtdPageRestarted;
    if (d.querySelector('[data-vtd-restarted]')) return;
    const el = d.createElement('div');
    el.className = 'vtd-upd-notice vtd-restarted';
    el.setAttribute('role', 'alert');
    el.setAttribute('data-vtd-restarted', '');
    el.innerHTML = '<strong>' + esc(RESTARTED_TITLE) + '</strong><p>' + esc(RESTARTED_TEXT) + '</p>'
      + '<div class="vtd-upd-actions"><button type="button" data-vtd-restarted-close>OK</button></div>';
    d.body.appendChild(el);
  }

  // ---- events and start -----------------------------------------------------

  // The website's pages open in the browser, and the studio says whether one did.
  async function openWebsite(path, what) {
    try {
      const a = await req('/__desktop/open-website', { method: 'POST', body: { path } });
      say(a && a.opened ? what + ' opened in your web browser.' : 'No web browser opened ' + what.toLowerCase() + '. Its address: ' + ((a && a.url) || path));
    } catch (e) { say(said(e, 'No web browser opened ' + what.toLowerCase() + '.')); }
  }

  function onClick(e) {
    const t = e.target && e.target.closest ? e.target : null;
    if (!t) return;
    const dashboard = t.closest('a.dashboard-cta');
    if (dashboard) {
      e.preventDefault();
      openWebsite(new URL(dashboard.href, root.location.href).pathname, 'Your dashboard');
      return;
    }
    const upd = t.closest('[data-vtd-upd]');
    if (upd && !upd.disabled) {
      const act = upd.getAttribute('data-vtd-upd');
      if (act === 'now' || act === 'download') updateNow();
      else if (act === 'check') updateNow();
      else if (act === 'restart') restartButton();
      else if (act === 'later') { U.dismissed = noticeKey(U.st); U.auto = false; clearFlash(); renderUpdate(); }
      return;
    }
    const win = t.closest('[data-vtd-win-act]');
    if (win) {
      if (win.getAttribute('data-vtd-win-act') === 'notify-test') notifyTest();
      else openDiagnostics();
      return;
    }
    if (t.closest('[data-vtd-diag-open]')) helpToDiagnostics();
    if (t.closest('[data-vtd-restarted-close]')) { const n = t.closest('[data-vtd-restarted]'); if (n) n.remove(); }
  }

  function onChange(e) {
    const t = e.target;
    if (!t || !t.getAttribute) return;
    if (t.hasAttribute('data-vtd-win-pref')) setPref(t.getAttribute('data-vtd-win-pref'), t.checked);
    else if (t.hasAttribute('data-vtd-upd-channel') && t.checked) updateSettings({ channel: t.value === 'beta' ? 'beta' : 'stable' });
    else if (t.hasAttribute('data-vtd-upd-auto')) updateSettings({ autoCheck: !!t.checked });
  }

  // One pass per animation frame puts back what the studio's re-renders removed.
  let framePending = false;
  function putBack() {
    framePending = false;
    placeHelpButton();
    placeSupportNote();
    syncPrefBoxes();
    placeMenuItem();
    placeTopButton();
    // The notice waits for the studio, which mounts after the first status.
    renderNotice();
  }
  function schedulePutBack() {
    if (framePending) return;
    framePending = true;
    (root.requestAnimationFrame || ((fn) => root.setTimeout(fn, 16)))(putBack);
  }

  const CSS = '.vtd-modal-layer{position:fixed;inset:0;z-index:10050;display:flex;align-items:center;justify-content:center;background:rgba(0,0,0,.6)}'
    + '.vtd-modal-layer[hidden]{display:none}.vtd-modal{max-width:640px;width:92vw;max-height:86vh;overflow:auto;background:#161616;color:#ddd;'
    + 'border-radius:10px;padding:16px 18px;box-shadow:0 8px 40px rgba(0,0,0,.6);font:14px/1.45 "DM Sans",sans-serif}'
    + '.vtd-modal-head{display:flex;justify-content:space-between;align-items:center}.vtd-modal-head h2{margin:0;font-size:18px}'
    + '.vtd-modal-actions,.vtd-upd-actions,.vtd-win-actions{display:flex;flex-wrap:wrap;gap:8px;margin:10px 0}'
    + '.vtd-modal-note,.vtd-win-note{color:#999;font-size:12px}.vtd-diag-grid{display:grid;grid-template-columns:max-content 1fr;gap:4px 12px}'
    + '.vtd-diag-grid dt{color:#aaa}.vtd-diag-grid dd{margin:0}.vtd-diag-full pre{white-space:pre-wrap;font:12px "JetBrains Mono",monospace}'
    + '.vtd-upd-notice{position:fixed;right:16px;bottom:16px;z-index:9500;max-width:340px;background:#1b1b1b;color:#ddd;padding:10px 14px;'
    + 'border-radius:8px;box-shadow:0 4px 18px rgba(0,0,0,.55);font:13px/1.4 "DM Sans",sans-serif}.vtd-upd-notice[hidden]{display:none}'
    + '.vtd-upd-bar{height:4px;background:#333;border-radius:2px}.vtd-upd-bar span{display:block;height:100%;background:#d4af37}'
    + '.vtd-upd-channel{border:0;padding:0;display:flex;flex-direction:column;gap:4px}'
    + '.vtd-restarted{right:auto;left:16px;z-index:10040}'
    + '.vtd-support{display:flex;gap:8px;align-items:center;flex-wrap:wrap;margin-bottom:10px}'
    + '.vtd-support-badge{padding:2px 8px;border-radius:10px;font-size:11px;background:#444;color:#eee}'
    + '.vtd-support-badge[data-level="fully-verified"]{background:#1d5e33}.vtd-support-badge[data-level="core-verified"]{background:#3f9a55}'
    + '.vtd-support-badge[data-level="community-mapping"]{background:#d4af37;color:#111}';

  function start() {
    sessionFacts = req('/__desktop/session', { cache: 'no-store' }).catch(() => ({ crashed: false }));
    const d = doc();
    const hook = () => { wrapRestore(); wrapSettings(); };
    if (!root.VantzStudioController && d) d.addEventListener('DOMContentLoaded', hook);
    else hook();
    if (d) {
      if (d.head) {
        const css = d.createElement('style');
        css.id = 'vtd-win-css';
        css.textContent = CSS;
        d.head.appendChild(css);
      }
      d.addEventListener('click', onClick);
      d.addEventListener('change', onChange);
      if (typeof root.MutationObserver === 'function') {
        new root.MutationObserver((records) => { if (VantzHtml.elementsChanged(records)) schedulePutBack(); }).observe(d.documentElement, { childList: true, subtree: true });
      }
    }
    if (d) {
      d.addEventListener('vtd:page-restarted', showRestarted);
      if (d.readyState === 'loading') d.addEventListener('DOMContentLoaded', showRestarted); else showRestarted();
    }
    B.onWebMessage('vantzPower', onPower);
    B.onWebMessage('vantzUpdate', takeStatus);
    loadPrefs();
    req('/__desktop/update', { cache: 'no-store' }).then(takeStatus, () => { /* the last status stays */ });
    root.setInterval(supportTick, SUPPORT_MS);
    root.setInterval(() => { if (U.st && U.st.state === 'ready') renderUpdate(); }, READY_RENDER_MS);
  }

  root.VantzWindows = Object.assign(W, {
    openDiagnostics, closeDiagnostics, exportReport, supportText, updateNow,
    updateStatus: () => U.st,
    updateLine,
    _internal: { shouldAsk, songNames, diagnosticRows, bytesText, noticeKey, progressPct, updateButtons, topButtonLook, noticeShown, takeStatus, onPower, supportTick, controllerInUse, playingNow },
  });
  start();
})(typeof window !== 'undefined' ? window : globalThis);
