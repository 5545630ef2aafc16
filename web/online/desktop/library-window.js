// The music library in a window of its own: the studio's own library panel
// (not a copy) is moved into the window the native side prepared, and back.
// The studio finds its elements through its root's look-ups and handles input
// with listeners on its root, so the root's listeners are recorded and added
// to the window's copy of the panel's surroundings, and its look-ups search
// that window too. Keys pressed there that are not typing go to the studio.
// Served only inside the desktop program.
(function (root) {
  'use strict';
  if (!root.chrome || !root.chrome.webview) return;
  const doc0 = root.document;
  const studioRoot = doc0 && doc0.getElementById('studio-root');
  if (!studioRoot) return;
  const B = root.VantzDesktopBridge;

  const PAGE_PATH = '/library-window/';
  const WAIT_ID = 'vtd-libwin-wait';
  const WIN_NAME = 'vantz-library';
  const PAGE_WAIT_MS = 15000;
  const PANEL_SELECTORS = ['[data-el="lc-library"]', '[data-el="nn-library"]', '[data-panel-view="library"]'];
  const PHONE_PANEL = '[data-el="ms-panel-library"]';
  const BUTTON_SPOTS = ['[data-el="lib-access"]', 'lib-query', '.nn-crates-head', '.panel-page-head'];
  const TITLE_UNDOCK = 'Open the music library in its own window, for a second monitor (Ctrl+Shift+L)';
  const TITLE_DOCK = 'Put the library back into the main window (Ctrl+Shift+L)';
  const FAILED_BAR = 'The music library window didn\'t open last time. Its steps can show why: please copy them and send them.';

  const state = {
    win: null, doc: null, host: null, inner: null, moved: null, bar: null, undocked: false, busy: false,
    listeners: [], mirrors: [], restore: null, shown: null,
    // A dock or undock asked for since the page started: the start-up
    // check then has nothing left to decide.
    asked: false,
  };

  const api = (p) => '/__desktop/libwin' + p;
  // Failures give null: the library window is a convenience, never a stop.
  const get = (p) => B.requestJson(api(p)).catch(() => null);
  const post = (p, body) => B.requestJson(api(p), { method: 'POST', body: body || {} }).catch(() => null);
  const trace = (msg) => post('/trace', { msg });
  const now = () => (root.performance ? root.performance.now() : Date.now());
  const since = (t0) => Math.round(now() - t0) + ' ms';
  const sleep = (ms) => new Promise((r) => root.setTimeout(r, ms));
  const studio = () => B.studio();
  const say = (text) => B.say(text);

  function rerenderLibrary() {
    const s = studio();
    if (s && typeof s.renderLibrary === 'function') { try { s.renderLibrary(); } catch (e) { console.warn('[vantz] library render', e); } }
  }

  function announce() {
    if (state.shown === state.undocked) return;
    state.shown = state.undocked;
    doc0.dispatchEvent(new root.CustomEvent('vtd:libwin-state', { detail: { undocked: state.undocked } }));
  }

  // ---- the root's listeners and look-ups --------------------------------------------

  const orig = {
    add: studioRoot.addEventListener.bind(studioRoot),
    remove: studioRoot.removeEventListener.bind(studioRoot),
    qs: studioRoot.querySelector.bind(studioRoot),
    qsa: studioRoot.querySelectorAll.bind(studioRoot),
    contains: studioRoot.contains.bind(studioRoot),
  };
  const sameListener = (a, type, fn, opts) => a.type === type && a.fn === fn && captureOf(a.opts) === captureOf(opts);
  const captureOf = (o) => (typeof o === 'boolean' ? o : !!(o && o.capture));

  studioRoot.addEventListener = function (type, fn, opts) {
    if (!state.listeners.some((l) => sameListener(l, type, fn, opts))) state.listeners.push({ type, fn, opts });
    orig.add(type, fn, opts);
    if (state.undocked && state.host) state.host.addEventListener(type, fn, opts);
  };
  studioRoot.removeEventListener = function (type, fn, opts) {
    state.listeners = state.listeners.filter((l) => !sameListener(l, type, fn, opts));
    if (state.host) state.host.removeEventListener(type, fn, opts);
    orig.remove(type, fn, opts);
  };
  studioRoot.querySelector = function (sel) {
    return orig.qs(sel) || (state.host ? state.host.querySelector(sel) : null);
  };
  studioRoot.querySelectorAll = function (sel) {
    const list = Array.from(orig.qsa(sel));
    if (state.host) list.push(...state.host.querySelectorAll(sel));
    list.item = (i) => list[i] || null;
    return list;
  };
  studioRoot.contains = function (node) {
    return orig.contains(node) || !!(state.host && node && state.host.contains(node));
  };

  // The layout's library panel in the studio (never the phone layout's). A
  // page holding the slim bar is the moved panel's old surroundings, not a
  // panel of its own.
  function findPanel() {
    for (const sel of PANEL_SELECTORS) {
      for (const el of orig.qsa(sel)) if (!el.closest(PHONE_PANEL) && !(state.bar && el.contains(state.bar))) return el;
    }
    return null;
  }

  // ---- the window's document ------------------------------------------------------------

  function pageReady(win) {
    try {
      const d = win.document;
      return d && d.readyState === 'complete' && win.location.pathname === PAGE_PATH && !!d.getElementById(WAIT_ID);
    } catch (_) { return false; }
  }

  function isStyle(node) {
    return node && node.nodeType === 1 && (node.tagName === 'STYLE' || (node.tagName === 'LINK' && /\bstylesheet\b/i.test(node.getAttribute('rel') || '')));
  }

  function copyAttributes(from, to, forced) {
    for (const a of Array.from(to.attributes)) if (!from.hasAttribute(a.name) && !(a.name in forced)) to.removeAttribute(a.name);
    for (const a of Array.from(from.attributes)) to.setAttribute(a.name, a.value);
    for (const [k, v] of Object.entries(forced)) {
      if (k === 'class') for (const c of v.split(' ')) to.classList.add(c);
      else to.setAttribute(k, v);
    }
  }

  function prepareDocument(win, d) {
    const wait = d.getElementById(WAIT_ID);
    if (wait) wait.remove();
    for (const old of Array.from(d.head.children)) if (isStyle(old)) old.remove();
    const addStyle = (node) => d.head.appendChild(d.importNode(node, true));
    for (const node of doc0.querySelectorAll('style, link[rel~="stylesheet"]')) addStyle(node);
    const styles = new root.MutationObserver((records) => {
      for (const r of records) for (const n of r.addedNodes) if (isStyle(n)) addStyle(n);
    });
    styles.observe(doc0.head, { childList: true });
    const htmlForced = { 'data-shell-view': 'library', id: 'vtd-libwin-page', class: 'vtd-libwin' };
    const bodyForced = { class: 'vtd-libwin-body' };
    const sync = () => {
      copyAttributes(doc0.documentElement, d.documentElement, htmlForced);
      copyAttributes(doc0.body, d.body, bodyForced);
    };
    sync();
    const attrs = new root.MutationObserver(sync);
    attrs.observe(doc0.documentElement, { attributes: true });
    attrs.observe(doc0.body, { attributes: true });
    state.mirrors = [styles, attrs];
    d.title = 'Vantz Tolve DJ: music library';

    const bar = d.createElement('div');
    bar.className = 'vtd-libwin-toolbar';
    bar.innerHTML = '<b>Music library</b><span>Load with D1–D4, or drag a song onto a deck in the main window.</span>'
      + `<button type="button" data-vtd-libwin="dock" title="${B.esc(TITLE_DOCK)}">Dock Music Library</button>`;
    bar.addEventListener('click', onControlClick, true);
    d.body.appendChild(bar);
    forwardKeys(d);
    // A window closed while an undock or a dock is under way is rescued
    // once that step has settled, unless the step let the window go.
    win.addEventListener('pagehide', () => {
      const settle = () => { if (state.win === win && state.undocked) rescue(); };
      if (state.busy) idle().then(settle); else settle();
    });
  }

  // Keys pressed in the window work the studio, except typing.
  function isTyping(t) {
    if (!t || t.nodeType !== 1) return false;
    return /^(INPUT|TEXTAREA|SELECT)$/.test(t.tagName) || !!t.isContentEditable;
  }
  function forwardKeys(d) {
    const pass = (e) => {
      if (e.ctrlKey && e.shiftKey && !e.altKey && String(e.key).toLowerCase() === 'l') {
        e.preventDefault();
        e.stopPropagation();
        if (e.type === 'keydown' && !e.repeat) dock();
        return;
      }
      if (isTyping(e.target)) return;
      const copy = new root.KeyboardEvent(e.type, { key: e.key, code: e.code, location: e.location, repeat: e.repeat,
        ctrlKey: e.ctrlKey, shiftKey: e.shiftKey, altKey: e.altKey, metaKey: e.metaKey, bubbles: true, cancelable: true });
      if (!doc0.dispatchEvent(copy)) e.preventDefault();
    };
    d.addEventListener('keydown', pass, true);
    d.addEventListener('keyup', pass, true);
  }

  // ---- placing the panel ------------------------------------------------------------------

  function slimBar() {
    if (state.bar) return state.bar;
    const bar = doc0.createElement('div');
    bar.className = 'vtd-libwin-slim';
    bar.innerHTML = '<span>♪ The music library is in its own window.</span>'
      + '<button type="button" data-vtd-libwin="show">Show library</button>'
      + `<button type="button" data-vtd-libwin="dock" title="${B.esc(TITLE_DOCK)}">Dock Music Library</button>`;
    state.bar = bar;
    return bar;
  }

  function place(panel) {
    const d = state.doc;
    if (state.host) {
      for (const l of state.listeners) state.host.removeEventListener(l.type, l.fn, l.opts);
      state.host.remove();
    }
    const chain = [];
    for (let el = panel.parentElement; el; el = el.parentElement) {
      chain.unshift(el);
      if (el === studioRoot || el === doc0.body) break;
    }
    let outer = null;
    let parent = d.body;
    for (const el of chain) {
      const copy = d.createElement(el.tagName.toLowerCase());
      for (const a of Array.from(el.attributes)) if (a.name !== 'hidden') copy.setAttribute(a.name, a.value);
      copy.classList.add('vtd-libwin-wrap');
      parent.appendChild(copy);
      if (!outer) outer = copy;
      parent = copy;
    }
    state.host = outer;
    state.inner = parent;
    for (const l of state.listeners) outer.addEventListener(l.type, l.fn, l.opts);
    const bar = slimBar();
    state.restore = { parent: panel.parentNode, next: panel.nextSibling };
    panel.parentNode.insertBefore(bar, panel);
    state.moved = panel;
    panel.classList.add('vtd-libwin-panel');
    state.inner.appendChild(d.adoptNode(panel));
    studioRoot.classList.add('vtd-lib-undocked');
    doc0.documentElement.classList.add('vtd-lib-undocked');
    rerenderLibrary();
    doc0.dispatchEvent(new root.CustomEvent('vtd:library-window', { detail: { doc: d, win: state.win } }));
  }

  // Puts the panel back where it was: before the slim bar, else at its old place.
  function putBack() {
    const panel = state.moved;
    if (panel) {
      panel.classList.remove('vtd-libwin-panel');
      const bar = state.bar;
      const adopted = doc0.adoptNode(panel);
      if (bar && bar.parentNode && doc0.contains(bar)) bar.parentNode.insertBefore(adopted, bar);
      else if (state.restore && state.restore.parent && doc0.contains(state.restore.parent)) {
        const next = state.restore.next && state.restore.next.parentNode === state.restore.parent ? state.restore.next : null;
        state.restore.parent.insertBefore(adopted, next);
      }
    }
    if (state.bar) state.bar.remove();
    for (const m of state.mirrors) m.disconnect();
    state.mirrors = [];
    if (state.host) for (const l of state.listeners) state.host.removeEventListener(l.type, l.fn, l.opts);
    studioRoot.classList.remove('vtd-lib-undocked');
    doc0.documentElement.classList.remove('vtd-lib-undocked');
    state.moved = null;
    state.host = null;
    state.inner = null;
    state.restore = null;
  }

  // ---- undock, dock, rescue ---------------------------------------------------------------

  async function idle() { while (state.busy) await sleep(30); }

  async function undock() {
    state.asked = true;
    await idle();
    if (state.undocked && state.win && !state.win.closed) { await post('/focus'); return; }
    const panel = findPanel();
    if (!panel) { say('This layout has no library panel to undock.'); return; }
    state.busy = true;
    const t0 = now();
    trace('undock asked');
    try {
      const prep = await post('/prepare');
      trace('prepared after ' + since(t0) + (prep && prep.open ? '' : ' (not ready: window.open builds it)'));
      const win = root.open(PAGE_PATH, WIN_NAME);
      trace('window.open returned ' + (win ? 'a window' : 'nothing') + ' after ' + since(t0));
      if (!win) throw new Error('The library window couldn\'t be opened.');
      state.win = win;
      const waitFrom = now();
      while (!pageReady(win)) {
        if (win.closed || now() - waitFrom > PAGE_WAIT_MS) throw new Error('The library window didn\'t open.');
        await sleep(50);
      }
      trace('its page is ready after ' + since(t0));
      state.doc = win.document;
      prepareDocument(win, state.doc);
      place(findPanel() || panel);
      state.undocked = true;
      await post('/state', { undocked: true });
      trace('the library is in it after ' + since(t0));
      await post('/show');
      say('Music library undocked: move its window to your other monitor.');
    } catch (e) {
      trace('undock failed after ' + since(t0) + ': ' + (e && e.message));
      putBack();
      say(e && e.message ? e.message : String(e));
      try { if (state.win && !state.win.closed) state.win.close(); } catch (_) { /* already gone */ }
      state.undocked = false;
      state.win = null;
      state.doc = null;
    } finally {
      state.busy = false;
      renderButtons();
      announce();
    }
  }

  async function dock() {
    state.asked = true;
    await idle();
    if (!state.undocked) return;
    state.busy = true;
    const win = state.win;
    try {
      putBack();
      state.undocked = false;
      state.win = null;
      state.doc = null;
      await post('/state', { undocked: false });
      await post('/close');
      // Where no native window stands behind it (a plain browser's popup).
      try { if (win && !win.closed) win.close(); } catch (_) { /* already gone */ }
    } finally {
      state.busy = false;
    }
    rerenderLibrary();
    say('Music library docked.');
    renderButtons();
    announce();
  }

  // The window went away without docking.
  function rescue() {
    putBack();
    state.undocked = false;
    state.win = null;
    state.doc = null;
    post('/state', { undocked: false });
    rerenderLibrary();
    renderButtons();
    announce();
  }

  // ---- controls -----------------------------------------------------------------------------

  function onControlClick(e) {
    const el = e.target && e.target.closest ? e.target.closest('[data-vtd-libwin]') : null;
    if (!el) return;
    const what = el.getAttribute('data-vtd-libwin');
    e.preventDefault();
    e.stopPropagation();
    if (what === 'toggle') { if (state.undocked) dock(); else undock(); } else if (what === 'dock') dock();
    else if (what === 'show') post('/focus');
  }

  function onLibraryTab(e) {
    if (!state.undocked) return;
    const tab = e.target && e.target.closest ? e.target.closest('[data-act="panel"][data-panel="library"]') : null;
    if (!tab) return;
    e.preventDefault();
    e.stopPropagation();
    post('/focus');
  }

  function toggleButton() {
    let b = state.toggle;
    if (!b) {
      b = doc0.createElement('button');
      b.type = 'button';
      b.className = 'vtd-libwin-toggle';
      b.setAttribute('data-vtd-libwin', 'toggle');
      state.toggle = b;
    }
    const text = state.undocked ? 'Dock Music Library' : 'Undock Music Library';
    if (b.textContent !== text) b.textContent = text;
    const title = state.undocked ? TITLE_DOCK : TITLE_UNDOCK;
    if (b.title !== title) b.title = title;
    if (b.disabled !== !!state.busy) b.disabled = !!state.busy;
    return b;
  }

  const visible = (el) => !!el && !el.closest('[hidden]') && (typeof el.getClientRects !== 'function' || el.getClientRects().length > 0);
  // The button travels with the panel: into its first visible bar.
  function renderButtons() {
    const panel = state.moved || findPanel();
    const b = toggleButton();
    if (!panel) { if (b.parentNode) b.remove(); return; }
    const spots = BUTTON_SPOTS.map((sel) => {
      if (sel === 'lib-query') { const q = panel.querySelector('[data-el="lib-query"]'); return q ? q.parentElement : null; }
      return panel.querySelector(sel);
    }).filter(Boolean);
    const spot = spots.find(visible) || spots[0] || panel;
    if (b.parentNode !== spot) spot.appendChild(spot.ownerDocument === b.ownerDocument ? b : spot.ownerDocument.adoptNode(b));
  }

  function onStudioKey(e) {
    if (e.ctrlKey && e.shiftKey && !e.altKey && String(e.key).toLowerCase() === 'l' && e.type === 'keydown') {
      e.preventDefault();
      if (!e.repeat) { if (state.undocked) dock(); else undock(); }
    }
  }

  // ---- start-up ----------------------------------------------------------------------------------

  function failedBar() {
    const bar = doc0.createElement('div');
    bar.className = 'vtd-libwin-failed';
    bar.setAttribute('role', 'alert');
    bar.innerHTML = `<span>${B.esc(FAILED_BAR)}</span><button type="button" data-act="copy">Copy details</button>`
      + '<button type="button" data-act="close">Close</button>';
    bar.addEventListener('click', async (e) => {
      const b = e.target.closest('button');
      if (!b) return;
      if (b.getAttribute('data-act') === 'close') { bar.remove(); return; }
      const log = await get('/log');
      const lines = log && Array.isArray(log.lines) && log.lines.length ? log.lines : ['(no steps)'];
      const text = ['Vantz Tolve DJ: music library window steps', root.navigator.userAgent].concat(lines).join('\n');
      try {
        await root.navigator.clipboard.writeText(text);
        b.textContent = 'Copied';
      } catch (_) {
        let area = bar.querySelector('textarea');
        if (!area) { area = doc0.createElement('textarea'); area.readOnly = true; bar.appendChild(area); }
        area.value = text;
        area.select();
        let ok = false;
        try { ok = doc0.execCommand('copy'); } catch (_) { ok = false; }
        b.textContent = ok ? 'Copied' : 'Select and copy the text';
      }
    });
    doc0.body.appendChild(bar);
    return bar;
  }

  async function startUp() {
    for (;;) {
      const s = studio();
      if (s && s._sessionLoaded && findPanel()) break;
      await sleep(500);
    }
    if (state.asked) return;
    const st = await get('');
    const saved = st && st.state;
    if (!saved || state.asked) return;
    if (saved.opening) {
      trace('start: the last undock didn\'t finish, so the library stays in the studio');
      await post('/state', { undocked: false });
      failedBar();
    } else if (saved.undocked) {
      await undock();
    }
  }

  // A rebuilt page (another skin, 2 or 4 decks) while undocked: the new
  // panel goes into the window too.
  function watchRemounts() {
    const mo = new root.MutationObserver(() => {
      if (!state.undocked || state.busy || !state.doc) return;
      const panel = findPanel();
      if (panel && panel !== state.moved) {
        if (state.bar) state.bar.remove();
        state.moved = null;
        place(panel);
        renderButtons();
      }
    });
    mo.observe(studioRoot, { childList: true, subtree: true });
  }

  studioRoot.addEventListener('click', onControlClick, true);
  studioRoot.addEventListener('click', onLibraryTab, true);
  doc0.addEventListener('keydown', onStudioKey, true);
  if (doc0.readyState === 'loading') doc0.addEventListener('DOMContentLoaded', watchRemounts);
  else watchRemounts();
  root.setInterval(renderButtons, 1000);
  startUp();

  root.VantzDesktopLibraryWindow = {
    undock, dock,
    isUndocked: () => state.undocked,
    window: () => state.win || null,
    document: () => state.doc || null,
  };
})(typeof window !== 'undefined' ? window : globalThis);
