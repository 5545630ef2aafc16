// The presentation shell: the desktop or the mobile studio, chosen from the
// address, the route, a stored preference and the window. The boot resolves
// and applies it before the studio mounts; the studio again at each mount
// and when a resize crosses the line.
(function (root) {
  'use strict';

  const PREF_KEY = 'vantzTolve.shellPreference';
  const OLD_KEYS = ['vantz.shell', 'vantz.shellPreference', 'vantz.view', 'vantz.studioShell', 'vantzTolve.view', 'vantzTolve.studioShell',
    'vantzTolve.mobileLayout', 'vantz.mobileLayoutMode'];
  const MOBILE_PATH = '/online/mobile/';
  const DESKTOP_PATH = '/online/';

  const store = (kind) => ({
    get(k) { try { return root[kind].getItem(k); } catch (_) { return null; } },
    set(k, v) { try { root[kind].setItem(k, v); } catch (_) { /* storage off: the choice lasts for the page */ } },
    remove(k) { try { root[kind].removeItem(k); } catch (_) { /* storage off */ } },
  });
  const local = store('localStorage');
  const session = store('sessionStorage');

  // "auto", "mobile" or "desktop" ("phone" reads as "mobile"); anything else is null.
  function normalisePreference(v) {
    const s = String(v == null ? '' : v).trim().toLowerCase();
    if (s === 'phone' || s === 'mobile') return 'mobile';
    if (s === 'desktop' || s === 'auto') return s;
    return null;
  }

  // The shell's reading of the window (its tablet runs from 600 to 1024).
  function classify(width, height, media) {
    const w = Number(width) || 0;
    const h = Number(height) || 0;
    const m = media || {};
    const landscape = w > h;
    const phoneLandscape = h <= 520 && w <= 960 && landscape;
    const phone = w <= 599 || phoneLandscape;
    const tablet = !phone && w >= 600 && w <= 1024;
    const tabletPortrait = tablet && !landscape;
    const touchNarrow = !!m.coarse && !m.hover && w < 1024 && h > 0 && h < 900;
    return { width: w, height: h, landscape, phone, phoneLandscape, tablet, tabletPortrait, tabletLandscape: tablet && landscape, touchNarrow };
  }

  function autoShell(c) {
    if (c.phone || c.phoneLandscape || c.tabletPortrait || c.touchNarrow) return 'mobile';
    if (c.tabletLandscape) return c.width >= 1024 && c.height >= 700 ? 'desktop' : 'mobile';
    return 'desktop';
  }

  function mediaNow() {
    const mq = (q) => { try { return !!(root.matchMedia && root.matchMedia(q).matches); } catch (_) { return false; } };
    return { coarse: mq('(pointer: coarse)'), hover: mq('(hover: hover)') };
  }

  function queryParams(query) {
    try { return new URLSearchParams(query !== undefined ? query : root.location.search); } catch (_) { return new URLSearchParams(''); }
  }
  // The address's view (else shell) parameter: desktop, mobile, or anything
  // else meaning automatic; null without one.
  function readQueryPreference(query) {
    const p = queryParams(query);
    const raw = p.has('view') ? p.get('view') : p.has('shell') ? p.get('shell') : null;
    if (raw === null) return null;
    return normalisePreference(raw) || 'auto';
  }
  function readStoredPreference() { return normalisePreference(local.get(PREF_KEY)) || 'auto'; }
  function writeStoredPreference(pref) {
    const p = normalisePreference(pref);
    if (p) local.set(PREF_KEY, p);
    return p;
  }

  // opts: {width, height, path, query, preference, media}
  function resolveShell(opts) {
    const o = opts || {};
    const width = o.width !== undefined ? o.width : root.innerWidth;
    const height = o.height !== undefined ? o.height : root.innerHeight;
    const classification = classify(width, height, o.media || mediaNow());
    const auto = autoShell(classification);
    const path = o.path !== undefined ? o.path : (root.location && root.location.pathname) || '';
    const q = readQueryPreference(o.query);
    const given = normalisePreference(o.preference);
    let shell; let preference; let source; let reason;
    if (q === 'desktop' || q === 'mobile') { shell = q; preference = q; source = 'query'; reason = 'query:' + q; }
    else if (q === 'auto') { shell = auto; preference = 'auto'; source = 'query'; reason = 'query-auto:' + auto; }
    else if (String(path).startsWith(MOBILE_PATH)) { shell = 'mobile'; preference = 'mobile'; source = 'route'; reason = 'route:mobile'; }
    else {
      preference = given || readStoredPreference();
      source = given ? 'caller' : 'stored';
      if (preference === 'desktop' || preference === 'mobile') { shell = preference; reason = 'manual:' + preference; }
      else { shell = auto; source = given ? 'caller' : 'auto'; reason = 'auto:' + auto; }
    }
    return { shell, preference, source, reason, classification, queryAskedMobile: q === 'mobile' };
  }

  const shellOf = (r) => (r && typeof r === 'object' ? r.shell : r) === 'mobile' ? 'mobile' : 'desktop';

  function applyDocumentShell(result) {
    const doc = root.document;
    if (!doc) return;
    const shell = shellOf(result);
    const html = doc.documentElement;
    html.setAttribute('data-studio-shell', shell);
    html.setAttribute('data-studio-shell-active', shell);
    const c = result && typeof result === 'object' ? result.classification : classify(root.innerWidth, root.innerHeight, mediaNow());
    if (shell === 'mobile') html.setAttribute('data-mobile-layout', c && c.landscape ? 'landscape' : 'portrait');
    else html.removeAttribute('data-mobile-layout');
  }

  // The address of the shell, without a reload. An automatic choice of the
  // mobile shell keeps the desktop address: "/online/mobile/" would force the
  // mobile shell on the next load, even in a wide window.
  function addressFor(result, location) {
    const loc = location || root.location;
    if (!loc) return null;
    const shell = shellOf(result);
    const pref = result && typeof result === 'object' ? result.preference : null;
    const asked = result && typeof result === 'object' && result.queryAskedMobile;
    let path = loc.pathname;
    if (shell === 'desktop') path = DESKTOP_PATH;
    else if (pref === 'mobile' || asked) path = MOBILE_PATH;
    else if (path.startsWith(MOBILE_PATH)) path = DESKTOP_PATH;
    const params = queryParams(loc.search);
    params.delete('shell');
    if (pref === 'desktop' || pref === 'mobile') params.set('view', pref); else params.delete('view');
    const search = params.toString();
    return path + (search ? '?' + search : '') + (loc.hash || '');
  }
  function syncHistoryForShell(result) {
    const next = addressFor(result);
    const loc = root.location;
    if (!next || !loc || !root.history || typeof root.history.replaceState !== 'function') return;
    if (next === loc.pathname + loc.search + (loc.hash || '')) return;
    try { root.history.replaceState(root.history.state, '', next); } catch (_) { /* the address stays */ }
  }

  // Forgets every stored shell choice, old keys included.
  function reset() {
    for (const k of OLD_KEYS) { local.remove(k); session.remove(k); }
    local.remove(PREF_KEY);
  }

  root.VantzShellSelection = Object.freeze({
    PREF_KEY, OLD_KEYS, normalisePreference, classify, autoShell, readQueryPreference, readStoredPreference, writeStoredPreference,
    resolveShell, applyDocumentShell, addressFor, syncHistoryForShell, reset,
  });
})(typeof window !== 'undefined' ? window : globalThis);
