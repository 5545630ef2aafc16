// The help centre: searchable articles in groups, the recently viewed ones,
// articles from the web service when it has them, and search and feedback
// events sent back. Administrators see their own sections.
(function (root) {
  'use strict';

  const VERSION = '1.1.0';
  const RECENT_KEY = 'vantz.help.recent';
  const SID_KEY = 'vantz.help.sid';
  const GROUPS = ['All', 'Getting Started', 'DJ Features', 'Library', 'Recording', 'Controllers', 'Release Notes', 'Admin'];
  const BUILT_IN = [
    { id: 'start-first-mix', group: 'Getting Started', title: 'Your first mix', body: 'Add music, load a song on each deck, press play on deck 1, press SYNC on deck 2 and bring it in with the crossfader.' },
    { id: 'start-music', group: 'Getting Started', title: 'Adding your music', body: 'Use Add Music for a folder or single songs. Your files stay where they are; the library remembers them.' },
    { id: 'dj-sync', group: 'DJ Features', title: 'Beat sync', body: 'SYNC locks a deck to the master deck\'s tempo and beats. Beat Sync All snaps every loaded deck; Sync Off lets them go.' },
    { id: 'dj-hotcues', group: 'DJ Features', title: 'Hot cues and loops', body: 'Click an empty pad to set a hot cue, click it again to jump there; Shift+click clears it. The loop button loops the chosen number of beats.' },
    { id: 'dj-stems', group: 'DJ Features', title: 'Stems', body: 'STEMS splits a song into vocals, drums, bass and other parts, on this computer or through the stems service.' },
    { id: 'dj-keys', group: 'DJ Features', title: 'Keyboard shortcuts', body: 'Space plays deck 1, Shift+Space deck 2, Q and W cue, the brackets nudge the pitch. Press ? for the whole list.' },
    { id: 'lib-crates', group: 'Library', title: 'Playlists and crates', body: 'Playlists keep songs in order; record crates collect songs, and smart crates fill themselves from rules.' },
    { id: 'lib-reconnect', group: 'Library', title: 'Reconnecting songs', body: 'When a song\'s file moved or access lapsed, click Reconnect and choose the file or folder again.' },
    { id: 'rec-mix', group: 'Recording', title: 'Recording a mix', body: 'Open Record Mix, choose MP3 or WAV, and press Start Recording. Recordings stay on this computer.' },
    { id: 'ctl-connect', group: 'Controllers', title: 'Connecting a controller', body: 'Plug in a MIDI controller; the studio finds it and shows it in the controller chip.' },
    { id: 'supported-dj-controllers', group: 'Controllers', title: 'Supported DJ controllers', body: 'Controllers with a Vantz Tolve mapping are matched when you plug them in; the Compatibility tab of DJ Controllers lists each one with its verification level. Any other MIDI controller works through MIDI Learn.' },
    { id: 'notes-current', group: 'Release Notes', title: 'What changed', body: 'Skins and colour themes, screens for each skin family, the settings panel and the workspace that comes back after a restart.' },
    { id: 'admin-diagnostics', group: 'Admin', title: 'Runtime diagnostics', body: 'Administrators can measure the studio\'s frame pacing and audio work from the Diagnostics panel and export the session.', admin: true },
  ];
  const esc = VantzHtml.escape;
  const store = {
    get(k) { try { return root.localStorage.getItem(k); } catch (_) { return null; } },
    set(k, v) { try { root.localStorage.setItem(k, v); } catch (_) { /* kept for the page */ } },
  };

  let admin = false;
  let remote = [];
  let group = 'All';
  let query = '';

  function sessionId() {
    let id = store.get(SID_KEY);
    if (!id) { id = 'help-' + Date.now().toString(36) + '-' + Math.random().toString(36).slice(2, 8); store.set(SID_KEY, id); }
    return id;
  }
  function articles() {
    const all = BUILT_IN.concat(remote.filter((a) => a && a.id && !BUILT_IN.some((b) => b.id === a.id)));
    return all.filter((a) => admin || !(a.admin || a.group === 'Admin'));
  }
  // The articles of a group whose title or text holds every word of the query.
  function search(q, g, list) {
    const words = String(q || '').toLowerCase().split(/\s+/).filter(Boolean);
    return (list || articles()).filter((a) => (g === 'All' || !g || a.group === g)
      && words.every((w) => (a.title + ' ' + a.body).toLowerCase().includes(w)));
  }
  function recent() { try { const v = JSON.parse(store.get(RECENT_KEY) || '[]'); return Array.isArray(v) ? v : []; } catch (_) { return []; } }
  function viewed(id) { store.set(RECENT_KEY, JSON.stringify([id].concat(recent().filter((x) => x !== id)).slice(0, 8))); }
  function post(path, body) {
    if (typeof root.fetch !== 'function') return;
    root.fetch(path, { method: 'POST', credentials: 'same-origin', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) }).catch(() => null);
  }

  async function loadRemote() {
    if (typeof root.fetch !== 'function') return;
    try {
      const res = await root.fetch('/api/help/content', { credentials: 'same-origin' });
      if (!res.ok) return;
      const body = await res.json();
      remote = Array.isArray(body && body.articles) ? body.articles : [];
      draw();
    } catch (_) { /* the built-in articles stay */ }
  }

  function layer() {
    const doc = root.document;
    let el = doc.querySelector('[data-el="help-center"]');
    if (el) return el;
    el = doc.createElement('div');
    el.className = 'help-center';
    el.setAttribute('data-el', 'help-center');
    el.setAttribute('role', 'dialog');
    el.setAttribute('aria-label', 'Help');
    el.hidden = true;
    el.addEventListener('click', (e) => {
      const b = e.target.closest('[data-help]');
      if (e.target === el) { close(); return; }
      if (!b) return;
      const act = b.getAttribute('data-help');
      if (act === 'close') close();
      else if (act === 'group') { group = b.getAttribute('data-group'); draw(); }
      else if (act === 'article') { viewed(b.getAttribute('data-id')); draw(b.getAttribute('data-id')); }
      else if (act === 'tour' && root.VantzFeatureTour) root.VantzFeatureTour.open();
      else if (act === 'helpful' || act === 'not-helpful') post('/api/help/feedback', { articleId: b.getAttribute('data-id'), helpful: act === 'helpful', sid: sessionId() });
    });
    el.addEventListener('input', (e) => {
      if (!e.target.matches('[data-help="search"]')) return;
      query = e.target.value;
      clearTimeout(el.__searchTimer);
      el.__searchTimer = setTimeout(() => post('/api/help/search-event', { q: query, results: search(query, group).length, sid: sessionId() }), 600);
      draw(null, true);
    });
    el.addEventListener('keydown', (e) => { if (e.key === 'Escape') close(); });
    doc.body.appendChild(el);
    return el;
  }

  function draw(openId, keepSearch) {
    const el = root.document && root.document.querySelector('[data-el="help-center"]');
    if (!el || el.hidden) return;
    const list = search(query, group);
    const groups = GROUPS.filter((g) => admin || g !== 'Admin').map((g) => `<button type="button" data-help="group" data-group="${esc(g)}" class="${g === group ? 'is-on' : ''}">${esc(g)}</button>`).join('');
    const art = openId ? articles().find((a) => a.id === openId) : null;
    const recentList = recent().map((id) => articles().find((a) => a.id === id)).filter(Boolean).slice(0, 4)
      .map((a) => `<button type="button" data-help="article" data-id="${esc(a.id)}">${esc(a.title)}</button>`).join('');
    const rows = list.map((a) => `<li><button type="button" data-help="article" data-id="${esc(a.id)}">${esc(a.title)}</button> <small>${esc(a.group)}</small></li>`).join('');
    const body = art ? `<article><h3>${esc(art.title)}</h3><p>${esc(art.body)}</p><p>Was this helpful? <button type="button" data-help="helpful" data-id="${esc(art.id)}">Yes</button>`
      + `<button type="button" data-help="not-helpful" data-id="${esc(art.id)}">No</button></p></article>` : '';
    const results = `<ul class="help-list">${rows || '<li>No articles match.</li>'}</ul>${body}`;
    if (keepSearch && el.querySelector('[data-el="help-results"]')) { el.querySelector('[data-el="help-results"]').innerHTML = results; return; }
    el.innerHTML = '<div class="help-card"><header><h2>Help</h2><button type="button" data-help="tour">Feature tour</button><button type="button" data-help="close" aria-label="Close">✕</button></header>'
      + `<input type="search" data-help="search" placeholder="Search help…" value="${esc(query)}" aria-label="Search help"><nav class="help-groups">${groups}</nav>`
      + (recentList ? `<p class="help-recent">Recently viewed: ${recentList}</p>` : '') + `<div data-el="help-results">${results}</div></div>`;
  }

  function open(_studio, opts) {
    const el = layer();
    el.hidden = false;
    if (opts && opts.group) group = opts.group;
    draw(opts && opts.article ? opts.article : undefined);
    if (opts && opts.article) viewed(opts.article);
    loadRemote();
    const input = el.querySelector('[data-help="search"]');
    if (input) input.focus();
    return el;
  }
  function close() { const el = root.document && root.document.querySelector('[data-el="help-center"]'); if (el) el.hidden = true; }

  root.VantzHelpCenter = Object.freeze({
    VERSION, GROUPS, search, articles,
    setAdmin(on) { admin = !!on; },
    isAdmin: () => admin,
    open, close,
    openReleaseNotes(studio) { return open(studio, { group: 'Release Notes' }); },
  });
})(typeof window !== 'undefined' ? window : globalThis);
