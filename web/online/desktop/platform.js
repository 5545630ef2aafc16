// Desktop platform layer: names the platform, reports playback so closing can
// ask first, keeps beat sync correcting without animation frames, answers the
// close request after saving, and shows the connection chip. Loaded first; it
// is only ever served inside the desktop program.
(function (root) {
  'use strict';

  const HELP = 'Everything on this PC keeps working: decks, controllers, scratching, sync, effects, recording, saved stems and your music library. '
    + 'Cloud songs not kept on this PC, making new stems and account pages need the internet.';
  const CHIPS = {
    warn: { text: 'Signed out · your set continues',
      title: 'This PC was signed out of your Vantz Tolve account (from another device, or the account changed). Nothing stops now; sign in again after your set.' },
    back: { text: 'Back online', title: 'The internet is back. Cloud songs and new stems work again.' },
    offline: { text: 'Offline · your set continues', title: 'No internet. ' + HELP },
  };
  const BACK_ONLINE_MS = 6000;
  const CHIP_ID = 'vantz-desktop-offline';
  // Shown once the native side keeps this run's sign-in in memory only.
  const SESSION_ONLY_ID = 'vtd-session-only';
  const SESSION_ONLY_TEXT = 'You\'re signed in until Vantz Tolve DJ ends: the system\'s secret store didn\'t answer, '
    + 'so this sign-in can\'t be remembered. You\'ll sign in again at the next start.';

  const esc = VantzHtml.escape;

  // JSON request shared by every bridge: non-2xx becomes an Error with the
  // answer's own sentence, or the caller's fallback.
  async function requestJson(url, opts, fallback) {
    const o = opts || {};
    const init = { method: o.method || 'GET', cache: o.cache };
    if (init.method === 'POST') {
      init.headers = { 'Content-Type': 'application/json' };
      init.body = JSON.stringify(o.body === undefined ? {} : o.body);
    }
    const res = await root.fetch(url, init);
    let data = {};
    try { data = await res.json(); } catch (_) { data = {}; }
    if (!data || typeof data !== 'object') data = {};
    if (!res.ok) {
      const err = new Error(typeof data.error === 'string' && data.error ? data.error
        : (typeof fallback === 'function' ? fallback(res.status) : (fallback || 'HTTP ' + res.status)));
      err.status = res.status;
      if (data.code) err.code = data.code;
      throw err;
    }
    return data;
  }

  // Wraps obj[name] once; the wrapper gets the original as its first argument.
  // A bridge that wraps a method another bridge wrapped too names its own
  // `mark`, so the other's wrapper does not count as its own.
  function wrapOnce(obj, name, make, mark) {
    const own = mark || '__vtdWrapped';
    const orig = obj && obj[name];
    if (typeof orig !== 'function' || orig[own]) return false;
    const wrapped = make(orig);
    wrapped.__vtdWrapped = true;
    wrapped[own] = true;
    obj[name] = wrapped;
    return true;
  }

  function studio() { return root.__vantzStudio || null; }
  // The studio's one status line.
  function say(text) {
    const s = studio();
    if (!s) return;
    s.statusMsg = text;
    if (s.engine && typeof s.engine.emit === 'function') s.engine.emit();
  }
  // Listens to one kind of the native side's web messages ({key: payload}).
  function onWebMessage(key, fn) {
    const wv = root.chrome && root.chrome.webview;
    if (!wv) return;
    wv.addEventListener('message', (e) => {
      let data = e && e.data;
      if (typeof data === 'string') { try { data = JSON.parse(data); } catch (_) { return; } }
      if (data && data[key] !== undefined) fn(data[key]);
    });
  }

  function playbackSnapshot() {
    try {
      const s = studio();
      let decksPlaying = 0;
      const snap = s && s.engine && typeof s.engine.snapshot === 'function' ? s.engine.snapshot() : null;
      const decks = snap && snap.decks && typeof snap.decks === 'object' ? snap.decks : {};
      for (const k of Object.keys(decks)) if (decks[k] && decks[k].playing) decksPlaying++;
      const st = s && s.rec ? s.rec.state : '';
      return { decksPlaying, recording: st === 'recording' || st === 'paused' };
    } catch (_) {
      return { decksPlaying: 0, recording: false };
    }
  }

  function closeQuestion(snap, nativeRecording) {
    let situation;
    if (snap.recording && snap.decksPlaying > 0) situation = 'A recording is running and music is playing.';
    else if (snap.recording) situation = 'A recording is running.';
    else if (snap.decksPlaying === 1) situation = 'A deck is playing.';
    else situation = snap.decksPlaying + ' decks are playing.';
    let text = situation + '\n\nQuit Vantz Tolve DJ anyway?';
    if (snap.recording) text += nativeRecording ? ' The recording so far is saved.' : ' The recording will be lost.';
    return text;
  }

  function chipFor(net, wasSignedIn, backUntil, now) {
    if (!net) return null;
    if (net.online === false) return { kind: 'offline', ...CHIPS.offline };
    if (wasSignedIn === true && net.signedIn !== true) return { kind: 'warn', ...CHIPS.warn };
    if (backUntil && now < backUntil) return { kind: 'back', ...CHIPS.back };
    return null;
  }

  function shortText(text, kind) {
    const parts = String(text).split(' · ');
    return parts.slice(0, kind === 'warn' ? 2 : 1).join(' · ');
  }

  // Candidate spots in the order they are tried: full then short text at
  // each horizontal offset, then the bottom-left corner with the full text.
  function chipCandidates(full, short) {
    const offsets = [0, -60, 60, -120, 120, -180, 180];
    const out = [];
    for (const text of [full, short]) for (const dx of offsets) out.push({ text, dx, corner: false });
    out.push({ text: full, dx: 0, corner: true });
    return out;
  }

  function platformOf(ua) {
    if (/Macintosh/.test(ua)) return 'macos';
    if (/Linux|X11/.test(ua) && !/Android/.test(ua)) return 'linux';
    return 'windows';
  }

  // The operating system the user agent names, for diagnostics.
  function platformText(ua) {
    const m = /Windows NT [\d.]+|Linux [^;)]+|Mac OS X [\d_.]+/.exec(String(ua || ''));
    return m ? m[0].trim() : 'unknown';
  }

  const App = {
    app: 'Vantz Tolve DJ',
    platform: platformOf((root.navigator && root.navigator.userAgent) || ''),
    version: null,
    nativeAudio: false,
    nativeMidi: false,
    net: null,
    requestClose,
  };
  root.VantzDesktopApp = App;
  // Shared helpers of the bridge scripts.
  root.VantzDesktopBridge = { requestJson, wrapOnce, esc, studio, say, onWebMessage, playbackSnapshot, closeQuestion, chipFor, shortText, chipCandidates, platformText };

  const conn = { net: null, backUntil: 0, wasSignedIn: null, sessionOnlyDismissed: false };
  let lastSent = null;

  async function reportPlayback() {
    const text = JSON.stringify(playbackSnapshot());
    if (text === lastSent) return;
    lastSent = text;
    try {
      await requestJson('/__desktop/playback', { method: 'POST', body: JSON.parse(text) });
    } catch (_) {
      lastSent = null;
    }
  }

  async function postClose(decision) {
    try { await requestJson('/__desktop/close', { method: 'POST', body: { decision } }); } catch (_) { /* quitting anyway */ }
  }

  async function requestClose() {
    const snap = playbackSnapshot();
    if (snap.decksPlaying > 0 || snap.recording) {
      const s = studio();
      const native = !!(s && s.rec && s.rec.native);
      let go = false;
      try { go = root.confirm(closeQuestion(snap, native)); } catch (_) { go = false; }
      if (!go) { await postClose('stay'); return; }
    }
    const mgr = root.VantzStateManager;
    if (mgr && typeof mgr.flush === 'function') {
      try {
        await Promise.race([Promise.resolve().then(() => mgr.flush()), new Promise((r) => setTimeout(r, 1500))]);
      } catch (_) { /* the quit goes on */ }
    }
    await postClose('quit');
  }

  async function pollNet() {
    let net;
    try { net = await requestJson('/__desktop/net', { cache: 'no-store' }); } catch (_) { return; }
    if (conn.net && conn.net.online === false && net.online !== false) {
      conn.backUntil = Date.now() + BACK_ONLINE_MS;
      // The chip goes when its time is up, not at the next poll.
      setTimeout(renderChip, BACK_ONLINE_MS);
    }
    if (conn.wasSignedIn === null || net.signedIn === true) conn.wasSignedIn = net.signedIn === true;
    conn.net = net;
    App.net = net;
    renderChip();
    renderSessionOnly();
  }

  // One plain notice, until the DJ dismisses it or the session is stored.
  function renderSessionOnly() {
    const doc = root.document;
    if (!doc || !doc.body) return;
    let el = doc.getElementById(SESSION_ONLY_ID);
    const want = !!(conn.net && conn.net.sessionOnly === true && conn.net.signedIn === true) && !conn.sessionOnlyDismissed && studioOpen(doc);
    if (!want) { if (el) el.remove(); return; }
    if (el) return;
    el = doc.createElement('p');
    el.id = SESSION_ONLY_ID;
    el.className = 'vtd-session-only';
    el.setAttribute('role', 'status');
    el.innerHTML = esc(SESSION_ONLY_TEXT) + ' <button type="button" data-vtd-dismiss>OK</button>';
    el.querySelector('button').addEventListener('click', () => { conn.sessionOnlyDismissed = true; el.remove(); });
    const studioRoot = doc.getElementById('studio-root');
    doc.body.insertBefore(el, studioRoot || doc.body.firstChild);
  }

  function studioOpen(doc) {
    const el = doc.getElementById('studio-root');
    return !!el && !el.hidden;
  }

  function renderChip() {
    const doc = root.document;
    if (!doc || !doc.body) return;
    const chip = studioOpen(doc) ? chipFor(conn.net, conn.wasSignedIn, conn.backUntil, Date.now()) : null;
    let el = doc.getElementById(CHIP_ID);
    if (!chip) { if (el) el.remove(); return; }
    if (!doc.getElementById('vtd-net-css')) {
      const css = doc.createElement('style');
      css.id = 'vtd-net-css';
      css.textContent = '.vtd-net{position:absolute;left:50%;top:var(--vtd-net-top,38px);transform:translateX(-50%);z-index:9999;'
        + 'padding:3px 10px;border-radius:12px;font:600 12px/1.4 "DM Sans",sans-serif;white-space:nowrap;pointer-events:auto}'
        + '.vtd-net[data-kind=offline]{background:#d8a93b;color:#1a1205}.vtd-net[data-kind=warn]{background:#f0a23a;color:#1a1205}'
        + '.vtd-net[data-kind=back]{background:#4bb377;color:#04140a}.vtd-net.vtd-net-corner{position:fixed;left:12px;bottom:12px;top:auto;transform:none}';
      doc.head.appendChild(css);
    }
    if (!el) {
      el = doc.createElement('div');
      el.id = CHIP_ID;
      el.className = 'vtd-net';
      el.setAttribute('role', 'status');
      doc.body.appendChild(el);
    }
    el.setAttribute('data-kind', chip.kind);
    el.title = chip.title;
    if (el.getAttribute('data-full') !== chip.text) {
      el.setAttribute('data-full', chip.text);
      placeChip(el, chip.kind);
    }
  }

  function controlAt(doc, x, y) {
    const hit = doc.elementFromPoint(x, y);
    if (!hit) return false;
    for (const n of hit.childNodes) if (n.nodeType === 3 && n.textContent.trim()) return true;
    return !!hit.closest('button,a,input,select,[data-act],[role="button"],canvas');
  }

  function covers(doc, el) {
    const prev = el.style.visibility;
    el.style.visibility = 'hidden';
    try {
      const r = el.getBoundingClientRect();
      for (let x = r.left + 4; x <= r.right; x += 14) {
        if (controlAt(doc, x, r.top + 3) || controlAt(doc, x, r.bottom - 3)) return true;
      }
      return false;
    } finally {
      el.style.visibility = prev;
    }
  }

  function placeChip(el, kind) {
    const doc = el.ownerDocument;
    const full = el.getAttribute('data-full') || '';
    const cands = chipCandidates(full, shortText(full, kind));
    const put = (c) => {
      el.textContent = c.text;
      el.classList.toggle('vtd-net-corner', c.corner);
      el.style.marginLeft = c.corner ? '' : c.dx + 'px';
    };
    for (const c of cands) {
      put(c);
      if (!covers(doc, el)) return;
    }
    put({ text: cands[7].text, dx: 0, corner: false });
  }

  function startSelfCheck() {
    let on = false;
    try { on = root.sessionStorage.getItem('vtSpike') === '1'; } catch (_) { on = false; }
    if (!on) return;
    const errors = [];
    root.addEventListener('error', (e) => errors.push(String((e && e.message) || e)));
    root.addEventListener('unhandledrejection', (e) => errors.push('rejection: ' + String(e && e.reason)));
    setTimeout(async () => {
      const doc = root.document;
      const gate = doc.getElementById('gate-layer');
      const user = doc.getElementById('online-user');
      const fonts = [];
      try { doc.fonts.forEach((f) => { if (f.status === 'loaded' && !fonts.includes(f.family)) fonts.push(f.family); }); } catch (_) { /* none */ }
      const report = {
        step: 'studio-boot', href: String(root.location.href), title: doc.title,
        gateVisible: !!gate && !gate.hidden && root.getComputedStyle(gate).display !== 'none',
        studioVisible: studioOpen(doc), userChip: user ? user.textContent : null,
        gateText: gate ? gate.innerText.replace(/\s+/g, ' ').slice(0, 300) : null, fontsLoaded: fonts, errors,
      };
      try { await requestJson('/__desktop/spike/result', { method: 'POST', body: report }); } catch (_) { /* best effort */ }
      try { await requestJson('/__desktop/spike/done', { method: 'POST', body: {} }); } catch (_) { /* best effort */ }
    }, 9000);
  }

  // The start-up marks the start-up benchmark reads: the window showing the
  // page, and the first frame painted after that. Scripts run only once the
  // head's stylesheets apply, so that frame is a styled one; its mark names
  // the page's faces still loading then.
  function markStartup(perf, doc, raf) {
    if (!perf || typeof perf.mark !== 'function' || !doc || typeof raf !== 'function') return;
    const mark = (name, detail) => { try { if (!perf.getEntriesByName(name).length) perf.mark(name, detail ? { detail } : undefined); } catch (_) { /* marks are optional */ } };
    // The faces the frame asked for that had not come yet: text in them was
    // drawn in another font, or not at all.
    const waiting = () => {
      try { return [...doc.fonts].filter((f) => f.status === 'loading').map((f) => `${f.family.replace(/["']/g, '')} ${f.weight} ${f.style}`); } catch (_) { return null; }
    };
    const shown = () => {
      if (doc.visibilityState === 'hidden') return false;
      mark('vantz:window-visible');
      raf(() => raf(() => mark('vantz:first-styled-paint', { fontsLoading: waiting() })));
      return true;
    };
    if (!shown()) doc.addEventListener('visibilitychange', function once() { if (shown()) doc.removeEventListener('visibilitychange', once); });
  }

  function start() {
    markStartup(root.performance, root.document, root.requestAnimationFrame && root.requestAnimationFrame.bind(root));
    if (typeof root.fetch !== 'function') return;
    startSelfCheck();
    requestJson('/__desktop/info').then((a) => { App.version = a.version != null ? a.version : null; }).catch(() => {});
    setInterval(reportPlayback, 1000);
    let lastFrame = Date.now();
    if (typeof root.requestAnimationFrame === 'function') {
      const frame = () => { lastFrame = Date.now(); root.requestAnimationFrame(frame); };
      root.requestAnimationFrame(frame);
    }
    setInterval(() => {
      if (Date.now() - lastFrame < 150) return;
      const s = studio();
      try { if (s && s.engine && typeof s.engine.maintainSync === 'function') s.engine.maintainSync(); } catch (_) { /* next tick */ }
    }, 30);
    pollNet();
    setInterval(pollNet, 2000);
    let resizeTimer = null;
    if (typeof root.addEventListener === 'function') {
      root.addEventListener('resize', () => {
        clearTimeout(resizeTimer);
        resizeTimer = setTimeout(() => {
          const el = root.document && root.document.getElementById(CHIP_ID);
          if (el) placeChip(el, el.getAttribute('data-kind'));
        }, 300);
      });
    }
  }

  App._internal = { reportPlayback, pollNet, conn, renderChip, renderSessionOnly, SESSION_ONLY_TEXT };
  start();
})(typeof window !== 'undefined' ? window : globalThis);
