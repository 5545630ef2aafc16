// In-app announcements from the web service: a count on "What's New",
// banners, a modal for important ones, and the What's New list. Nothing
// shows over a recording or a scratch; what was shown this session is kept
// in session storage.
(function (root) {
  'use strict';

  const SHOWN_KEY = 'vantz.announcements.shown';
  const esc = VantzHtml.escape;
  let items = [];
  let whatsNew = [];
  let studioRef = null;

  const shownSet = () => { try { return new Set(JSON.parse(root.sessionStorage.getItem(SHOWN_KEY) || '[]')); } catch (_) { return new Set(); } };
  function remember(id) {
    const s = shownSet();
    s.add(id);
    try { root.sessionStorage.setItem(SHOWN_KEY, JSON.stringify(Array.from(s))); } catch (_) { /* shown again next load */ }
  }
  function post(path) {
    if (typeof root.fetch !== 'function') return Promise.resolve(null);
    return root.fetch(path, { method: 'POST', credentials: 'same-origin', headers: { 'Content-Type': 'application/json' }, body: '{}' }).catch(() => null);
  }
  async function getJson(path) {
    if (typeof root.fetch !== 'function') return null;
    try { const res = await root.fetch(path, { credentials: 'same-origin' }); return res.ok ? await res.json() : null; } catch (_) { return null; }
  }
  // Never over a recording or a hand on a record.
  function busy() {
    const s = studioRef || root.__vantzStudio;
    return !!(s && ((s.rec && (s.rec.state === 'recording' || s.rec.state === 'paused')) || s.scratch));
  }

  function unread() { return whatsNew.filter((a) => !a.read).length + items.filter((a) => !a.read).length; }
  function drawCount() {
    const n = unread();
    for (const el of (root.document ? root.document.querySelectorAll('[data-el="whats-new-count"]') : [])) { el.textContent = String(n); el.hidden = !n; }
  }

  function banner(a) {
    const doc = root.document;
    const el = doc.createElement('div');
    el.className = 'announcement-banner';
    el.setAttribute('data-el', 'announcement');
    el.setAttribute('role', 'status');
    el.innerHTML = `<b>${esc(a.title)}</b> <span>${esc(a.body || '')}</span>`
      + (a.url ? ` <a href="${esc(a.url)}" target="_blank" rel="noopener" data-ann="click">${esc(a.cta || 'Learn more')}</a>` : '')
      + ' <button type="button" data-ann="dismiss" aria-label="Dismiss">✕</button>';
    el.addEventListener('click', (e) => {
      const b = e.target.closest('[data-ann]');
      if (!b) return;
      post('/api/announcements/' + encodeURIComponent(a.id) + '/' + b.getAttribute('data-ann'));
      if (b.getAttribute('data-ann') === 'dismiss') el.remove();
    });
    doc.body.appendChild(el);
    post('/api/announcements/' + encodeURIComponent(a.id) + '/displayed');
  }

  async function refresh(studio) {
    studioRef = studio || studioRef;
    const active = await getJson('/api/announcements/active');
    items = Array.isArray(active && active.announcements) ? active.announcements.filter((a) => a && a.id) : [];
    const news = await getJson('/api/announcements/whats-new');
    whatsNew = Array.isArray(news && news.items) ? news.items.filter((a) => a && a.id) : [];
    drawCount();
    if (busy()) return items.length;
    const shown = shownSet();
    for (const a of items) {
      if (shown.has(a.id) || a.read) continue;
      remember(a.id);
      banner(a);
    }
    return items.length;
  }

  function openWhatsNew() {
    const doc = root.document;
    if (!doc || busy()) return null;
    let el = doc.querySelector('[data-el="whats-new"]');
    if (!el) {
      el = doc.createElement('div');
      el.className = 'whats-new';
      el.setAttribute('data-el', 'whats-new');
      el.setAttribute('role', 'dialog');
      el.setAttribute('aria-label', 'What’s New');
      el.addEventListener('click', (e) => {
        if (e.target === el || (e.target.closest && e.target.closest('[data-ann="close"]'))) el.hidden = true;
        else if (e.target.closest && e.target.closest('[data-ann="read-all"]')) {
          post('/api/announcements/read-all');
          for (const a of whatsNew.concat(items)) a.read = true;
          drawCount();
          el.hidden = true;
        }
      });
      doc.body.appendChild(el);
    }
    const list = whatsNew.length ? whatsNew.map((a) => `<li><b>${esc(a.title)}</b><p>${esc(a.body || '')}</p></li>`).join('') : '<li>Nothing new right now.</li>';
    el.innerHTML = `<div class="whats-new-card"><header><h2>What’s New</h2><button type="button" data-ann="close" aria-label="Close">✕</button></header><ul>${list}</ul>`
      + '<button type="button" data-ann="read-all">Mark all read</button></div>';
    el.hidden = false;
    for (const a of whatsNew) if (!a.read) post('/api/announcements/' + encodeURIComponent(a.id) + '/read');
    return el;
  }

  root.VantzAnnouncements = Object.freeze({ refresh, openWhatsNew, unread, busy });
  if (root.document && typeof root.addEventListener === 'function') {
    // After the studio opens: once, a little later, never in the way of the
    // start. A busy machine can take longer than that to open it; the look
    // then waits for it.
    const once = () => {
      if (root.__vantzStudio) refresh(root.__vantzStudio).catch(() => null);
      else setTimeout(once, 1000);
    };
    root.addEventListener('load', () => setTimeout(once, 4000));
  }
})(typeof window !== 'undefined' ? window : globalThis);
