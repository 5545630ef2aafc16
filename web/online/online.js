// Studio boot: asks the web service for the user's access, shows the access
// layer or starts the studio (engine, controller, audio unlock), and offers
// the full sign-out. Also carries the scroll fallback for WebKit on iOS, of
// which only the release of stale scroll locks matters in the desktop program.
(function (root) {
  'use strict';
  const doc = root.document;

  // ---- scroll fallback ---------------------------------------------------------

  const IOS_CLASS = 'is-ios-webkit';
  const LOCK_CLASSES = ['scroll-lock', 'is-scroll-locked', 'modal-open', 'gate-open', 'overlay-open', 'audio-gate-open', 'no-scroll', 'body-lock'];
  const PIN_ROOT = ['overflow', 'overflow-x', 'overflow-y', 'touch-action', 'height', 'max-height', 'position'];
  const PIN_BODY = PIN_ROOT.concat(['top', 'width']);
  const PIN_STUDIO = ['height', 'max-height', 'overflow', 'position', 'touch-action'];
  const PIN_SHELL = PIN_STUDIO.concat(['transform']);
  const PIN_WORKSPACE = ['height', 'max-height', 'overflow', 'overflow-y', 'touch-action'];
  const PIN_UNLOCK = ['position', 'inset', 'bottom', 'top', 'left', 'right', 'transform', 'width', 'height', 'pointer-events', 'touch-action'];

  function isIosWebKit(nav) {
    const n = nav || root.navigator || {};
    const ua = String(n.userAgent || '');
    return /iPhone|iPod|iPad/.test(ua) || (n.platform === 'MacIntel' && (n.maxTouchPoints || 0) > 1);
  }
  function unpin(el, props) { if (el && el.style) for (const p of props) el.style.removeProperty(p); }
  function releaseStaleLocks() {
    if (!doc) return;
    const html = doc.documentElement;
    const body = doc.body;
    for (const el of [html, body]) if (el) for (const c of LOCK_CLASSES) el.classList.remove(c);
    unpin(html, PIN_ROOT);
    unpin(body, PIN_BODY);
    unpin(doc.getElementById('studio-root'), PIN_STUDIO);
    for (const el of doc.querySelectorAll('.mobile-studio-shell')) unpin(el, PIN_SHELL);
    for (const el of doc.querySelectorAll('.ms-workspace')) unpin(el, PIN_WORKSPACE);
    unpin(doc.getElementById('vantz-audio-unlock'), PIN_UNLOCK);
  }
  function applyScroll(options) {
    if (!doc) return;
    const ios = isIosWebKit();
    for (const el of [doc.documentElement, doc.body]) if (el) el.classList.toggle(IOS_CLASS, ios);
    if (ios || (options && options.forceRelease)) releaseStaleLocks();
  }
  function debugScrollEnabled() {
    try { return new URLSearchParams(root.location.search).get('debugScroll') === '1'; } catch (_) { return false; }
  }
  function installDebugHud() {
    if (!debugScrollEnabled() || doc.getElementById('vantz-scroll-debug-hud')) return;
    const hud = doc.createElement('pre');
    hud.id = 'vantz-scroll-debug-hud';
    hud.style.cssText = 'position:fixed;bottom:0;left:0;z-index:99999;font:10px monospace;background:#000c;color:#0f0;margin:0;padding:4px;pointer-events:none';
    doc.body.appendChild(hud);
    let lastTouch = '';
    doc.addEventListener('touchstart', (e) => { lastTouch = e.target && e.target.className ? String(e.target.className) : String(e.target && e.target.tagName); }, { passive: true, capture: true });
    const update = () => {
      const se = doc.scrollingElement || doc.documentElement;
      const ws = doc.querySelector('.ms-workspace');
      const shell = doc.querySelector('.mobile-studio-shell');
      const locks = LOCK_CLASSES.filter((c) => doc.documentElement.classList.contains(c) || doc.body.classList.contains(c));
      const text = [
        'viewport ' + root.innerWidth + 'x' + root.innerHeight,
        'doc ' + se.scrollTop + '/' + se.scrollHeight + ' ' + getComputedStyle(doc.documentElement).overflowY,
        'body ' + doc.body.scrollTop + '/' + doc.body.scrollHeight + ' ' + getComputedStyle(doc.body).overflowY,
        'workspace ' + (ws ? ws.scrollTop + '/' + ws.scrollHeight + ' ' + getComputedStyle(ws).overflowY : '-'),
        'shell ' + (shell ? getComputedStyle(shell).position + ' ' + shell.offsetHeight : '-'),
        'touch ' + lastTouch, 'locks ' + (locks.join(',') || '-'),
        'orientation ' + ((root.screen && root.screen.orientation && root.screen.orientation.type) || '-'),
        'ios ' + doc.documentElement.classList.contains(IOS_CLASS),
      ].join('\n');
      hud.textContent = text;
      console.log('VANTZ_SCROLL_DEBUG', text.replace(/\n/g, ' | '));
    };
    setInterval(update, 250);
    root.addEventListener('scroll', update, { passive: true });
  }
  let lifecycleInstalled = false;
  function installLifecycle() {
    if (lifecycleInstalled || !doc) return;
    lifecycleInstalled = true;
    const start = () => {
      applyScroll();
      installDebugHud();
      root.addEventListener('pageshow', () => applyScroll({ forceRelease: true }));
      root.addEventListener('orientationchange', () => setTimeout(() => applyScroll({ forceRelease: true }), 200));
      if (root.visualViewport) root.visualViewport.addEventListener('resize', () => applyScroll());
    };
    if (doc.readyState === 'loading') doc.addEventListener('DOMContentLoaded', start, { once: true });
    else start();
  }
  root.VantzIosNativeScroll = { CLASS: IOS_CLASS, isIosWebKit, apply: applyScroll, releaseStaleLocks, installDebugHud, installLifecycle,
    debugScrollEnabled };

  // ---- rules of the boot (pure) --------------------------------------------

  const GRANTED_KEY = 'vantz.lastGrantedStatus';
  const store = {
    get(k) { try { return root.localStorage.getItem(k); } catch (_) { return null; } },
    set(k, v) { try { root.localStorage.setItem(k, v); } catch (_) { /* storage off: nothing kept */ } },
    remove(k) { try { root.localStorage.removeItem(k); } catch (_) { /* storage off */ } },
  };

  function userChip(user) {
    if (!user) return 'Signed out';
    if (user.username) return '@' + user.username;
    return user.name || user.email || 'Signed in';
  }
  function userLabel(user) {
    if (!user) return '';
    const name = user.name ? String(user.name) : '';
    const username = user.username ? String(user.username) : '';
    if (name && name.toLowerCase() !== username.toLowerCase()) return name;
    if (username) return '@' + username;
    return user.name || user.email || 'Signed in';
  }
  function userKey(user) {
    if (!user) return 'admin';
    return String(user.id || user.email || user.username || 'user');
  }
  function deckCountFor(config, get) {
    const read = get || ((k) => store.get(k));
    const stored = read('vantz.deckCount');
    if (stored === '2' || stored === '4') return Number(stored);
    try {
      const prefs = JSON.parse(read('vantz.uiPrefs') || 'null');
      if (prefs && (prefs.deckCount === 2 || prefs.deckCount === 4)) return prefs.deckCount;
    } catch (_) { /* unreadable prefs count as none */ }
    return config && Number(config.deckCount) === 4 ? 4 : 2;
  }
  // The sentence a gate shows for a failed boot stage: first line, at most
  // 180 characters, and the code once.
  function bootUserMessage(error, code) {
    const c = code || 'IOS_AUDIO_BOOT_00';
    const raw = (error && error.message) || 'Try again after a click (browser audio policy).';
    const line = String(raw).split(/\r?\n/)[0].slice(0, 180);
    return line.includes(c) ? line : line + ' [' + c + ']';
  }

  function gateFor(status) {
    const cfg = (status && status.config) || {};
    const back = { label: 'Back to site', href: '/' };
    switch (status && status.access) {
      case 'verify_email': {
        const v = status.verification || {};
        let lead = 'Please verify your email before accessing Vantz Tolve DJ.';
        if (v.email) lead += ' We sent a verification link to ' + v.email + '.';
        lead += ' You must verify your email account within 15 minutes of signing up to use our platform. Unverified accounts will not be created.';
        if (v.remainingLabel) lead += ' ' + v.remainingLabel + '.';
        lead += " Didn't receive the email? Check your Spam, Junk, or Promotions folder.";
        return { eyebrow: 'Email verification required', title: 'Verify your email', lead,
          actions: [{ label: 'Resend Verification Email', action: 'resend-verification', primary: true }, back] };
      }
      case 'login_required':
        return { eyebrow: 'Online DJ', title: 'Create an account or sign in', lead: '',
          actions: [{ label: 'Create account / Sign in', href: '/?signin=1&return=%2Fonline%2F', primary: true }, back] };
      case 'maintenance':
        return { eyebrow: 'Maintenance', title: cfg.title || 'Online DJ', lead: cfg.maintenanceMessage || '',
          actions: [{ label: 'Retry', action: 'reload', primary: true }, back] };
      case 'disabled':
        return { eyebrow: 'Account', title: 'Account disabled', lead: 'This account cannot access Online DJ.', actions: [back] };
      default:
        return { eyebrow: cfg.title || 'Online DJ', title: 'Coming soon', lead: cfg.comingSoonMessage || cfg.subtitle || '',
          actions: [{ label: 'Learn more', href: '/#online', primary: true }] };
    }
  }

  // Offline start: the native side answers 503 (or the request fails) while
  // offline; then the last granted answer lets the studio open on local songs.
  async function fetchAccess(fetchFn) {
    const f = fetchFn || root.fetch.bind(root);
    let res;
    try {
      res = await f('/api/online/status', { credentials: 'same-origin', cache: 'no-store' });
    } catch (e) {
      const kept = lastGranted();
      if (kept) return kept;
      throw e;
    }
    let body = null;
    try { body = await res.json(); } catch (_) { body = null; }
    if (!res.ok) {
      if (res.status === 503) { const kept = lastGranted(); if (kept) return kept; }
      throw new Error((body && body.error) || 'Status failed');
    }
    const status = body || {};
    if (status.access === 'granted') {
      store.set(GRANTED_KEY, JSON.stringify({ access: 'granted', config: status.config || {}, user: status.user || null }));
    }
    return status;
  }
  function lastGranted() {
    try {
      const kept = JSON.parse(store.get(GRANTED_KEY) || 'null');
      if (kept && kept.access === 'granted') return { ...kept, offline: true };
    } catch (_) { /* unreadable counts as none */ }
    return null;
  }

  // ---- boot stages ---------------------------------------------------------

  function debugBoot() {
    const host = root.location ? root.location.hostname : '';
    return store.get('vantz.debugAudioBoot') === '1' || ['localhost', '127.0.0.1', '[::1]'].includes(host);
  }
  async function runAudioBootStage(stage, code, fn, extra) {
    try {
      return await fn();
    } catch (error) {
      const engine = root.__vantzEngine;
      const record = {
        stage, functionName: (extra && extra.functionName) || stage, errorName: (error && error.name) || 'Error',
        errorMessage: (error && error.message) || String(error), stack: (error && error.stack) || '',
        userAgent: (root.navigator && root.navigator.userAgent) || '',
        audioContextState: engine && engine.ctx ? engine.ctx.state : 'none',
        contextNewlyCreated: !!(extra && extra.contextNewlyCreated), contextReused: !!(extra && extra.contextReused),
        hasMediaElement: false, hasMediaElementSource: false,
        argumentCount: (extra && extra.argumentCount) || 0, requiredInputs: (extra && extra.requiredInputs) || [],
        code: code || 'IOS_AUDIO_BOOT_00',
      };
      root.__vantzAudioBootLastError = record;
      if (debugBoot()) console.error('[vantz-audio-boot]', record);
      const err = new Error(bootUserMessage(error, record.code));
      err.code = record.code;
      throw err;
    }
  }

  root.VantzStudioBoot = { userChip, userLabel, userKey, deckCountFor, bootUserMessage, gateFor, fetchAccess, runAudioBootStage,
    GRANTED_KEY };

  if (!doc || !doc.getElementById('gate-layer')) return;

  // ---- the page --------------------------------------------------------------

  const $ = (id) => doc.getElementById(id);
  const perf = () => root.VantzRuntimePerf || null;
  const mark = (name, data) => { const p = perf(); if (p && typeof p.mark === 'function') { try { p.mark(name, data); } catch (_) { /* optional */ } } };

  function showGate(opts) {
    doc.body.classList.remove('studio-live');
    $('gate-layer').hidden = false;
    $('studio-root').hidden = true;
    $('gate-loading').hidden = true;
    $('gate-message').hidden = false;
    $('gate-eyebrow').textContent = opts.eyebrow || 'Online DJ';
    $('gate-title').textContent = opts.title || 'Vantz Tolve Online';
    $('gate-lead').textContent = opts.lead || '';
    const row = $('gate-actions');
    row.textContent = '';
    for (const a of opts.actions || []) {
      const el = doc.createElement(a.href ? 'a' : 'button');
      el.textContent = a.label;
      el.className = 'gate-btn' + (a.primary ? ' gate-btn--gold' : '');
      if (a.href) el.href = a.href; else { el.type = 'button'; el.setAttribute('data-action', a.action); }
      row.appendChild(el);
    }
  }

  function showCopyrightGate() {
    showGate({ eyebrow: 'Copyright & music use', title: 'Acceptance required',
      lead: 'Before you use the studio, confirm that you will use it only with music and content you are legally allowed to use. Vantz Tolve grants no rights to any music.',
      actions: [] });
    const row = $('gate-actions');
    const box = doc.createElement('label');
    box.className = 'gate-consent';
    box.innerHTML = '<input type="checkbox" id="gate-consent-box"> I will use Vantz Tolve DJ only with content I own or am licensed, authorised or otherwise legally permitted to use. Vantz Tolve grants no rights to any music, and I am responsible for the permissions needed for performances, recordings, broadcasts, livestreams, remixes, uploads or distribution. I authorise the temporary upload of audio files I choose to process with optional AI features (such as AI Stems) to an authorised processing provider, handled per the Privacy Policy; processing only ever starts when I explicitly start it.';
    const links = doc.createElement('p');
    links.className = 'gate-links';
    links.innerHTML = '<a href="/copyright" target="_blank" rel="noopener">Copyright and Music-Use Disclaimer</a> · <a href="/terms" target="_blank" rel="noopener">Terms of Service</a> · <a href="/privacy" target="_blank" rel="noopener">Privacy Policy</a>';
    const accept = doc.createElement('button');
    accept.type = 'button';
    accept.className = 'gate-btn gate-btn--gold';
    accept.setAttribute('data-action', 'accept-copyright');
    accept.textContent = 'Accept and continue';
    const account = doc.createElement('a'); account.className = 'gate-btn'; account.href = '/account/'; account.textContent = 'Account';
    const back = doc.createElement('a'); back.className = 'gate-btn'; back.href = '/'; back.textContent = 'Back to site';
    row.append(box, links, accept, account, back);
  }

  async function acceptCopyright(button) {
    const box = $('gate-consent-box');
    if (!box || !box.checked) {
      $('gate-lead').textContent = 'Please check the box to confirm your copyright responsibility before continuing.';
      if (box) box.focus();
      return;
    }
    button.disabled = true;
    try {
      const res = await fetch('/api/legal/accept', { method: 'POST', credentials: 'same-origin', headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ policyType: 'copyright', source: 'online-gate' }) });
      if (!res.ok) {
        let body = null; try { body = await res.json(); } catch (_) { body = null; }
        $('gate-lead').textContent = (body && body.error) || 'Could not save acceptance';
        button.disabled = false;
        return;
      }
    } catch (e) {
      $('gate-lead').textContent = (e && e.message) || 'Acceptance failed — try again.';
      button.disabled = false;
      return;
    }
    try {
      const status = await fetchAccess();
      root.__onlineStatus = status;
      if (status.access === 'granted') { await boot(); return; }
      showGate({ title: 'Could not load access', lead: status.error || 'Access not granted.', actions: [{ label: 'Account', href: '/account/' }] });
    } catch (e) {
      showGate({ title: 'Could not load access', lead: (e && e.message) || 'Access not granted.', actions: [{ label: 'Account', href: '/account/' }] });
    }
  }

  async function resendVerification(button) {
    const user = (root.__onlineStatus && root.__onlineStatus.user) || {};
    const login = user.username || user.email || (root.__onlineStatus && root.__onlineStatus.verification && root.__onlineStatus.verification.email);
    if (!login) { $('gate-lead').textContent = 'Sign in again to request a new verification email.'; return; }
    const label = button.textContent;
    button.disabled = true;
    button.textContent = 'Sending…';
    try {
      const res = await fetch('/api/auth/resend-verification', { method: 'POST', credentials: 'same-origin',
        headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ login }) });
      let body = null; try { body = await res.json(); } catch (_) { body = null; }
      $('gate-lead').textContent = res.ok
        ? (body && body.message) || "Verification email sent. Check your Spam, Junk, or Promotions folder if you don't see it."
        : (body && body.error) || 'Could not send the verification email.';
    } catch (_) {
      $('gate-lead').textContent = 'Could not send the verification email. Try again shortly.';
    } finally {
      button.disabled = false;
      button.textContent = label;
    }
  }

  doc.addEventListener('click', (e) => {
    const el = e.target && e.target.closest ? e.target.closest('#gate-layer [data-action]') : null;
    if (!el) return;
    const action = el.getAttribute('data-action');
    if (action === 'reload') root.location.reload();
    else if (action === 'enter' && e.isTrusted) {
      startStudio(root.__onlineStatus || { config: {} }).catch((err) => showGate({ title: 'Could not start audio', lead: err.message,
        actions: [{ label: 'Retry', action: 'enter', primary: true }, { label: 'Back to site', href: '/' }] }));
    } else if (action === 'resend-verification') resendVerification(el);
    else if (action === 'accept-copyright') acceptCopyright(el);
    else if (action === 'sign-out') signOut();
  });

  // ---- audio unlock ------------------------------------------------------------

  let unlockArmed = false;
  function unlockAudioOnce(engine, studio) {
    if (unlockArmed) return;
    unlockArmed = true;
    const shell = doc.documentElement.getAttribute('data-studio-shell') || doc.documentElement.getAttribute('data-studio-shell-active');
    const btn = doc.createElement('button');
    btn.type = 'button';
    btn.id = 'vantz-audio-unlock';
    btn.className = 'vantz-audio-unlock';
    btn.textContent = 'Tap to enable audio';
    btn.setAttribute('aria-label', 'Tap to enable audio');
    if (shell === 'mobile') {
      btn.classList.add('vantz-audio-unlock--shell-mobile');
      if (isIosWebKit()) btn.classList.add('vantz-audio-unlock--ios-doc-scroll');
    }
    const host = $('studio-root').hidden ? doc.body : $('studio-root');
    host.appendChild(btn);
    const refresh = () => {
      const suspended = engine.ctx && engine.ctx.state === 'suspended';
      btn.hidden = !suspended;
      if (suspended) releaseStaleLocks();
    };
    refresh();
    const opts = { capture: true };
    const onGesture = () => {
      doc.removeEventListener('pointerdown', onGesture, opts);
      doc.removeEventListener('keydown', onGesture, opts);
      btn.removeEventListener('click', onGesture);
      Promise.resolve(engine.resume()).then(() => {
        if (engine.ctx && engine.ctx.state === 'running') {
          studio.statusMsg = 'Engine ready';
          engine.emit();
          btn.hidden = true;
          if (typeof studio._releaseWorkspaceScrollLocks === 'function') studio._releaseWorkspaceScrollLocks();
        } else refresh();
      }).catch((error) => {
        root.__vantzAudioBootLastError = { stage: 'audio.unlock', functionName: 'resume', errorName: (error && error.name) || 'Error',
          errorMessage: (error && error.message) || String(error), code: 'IOS_AUDIO_BOOT_02',
          audioContextState: engine.ctx ? engine.ctx.state : 'none' };
        btn.hidden = false;
      });
    };
    doc.addEventListener('pointerdown', onGesture, opts);
    doc.addEventListener('keydown', onGesture, opts);
    btn.addEventListener('click', onGesture);
    if (engine.ctx && typeof engine.ctx.addEventListener === 'function') engine.ctx.addEventListener('statechange', refresh);
  }

  // ---- studio start ------------------------------------------------------------

  let engine = null;
  let studio = null;
  async function startStudio(status) {
    const shellSel = root.VantzShellSelection;
    if (shellSel) {
      try {
        const view = shellSel.readQueryPreference();
        if (view) shellSel.writeStoredPreference(view);
        const shell = shellSel.resolveShell({ width: root.innerWidth, path: root.location.pathname, query: root.location.search });
        shellSel.applyDocumentShell(shell);
        shellSel.syncHistoryForShell(shell);
      } catch (_) { /* the desktop layout stays */ }
    }
    releaseStaleLocks();
    const config = (status && status.config) || {};
    const user = (status && status.user) || null;
    const admin = !!(user && user.isAdmin);
    const deckCount = deckCountFor(config);
    const p = perf();
    if (p) {
      try { p.setAllowed(admin); } catch (_) { /* optional */ }
      if (p.enabled || admin) mark('boot.start');
    }
    // The access answer brought the studio's feature configuration.
    mark('boot.feature_config_loaded', { deckCount, stems: !!(config.stems && typeof config.stems === 'object') });
    if (!engine) {
      engine = await runAudioBootStage('engine.init', 'IOS_AUDIO_BOOT_01', async () => {
        const e = new root.VantzWebAudioEngine();
        root.__vantzEngine = e;
        await e.init(deckCount);
        return e;
      });
    }
    const rootEl = $('studio-root');
    unlockAudioOnce(engine, { get statusMsg() { return studio ? studio.statusMsg : ''; },
      set statusMsg(v) { if (studio) studio.statusMsg = v; },
      _releaseWorkspaceScrollLocks: () => studio && studio._releaseWorkspaceScrollLocks() });
    doc.body.classList.add('studio-live');
    $('gate-layer').hidden = true;
    rootEl.hidden = false;
    if (!studio) {
      studio = await runAudioBootStage('studio.construct', 'IOS_AUDIO_BOOT_03', () => new root.VantzStudioController(rootEl, engine));
      root.__vantzStudio = studio;
      rootEl.__vantzStudio = studio;
    }
    const key = userKey(user);
    studio.setUserKey(key);
    studio.setUserLabel(userLabel(user));
    if (root.VantzHelpCenter && root.VantzHelpCenter.setAdmin) { try { root.VantzHelpCenter.setAdmin(admin); } catch (_) { /* optional */ } }
    store.set('vantz.studioActive', '1');
    store.set('vantz.studioUserKey', key);
    if (p) {
      try { p.attachContext({ engine, studio }); if (admin) p.ensureLauncher(); } catch (_) { /* optional */ }
    }
    mark('boot.session_loaded');
    await runAudioBootStage('studio.mount', 'IOS_AUDIO_BOOT_05', () => studio.mount(deckCount));
    mark('boot.deck_ready', { deckCount });
    mark('boot.first_usable');
    if (engine.ctx && engine.ctx.state === 'suspended') { studio.statusMsg = 'Click anywhere to unlock audio'; engine.emit(); }
    if (status && status.offline) { studio.statusMsg = 'Offline — local songs only'; engine.emit(); }
    if (root.VantzFeatureTour && root.VantzFeatureTour.maybeAutoOpen) { try { root.VantzFeatureTour.maybeAutoOpen(key); } catch (_) { /* optional */ } }
    return studio;
  }

  async function signOut() {
    try {
      if (studio) studio.persistUiSettingsNow();
      if (root.VantzControllerStore && root.VantzControllerStore.persistAllNow) root.VantzControllerStore.persistAllNow();
      if (root.VantzStateManager && root.VantzStateManager.flush) root.VantzStateManager.flush();
      else if (studio) studio.persistSession();
    } catch (_) { /* leaving anyway */ }
    store.remove('vantz.studioActive');
    store.remove(GRANTED_KEY);
    try { await fetch('/api/auth/logout', { method: 'POST', credentials: 'same-origin' }); } catch (_) { /* leaving anyway */ }
    root.location.href = '/';
  }
  root.__vantzSignOut = signOut;

  async function boot() {
    let status;
    try {
      status = await fetchAccess();
      root.__onlineStatus = status;
      const cfg = status.config || {};
      $('phase-pill').textContent = cfg.phaseLabel || 'Online Studio';
      doc.title = cfg.title || 'Vantz Tolve Online DJ';
      const user = status.user || null;
      $('online-user').textContent = userChip(user);
      $('signout-btn').hidden = !user;
      $('admin-link').hidden = !(user && user.isAdmin);
    } catch (e) {
      showGate({ eyebrow: 'Online DJ', title: 'Could not load access', lead: (e && e.message) || 'Please try again in a moment.',
        actions: [{ label: 'Retry', action: 'reload', primary: true }, { label: 'Back to site', href: '/' }] });
      return;
    }
    const access = status.access;
    if (access === 'granted') {
      store.set('vantz.studioActive', '1');
      try {
        await startStudio(status);
      } catch (e) {
        showGate({ eyebrow: (status.config && status.config.phaseLabel) || 'Online Studio', title: 'Could not start audio',
          lead: (e && e.message) || 'Click below to open the studio (browser audio policy).',
          actions: [{ label: 'Start mixing', action: 'enter', primary: true }, { label: 'Account', href: '/account/' }] });
      }
      return;
    }
    if (['copyright_required', 'verify_email', 'login_required'].includes(access)) store.remove('vantz.studioActive');
    if (access === 'copyright_required') showCopyrightGate();
    else showGate(gateFor(status));
  }

  $('signout-btn').addEventListener('click', () => signOut());
  installLifecycle();
  boot();
})(typeof window !== 'undefined' ? window : globalThis);
